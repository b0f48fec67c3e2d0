#include "output_file.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::string& pinned()
{
    static const std::string bytes = read_bytes(fixture("seed-1.in0"));
    return bytes;
}

// Faults put into the system's own calls, and what those calls were asked.
struct Injected {
    int first_write_error = 0;         // the first write does nothing and fails so
    std::size_t first_write_most = 0;  // if not 0, the first write writes no more
    std::size_t bytes_before_full = std::numeric_limits<std::size_t>::max();
    bool stalls = false;        // once full, writes write nothing and report no error
    int first_close_error = 0;  // the first close closes, then fails so
    int empty_error = 0;        // emptying does nothing and fails so
    std::function<void()> before_finding_entry;
    std::function<void()> after_identifying_entry;

    int writes = 0;
    std::size_t bytes_written = 0;
    int closes = 0;
};

Injected injected;

// A write loop that never ends reaches these long before it fills the disk.
constexpr std::size_t kMostBytes = 1 << 20;
constexpr int kMostWrites = 100000;

int faulty_write(int fd, const char* bytes, std::size_t size, std::size_t* written)
{
    ++injected.writes;
    if (injected.bytes_written > kMostBytes || injected.writes > kMostWrites) {
        ADD_FAILURE() << "the writes go on past " << injected.bytes_written << " bytes in "
                      << injected.writes << " calls";
        return EFBIG;
    }
    if (injected.writes == 1 && injected.first_write_error != 0) {
        return injected.first_write_error;
    }
    if (injected.writes == 1 && injected.first_write_most != 0) {
        size = std::min(size, injected.first_write_most);
    }
    if (injected.bytes_written + size > injected.bytes_before_full) {
        size = injected.bytes_before_full - injected.bytes_written;
        if (size == 0 && injected.stalls) {
            *written = 0;
            return 0;
        }
        if (size == 0) {
            return EFBIG;
        }
    }
    const int error = system_file_calls().write_some(fd, bytes, size, written);
    injected.bytes_written += *written;
    return error;
}

int faulty_close(int fd)
{
    const int error = system_file_calls().close(fd);
    ++injected.closes;
    return injected.closes == 1 && injected.first_close_error != 0 ? injected.first_close_error
                                                                   : error;
}

int faulty_empty(int fd)
{
    return injected.empty_error != 0 ? injected.empty_error : system_file_calls().empty(fd);
}

int watched_find_final_entry(const char* path, FileEntry* entry)
{
    if (injected.before_finding_entry) {
        injected.before_finding_entry();
    }
    return system_file_calls().find_final_entry(path, entry);
}

int watched_identify_entry(const FileEntry& entry, FileIdentity* identity)
{
    const int error = system_file_calls().identify_entry(entry, identity);
    if (injected.after_identifying_entry) {
        injected.after_identifying_entry();
    }
    return error;
}

const FileCalls& faulty_calls()
{
    static const FileCalls calls = [] {
        FileCalls wrapped = system_file_calls();
        wrapped.write_some = faulty_write;
        wrapped.close = faulty_close;
        wrapped.empty = faulty_empty;
        wrapped.find_final_entry = watched_find_final_entry;
        wrapped.identify_entry = watched_identify_entry;
        return wrapped;
    }();
    return calls;
}

// Every write goes through the wrapped calls, for their guard against a
// write that never ends; none but the faults' tests inject one.
class WriteInPlace : public testing::Test {
protected:
    void SetUp() override { injected = Injected{}; }
    void TearDown() override { injected = Injected{}; }

    static WriteResult write_pinned(const fs::path& file)
    {
        return write_in_place(file.string().c_str(), pinned(), faulty_calls());
    }
};

TEST_F(WriteInPlace, WritesTheBytesAndReplacesALargerFile)
{
    const TempDir dir;
    const fs::path file = dir.path() / "kiv.in0";
    write_bytes(file, std::string(100000, 'x'));

    const WriteResult result = write_pinned(file);

    EXPECT_EQ(result.error, 0);
    EXPECT_EQ(result.empty_error, 0);
    EXPECT_EQ(result.removal_error, 0);
    EXPECT_EQ(read_bytes(file), pinned());
}

TEST_F(WriteInPlace, WritesThroughASymbolicLink)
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

TEST_F(WriteInPlace, EveryHardLinkSeesTheNewBytes)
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

TEST_F(WriteInPlace, ReportsWhatCannotBeOpenedAndLeavesItAlone)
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

class WriteInPlaceFaults : public WriteInPlace {};

TEST_F(WriteInPlaceFaults, AnInterruptedWriteIsTriedAgain)
{
    const TempDir dir;
    injected.first_write_error = EINTR;

    const WriteResult result = write_pinned(dir.path() / "kiv.in0");

    EXPECT_EQ(result.error, 0);
    EXPECT_GE(injected.writes, 2);
    EXPECT_EQ(read_bytes(dir.path() / "kiv.in0"), pinned());
}

TEST_F(WriteInPlaceFaults, AShortWriteGoesOnWhereItStopped)
{
    const TempDir dir;
    injected.first_write_most = 7;

    const WriteResult result = write_pinned(dir.path() / "kiv.in0");

    EXPECT_EQ(result.error, 0);
    EXPECT_GE(injected.writes, 2);
    EXPECT_EQ(read_bytes(dir.path() / "kiv.in0"), pinned());
}

using Entries = std::map<std::string, std::string>;

// Every entry below `directory` and what it holds; a link shows as where it
// points.
Entries entries_below(const fs::path& directory)
{
    Entries entries;
    for (const auto& entry : fs::recursive_directory_iterator(directory)) {
        const std::string name = entry.path().lexically_relative(directory).generic_string();
        if (entry.is_symlink()) {
            entries[name] = "-> " + fs::read_symlink(entry.path()).generic_string();
        } else if (!entry.is_directory()) {
            entries[name] = read_bytes(entry.path());
        }
    }
    return entries;
}

std::string old_bytes() { return std::string(1000, '7'); }

struct CleanUpCase {
    const char* name;
    // Makes what is there before the run; an error when this system cannot
    // make its links.
    std::error_code (*prepare)(const fs::path& directory);
    void (*fault)();
    int error;
    Entries after;
};

void PrintTo(const CleanUpCase& clean_up, std::ostream* out) { *out << clean_up.name; }

std::error_code prepare_nothing(const fs::path& /*directory*/) { return {}; }

std::error_code prepare_old_file(const fs::path& directory)
{
    write_bytes(directory / "kiv.in0", old_bytes());
    return {};
}

std::error_code prepare_hard_link(const fs::path& directory)
{
    prepare_old_file(directory);
    std::error_code error;
    fs::create_hard_link(directory / "kiv.in0", directory / "other.in0", error);
    return error;
}

std::error_code prepare_symbolic_link(const fs::path& directory)
{
    fs::create_directory(directory / "elsewhere");
    write_bytes(directory / "elsewhere" / "target.in0", old_bytes());
    std::error_code error;
    fs::create_symlink(fs::path("elsewhere") / "target.in0", directory / "kiv.in0", error);
    return error;
}

void disk_full_after_100_bytes() { injected.bytes_before_full = 100; }
void stalls_after_100_bytes()
{
    injected.bytes_before_full = 100;
    injected.stalls = true;
}
void close_fails() { injected.first_close_error = EIO; }

class WriteInPlaceCleanUp : public WriteInPlaceFaults,
                            public testing::WithParamInterface<CleanUpCase> {};

TEST_P(WriteInPlaceCleanUp, LeavesNoPartialContentUnderAnyName)
{
    const CleanUpCase& clean_up = GetParam();
    const TempDir dir;
    const std::error_code error = clean_up.prepare(dir.path());
    if (error) {
        GTEST_SKIP() << "cannot make the links of this case here: " << error.message();
    }
    clean_up.fault();

    const WriteResult result = write_pinned(dir.path() / "kiv.in0");

    EXPECT_EQ(result.error, clean_up.error);
    EXPECT_EQ(result.empty_error, 0);
    EXPECT_EQ(result.removal_error, 0);
    EXPECT_EQ(entries_below(dir.path()), clean_up.after);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, WriteInPlaceCleanUp,
    testing::Values(
        CleanUpCase{"NewFile", prepare_nothing, disk_full_after_100_bytes, EFBIG, {}},
        CleanUpCase{"OldFile", prepare_old_file, disk_full_after_100_bytes, EFBIG, {}},
        CleanUpCase{"WriteThatStalls", prepare_old_file, stalls_after_100_bytes, EIO, {}},
        CleanUpCase{
            "HardLink", prepare_hard_link, disk_full_after_100_bytes, EFBIG, {{"other.in0", ""}}},
        CleanUpCase{"SymbolicLink",
                    prepare_symbolic_link,
                    disk_full_after_100_bytes,
                    EFBIG,
                    {{"kiv.in0", "-> elsewhere/target.in0"}}},
        CleanUpCase{"FailedClose", prepare_hard_link, close_fails, EIO, {{"other.in0", ""}}}),
    [](const testing::TestParamInfo<CleanUpCase>& info) { return std::string(info.param.name); });

TEST_F(WriteInPlaceFaults, AFileThatCannotBeEmptiedIsReportedAndStillRemoved)
{
    const TempDir dir;
    injected.bytes_before_full = 100;
    injected.empty_error = EIO;

    const WriteResult result = write_pinned(dir.path() / "kiv.in0");

    EXPECT_EQ(result.error, EFBIG);
    EXPECT_EQ(result.empty_error, EIO);
    EXPECT_EQ(result.removal_error, 0);
    EXPECT_EQ(entries_below(dir.path()), Entries{});
}

constexpr const char* kPrecious = "a file that the run never wrote\n";

// Where the run works from, and the name it writes there.
struct SwapCase {
    const char* name;
    const char* working_directory;  // below the shared directory
    const char* path;
};

void PrintTo(const SwapCase& swap, std::ostream* out) { *out << swap.name; }

class WriteInPlaceSwap : public WriteInPlaceFaults, public testing::WithParamInterface<SwapCase> {};

// Someone who may write the shared directory swaps the run's directory for
// one of theirs, whose "kiv.in0" is another name of a file that the run never
// wrote, between the clean-up's check and its removal.
TEST_P(WriteInPlaceSwap, CannotTurnTheCleanUpOnAnotherFile)
{
    const SwapCase& swap = GetParam();
    const TempDir shared;
    const fs::path victim = shared.path() / "victim";
    const fs::path decoy = shared.path() / "decoy";
    fs::create_directory(victim);
    fs::create_directory(decoy);
    write_bytes(shared.path() / "precious.txt", kPrecious);
    std::error_code error;
    fs::create_hard_link(shared.path() / "precious.txt", decoy / "kiv.in0", error);
    if (error) {
        GTEST_SKIP() << "cannot make a hard link here: " << error.message();
    }
    injected.bytes_before_full = 100;
    std::error_code swap_error;
    bool swapped = false;
    // TearDown clears the hook before the locals that it captures go.
    // cppcheck-suppress danglingLifetime
    injected.after_identifying_entry = [&] {
        const fs::path aside = shared.path() / "aside";
        fs::rename(victim, aside, swap_error);
        if (!swap_error) {
            fs::rename(decoy, victim, swap_error);
        }
        if (!swap_error) {
            fs::rename(aside, decoy, swap_error);
        }
        swapped = !swap_error;
    };

    WriteResult result;
    {
        const InDirectory in(shared.path() / swap.working_directory);
        result = write_in_place(swap.path, pinned(), faulty_calls());
    }
    if (!swapped) {
        GTEST_SKIP() << "this system cannot rename the directory: " << swap_error.message();
    }

    EXPECT_EQ(result.error, EFBIG);
    Entries found = entries_below(shared.path());
    // The written file, now in "decoy", is removed. wine, which deletes on
    // close by name, leaves it when its name has moved: empty, then.
    const auto written = found.find("decoy/kiv.in0");
    if (written != found.end()) {
        EXPECT_EQ(written->second, "");
        found.erase(written);
    }
    EXPECT_EQ(found, (Entries{{"precious.txt", kPrecious}, {"victim/kiv.in0", kPrecious}}));
}

INSTANTIATE_TEST_SUITE_P(Directories, WriteInPlaceSwap,
                         testing::Values(SwapCase{"WorkingDirectory", "victim", "kiv.in0"},
                                         SwapCase{"DirectoryOnThePath", ".", "victim/kiv.in0"}),
                         [](const testing::TestParamInfo<SwapCase>& info) {
                             return std::string(info.param.name);
                         });

// The name was given to another file after the write failed: the clean-up
// must see that and leave the name alone.
TEST_F(WriteInPlaceFaults, ANameThatNowHoldsAnotherFileIsLeftAlone)
{
    const TempDir dir;
    const fs::path file = dir.path() / "kiv.in0";
    write_bytes(dir.path() / "precious.txt", kPrecious);
    injected.bytes_before_full = 100;
    std::error_code replace_error;
    // TearDown clears the hook before the locals that it captures go.
    // cppcheck-suppress danglingLifetime
    injected.before_finding_entry = [&] {
        fs::rename(file, dir.path() / "written.in0", replace_error);
        if (!replace_error) {
            fs::create_hard_link(dir.path() / "precious.txt", file, replace_error);
        }
    };

    const WriteResult result = write_pinned(file);
    if (replace_error) {
        GTEST_SKIP() << "cannot give the name to another file here: " << replace_error.message();
    }

    EXPECT_EQ(result.error, EFBIG);
    EXPECT_EQ(result.removal_error, kNameLeadsElsewhere);
    EXPECT_EQ(entries_below(dir.path()),
              (Entries{{"kiv.in0", kPrecious}, {"precious.txt", kPrecious}, {"written.in0", ""}}));
}

}  // namespace
