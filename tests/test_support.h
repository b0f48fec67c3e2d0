#ifndef KIVGEN_TEST_SUPPORT_H
#define KIVGEN_TEST_SUPPORT_H

// What the test programs share: a scratch directory, one way to list a
// tree, byte I/O, what a case finds in its directory before the run, the
// pinned seeds, and the file-size limit.

#include "generator.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

// A new empty directory under the system's temporary directory, or under
// $KIVGEN_TEST_SCRATCH_ROOT when CTest sets it, removed with everything in
// it when the object goes (as remove_tree does). On POSIX systems it also
// removes those that this user's ended processes left there.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Removes `directory` and everything in it, at any depth and whatever modes
// a test left on its directories; nothing when it is not a directory.
void remove_tree(const std::filesystem::path& directory);

// Makes `directory` the working directory for the object's lifetime.
class InDirectory {
public:
    explicit InDirectory(const std::filesystem::path& directory)
        : previous_(std::filesystem::current_path())
    {
        std::filesystem::current_path(directory);
    }
    ~InDirectory() { std::filesystem::current_path(previous_); }
    InDirectory(const InDirectory&) = delete;
    InDirectory& operator=(const InDirectory&) = delete;

private:
    std::filesystem::path previous_;
};

// Every entry below `directory`, named relative to it with "/" between
// parts, and what it is and holds: "directory", "fifo", "link to TARGET",
// "file: BYTES" or "other"; an entry that cannot be read says why instead.
// A missing `directory` throws, so that a directory removed never passes
// for one emptied, unless the caller allows it: then it lists as empty. The
// test fails when it cannot be listed. On POSIX systems names may pass
// PATH_MAX.
using Snapshot = std::map<std::string, std::string>;
enum class IfMissing { fail, list_as_empty };
Snapshot snapshot(const std::filesystem::path& directory, IfMissing if_missing = IfMissing::fail);

// The whole file as bytes; empty when it cannot be read.
std::string read_bytes(const std::filesystem::path& file);

void write_bytes(const std::filesystem::path& file, const std::string& bytes);

// A file's modification time: whole seconds since 1970-01-01 UTC, and the
// nanoseconds past them, to the file system's step (100 ns on Windows).
struct FileTime {
    long long seconds = 0;
    long nanoseconds = 0;
};

inline bool operator==(const FileTime& a, const FileTime& b)
{
    return a.seconds == b.seconds && a.nanoseconds == b.nanoseconds;
}

void PrintTo(const FileTime& time, std::ostream* out);

// The modification time of `file`, following links, read with the system's
// own calls; none when it cannot be read.
std::optional<FileTime> modification_time(const std::filesystem::path& file);

// A file under tests/data.
std::filesystem::path fixture(const std::string& name);

// The bytes of the pinned file of seed 1.
const std::string& pinned_bytes();

// The bytes that the tool writes for `value`.
std::string test_input_for_seed(std::uint32_t value);

// A seed and the file under tests/data that holds its bytes, made by
// tests/data/make_pinned.py apart from the code under test.
struct PinnedSeed {
    std::uint32_t seed_value;
    const char* fixture_name;
};

const std::vector<PinnedSeed>& pinned_seeds();

// The pinned file of `value`, if there is one.
std::optional<std::filesystem::path> pinned_file_for_seed(std::uint32_t value);

// What a case finds in `directory` before the tool writes "kiv.in0" there.
// Each gives the error when this system cannot make its links.
std::string old_file_bytes();  // 1000 bytes, more than the tool writes
std::error_code prepare_nothing(const std::filesystem::path& directory);
std::error_code prepare_old_file(const std::filesystem::path& directory);
// The old file, and "other.in0", another name of it.
std::error_code prepare_hard_link(const std::filesystem::path& directory);
// "kiv.in0" a link to the old file "elsewhere/target.in0".
std::error_code prepare_symbolic_link(const std::filesystem::path& directory);

// The most bytes that a test lets a file grow to: far above the tool's 346,
// so that a write loop that never ends stops long before it fills the disk.
// tests/CMakeLists.txt sets it, and gives it to prlimit for the scripts too.
constexpr std::uint64_t kMostFileBytes = KIVGEN_MOST_FILE_BYTES;

// For the object's lifetime, this process may write no file past
// kMostFileBytes, and a write past it fails with EFBIG, as SIGXFSZ is
// ignored, as the tool ignores it. Windows has no such limit: there the
// object does nothing.
class FileSizeLimit {
public:
    FileSizeLimit();
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    std::uint64_t previous_limit_ = 0;
    void (*previous_handler_)(int) = nullptr;
};

#ifndef _WIN32
// A directory as the longest leading part of its name that one system call
// can take, and the components after it, to be taken one at a time: the
// whole may be longer than PATH_MAX. Under qemu-user a name that starts
// with "/" alone would lead into the target's system root, so the leading
// part is never shorter than it has to be.
struct DirectorySteps {
    std::string head;
    std::vector<std::string> rest;
    std::string last;  // the final component
};

DirectorySteps steps_to(const std::filesystem::path& directory);

// Opens `directory` by its steps, so its full name may be longer than
// PATH_MAX. -1, with errno set, when it cannot.
int open_directory(const std::filesystem::path& directory);

bool directory_exists(const std::filesystem::path& directory);

// Reads all that is left of `fd`, until its end, then closes it.
std::string read_all(int fd);

// Below `top`, nested directories of 200-character names, each made from
// the one above it, until the full name of the last passes PATH_MAX.
std::filesystem::path make_deep_directory(const std::filesystem::path& top);
#endif

#endif
