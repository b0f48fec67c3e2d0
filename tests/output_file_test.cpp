#include "output_file.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace {

const std::string& pinned()
{
    static const std::string bytes = read_bytes(fixture("seed-1.in0"));
    return bytes;
}

WriteResult write_pinned(const fs::path& file)
{
    return write_in_place(file.string().c_str(), pinned());
}

TEST(WriteInPlace, WritesTheBytesAndReplacesALargerFile)
{
    const TempDir dir;
    const fs::path file = dir.path() / "kiv.in0";
    write_bytes(file, std::string(100000, 'x'));

    const WriteResult result = write_pinned(file);

    EXPECT_EQ(result.error, 0);
    EXPECT_EQ(result.removal_error, 0);
    EXPECT_EQ(read_bytes(file), pinned());
}

TEST(WriteInPlace, WritesThroughASymbolicLink)
{
    const TempDir dir;
    const fs::path target = dir.path() / "elsewhere.in0";
    const fs::path link = dir.path() / "kiv.in0";
    write_bytes(target, "old");
    std::error_code error;
    fs::create_symlink(target.filename(), link, error);
    if (error) {
        GTEST_SKIP() << "cannot make a symbolic link here: " << error.message();
    }

    ASSERT_EQ(write_pinned(link).error, 0);

    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_bytes(target), pinned());
}

TEST(WriteInPlace, EveryHardLinkSeesTheNewBytes)
{
    const TempDir dir;
    const fs::path file = dir.path() / "kiv.in0";
    const fs::path other = dir.path() / "other.in0";
    write_bytes(file, "old");
    std::error_code error;
    fs::create_hard_link(file, other, error);
    if (error) {
        GTEST_SKIP() << "cannot make a hard link here: " << error.message();
    }

    ASSERT_EQ(write_pinned(file).error, 0);

    EXPECT_EQ(read_bytes(other), pinned());
}

TEST(WriteInPlace, ReportsWhatCannotBeOpenedAndLeavesItAlone)
{
    const TempDir dir;
    EXPECT_EQ(write_pinned(dir.path() / "missing" / "kiv.in0").error, ENOENT);
    EXPECT_FALSE(fs::exists(dir.path() / "missing"));

    const fs::path directory = dir.path() / "kiv.in0";
    fs::create_directory(directory);
    const WriteResult result = write_pinned(directory);
    EXPECT_NE(result.error, 0);
    EXPECT_EQ(result.removal_error, 0);
    EXPECT_TRUE(fs::is_directory(directory)) << "a directory it could not open was removed";
}

}  // namespace
