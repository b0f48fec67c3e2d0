// The system's own file calls, without the faulty wrappers: they must tell
// files apart and report their own failures, as every fault that the other
// suites inject is put in over them.

#include "file_calls.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

#ifndef _WIN32
// Two files on two devices may have one inode number: on Linux the roots of
// /proc and /sys, among other file systems made up by the kernel, have
// inode 1. Found by the test's own stat, and then told apart by the file
// calls' identities.
TEST(FileIdentity, OneInodeNumberOnTwoDevicesIsTwoFiles)
{
    const std::vector<std::string> roots = {"/proc",    "/sys", "/dev", "/dev/shm",
                                            "/dev/pts", "/run", "/tmp", "/sys/fs/cgroup"};
    std::vector<std::pair<std::string, struct stat>> found;
    for (const std::string& root : roots) {
        struct stat status {};
        if (stat(root.c_str(), &status) == 0) {
            found.emplace_back(root, status);
        }
    }
    std::optional<std::pair<std::string, std::string>> pair;
    for (std::size_t a = 0; a < found.size() && !pair; ++a) {
        for (std::size_t b = a + 1; b < found.size() && !pair; ++b) {
            if (found[a].second.st_ino == found[b].second.st_ino &&
                found[a].second.st_dev != found[b].second.st_dev) {
                pair.emplace(found[a].first, found[b].first);
            }
        }
    }
    if (!pair) {
        GTEST_SKIP() << "no two of these directories share an inode number on two devices here";
    }
    const int first = open(pair->first.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int second = open(pair->second.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    FileIdentity first_identity;
    FileIdentity second_identity;
    EXPECT_EQ(system_file_calls().identify(first, &first_identity), 0) << pair->first;
    EXPECT_EQ(system_file_calls().identify(second, &second_identity), 0) << pair->second;
    EXPECT_EQ(first_identity.index, second_identity.index) << "the inode numbers differ";
    EXPECT_FALSE(same_file(first_identity, second_identity))
        << pair->first << " and " << pair->second << " pass for one file";
    for (const int fd : {first, second}) {
        if (fd >= 0) {
            close(fd);
        }
    }
}

// The lowest descriptor number that is not open.
int lowest_free_descriptor()
{
    const int probe = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (probe >= 0) {
        close(probe);
    }
    return probe;
}

// A free descriptor number, and a limit lowered to it; Windows has its own
// two, in file_calls_windows_test.cpp.
TEST(SystemFileCalls, ACloseOfADescriptorThatIsNotOpenFails)
{
    const int free_descriptor = lowest_free_descriptor();
    ASSERT_GE(free_descriptor, 0) << std::strerror(errno);
    EXPECT_EQ(system_file_calls().close(free_descriptor), EBADF);
}

TEST(SystemFileCalls, ADuplicateBeyondTheOpenFileLimitFails)
{
    const ScratchDir dir;
    write_bytes(dir.path() / "kiv.in0", "old");
    const int fd = open((dir.path() / "kiv.in0").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const int free_descriptor = lowest_free_descriptor();
    struct rlimit before {};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0) << std::strerror(errno);
    // Every number below the limit is then taken.
    struct rlimit lowered = before;
    lowered.rlim_cur = static_cast<rlim_t>(free_descriptor);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0) << std::strerror(errno);
    int copy = -1;
    const int error = system_file_calls().duplicate(fd, &copy);
    const int restored = setrlimit(RLIMIT_NOFILE, &before);

    EXPECT_EQ(error, EMFILE);
    EXPECT_LT(copy, 0);
    if (copy >= 0) {
        close(copy);
    }
    close(fd);
    ASSERT_EQ(restored, 0) << std::strerror(errno);
}
#endif

// The clock's reading falls between two readings of the C library's own
// clock, which may lag it by a moment.
TEST(SystemFileCalls, TheClockReadsTheTimeOfDay)
{
    const std::time_t before = std::time(nullptr);
    ClockTime now;
    const int error = system_file_calls().read_clock(&now);
    const std::time_t after = std::time(nullptr);

    ASSERT_EQ(error, 0);
    EXPECT_GE(now.seconds, before);
    EXPECT_LE(now.seconds, after + 1);
    EXPECT_GE(now.nanoseconds, 0);
    EXPECT_LE(now.nanoseconds, 999999999);
}

TEST(SystemFileCalls, EmptyingADescriptorOpenForReadingFails)
{
    const ScratchDir dir;
    const fs::path file = dir.path() / "kiv.in0";
    write_bytes(file, "old");
#ifdef _WIN32
    const int fd = _open(file.string().c_str(), _O_RDONLY | _O_BINARY);
    // Windows refuses with ERROR_ACCESS_DENIED, wine with
    // ERROR_INVALID_PARAMETER.
    const std::set<int> refusals = {EACCES, EINVAL};
#else
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    const std::set<int> refusals = {EINVAL};
#endif
    ASSERT_GE(fd, 0) << std::strerror(errno);

    const int error = system_file_calls().empty(fd);
    EXPECT_EQ(system_file_calls().close(fd), 0);

    EXPECT_EQ(refusals.count(error), 1U) << "emptying gave " << error;
    EXPECT_EQ(read_bytes(file), "old");
}

}  // namespace
