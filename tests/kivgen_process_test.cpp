// Runs the built tool as a user would, through the process harness, in a
// directory of its own, and checks everything it leaves behind. Linux only:
// it forks and execs.

#include "process_harness.h"
#include "test_input_reader.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The emulator, if any, and the tool.
const std::vector<std::string>& kivgen_command()
{
    static const std::vector<std::string> command = {KIVGEN_COMMAND};
    return command;
}

RunResult run_kivgen(const fs::path& directory, const ChildSetup& setup = {},
                     const std::vector<std::string>& command = kivgen_command())
{
    return run_bounded(Launch{command, directory, kRunBound, setup});
}

std::uint32_t clock_seconds() { return static_cast<std::uint32_t>(std::time(nullptr)); }

TEST(KivgenRun, WritesOnlyTheFileOfItsClockSecond)
{
    bool compared = false;
    for (int attempt = 0; attempt < 5 && !compared; ++attempt) {
        const ScratchDir dir;
        const std::uint32_t before = clock_seconds();
        const RunResult run = run_kivgen(dir.path());
        const std::uint32_t after = clock_seconds();

        ASSERT_EQ(run.exit_status, 0);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "");
        const Snapshot entries = snapshot(dir.path());
        ASSERT_EQ(entries.size(), 1U);
        ASSERT_EQ(entries.begin()->first, "kiv.in0");

        const std::string written = read_bytes(dir.path() / "kiv.in0");
        EXPECT_EQ(read_test_input(written).error, "");
        if (before == after) {
            EXPECT_EQ(written, test_input_for_seed(before));
            compared = true;
        }
    }
    EXPECT_TRUE(compared) << "no run began and ended within one clock second";
}

TEST(KivgenRun, ArgumentsAndASecondRunInTheSameSecondChangeNothing)
{
    bool compared = false;
    for (int attempt = 0; attempt < 5 && !compared; ++attempt) {
        const ScratchDir plain;
        const ScratchDir with_arguments;
        const std::uint32_t before = clock_seconds();
        std::vector<std::string> command = kivgen_command();
        command.insert(command.end(), {"--help", "-o", "other.in0", "kiv.in1"});
        const RunResult first = run_kivgen(plain.path());
        const RunResult second = run_kivgen(with_arguments.path(), {}, command);
        const std::uint32_t after = clock_seconds();

        ASSERT_EQ(first.exit_status, 0);
        ASSERT_EQ(second.exit_status, 0);
        EXPECT_EQ(second.out + second.err, "");
        EXPECT_EQ(snapshot(with_arguments.path()).size(), 1U);
        if (before == after) {
            EXPECT_EQ(read_bytes(with_arguments.path() / "kiv.in0"),
                      read_bytes(plain.path() / "kiv.in0"));
            compared = true;
        }
    }
    EXPECT_TRUE(compared) << "no two runs fell within one clock second";
}

// Runs that must succeed although something about them is unusual: each
// exits 0, says nothing, and leaves a well-formed kiv.in0 or, through a
// link to a device, just the link.
struct SuccessCase {
    const char* name;
    // Makes what is there before the run.
    std::error_code (*prepare)(const fs::path& directory);
    ChildSetup setup;
    bool writes_a_file = true;
};

void PrintTo(const SuccessCase& success, std::ostream* out) { *out << success.name; }

ChildSetup open_files_limit(rlim_t most)
{
    ChildSetup setup;
    setup.open_files_limit = most;
    return setup;
}

ChildSetup closed(int descriptor)
{
    ChildSetup setup;
    setup.closed_descriptor = descriptor;
    return setup;
}

class KivgenSuccess : public testing::TestWithParam<SuccessCase> {};

TEST_P(KivgenSuccess, ExitsZeroWithAWellFormedFile)
{
    const SuccessCase& success = GetParam();
    const ScratchDir dir;
    const std::error_code prepared = success.prepare(dir.path());
    ASSERT_FALSE(prepared) << "cannot make the links of the case: " << prepared.message();
    const Snapshot before = snapshot(dir.path());

    const RunResult run = run_kivgen(dir.path(), success.setup);

    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out + run.err, "");
    if (!success.writes_a_file) {
        EXPECT_EQ(snapshot(dir.path()), before);
        return;
    }
    const Snapshot after = snapshot(dir.path());
    EXPECT_EQ(after.size(), 1U);
    const std::string written = read_bytes(dir.path() / "kiv.in0");
    EXPECT_EQ(written.size(), 346U);
    EXPECT_EQ(read_test_input(written).error, "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KivgenSuccess,
    testing::Values(SuccessCase{"ReplacesALargerFile", prepare_old_file, {}},
                    // Standard input, output and error open, and the file: no room for
                    // the spare descriptor, which only insures against a failed close.
                    SuccessCase{"NoDescriptorToSpare", prepare_nothing, open_files_limit(4)},
                    // The file then gets the closed stream's descriptor number.
                    SuccessCase{"StandardInputClosed", prepare_nothing, closed(STDIN_FILENO)},
                    SuccessCase{"StandardOutputClosed", prepare_nothing, closed(STDOUT_FILENO)},
                    SuccessCase{"StandardErrorClosed", prepare_nothing, closed(STDERR_FILENO)},
                    SuccessCase{"LinkToTheNullDevice",
                                [](const fs::path& directory) {
                                    std::error_code error;
                                    fs::create_symlink("/dev/null", directory / "kiv.in0", error);
                                    return error;
                                },
                                {},
                                false}),
    testing::PrintToStringParamName());

// What a failed run must have changed in its directory: `entry` is gone,
// or, with `becomes`, holds that.
struct Change {
    const char* entry;
    const char* becomes;
};

// Where the run's working directory is made, in the scratch directory.
enum class Place {
    kScratch,                    // work
    kDeeperThanPathMax,          // work/D/D/...: its full name is longer than PATH_MAX
    kBelowUnsearchableDirectory  // locked/work: locked is root's, mode 0700; work is 0777
};

struct FailureCase {
    const char* name;
    // Makes what is there before the run.
    std::error_code (*prepare)(const fs::path& directory);
    ChildSetup setup;
    const char* err;
    std::vector<Change> changes;
    Place place = Place::kScratch;
};

constexpr rlim_t kShortWrite = 100;

// Each gives the error of a link it could not make; any other step that
// fails throws.

// Empty, so that a stray removal of the name would succeed and show.
std::error_code prepare_directory(const fs::path& directory)
{
    fs::create_directory(directory / "kiv.in0");
    return {};
}

// The modes below refuse the user who runs the tool, root having dropped
// to 65534 or not.
std::error_code prepare_unwritable_directory(const fs::path& directory)
{
    fs::permissions(directory, fs::perms::owner_read | fs::perms::owner_exec |
                                   fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
    return {};
}

std::error_code prepare_read_only_file(const fs::path& directory)
{
    prepare_old_file(directory);
    fs::permissions(directory / "kiv.in0",
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    fs::permissions(directory, fs::perms::all);
    return {};
}

std::error_code prepare_file_that_cannot_be_removed(const fs::path& directory)
{
    prepare_old_file(directory);
    fs::permissions(directory / "kiv.in0", fs::perms::owner_read | fs::perms::owner_write |
                                               fs::perms::group_read | fs::perms::group_write |
                                               fs::perms::others_read | fs::perms::others_write);
    return prepare_unwritable_directory(directory);
}

// A link into a directory that the user who runs the tool owns and may
// write and search, but not read: its entries can still be found and
// removed by name. Root, whom no mode stops, hands it to uid 65534 and runs
// the tool as that user; any other user runs it as themselves.
std::error_code prepare_link_into_unreadable_directory(const fs::path& directory)
{
    const fs::path hidden = directory / "hidden";
    fs::create_directory(hidden);
    write_bytes(hidden / "target.in0", old_file_bytes());
    std::error_code error;
    fs::create_symlink("hidden/target.in0", directory / "kiv.in0", error);
    if (geteuid() == 0 && (chown(hidden.c_str(), kNobody, kNobody) != 0 ||
                           chown((hidden / "target.in0").c_str(), kNobody, kNobody) != 0)) {
        throw std::system_error(errno, std::generic_category(), "giving hidden/ to uid 65534");
    }
    fs::permissions(hidden, fs::perms::owner_write | fs::perms::owner_exec);
    return error;
}

ChildSetup short_write(bool unprivileged = false)
{
    ChildSetup setup;
    setup.file_size_limit = kShortWrite;
    setup.unprivileged = unprivileged;
    return setup;
}

ChildSetup unprivileged()
{
    ChildSetup setup;
    setup.unprivileged = true;
    return setup;
}

ChildSetup working_directory_removed()
{
    ChildSetup setup;
    setup.remove_working_directory = true;
    return setup;
}

fs::path make_work_directory(const fs::path& scratch, Place place)
{
    if (place == Place::kBelowUnsearchableDirectory) {
        const fs::path locked = scratch / "locked";
        fs::create_directory(locked);
        fs::permissions(locked, fs::perms::owner_all);
        fs::create_directory(locked / "work");
        fs::permissions(locked / "work", fs::perms::all);
        return locked / "work";
    }
    fs::create_directory(scratch / "work");
    return place == Place::kDeeperThanPathMax ? make_deep_directory(scratch / "work")
                                              : scratch / "work";
}

void PrintTo(const FailureCase& failure, std::ostream* out) { *out << failure.name; }

class KivgenFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(KivgenFailure, ExitsOneAndLeavesNoPartialFile)
{
    const FailureCase& failure = GetParam();
    if (failure.place == Place::kBelowUnsearchableDirectory && geteuid() != 0) {
        GTEST_SKIP() << "not root: only root can enter a directory that uid 65534 cannot "
                        "search, and then drop to 65534";
    }
    const ScratchDir scratch;
    fs::permissions(scratch.path(), fs::perms::others_exec, fs::perm_options::add);
    std::vector<std::string> command = kivgen_command();
    if (failure.setup.unprivileged) {
        command = with_program_copied(command, scratch.path());
        if (!nobody_can_run(command)) {
            GTEST_SKIP() << "uid 65534 cannot run " << command.back();
        }
    }
    const fs::path dir = make_work_directory(scratch.path(), failure.place);
    const std::error_code prepared = failure.prepare(dir);
    ASSERT_FALSE(prepared) << "cannot make the links of the case: " << prepared.message();
    Snapshot expected = snapshot(dir);
    for (const Change& change : failure.changes) {
        if (change.becomes == nullptr) {
            expected.erase(change.entry);
        } else {
            expected[change.entry] = change.becomes;
        }
    }

    const RunResult run = run_kivgen(dir, failure.setup, command);

    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, failure.err);
    // A case that removes the working directory finds nothing there, and
    // the line below tells that from an emptied one.
    const IfMissing if_removed =
        failure.setup.remove_working_directory ? IfMissing::list_as_empty : IfMissing::fail;
    EXPECT_EQ(snapshot(dir, if_removed), expected);
    EXPECT_EQ(directory_exists(dir), !failure.setup.remove_working_directory);
}

INSTANTIATE_TEST_SUITE_P(
    SystemRefusals, KivgenFailure,
    testing::Values(
        FailureCase{
            "DirectoryInTheWay", prepare_directory, {}, "kivgen: kiv.in0: Is a directory\n", {}},
        FailureCase{"WorkingDirectoryRemoved",
                    prepare_nothing,
                    working_directory_removed(),
                    "kivgen: kiv.in0: No such file or directory\n",
                    {}},
        FailureCase{"FileSizeLimit",
                    prepare_nothing,
                    short_write(),
                    "kivgen: kiv.in0: File too large\n",
                    {}},
        FailureCase{"FileSizeLimitOverOldFile",
                    prepare_old_file,
                    short_write(),
                    "kivgen: kiv.in0: File too large\n",
                    {{"kiv.in0", nullptr}}},
        FailureCase{"LinkToAFileElsewhere",
                    prepare_symbolic_link,
                    short_write(),
                    "kivgen: kiv.in0: File too large\n",
                    {{"elsewhere/target.in0", nullptr}}},
        FailureCase{"HardLink",
                    prepare_hard_link,
                    short_write(),
                    "kivgen: kiv.in0: File too large\n",
                    {{"kiv.in0", nullptr}, {"other.in0", "file: "}}},
        FailureCase{"LinkIntoADirectoryThatCannotBeRead",
                    prepare_link_into_unreadable_directory,
                    short_write(true),
                    "kivgen: kiv.in0: File too large\n",
                    {{"hidden/target.in0", nullptr}}},
        FailureCase{"FileThatCannotBeRemoved",
                    prepare_file_that_cannot_be_removed,
                    short_write(true),
                    "kivgen: kiv.in0: File too large\n"
                    "kivgen: kiv.in0: cannot remove the incomplete file: Permission denied\n",
                    {{"kiv.in0", "file: "}}},
        FailureCase{"WorkingDirectoryDeeperThanPathMax",
                    prepare_nothing,
                    short_write(),
                    "kivgen: kiv.in0: File too large\n",
                    {},
                    Place::kDeeperThanPathMax},
        FailureCase{"WorkingDirectoryBelowOneItCannotSearch",
                    prepare_nothing,
                    short_write(true),
                    "kivgen: kiv.in0: File too large\n",
                    {},
                    Place::kBelowUnsearchableDirectory},
        FailureCase{"ReadOnlyFile",
                    prepare_read_only_file,
                    unprivileged(),
                    "kivgen: kiv.in0: Permission denied\n",
                    {}},
        FailureCase{"UnwritableDirectory",
                    prepare_unwritable_directory,
                    unprivileged(),
                    "kivgen: kiv.in0: Permission denied\n",
                    {}}),
    testing::PrintToStringParamName());

// faketime as the build found it, and "" when it did not; then the reason
// why not.
constexpr const char* kFaketime = KIVGEN_FAKETIME;
constexpr const char* kNoFaketime = KIVGEN_NO_FAKETIME;

// The tool as faketime can reach it: as it is, or a static one through its
// emulator, which reads the clock on its behalf.
const std::vector<std::string>& pinnable_kivgen_command()
{
    static const std::vector<std::string> command = {KIVGEN_PINNABLE_COMMAND};
    return command;
}

// The clock of the runs below, far from the time the tests run at, so that
// the file system's own stamp of the write cannot pass for the time that
// the tool sets: 2001-01-01 00:00:00 UTC.
constexpr std::time_t kPinnedClock = 978307200;

std::vector<std::string> at_pinned_clock(const std::vector<std::string>& command)
{
    std::vector<std::string> pinned = {"/usr/bin/env", "TZ=UTC", kFaketime, "-f",
                                       "2001-01-01 00:00:00"};
    pinned.insert(pinned.end(), command.begin(), command.end());
    return pinned;
}

// A user who may write the file but does not own it may not set its time:
// only its owner and root may. The run still succeeds, with the file
// complete and right, and its time the file system's stamp of the write.
// Root drops to uid 65534 for both cases; any other user runs the first as
// themselves and cannot make the second.
struct TimeCase {
    const char* name;
    bool owned_by_root;  // else by the user who runs the tool
    bool time_set;
};

void PrintTo(const TimeCase& time, std::ostream* out) { *out << time.name; }

class KivgenTime : public testing::TestWithParam<TimeCase> {};

TEST_P(KivgenTime, IsSetByTheOwnerAloneAndTheRunSucceedsEitherWay)
{
    const TimeCase& time = GetParam();
    if (std::string(kFaketime).empty()) {
        GTEST_SKIP() << kNoFaketime;
    }
    if (time.owned_by_root && geteuid() != 0) {
        GTEST_SKIP() << "not root: only root can make a file that another user owns and this "
                        "user may write";
    }
    const ScratchDir scratch;
    fs::permissions(scratch.path(), fs::perms::others_exec, fs::perm_options::add);
    const std::vector<std::string> command =
        at_pinned_clock(with_program_copied(pinnable_kivgen_command(), scratch.path()));
    if (geteuid() == 0 && !nobody_can_run(command)) {
        GTEST_SKIP() << "uid 65534 cannot run " << command.back();
    }
    const fs::path file = scratch.path() / "kiv.in0";
    write_bytes(file, old_file_bytes());
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                              fs::perms::group_write | fs::perms::others_read |
                              fs::perms::others_write);
    if (!time.owned_by_root && geteuid() == 0) {
        ASSERT_EQ(chown(file.c_str(), kNobody, kNobody), 0) << std::strerror(errno);
    }
    const std::time_t before = std::time(nullptr);

    const RunResult run = run_kivgen(scratch.path(), unprivileged(), command);

    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out + run.err, "");
    const std::string written = read_bytes(file);
    EXPECT_EQ(read_test_input(written).error, "");
    EXPECT_EQ(written, test_input_for_seed(static_cast<std::uint32_t>(kPinnedClock)))
        << "the run did not see the pinned clock";
    const std::optional<FileTime> modified = modification_time(file);
    ASSERT_TRUE(modified);
    if (time.time_set) {
        EXPECT_EQ(modified->seconds, kPinnedClock);
    } else {
        EXPECT_GE(modified->seconds, before) << "the time was set after all";
    }
}

INSTANTIATE_TEST_SUITE_P(Owners, KivgenTime,
                         testing::Values(TimeCase{"TheUsersOwnFile", false, true},
                                         TimeCase{"AnotherUsersFile", true, false}),
                         testing::PrintToStringParamName());

// Whether descriptor `fd` of process `pid` is open for writing only: until
// it execs, the child also holds the test's own descriptors.
bool open_write_only(pid_t pid, const std::string& fd)
{
    std::ifstream info(fs::path("/proc") / std::to_string(pid) / "fdinfo" / fd);
    std::string field;
    while (info >> field) {
        if (field == "flags:") {
            std::string octal;
            info >> octal;
            return (std::stoul(octal, nullptr, 8) & O_ACCMODE) == O_WRONLY;
        }
    }
    return false;
}

// Waits until process `pid` has `file` open for writing; false at the
// deadline.
bool wait_until_writing(pid_t pid, const fs::path& file, Deadline deadline)
{
    const fs::path descriptors = fs::path("/proc") / std::to_string(pid) / "fd";
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code error;
        for (fs::directory_iterator it(descriptors, error), end; !error && it != end;
             it.increment(error)) {
            if (fs::read_symlink(it->path(), error) == file &&
                open_write_only(pid, it->path().filename().string())) {
                return true;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// "kiv.in0" in `directory`, made a FIFO, by its full path.
fs::path make_fifo(const fs::path& directory)
{
    fs::path fifo = fs::canonical(directory) / "kiv.in0";
    if (mkfifo(fifo.c_str(), S_IRUSR | S_IWUSR) != 0) {
        throw std::system_error(errno, std::generic_category(), "mkfifo " + fifo.string());
    }
    return fifo;
}

// The reader holds the FIFO full, so that the tool's write waits, then
// leaves: the write fails whether it had begun or not.
TEST(KivgenFifo, AReaderThatLeavesFailsTheRunAndTheFifoStays)
{
    const ScratchDir dir;
    const fs::path fifo = make_fifo(dir.path());
    const int reader = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0) << std::strerror(errno);
    const std::string block(4096, 'x');
    while (write(reader, block.data(), block.size()) > 0) {
    }
    ASSERT_EQ(errno, EAGAIN);

    // SIGPIPE is at its default: the tool must not die of it without a word.
    const Launch launch{kivgen_command(), dir.path(), kRunBound, {}};
    const RunResult run = run_bounded(launch, [&](pid_t child, Deadline deadline) {
        if (!wait_until_writing(child, fifo, deadline)) {
            ADD_FAILURE() << "the tool never opened the FIFO";
        }
        close(reader);
    });

    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.err, "kivgen: kiv.in0: Broken pipe\n");
    EXPECT_EQ(snapshot(dir.path()), (Snapshot{{"kiv.in0", "fifo"}}));
}

// A reader that stays gets all the bytes, and the FIFO stays.
TEST(KivgenFifo, AReaderThatStaysGetsTheWholeFile)
{
    const ScratchDir dir;
    const fs::path fifo = make_fifo(dir.path());
    // Open before the run, so that the tool's open finds a reader at once.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0) << std::strerror(errno);

    const RunResult run = run_kivgen(dir.path());

    const std::string received = read_all(reader);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out + run.err, "");
    EXPECT_EQ(received.size(), 346U);
    EXPECT_EQ(read_test_input(received).error, "");
    EXPECT_EQ(snapshot(dir.path()), (Snapshot{{"kiv.in0", "fifo"}}));
}

// A small file system, mounted for the test and filled up.
class KivgenFullDisk : public testing::Test {
protected:
    void SetUp() override
    {
        // The mount then goes with this process, however that ends.
        const std::string private_mounts = enter_private_mount_namespace();
        if (!private_mounts.empty()) {
            GTEST_SKIP() << "no mount namespace of its own: " << private_mounts;
        }
        disk_ = dir_.path() / "disk";
        fs::create_directory(disk_);
        if (mount("kivgen-test", disk_.c_str(), "tmpfs", 0, "size=16k") != 0) {
            GTEST_SKIP() << "cannot mount a small file system: " << std::strerror(errno);
        }
        mounted_ = true;
        const int filler = open((disk_ / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(filler, 0) << std::strerror(errno);
        const std::string block(4096, 'f');
        while (write(filler, block.data(), block.size()) > 0) {
        }
        const int full = errno;
        close(filler);
        ASSERT_EQ(full, ENOSPC);
    }

    void TearDown() override
    {
        if (mounted_) {
            umount2(disk_.c_str(), MNT_DETACH);
        }
    }

    [[nodiscard]] const fs::path& dir() const { return dir_.path(); }
    [[nodiscard]] const fs::path& disk() const { return disk_; }

private:
    ScratchDir dir_;
    fs::path disk_;
    bool mounted_ = false;
};

TEST_F(KivgenFullDisk, LeavesNoFile)
{
    const Snapshot before = snapshot(disk());

    const RunResult run = run_kivgen(disk());

    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.err, "kivgen: kiv.in0: No space left on device\n");
    EXPECT_EQ(snapshot(disk()), before);
}

TEST_F(KivgenFullDisk, ADanglingLinkStaysAndItsNewTargetIsRemoved)
{
    fs::create_symlink("disk/new.in0", dir() / "kiv.in0");
    const Snapshot before = snapshot(dir());

    const RunResult run = run_kivgen(dir());

    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.err, "kivgen: kiv.in0: No space left on device\n");
    EXPECT_EQ(snapshot(dir()), before);
}

}  // namespace
