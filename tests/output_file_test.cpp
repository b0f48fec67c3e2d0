#include "output_file.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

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
    int identify_error = 0;     // identifying the open file fails so
    int duplicate_error = 0;    // duplicating a descriptor fails so
    int empty_error = 0;        // emptying does nothing and fails so
    std::function<void()> before_finding_entry;
    std::function<void(FileIdentity*)> after_identifying_entry;
    std::function<void()> before_removing_entry;

    int writes = 0;
    std::size_t bytes_written = 0;
    int closes = 0;
    std::optional<FileIdentity> written;
    // The descriptors of the written file that are open.
    std::set<int> written_descriptors;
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

int watched_open_for_writing(const char* path, int* fd)
{
    const int error = system_file_calls().open_for_writing(path, fd);
    if (error == 0) {
        injected.written_descriptors.insert(*fd);
    }
    return error;
}

int watched_identify(int fd, FileIdentity* identity)
{
    if (injected.identify_error != 0) {
        return injected.identify_error;
    }
    const int error = system_file_calls().identify(fd, identity);
    if (error == 0 && !injected.written) {
        injected.written = *identity;
    }
    return error;
}

int watched_duplicate(int fd, int* copy)
{
    if (injected.duplicate_error != 0) {
        return injected.duplicate_error;
    }
    const int error = system_file_calls().duplicate(fd, copy);
    if (error == 0 && injected.written_descriptors.count(fd) != 0) {
        injected.written_descriptors.insert(*copy);
    }
    return error;
}

int faulty_close(int fd)
{
    injected.written_descriptors.erase(fd);
    const int error = system_file_calls().close(fd);
    ++injected.closes;
    return injected.closes == 1 && injected.first_close_error != 0 ? injected.first_close_error
                                                                   : error;
}

int faulty_empty(int fd)
{
    return injected.empty_error != 0 ? injected.empty_error : system_file_calls().empty(fd);
}

// Once the last descriptor of the written file is closed, another file may
// take its identity: the clean-up must hold one throughout.
void expect_written_file_held(const char* call)
{
    EXPECT_FALSE(injected.written_descriptors.empty())
        << call << " while no descriptor holds the written file";
}

int watched_find_final_entry(const char* path, FileEntry* entry)
{
    expect_written_file_held("finding the entry");
    if (injected.before_finding_entry) {
        injected.before_finding_entry();
    }
    return system_file_calls().find_final_entry(path, entry);
}

int watched_identify_entry(const FileEntry& entry, FileIdentity* identity)
{
    expect_written_file_held("identifying the entry");
    const int error = system_file_calls().identify_entry(entry, identity);
    if (injected.after_identifying_entry) {
        injected.after_identifying_entry(identity);
    }
    return error;
}

int watched_remove_entry(const FileEntry& entry, int held)
{
    expect_written_file_held("removing the entry");
    EXPECT_EQ(injected.written_descriptors.count(held), 1U)
        << "the descriptor given for the removal is not the written file's";
    if (injected.before_removing_entry) {
        injected.before_removing_entry();
    }
    return system_file_calls().remove_entry(entry, held);
}

const FileCalls& faulty_calls()
{
    static const FileCalls calls = [] {
        FileCalls wrapped = system_file_calls();
        wrapped.open_for_writing = watched_open_for_writing;
        wrapped.identify = watched_identify;
        wrapped.write_some = faulty_write;
        wrapped.duplicate = watched_duplicate;
        wrapped.close = faulty_close;
        wrapped.empty = faulty_empty;
        wrapped.find_final_entry = watched_find_final_entry;
        wrapped.identify_entry = watched_identify_entry;
        wrapped.remove_entry = watched_remove_entry;
        return wrapped;
    }();
    return calls;
}

// What this process holds open, where the system tells: its descriptors, on
// POSIX systems; the count of its handles, on Windows, where a descriptor
// holds a handle. (Under wine, /proc/self/fd would list wine's own.)
std::optional<std::set<std::string>> open_descriptors()
{
#ifdef _WIN32
    DWORD handles = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &handles) == 0 || handles == 0) {
        return std::nullopt;
    }
    return std::set<std::string>{std::to_string(handles) + " handles"};
#else
    const fs::path listing = "/proc/self/fd";
    std::error_code error;
    if (!fs::is_directory(listing, error)) {
        return std::nullopt;
    }
    std::set<std::string> descriptors;
    for (fs::directory_iterator it(listing, error), end; !error && it != end; it.increment(error)) {
        descriptors.insert(it->path().filename().string());
    }
    // The listing's own descriptor shows in it; it is gone by the next call.
    return descriptors;
#endif
}

// Every write goes through the wrapped calls, for their guard against a
// write that never ends; none but the faults' tests inject one. Whatever
// fails, no descriptor may be left open, where the system lists them.
class WriteInPlace : public testing::Test {
protected:
    void SetUp() override
    {
        injected = Injected{};
        descriptors_before_ = open_descriptors();
    }
    void TearDown() override
    {
        injected = Injected{};
        EXPECT_EQ(open_descriptors(), descriptors_before_) << "descriptors were left open";
    }

    static WriteResult write_pinned(const fs::path& file)
    {
        return write_in_place(file.string().c_str(), pinned(), faulty_calls());
    }

private:
    std::optional<std::set<std::string>> descriptors_before_;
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
void disk_full_then_close_fails()
{
    disk_full_after_100_bytes();
    close_fails();
}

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
        CleanUpCase{"FailedClose", prepare_hard_link, close_fails, EIO, {{"other.in0", ""}}},
        CleanUpCase{"FailedWriteThenFailedClose",
                    prepare_hard_link,
                    disk_full_then_close_fails,
                    EFBIG,
                    {{"other.in0", ""}}}),
    [](const testing::TestParamInfo<CleanUpCase>& info) { return std::string(info.param.name); });

// No spare descriptor can be had once the bytes are written. It was only to
// hold the file should the close fail: a good close makes the write a
// success. After a failed one nothing holds the file, which then can be
// neither emptied nor checked safely: it stays as it is under every name,
// and both steps of the clean-up give the duplicate's failure.
struct NoSpareCase {
    const char* name;
    int close_error;
    WriteResult expected;
};

void PrintTo(const NoSpareCase& no_spare, std::ostream* out) { *out << no_spare.name; }

class WriteInPlaceWithoutASpare : public WriteInPlaceFaults,
                                  public testing::WithParamInterface<NoSpareCase> {};

TEST_P(WriteInPlaceWithoutASpare, LeavesTheWrittenFileAsItIs)
{
    const NoSpareCase& no_spare = GetParam();
    const TempDir dir;
    const std::error_code error = prepare_hard_link(dir.path());
    if (error) {
        GTEST_SKIP() << "cannot make a hard link here: " << error.message();
    }
    injected.duplicate_error = EMFILE;
    injected.first_close_error = no_spare.close_error;

    const WriteResult result = write_pinned(dir.path() / "kiv.in0");

    EXPECT_EQ(result.error, no_spare.expected.error);
    EXPECT_EQ(result.empty_error, no_spare.expected.empty_error);
    EXPECT_EQ(result.removal_error, no_spare.expected.removal_error);
    EXPECT_EQ(injected.closes, 1) << "the written descriptor is closed once, and nothing else";
    EXPECT_EQ(entries_below(dir.path()), (Entries{{"kiv.in0", pinned()}, {"other.in0", pinned()}}));
}

INSTANTIATE_TEST_SUITE_P(Closes, WriteInPlaceWithoutASpare,
                         testing::Values(NoSpareCase{"ThatSucceeds", 0, {0, 0, 0}},
                                         NoSpareCase{"ThatFails", EIO, {EIO, EMFILE, EMFILE}}),
                         [](const testing::TestParamInfo<NoSpareCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(WriteInPlace, ASuccessfulWriteLeavesNoDescriptorOpen)
{
    const TempDir dir;
    const std::optional<std::set<std::string>> before = open_descriptors();
    if (!before) {
        GTEST_SKIP() << "this system does not tell what a process holds open (under wine, "
                        "GetProcessHandleCount gives 0)";
    }

    ASSERT_EQ(write_pinned(dir.path() / "kiv.in0").error, 0);

    EXPECT_EQ(open_descriptors(), before);
    EXPECT_TRUE(injected.written_descriptors.empty());
}

// Without its identity the file cannot be checked before a removal: the
// run stops at once, leaving what the open made of it.
TEST_F(WriteInPlaceFaults, AFileThatCannotBeIdentifiedIsLetGo)
{
    const TempDir dir;
    prepare_old_file(dir.path());
    injected.identify_error = EIO;

    const WriteResult result = write_pinned(dir.path() / "kiv.in0");

    EXPECT_EQ(result.error, EIO);
    EXPECT_EQ(result.removal_error, 0);
    EXPECT_EQ(entries_below(dir.path()), (Entries{{"kiv.in0", ""}}));
    EXPECT_TRUE(injected.written_descriptors.empty());
}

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
    bool hook_ran = false;
    // TearDown clears the hook before the locals that it captures go.
    // cppcheck-suppress danglingLifetime
    injected.after_identifying_entry = [&](FileIdentity* /*identity*/) {
        hook_ran = true;
        const fs::path aside = shared.path() / "aside";
        fs::rename(victim, aside, swap_error);
        if (!swap_error) {
            fs::rename(decoy, victim, swap_error);
        }
        if (!swap_error) {
            fs::rename(aside, decoy, swap_error);
        }
    };

    WriteResult result;
    {
        const InDirectory in(shared.path() / swap.working_directory);
        result = write_in_place(swap.path, pinned(), faulty_calls());
    }
    // A clean-up that never identifies the entry never meets the swap: that
    // is a fault, not a reason to skip.
    ASSERT_TRUE(hook_ran) << "the clean-up never identified the entry; result " << result.error
                          << ", " << result.empty_error << ", " << result.removal_error;
    if (swap_error) {
        GTEST_SKIP() << "this system cannot rename the directory: " << swap_error.message();
    }

    EXPECT_EQ(result.error, EFBIG);
    Entries found = entries_below(shared.path());
    // The written file, now in "decoy", is removed.
#ifdef _WIN32
    // wine, which deletes on close by name, leaves it when its name has
    // moved: empty, then.
    const auto written = found.find("decoy/kiv.in0");
    if (written != found.end()) {
        EXPECT_EQ(written->second, "");
        found.erase(written);
    }
#endif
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

// A name whose file differs from the written one in any part of its
// identity is another file's.
struct IdentityChange {
    const char* name;
    void (*change)(FileIdentity* identity);
};

void PrintTo(const IdentityChange& change, std::ostream* out) { *out << change.name; }

class WriteInPlaceIdentity : public WriteInPlaceFaults,
                             public testing::WithParamInterface<IdentityChange> {};

TEST_P(WriteInPlaceIdentity, ANameOfAnotherFileIsLeftAlone)
{
    const IdentityChange& difference = GetParam();
    const TempDir dir;
    injected.bytes_before_full = 100;
    injected.after_identifying_entry = [&difference](FileIdentity* identity) {
        difference.change(identity);
    };

    const WriteResult result = write_pinned(dir.path() / "kiv.in0");

    EXPECT_EQ(result.error, EFBIG);
    EXPECT_EQ(result.removal_error, kNameLeadsElsewhere);
    EXPECT_EQ(entries_below(dir.path()), (Entries{{"kiv.in0", ""}}));
}

INSTANTIATE_TEST_SUITE_P(
    Differences, WriteInPlaceIdentity,
    testing::Values(
        IdentityChange{"OnlyTheVolume", [](FileIdentity* id) { id->volume ^= 1U; }},
        IdentityChange{"OnlyTheIndexLowBits", [](FileIdentity* id) { id->index[0] ^= 1U; }},
        IdentityChange{"OnlyTheIndexHighBits", [](FileIdentity* id) { id->index[1] ^= 1U; }}),
    [](const testing::TestParamInfo<IdentityChange>& info) {
        return std::string(info.param.name);
    });

// Between the check and the removal, the written file is moved away and a
// decoy takes its name. No system removes a name by descriptor: on POSIX
// systems the decoy goes, and the result says so. On Windows the removal
// goes through a handle of the checked file itself, so the decoy stays;
// the written file is gone, or, under wine, which deletes by name, stays
// empty.
TEST_F(WriteInPlaceFaults, ANameSlippedInBeforeTheRemovalIsReported)
{
    const TempDir dir;
    const fs::path file = dir.path() / "kiv.in0";
    injected.bytes_before_full = 100;
    std::error_code swap_error;
    // TearDown clears the hook before the locals that it captures go.
    // cppcheck-suppress danglingLifetime
    injected.before_removing_entry = [&] {
        fs::rename(file, dir.path() / "moved.in0", swap_error);
        if (!swap_error) {
            write_bytes(file, kPrecious);
        }
    };

    const WriteResult result = write_pinned(file);
    if (swap_error) {
        GTEST_SKIP() << "cannot move the written file here: " << swap_error.message();
    }

    EXPECT_EQ(result.error, EFBIG);
#ifdef _WIN32
    EXPECT_EQ(result.removal_error, 0);
    Entries found = entries_below(dir.path());
    const auto moved = found.find("moved.in0");
    if (moved != found.end()) {
        EXPECT_EQ(moved->second, "");
        found.erase(moved);
    }
    EXPECT_EQ(found, (Entries{{"kiv.in0", kPrecious}}));
#else
    EXPECT_EQ(result.removal_error, kNameLeadsElsewhere);
    EXPECT_EQ(entries_below(dir.path()), (Entries{{"moved.in0", ""}}));
#endif
}

#ifndef _WIN32
std::uint64_t inode_of(const fs::path& file)
{
    struct stat status {};
    EXPECT_EQ(lstat(file.c_str(), &status), 0) << file;
    return static_cast<std::uint64_t>(status.st_ino);
}

// Whether a new file on the file system of `directory` gets the inode number
// that a file removed just before had: ext4 gives it at once, tmpfs never.
// Files that other processes make meanwhile may take it first, so a few
// rounds are tried.
bool freed_inode_numbers_are_reused(const fs::path& directory)
{
    for (int round = 0; round < 10; ++round) {
        const fs::path probe = directory / "probe";
        write_bytes(probe, "");
        const std::uint64_t freed = inode_of(probe);
        fs::remove(probe);
        const fs::path next = directory / ("probe-" + std::to_string(round));
        write_bytes(next, "");
        if (inode_of(next) == freed) {
            return true;
        }
    }
    return false;
}

// After the write fails, someone removes "kiv.in0", a file that the run
// never wrote is saved elsewhere, and "kiv.in0" is made a link to it. Were
// the written file let go before its clean-up, the saved file could take
// its inode number, pass the check and be removed.
TEST_F(WriteInPlaceFaults, AFileThatTakesAFreedInodeNumberStays)
{
    const TempDir dir;
    const fs::path work = dir.path() / "work";
    const fs::path victims = dir.path() / "victims";
    fs::create_directory(work);
    fs::create_directory(victims);
    if (!freed_inode_numbers_are_reused(victims)) {
        GTEST_SKIP() << "the file system of " << victims
                     << " does not give a freed inode number to the next new file";
    }
    const fs::path file = work / "kiv.in0";
    injected.bytes_before_full = 100;
    int reused = 0;
    // TearDown clears the hook before the locals that it captures go.
    // cppcheck-suppress danglingLifetime
    injected.before_finding_entry = [&] {
        fs::remove(file);
        fs::path victim;
        for (int attempt = 0; attempt < 100 && reused == 0; ++attempt) {
            victim = victims / ("precious-" + std::to_string(attempt));
            write_bytes(victim, kPrecious);
            reused = inode_of(victim) == injected.written->index[0] ? 1 : 0;
        }
        fs::create_symlink(victim, file);
    };

    const WriteResult result = write_pinned(file);

    EXPECT_EQ(result.error, EFBIG);
    EXPECT_EQ(result.removal_error, kNameLeadsElsewhere);
    EXPECT_EQ(reused, 0) << "a new file took the inode number of the held file";
    for (const auto& [name, bytes] : entries_below(victims)) {
        if (name.rfind("precious-", 0) == 0) {
            EXPECT_EQ(bytes, kPrecious) << name;
        }
    }
    EXPECT_EQ(std::count_if(fs::directory_iterator(victims), fs::directory_iterator(),
                            [](const fs::directory_entry& entry) {
                                return entry.path().filename().string().rfind("precious-", 0) == 0;
                            }),
              100);
}

// A chain of `count` links in `directory`, "kiv.in0" first, each to the
// next, the last to `target`.
void make_link_chain(const fs::path& directory, int count, const fs::path& target)
{
    for (int link = 0; link < count; ++link) {
        const std::string name = link == 0 ? "kiv.in0" : "link-" + std::to_string(link);
        const fs::path next =
            link == count - 1 ? target : fs::path("link-" + std::to_string(link + 1));
        fs::create_symlink(next, directory / name);
    }
}

// `name` in the working directory, in a link text of `length` bytes: the
// slashes after "." change nothing.
std::string padded_target(const std::string& name, std::size_t length)
{
    return "." + std::string(length - 1 - name.size(), '/') + name;
}

struct LinkCase {
    const char* name;
    int links;
    std::size_t target_length;  // 0: "target.in0" as it is
};

void PrintTo(const LinkCase& link, std::ostream* out) { *out << link.name; }

class WriteInPlaceLinks : public WriteInPlaceFaults,
                          public testing::WithParamInterface<LinkCase> {};

// What the system follows when it opens the name, the clean-up follows
// too: it removes the final target, and the links stay.
TEST_P(WriteInPlaceLinks, TheFinalTargetIsRemovedAndTheLinksStay)
{
    const LinkCase& link = GetParam();
    const TempDir dir;
    const std::string target = link.target_length == 0
                                   ? std::string("target.in0")
                                   : padded_target("target.in0", link.target_length);
    ASSERT_EQ(target.size(), link.target_length == 0 ? 10 : link.target_length);
    write_bytes(dir.path() / "target.in0", old_bytes());
    make_link_chain(dir.path(), link.links, target);
    Entries expected = entries_below(dir.path());
    expected.erase("target.in0");
    injected.bytes_before_full = 100;

    const WriteResult result = write_pinned(dir.path() / "kiv.in0");

    EXPECT_EQ(result.error, EFBIG);
    EXPECT_EQ(result.removal_error, 0);
    EXPECT_EQ(entries_below(dir.path()), expected);
}

INSTANTIATE_TEST_SUITE_P(Chains, WriteInPlaceLinks,
                         testing::Values(LinkCase{"ThreeLinks", 3, 0},
                                         LinkCase{"FortyLinks", 40, 0},
                                         LinkCase{"ATargetOf4095Bytes", 1, 4095}),
                         [](const testing::TestParamInfo<LinkCase>& info) {
                             return std::string(info.param.name);
                         });

// After the write, the link that "kiv.in0" is gets pointed elsewhere: the
// clean-up follows it as it now is, and removes nothing that is not the
// written file.
struct RepointCase {
    const char* name;
    // Points the link "kiv.in0" in `directory` at another place.
    void (*repoint)(const fs::path& directory);
    int removal_error;
    bool under_the_root = false;
};

void PrintTo(const RepointCase& repoint, std::ostream* out) { *out << repoint.name; }

void repoint(const fs::path& directory, const fs::path& target)
{
    fs::remove(directory / "kiv.in0");
    fs::create_symlink(target, directory / "kiv.in0");
}

// Whether opening "/" gives the directory that holds `top`. qemu-user
// opens an absolute path in the target's library tree when it is there,
// and "/" always is.
bool root_opens_as_the_root_of(const fs::path& top)
{
    const int root = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat opened {};
    const bool found = root >= 0 && fstat(root, &opened) == 0;
    if (root >= 0) {
        close(root);
    }
    struct stat above_top {};
    return found && stat((top / "..").c_str(), &above_top) == 0 &&
           opened.st_dev == above_top.st_dev && opened.st_ino == above_top.st_ino;
}

class WriteInPlaceRepointedLink : public WriteInPlaceFaults,
                                  public testing::WithParamInterface<RepointCase> {};

TEST_P(WriteInPlaceRepointedLink, IsFollowedAsItNowIs)
{
    const RepointCase& repointed = GetParam();
    const TempDir dir;
    const fs::path top = fs::path("/") / *std::next(dir.path().begin());
    if (repointed.under_the_root && !root_opens_as_the_root_of(top)) {
        GTEST_SKIP() << "\"/\" is not the root that holds " << top
                     << " here, as under an emulator that maps it";
    }
    fs::create_directory(dir.path() / "elsewhere");
    write_bytes(dir.path() / "elsewhere" / "precious.txt", kPrecious);
    write_bytes(dir.path() / "target.in0", old_bytes());
    fs::create_symlink("target.in0", dir.path() / "kiv.in0");
    injected.bytes_before_full = 100;
    // TearDown clears the hook before the locals that it captures go.
    // cppcheck-suppress danglingLifetime
    injected.before_finding_entry = [&] { repointed.repoint(dir.path()); };

    const WriteResult result = write_pinned(dir.path() / "kiv.in0");

    EXPECT_EQ(result.error, EFBIG);
    EXPECT_EQ(result.removal_error, repointed.removal_error);
    EXPECT_EQ(read_bytes(dir.path() / "target.in0"), "") << "the written file is not empty";
    EXPECT_TRUE(fs::is_directory(dir.path() / "elsewhere"));
    EXPECT_EQ(read_bytes(dir.path() / "elsewhere" / "precious.txt"), kPrecious);
}

INSTANTIATE_TEST_SUITE_P(
    Targets, WriteInPlaceRepointedLink,
    testing::Values(
        // The chain the system would no longer follow either.
        RepointCase{"AChainOf41Links",
                    [](const fs::path& directory) {
                        fs::remove(directory / "kiv.in0");
                        make_link_chain(directory, 41, "target.in0");
                    },
                    ELOOP},
        // The first directory of the scratch path, directly under the root;
        // nothing is written there.
        RepointCase{"AnEntryUnderTheRoot",
                    [](const fs::path& directory) {
                        repoint(directory, fs::path("/") / *std::next(directory.begin()));
                    },
                    kNameLeadsElsewhere, true},
        RepointCase{"ADirectoryNamedWithASlash",
                    [](const fs::path& directory) { repoint(directory, "elsewhere/"); },
                    kNameLeadsElsewhere},
        // A file of the test's own, by its absolute path.
        RepointCase{"AFileByItsAbsolutePath",
                    [](const fs::path& directory) {
                        repoint(directory, fs::absolute(directory / "elsewhere" / "precious.txt"));
                    },
                    kNameLeadsElsewhere}),
    [](const testing::TestParamInfo<RepointCase>& info) { return std::string(info.param.name); });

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

// The umask takes from the mode a new file gets, read and write for all; no
// one may execute it.
struct ModeCase {
    const char* name;
    mode_t umask;
    mode_t mode;
};

void PrintTo(const ModeCase& mode, std::ostream* out) { *out << mode.name; }

class WriteInPlaceMode : public WriteInPlace, public testing::WithParamInterface<ModeCase> {};

TEST_P(WriteInPlaceMode, ANewFileIsReadAndWrittenByAllLessTheUmask)
{
    const ModeCase& mode = GetParam();
    const TempDir dir;
    const mode_t previous = umask(mode.umask);
    const WriteResult result = write_pinned(dir.path() / "kiv.in0");
    umask(previous);

    ASSERT_EQ(result.error, 0);
    struct stat status {};
    ASSERT_EQ(stat((dir.path() / "kiv.in0").c_str(), &status), 0) << std::strerror(errno);
    EXPECT_EQ(status.st_mode & 07777U, mode.mode) << std::oct << (status.st_mode & 07777U);
}

INSTANTIATE_TEST_SUITE_P(Umasks, WriteInPlaceMode,
                         testing::Values(ModeCase{"None", 0, 0666}, ModeCase{"Usual", 022, 0644},
                                         ModeCase{"OwnerOnly", 077, 0600}),
                         [](const testing::TestParamInfo<ModeCase>& info) {
                             return std::string(info.param.name);
                         });

// The lowest descriptor number that is not open.
int lowest_free_descriptor()
{
    const int probe = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (probe >= 0) {
        close(probe);
    }
    return probe;
}

// The system's own calls must report their failures: every fault above is
// put in over them. These two are POSIX's alone: for a descriptor that is
// not open, the C runtimes of Windows may end the program.
TEST(SystemFileCalls, ACloseOfADescriptorThatIsNotOpenFails)
{
    const int free_descriptor = lowest_free_descriptor();
    ASSERT_GE(free_descriptor, 0) << std::strerror(errno);
    EXPECT_EQ(system_file_calls().close(free_descriptor), EBADF);
}

TEST(SystemFileCalls, ADuplicateBeyondTheOpenFileLimitFails)
{
    const TempDir dir;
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

TEST(SystemFileCalls, EmptyingADescriptorOpenForReadingFails)
{
    const TempDir dir;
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

#ifdef _WIN32
constexpr const char* kNullDevice = "NUL";
#else
constexpr const char* kNullDevice = "/dev/null";
#endif

// A write to a device, or to a FIFO, is done once it is closed: there is
// nothing to clean up, and the close's failure is the run's.
struct DeviceCase {
    const char* name;
    int close_error;
};

void PrintTo(const DeviceCase& device, std::ostream* out) { *out << device.name; }

class WriteInPlaceDevice : public WriteInPlaceFaults,
                           public testing::WithParamInterface<DeviceCase> {};

TEST_P(WriteInPlaceDevice, IsClosedOnceAndNeverCleanedUp)
{
    const DeviceCase& device = GetParam();
    injected.first_close_error = device.close_error;

    const WriteResult result = write_in_place(kNullDevice, pinned(), faulty_calls());

    EXPECT_EQ(result.error, device.close_error);
    EXPECT_EQ(result.empty_error, 0);
    EXPECT_EQ(result.removal_error, 0);
    EXPECT_EQ(injected.closes, 1);
    ASSERT_TRUE(injected.written);
    EXPECT_FALSE(injected.written->regular) << kNullDevice << " passes for a regular file";
}

INSTANTIATE_TEST_SUITE_P(Closes, WriteInPlaceDevice,
                         testing::Values(DeviceCase{"ThatSucceeds", 0},
                                         DeviceCase{"ThatFails", EIO}),
                         [](const testing::TestParamInfo<DeviceCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
