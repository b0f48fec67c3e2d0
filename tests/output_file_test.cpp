// write_in_place through the faulty calls: what a write leaves where the
// name leads, the mode of a new file, a device, and what a failed write's
// clean-up leaves. The races against
// that clean-up are in output_file_race_test.cpp.

#include "output_file.h"

#include "faulty_file_calls.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace fs = std::filesystem;

namespace {

// The file systems the tests run on keep a file's time to 100 ns at least,
// Windows' step; finer steps are cut to it before times are compared.
FileTime to_100_ns(FileTime time)
{
    time.nanoseconds -= time.nanoseconds % 100;
    return time;
}

// What write_pinned gives the file as its time once the clock has passed
// kPinnedSecond: that second's last instant.
constexpr FileTime kPinnedSecondsEnd{kPinnedSecond, 999999999};

void expect_time(const fs::path& file, const FileTime& expected)
{
    const std::optional<FileTime> modified = modification_time(file);
    ASSERT_TRUE(modified) << "cannot read the time of " << file;
    EXPECT_EQ(to_100_ns(*modified), to_100_ns(expected)) << "the time of " << file;
}

// Whatever the name leads to, the bytes land in the file there.
struct SuccessCase {
    const char* name;
    // Makes what is there before the run; an error when this system cannot
    // make its links.
    std::error_code (*prepare)(const fs::path& directory);
    // The entries that must hold the written bytes; all else stays.
    std::vector<const char*> written;
};

void PrintTo(const SuccessCase& success, std::ostream* out) { *out << success.name; }

class WriteInPlaceSuccess : public WriteInPlace, public testing::WithParamInterface<SuccessCase> {};

TEST_P(WriteInPlaceSuccess, WritesTheBytesWhereTheNameLeads)
{
    const SuccessCase& success = GetParam();
    const ScratchDir dir;
    const std::error_code error = success.prepare(dir.path());
    if (error) {
        GTEST_SKIP() << "cannot make the links of this case here: " << error.message();
    }
    Snapshot expected = snapshot(dir.path());
    for (const char* name : success.written) {
        expected[name] = "file: " + pinned_bytes();
    }

    const WriteResult result = write_pinned(dir.path() / "kiv.in0");

    EXPECT_EQ(result.error, 0);
    EXPECT_EQ(result.empty_error, 0);
    EXPECT_EQ(result.removal_error, 0);
    EXPECT_EQ(snapshot(dir.path()), expected);
    for (const char* name : success.written) {
        expect_time(dir.path() / name, kPinnedSecondsEnd);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Names, WriteInPlaceSuccess,
    testing::Values(
        SuccessCase{"ReplacesALargerFile", prepare_old_file, {"kiv.in0"}},
        // The link stays a link.
        SuccessCase{"ThroughASymbolicLink", prepare_symbolic_link, {"elsewhere/target.in0"}},
        SuccessCase{"EveryHardLinkSeesTheNewBytes", prepare_hard_link, {"kiv.in0", "other.in0"}}),
    testing::PrintToStringParamName());

// The file's time is the clock's reading after the write, kept within the
// second of its bytes; the second lies far from the time the tests run at,
// so that the file system's own stamp cannot pass for it.
struct TimeCase {
    const char* name;
    std::time_t second;
    std::optional<ClockTime> reading;  // none: the clock cannot be read
    FileTime time;
};

void PrintTo(const TimeCase& time, std::ostream* out) { *out << time.name; }

class WriteInPlaceTime : public WriteInPlaceFaults, public testing::WithParamInterface<TimeCase> {};

TEST_P(WriteInPlaceTime, IsTheClocksReadingKeptWithinTheSecond)
{
    const TimeCase& time = GetParam();
    const ScratchDir dir;
    const fs::path file = dir.path() / "kiv.in0";
    injected.clock_reading = time.reading;
    injected.clock_error = time.reading ? 0 : EINVAL;

    const WriteResult result =
        write_in_place(file.string().c_str(), pinned_bytes(), time.second, faulty_calls());

    EXPECT_EQ(result.error, 0);
    EXPECT_EQ(read_bytes(file), pinned_bytes());
    EXPECT_EQ(injected.times_set, 1);
    expect_time(file, time.time);
}

constexpr std::time_t k2001 = 1000000000;  // 2001-09-09 01:46:40 UTC
constexpr std::time_t kPast2106 = (std::time_t{1} << 32) + 5;

INSTANTIATE_TEST_SUITE_P(
    Readings, WriteInPlaceTime,
    testing::Values(
        TimeCase{"WithinTheSecond", k2001, ClockTime{k2001, 250000000}, {k2001, 250000000}},
        TimeCase{"AtTheSecondsStart", k2001, ClockTime{k2001, 0}, {k2001, 0}},
        TimeCase{"AtTheSecondsEnd", k2001, ClockTime{k2001, 999999999}, {k2001, 999999999}},
        // As when std::time still gives the second that the finer clock has left.
        TimeCase{"InTheNextSecond", k2001, ClockTime{k2001 + 1, 3400000}, {k2001, 999999999}},
        TimeCase{"AsTheNextSecondBegins", k2001, ClockTime{k2001 + 1, 0}, {k2001, 999999999}},
        TimeCase{"AnHourLater", k2001, ClockTime{k2001 + 3600, 0}, {k2001, 999999999}},
        // As when the run was given a clock ahead of the system's.
        TimeCase{"Earlier", k2001, ClockTime{k2001 - 1, 999999999}, {k2001, 0}},
        TimeCase{"ClockCannotBeRead", k2001, std::nullopt, {k2001, 0}},
        // The whole second, not the seed that it gives, which wraps to 5.
        TimeCase{"Past2106", kPast2106, ClockTime{kPast2106 + 1, 0}, {kPast2106, 999999999}},
        TimeCase{"Before1970", -2, ClockTime{-2, 500000000}, {-2, 500000000}}),
    testing::PrintToStringParamName());

// The file is complete and right: only its time is not what it should be.
TEST_F(WriteInPlaceFaults, ATimeThatCannotBeSetFailsNothing)
{
    const ScratchDir dir;
    injected.set_modified_error = EPERM;

    const WriteResult result = write_pinned(dir.path() / "kiv.in0");

    EXPECT_EQ(result.error, 0);
    EXPECT_EQ(result.empty_error, 0);
    EXPECT_EQ(result.removal_error, 0);
    EXPECT_EQ(injected.times_set, 1);
    EXPECT_EQ(snapshot(dir.path()), (Snapshot{{"kiv.in0", "file: " + pinned_bytes()}}));
}

TEST_F(WriteInPlace, ReportsWhatCannotBeOpenedAndLeavesItAlone)
{
    const ScratchDir dir;
    EXPECT_EQ(write_pinned(dir.path() / "missing" / "kiv.in0").error, ENOENT);
    EXPECT_FALSE(fs::exists(dir.path() / "missing"));

    const fs::path directory = dir.path() / "kiv.in0";
    fs::create_directory(directory);
    const WriteResult result = write_pinned(directory);
    EXPECT_NE(result.error, 0);
    EXPECT_EQ(result.removal_error, 0);
    EXPECT_TRUE(fs::is_directory(directory)) << "a directory it could not open was removed";
}

TEST_F(WriteInPlace, ASuccessfulWriteLeavesNoDescriptorOpen)
{
    const ScratchDir dir;
    const std::optional<std::set<std::string>> before = open_descriptors();

    ASSERT_EQ(write_pinned(dir.path() / "kiv.in0").error, 0);

    EXPECT_TRUE(injected.written_descriptors.empty());
    EXPECT_EQ(injected.entries_held, 0);
    // Where the system tells (not under wine), nothing else stays open either.
    EXPECT_EQ(open_descriptors(), before);
}

TEST_F(WriteInPlaceFaults, AnInterruptedWriteIsTriedAgain)
{
    const ScratchDir dir;
    injected.first_write_error = EINTR;

    const WriteResult result = write_pinned(dir.path() / "kiv.in0");

    EXPECT_EQ(result.error, 0);
    EXPECT_GE(injected.writes, 2);
    EXPECT_EQ(read_bytes(dir.path() / "kiv.in0"), pinned_bytes());
}

TEST_F(WriteInPlaceFaults, AShortWriteGoesOnWhereItStopped)
{
    const ScratchDir dir;
    injected.first_write_most = 7;

    const WriteResult result = write_pinned(dir.path() / "kiv.in0");

    EXPECT_EQ(result.error, 0);
    EXPECT_GE(injected.writes, 2);
    EXPECT_EQ(read_bytes(dir.path() / "kiv.in0"), pinned_bytes());
}

struct CleanUpCase {
    const char* name;
    // Makes what is there before the run; an error when this system cannot
    // make its links.
    std::error_code (*prepare)(const fs::path& directory);
    void (*fault)();
    int error;
    Snapshot after;
};

void PrintTo(const CleanUpCase& clean_up, std::ostream* out) { *out << clean_up.name; }

void stalls_after_100_bytes()
{
    disk_full_after_100_bytes();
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
    const ScratchDir dir;
    const std::error_code error = clean_up.prepare(dir.path());
    if (error) {
        GTEST_SKIP() << "cannot make the links of this case here: " << error.message();
    }
    clean_up.fault();

    const WriteResult result = write_pinned(dir.path() / "kiv.in0");

    EXPECT_EQ(result.error, clean_up.error);
    EXPECT_EQ(result.empty_error, 0);
    EXPECT_EQ(result.removal_error, 0);
    EXPECT_EQ(snapshot(dir.path()), clean_up.after);
}

INSTANTIATE_TEST_SUITE_P(
    InjectedFaults, WriteInPlaceCleanUp,
    testing::Values(
        CleanUpCase{"NewFile", prepare_nothing, disk_full_after_100_bytes, EFBIG, {}},
        CleanUpCase{"OldFile", prepare_old_file, disk_full_after_100_bytes, EFBIG, {}},
        CleanUpCase{"WriteThatStalls", prepare_old_file, stalls_after_100_bytes, EIO, {}},
        CleanUpCase{"HardLink",
                    prepare_hard_link,
                    disk_full_after_100_bytes,
                    EFBIG,
                    {{"other.in0", "file: "}}},
        CleanUpCase{"SymbolicLink",
                    prepare_symbolic_link,
                    disk_full_after_100_bytes,
                    EFBIG,
                    {{"elsewhere", "directory"}, {"kiv.in0", "link to elsewhere/target.in0"}}},
        CleanUpCase{"FailedClose", prepare_hard_link, close_fails, EIO, {{"other.in0", "file: "}}},
        CleanUpCase{"FailedWriteThenFailedClose",
                    prepare_hard_link,
                    disk_full_then_close_fails,
                    EFBIG,
                    {{"other.in0", "file: "}}}),
    testing::PrintToStringParamName());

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
    const ScratchDir dir;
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
    EXPECT_EQ(snapshot(dir.path()), (Snapshot{{"kiv.in0", "file: " + pinned_bytes()},
                                              {"other.in0", "file: " + pinned_bytes()}}));
    // Set before the close, which no spare backs.
    expect_time(dir.path() / "kiv.in0", kPinnedSecondsEnd);
}

INSTANTIATE_TEST_SUITE_P(ClosingTheFile, WriteInPlaceWithoutASpare,
                         testing::Values(NoSpareCase{"ThatSucceeds", 0, {0, 0, 0}},
                                         NoSpareCase{"ThatFails", EIO, {EIO, EMFILE, EMFILE}}),
                         testing::PrintToStringParamName());

// Without its identity the file cannot be checked before a removal: the
// run stops at once, leaving what the open made of it.
TEST_F(WriteInPlaceFaults, AFileThatCannotBeIdentifiedIsLetGo)
{
    const ScratchDir dir;
    prepare_old_file(dir.path());
    injected.identify_error = EIO;

    const WriteResult result = write_pinned(dir.path() / "kiv.in0");

    EXPECT_EQ(result.error, EIO);
    EXPECT_EQ(result.removal_error, 0);
    EXPECT_EQ(snapshot(dir.path()), (Snapshot{{"kiv.in0", "file: "}}));
    EXPECT_TRUE(injected.written_descriptors.empty());
}

TEST_F(WriteInPlaceFaults, AFileThatCannotBeEmptiedIsReportedAndStillRemoved)
{
    const ScratchDir dir;
    disk_full_after_100_bytes();
    injected.empty_error = EIO;

    const WriteResult result = write_pinned(dir.path() / "kiv.in0");

    EXPECT_EQ(result.error, EFBIG);
    EXPECT_EQ(result.empty_error, EIO);
    EXPECT_EQ(result.removal_error, 0);
    EXPECT_EQ(snapshot(dir.path()), Snapshot{});
}

#ifndef _WIN32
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
    const ScratchDir dir;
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
                         testing::PrintToStringParamName());
#endif

#ifdef _WIN32
constexpr const char* kNullDevice = "NUL";
#else
constexpr const char* kNullDevice = "/dev/null";
#endif

// A write to a device, or to a FIFO, is done once it is closed: there is
// nothing to clean up, and the close's failure is the run's. Its time is
// the device's, which is not the run's to set.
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

    const WriteResult result =
        write_in_place(kNullDevice, pinned_bytes(), kPinnedSecond, faulty_calls());

    EXPECT_EQ(result.error, device.close_error);
    EXPECT_EQ(result.empty_error, 0);
    EXPECT_EQ(result.removal_error, 0);
    EXPECT_EQ(injected.closes, 1);
    EXPECT_EQ(injected.times_set, 0) << "the time of " << kNullDevice << " was set";
    ASSERT_TRUE(injected.written);
    EXPECT_FALSE(injected.written->regular) << kNullDevice << " passes for a regular file";
}

INSTANTIATE_TEST_SUITE_P(ClosingTheDevice, WriteInPlaceDevice,
                         testing::Values(DeviceCase{"ThatSucceeds", 0},
                                         DeviceCase{"ThatFails", EIO}),
                         testing::PrintToStringParamName());

}  // namespace
