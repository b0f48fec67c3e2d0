// Runs the built tool as a user would, in a directory of its own, and
// checks everything it leaves behind. Linux only: it forks and execs.

#include "process_harness.h"
#include "test_input_reader.h"
#include "test_support.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The emulator, if any, and the tool.
const std::vector<std::string>& kivgen_command()
{
    // The macro expands inside the braces, so it can supply several strings. The tool has to be
    // the last one, because the failure test names command.back() as the program that uid 65534
    // cannot run. The list is built at the first call and shared by reference afterwards; callers
    // that add arguments work on a copy.
    static const std::vector<std::string> command = {KIVGEN_COMMAND};
    return command;
}

// Longer under an emulator, which runs the tool many times slower.
constexpr std::chrono::seconds kRunBound{KIVGEN_RUN_SECONDS};

// The plain cases need only a directory. A caller that changes the command but wants an ordinary
// child passes {} for the setup.
RunResult run_kivgen(const fs::path& directory, const ChildSetup& setup = {},
                     const std::vector<std::string>& command = kivgen_command())
{
    return run_bounded(Launch{command, directory, kRunBound, setup});
}

// Below `top`, nested directories of 200-character names, each made from
// the one above it, until the full name of the last passes PATH_MAX.
fs::path make_deep_directory(const fs::path& top)
{
    // 200 characters is under Linux's limit of 255 for one name, so it is the full path that grows
    // too long and not a single component.
    const std::string name(200, 'd');
    fs::path deep = top;
    int fd = open_directory(top);
    // Working through the parent's descriptor keeps every call to a short relative name, which
    // still works once the full path is too long for the kernel. Each level adds 201 characters
    // with its slash: from a top of 20 characters and a PATH_MAX of 4096, 20 levels give 4040 and
    // the 21st gives 4241, which ends the loop.
    while (fd >= 0 && deep.native().size() <= PATH_MAX) {
        // Stays negative if either call below fails, which ends the loop and leads to the
        // exception.
        int next = -1;
        if (mkdirat(fd, name.c_str(), S_IRWXU) == 0) {
            next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        }
        // close() may overwrite errno, so the value left by mkdirat or openat is kept across it
        // for the exception below.
        const int error = errno;
        close(fd);
        errno = error;
        fd = next;
        deep /= name;
    }
    if (fd < 0) {
        throw std::system_error(errno, std::generic_category(), "making a deep directory");
    }
    close(fd);
    return deep;
}

// The tests treat the tool's seed as the clock second of its run. Equal readings before and after
// a run therefore fix the seed, and the expected bytes can be computed from it.
std::uint32_t clock_seconds() { return static_cast<std::uint32_t>(std::time(nullptr)); }

TEST(KivgenRun, WritesOnlyTheFileOfItsClockSecond)
{
    bool compared = false;
    // A run that crosses a tick may have used either second, so its bytes cannot be predicted and
    // another attempt is made in a new directory. The checks that do not depend on the second
    // apply to each attempt.
    for (int attempt = 0; attempt < 5 && !compared; ++attempt) {
        const ScratchDir dir;
        const std::uint32_t before = clock_seconds();
        const RunResult run = run_kivgen(dir.path());
        const std::uint32_t after = clock_seconds();

        ASSERT_EQ(run.exit_status, 0);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "");
        const Snapshot entries = snapshot(dir.path());
        // This stops the test before begin() is dereferenced, which would be undefined on an empty
        // snapshot.
        ASSERT_EQ(entries.size(), 1U);
        ASSERT_EQ(entries.begin()->first, "kiv.in0");

        const std::string written = read_bytes(dir.path() / "kiv.in0");
        EXPECT_EQ(read_test_input(written).error, "");
        // The tool read the clock between the two readings, so when they agree its seed is that
        // same second.
        if (before == after) {
            EXPECT_EQ(written, test_input_for_seed(before));
            compared = true;
        }
    }
    // Without this, five runs that each crossed a tick would pass although the bytes had never
    // been compared.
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
        // The arguments follow the tool's name, so they reach the tool and not an emulator. They
        // look like an option and like other output names, and none of them may have an effect.
        command.insert(command.end(), {"--help", "-o", "other.in0", "kiv.in1"});
        const RunResult first = run_kivgen(plain.path());
        const RunResult second = run_kivgen(with_arguments.path(), {}, command);
        const std::uint32_t after = clock_seconds();

        ASSERT_EQ(first.exit_status, 0);
        ASSERT_EQ(second.exit_status, 0);
        // The joined text is empty only if both streams are, so one check covers the two.
        EXPECT_EQ(second.out + second.err, "");
        // A single entry shows that neither other.in0 nor kiv.in1 was created; the comparison
        // below then reads kiv.in0 by name.
        EXPECT_EQ(snapshot(with_arguments.path()).size(), 1U);
        // Both runs lie between the two readings, so equal readings mean that both used the same
        // second and must have written the same bytes.
        if (before == after) {
            EXPECT_EQ(read_bytes(with_arguments.path() / "kiv.in0"),
                      read_bytes(plain.path() / "kiv.in0"));
            compared = true;
        }
    }
    EXPECT_TRUE(compared) << "no two runs fell within one clock second";
}

TEST(KivgenRun, ReplacesALargerFile)
{
    const ScratchDir dir;
    // Far longer than the 346 bytes the tool writes: if the old contents were overwritten but not
    // cut off, the size would still be 100000 and the check below would fail.
    write_bytes(dir.path() / "kiv.in0", std::string(100000, '7'));
    const RunResult run = run_kivgen(dir.path());
    ASSERT_EQ(run.exit_status, 0);
    const std::string written = read_bytes(dir.path() / "kiv.in0");
    EXPECT_EQ(written.size(), 346U);
    EXPECT_EQ(read_test_input(written).error, "");
}

// Runs that must succeed although something about them is unusual: each
// exits 0, says nothing, and leaves a well-formed kiv.in0 or, through a
// link to a device, just the link.
struct SuccessCase {
    const char* name;
    // A plain function pointer, called for each case, so a case with nothing to prepare passes an
    // empty function and not null. A lambda fits as long as it captures nothing.
    void (*prepare)(const fs::path& directory);
    ChildSetup setup;
    // False where kiv.in0 leads to a device: there are no bytes to read back, so the test compares
    // the directory before and after instead.
    bool writes_a_file = true;
};

// GoogleTest finds this overload through the argument's namespace and prints the case's name where
// it would otherwise dump the bytes of the struct.
void PrintTo(const SuccessCase& success, std::ostream* out) { *out << success.name; }

// The limit is one more than the highest descriptor number allowed, so 4 permits the numbers 0 to
// 3: the three standard streams and one file.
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

void prepare_no_file(const fs::path& /*directory*/) {}

class KivgenSuccess : public testing::TestWithParam<SuccessCase> {};

TEST_P(KivgenSuccess, ExitsZeroWithAWellFormedFile)
{
    const SuccessCase& success = GetParam();
    const ScratchDir dir;
    success.prepare(dir.path());
    // Taken after prepare, so a link that the case made is part of what must be unchanged.
    const Snapshot before = snapshot(dir.path());

    const RunResult run = run_kivgen(dir.path(), success.setup);

    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out + run.err, "");
    // An equal snapshot shows that the link is still there and was not replaced by a regular file.
    if (!success.writes_a_file) {
        EXPECT_EQ(snapshot(dir.path()), before);
        return;
    }
    const Snapshot after = snapshot(dir.path());
    // The cases that reach this point start from an empty directory, so the one entry is the
    // output and no temporary file stayed beside it.
    EXPECT_EQ(after.size(), 1U);
    const std::string written = read_bytes(dir.path() / "kiv.in0");
    EXPECT_EQ(written.size(), 346U);
    EXPECT_EQ(read_test_input(written).error, "");
}

// The last argument names each test after its case. GoogleTest needs these names to be unique
// within the suite and to hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, KivgenSuccess,
    testing::Values(
        // Standard input, output and error open, and the file: no room for
        // the spare descriptor, which only insures against a failed close.
        SuccessCase{"NoDescriptorToSpare", prepare_no_file, open_files_limit(4)},
        // The file then gets the closed stream's descriptor number.
        SuccessCase{"StandardInputClosed", prepare_no_file, closed(STDIN_FILENO)},
        SuccessCase{"StandardOutputClosed", prepare_no_file, closed(STDOUT_FILENO)},
        SuccessCase{"StandardErrorClosed", prepare_no_file, closed(STDERR_FILENO)},
        SuccessCase{"LinkToTheNullDevice",
                    [](const fs::path& directory) {
                        fs::create_symlink("/dev/null", directory / "kiv.in0");
                    },
                    {},
                    false}),
    [](const testing::TestParamInfo<SuccessCase>& info) { return std::string(info.param.name); });

// What a failed run must have changed in its directory: `entry` is gone,
// or, with `becomes`, holds that.
struct Change {
    // The key as snapshot() gives it, relative to the run's directory and reaching into
    // subdirectories, as in elsewhere/target.in0.
    const char* entry;
    // Null means that the entry is gone. Otherwise it is text in the form snapshot() uses, where
    // "file: " with nothing after it is a regular file of no bytes.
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
    void (*prepare)(const fs::path& directory);
    ChildSetup setup;
    // The whole of standard error, compared exactly, so an extra or a missing line fails the case.
    const char* err;
    // Lists only the differences. An empty list means that the directory must end as prepare left
    // it, with no new file.
    std::vector<Change> changes;
    Place place = Place::kScratch;
    bool needs_root = false;  // to hand files to uid 65534
};

// Less than the 346 bytes of a whole file, so a run under this limit can store 100 bytes at most
// before writing fails. That is how the cases get an incomplete file for the tool to deal with.
constexpr rlim_t kShortWrite = 100;
// Longer than the limit and than a whole output, and made of one repeated digit, so any of it that
// survives shows in the snapshot.
std::string old_file() { return std::string(1000, '7'); }

void prepare_nothing(const fs::path& /*directory*/) {}

// Empty, so that a stray removal of the name would succeed and show.
void prepare_directory(const fs::path& directory) { fs::create_directory(directory / "kiv.in0"); }

void prepare_old_file(const fs::path& directory) { write_bytes(directory / "kiv.in0", old_file()); }

// The link is relative and resolves from the directory that holds it. When the write fails, the
// file to remove is the target in elsewhere/ and not the link, so the case expects kiv.in0 to stay
// as a link that leads nowhere.
void prepare_link_to_old_file(const fs::path& directory)
{
    fs::create_directory(directory / "elsewhere");
    write_bytes(directory / "elsewhere" / "target.in0", old_file());
    fs::create_symlink("elsewhere/target.in0", directory / "kiv.in0");
}

// Both names lead to one file. Removing kiv.in0 alone would leave the partial bytes under
// other.in0, so the case expects that name to remain with an empty file.
void prepare_hard_link(const fs::path& directory)
{
    prepare_old_file(directory);
    fs::create_hard_link(directory / "kiv.in0", directory / "other.in0");
}

// The modes below refuse the user who runs the tool, root having dropped
// to 65534 or not.
void prepare_unwritable_directory(const fs::path& directory)
{
    // Mode 0555. Creating and removing names depends on the directory's write permission, so this
    // refuses both while files already there can still be opened.
    fs::permissions(directory, fs::perms::owner_read | fs::perms::owner_exec |
                                   fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
}

void prepare_read_only_file(const fs::path& directory)
{
    prepare_old_file(directory);
    // Mode 0444 makes opening for writing fail for the user who runs the tool.
    fs::permissions(directory / "kiv.in0",
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    // The directory itself is open to anyone, so the old file could be removed and made anew. The
    // case lists no change: a file that cannot be opened must keep its contents and stay.
    fs::permissions(directory, fs::perms::all);
}

void prepare_file_that_cannot_be_removed(const fs::path& directory)
{
    prepare_old_file(directory);
    // Mode 0666 lets the tool open the file and begin to write, so the failure comes after the old
    // contents are lost.
    fs::permissions(directory / "kiv.in0", fs::perms::owner_read | fs::perms::owner_write |
                                               fs::perms::group_read | fs::perms::group_write |
                                               fs::perms::others_read | fs::perms::others_write);
    // This must come last: once the directory refuses writing, a user other than root could no
    // longer create the old file in it. The tool then cannot remove the name, and the case expects
    // an empty file and a second message.
    prepare_unwritable_directory(directory);
}

// A link into a directory that the user who runs the tool owns and may
// write and search, but not read: its entries can still be found and
// removed by name. Root, whom no mode stops, hands it to uid 65534 and runs
// the tool as that user; any other user runs it as themselves.
void prepare_link_into_unreadable_directory(const fs::path& directory)
{
    constexpr uid_t kNobody = 65534;
    const fs::path hidden = directory / "hidden";
    fs::create_directory(hidden);
    write_bytes(hidden / "target.in0", old_file());
    fs::create_symlink("hidden/target.in0", directory / "kiv.in0");
    // Both need the new owner: the directory, so that uid 65534 can remove a name in it, and the
    // file, so that it can be opened for writing. The second call is not made if the first fails,
    // so errno belongs to the call that failed.
    if (geteuid() == 0 && (chown(hidden.c_str(), kNobody, kNobody) != 0 ||
                           chown((hidden / "target.in0").c_str(), kNobody, kNobody) != 0)) {
        throw std::system_error(errno, std::generic_category(), "giving hidden/ to uid 65534");
    }
    // Mode 0300, set once everything inside has been created.
    fs::permissions(hidden, fs::perms::owner_write | fs::perms::owner_exec);
}

// The flag adds the change of user for the cases where directory modes matter as well: root would
// not be stopped by them, and the removal that should fail would succeed.
ChildSetup short_write(bool unprivileged = false)
{
    ChildSetup setup;
    setup.file_size_limit = kShortWrite;
    setup.unprivileged = unprivileged;
    return setup;
}

// For the cases where opening must be refused by mode. Root would pass those checks, and the run
// would succeed.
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
        // Owner only, so uid 65534 cannot search it by name. A process that is already inside
        // work/ can still use names relative to it, which is what this case relies on.
        fs::permissions(locked, fs::perms::owner_all);
        fs::create_directory(locked / "work");
        // The umask may take bits away when a directory is created, so the full mode is set
        // afterwards.
        fs::permissions(locked / "work", fs::perms::all);
        return locked / "work";
    }
    // Separate from the scratch directory, which is also given to with_program_copied, so that the
    // snapshots of the work directory hold only what the case and the tool put there.
    fs::create_directory(scratch / "work");
    return place == Place::kDeeperThanPathMax ? make_deep_directory(scratch / "work")
                                              : scratch / "work";
}

void PrintTo(const FailureCase& failure, std::ostream* out) { *out << failure.name; }

class KivgenFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(KivgenFailure, ExitsOneAndLeavesNoPartialFile)
{
    const FailureCase& failure = GetParam();
    // Anyone but root owns locked/ when they create it, so the run would not meet the obstacle the
    // case is about.
    if (failure.place == Place::kBelowUnsearchableDirectory && geteuid() != 0) {
        GTEST_SKIP() << "not root: only root can enter a directory that uid 65534 cannot "
                        "search, and then drop to 65534";
    }
    if (failure.needs_root && geteuid() != 0) {
        GTEST_SKIP() << "not root: only root can give files to uid 65534";
    }
    const ScratchDir scratch;
    // A user needs search permission on each directory of a path, so without this bit uid 65534
    // could not reach the work directory or a program below the scratch directory.
    fs::permissions(scratch.path(), fs::perms::others_exec, fs::perm_options::add);
    std::vector<std::string> command = kivgen_command();
    if (failure.setup.unprivileged) {
        command = with_program_copied(command, scratch.path());
        // Without this check, a command that uid 65534 cannot start would look like a fault in the
        // tool. The skip says what really stood in the way.
        if (!nobody_can_run(command)) {
            GTEST_SKIP() << "uid 65534 cannot run " << command.back();
        }
    }
    const fs::path dir = make_work_directory(scratch.path(), failure.place);
    failure.prepare(dir);
    // The expected state is the prepared one with the case's changes applied. For HardLink that is
    // two entries of 1000 digits at first; then kiv.in0 is erased and other.in0 becomes "file: ".
    Snapshot expected = snapshot(dir);
    for (const Change& change : failure.changes) {
        if (change.becomes == nullptr) {
            expected.erase(change.entry);
        } else {
            // Adds the entry or replaces the one already there, so a change can describe a new
            // file as well as an altered one.
            expected[change.entry] = change.becomes;
        }
    }

    const RunResult run = run_kivgen(dir, failure.setup, command);

    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, failure.err);
    EXPECT_EQ(snapshot(dir), expected);
    // Where the working directory is removed, the expected snapshot is that of an empty directory.
    // This check tells a directory that is gone from one that is merely empty.
    EXPECT_EQ(directory_exists(dir), !failure.setup.remove_working_directory);
}

// Two kinds of fault meet here. Where kiv.in0 cannot be opened, no change is listed, since nothing
// may be touched. Where the size limit stops the writing, the file that was being written must be
// gone, or be left empty if a name for it remains.
INSTANTIATE_TEST_SUITE_P(
    Faults, KivgenFailure,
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
                    prepare_link_to_old_file,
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
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

// Whether descriptor `fd` of process `pid` is open for writing only: until
// it execs, the child also holds the test's own descriptors.
bool open_write_only(pid_t pid, const std::string& fd)
{
    // The file holds names and values separated by white space, so reading word by word finds
    // "flags:" wherever it stands. If the descriptor or the process has gone, nothing can be read
    // and the answer is false.
    std::ifstream info(fs::path("/proc") / std::to_string(pid) / "fdinfo" / fd);
    std::string field;
    while (info >> field) {
        if (field == "flags:") {
            std::string octal;
            info >> octal;
            // The kernel prints the flags in octal. For 0100001 the mask leaves 1, which is
            // O_WRONLY; the test's own descriptor, opened with O_RDWR, leaves 2 and is not taken
            // for the tool's.
            return (std::stoul(octal, nullptr, 8) & O_ACCMODE) == O_WRONLY;
        }
    }
    return false;
}

// Waits until process `pid` has `file` open for writing; false at the
// deadline.
bool wait_until_writing(pid_t pid, const fs::path& file, Deadline deadline)
{
    // The links here give resolved absolute names, so `file` has to be canonical or it would not
    // match. Both FIFO tests build their path that way.
    const fs::path descriptors = fs::path("/proc") / std::to_string(pid) / "fd";
    while (std::chrono::steady_clock::now() < deadline) {
        std::error_code error;
        // The child opens and closes descriptors while this runs and may exit. The overloads that
        // take an error code turn that into the end of one pass, not an exception, and the next
        // pass starts afresh.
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

// The reader holds the FIFO full, so that the tool's write waits, then
// leaves: the write fails whether it had begun or not.
TEST(KivgenFifo, AReaderThatLeavesFailsTheRunAndTheFifoStays)
{
    const ScratchDir dir;
    const fs::path fifo = fs::canonical(dir.path()) / "kiv.in0";
    ASSERT_EQ(mkfifo(fifo.c_str(), S_IRUSR | S_IWUSR), 0) << std::strerror(errno);
    // On Linux, opening a FIFO for both reading and writing does not wait for another process, so
    // one descriptor can fill the FIFO and also count as its reader. Close-on-exec matters: if the
    // tool inherited a copy, it would be its own reader and closing this one would not break the
    // pipe.
    const int reader = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0) << std::strerror(errno);
    // 4096 is PIPE_BUF on Linux, so a non-blocking write of one block goes in whole or fails.
    const std::string block(4096, 'x');
    while (write(reader, block.data(), block.size()) > 0) {
    }
    // The loop must have ended because the FIFO is full; after any other error the tool's write
    // might not have to wait.
    ASSERT_EQ(errno, EAGAIN);

    // SIGPIPE is at its default: the tool must not die of it without a word.
    const Launch launch{kivgen_command(), dir.path(), kRunBound, {}};
    // The function runs while the child is alive. The reader must not leave before the tool has
    // opened the FIFO, since an open for writing only would then wait for a reader that never
    // comes.
    const RunResult run = run_bounded(launch, [&](pid_t child, Deadline deadline) {
        if (!wait_until_writing(child, fifo, deadline)) {
            ADD_FAILURE() << "the tool never opened the FIFO";
        }
        // Reached even if the wait timed out, so the descriptor is closed in either case.
        close(reader);
    });

    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.err, "kivgen: kiv.in0: Broken pipe\n");
    // A FIFO is not an incomplete file, so unlike a regular file it must survive the failed write.
    EXPECT_EQ(snapshot(dir.path()), (Snapshot{{"kiv.in0", "fifo"}}));
}

// A reader that stays gets all the bytes, and the FIFO stays.
TEST(KivgenFifo, AReaderThatStaysGetsTheWholeFile)
{
    const ScratchDir dir;
    const fs::path fifo = fs::canonical(dir.path()) / "kiv.in0";
    ASSERT_EQ(mkfifo(fifo.c_str(), S_IRUSR | S_IWUSR), 0) << std::strerror(errno);
    // Open before the run, so that the tool's open finds a reader at once.
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0) << std::strerror(errno);

    // The 346 bytes fit in the FIFO's buffer, so the tool can finish before anything is read; the
    // reader only has to stay open.
    const RunResult run = run_kivgen(dir.path());

    std::string received;
    std::array<char, 4096> buffer{};
    ssize_t got = 0;
    // With no writer left, read returns the stored bytes and then 0. Being non-blocking, it cannot
    // hang the test if something still had the FIFO open: it would fail and end the loop.
    while ((got = read(reader, buffer.data(), buffer.size())) > 0) {
        received.append(buffer.data(), static_cast<std::size_t>(got));
    }
    close(reader);
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.out + run.err, "");
    EXPECT_EQ(received.size(), 346U);
    EXPECT_EQ(read_test_input(received).error, "");
    EXPECT_EQ(snapshot(dir.path()), (Snapshot{{"kiv.in0", "fifo"}}));
}

// A small file system, mounted for the test and filled up.
class KivgenFullDisk : public testing::Test {
protected:
    // Skipping or failing here keeps the test body from running, so the bodies can count on a
    // mounted and full disk. TearDown still runs, which is why mounted_ records how far this got.
    void SetUp() override
    {
        // The mount then goes with this process, however that ends.
        const std::string private_mounts = enter_private_mount_namespace();
        if (!private_mounts.empty()) {
            GTEST_SKIP() << "no mount namespace of its own: " << private_mounts;
        }
        disk_ = dir_.path() / "disk";
        fs::create_directory(disk_);
        // 16k has room for four blocks of 4096 bytes, so filling it takes only a few writes.
        if (mount("kivgen-test", disk_.c_str(), "tmpfs", 0, "size=16k") != 0) {
            GTEST_SKIP() << "cannot mount a small file system: " << std::strerror(errno);
        }
        // Set before the steps that can still fail, so that TearDown unmounts after those failures
        // too.
        mounted_ = true;
        const int filler = open((disk_ / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(filler, 0) << std::strerror(errno);
        const std::string block(4096, 'f');
        while (write(filler, block.data(), block.size()) > 0) {
        }
        // Kept because close() may change errno before the check.
        const int full = errno;
        close(filler);
        // Proves that lack of space ended the loop. If it had stopped for another reason, the tool
        // might have room to write.
        ASSERT_EQ(full, ENOSPC);
    }

    void TearDown() override
    {
        if (mounted_) {
            // Detaching takes the mount out of the tree at once, even if it is still in use. It
            // has to happen before dir_ is destroyed, which removes the directory that holds the
            // mount point.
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
    // Only the filler may remain: an empty kiv.in0 left by the failed run would show as an extra
    // entry.
    EXPECT_EQ(snapshot(disk()), before);
}

TEST_F(KivgenFullDisk, ADanglingLinkStaysAndItsNewTargetIsRemoved)
{
    // Relative to dir(), so the tool's file would be created on the full disk while the link
    // itself lies outside it.
    fs::create_symlink("disk/new.in0", dir() / "kiv.in0");
    const Snapshot before = snapshot(dir());

    const RunResult run = run_kivgen(dir());

    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.err, "kivgen: kiv.in0: No space left on device\n");
    // The snapshot of the parent covers both sides: the link must still be there, and disk/new.in0
    // must not.
    EXPECT_EQ(snapshot(dir()), before);
}

// The harness itself, on programs that show its faults.

struct FinishingCase {
    const char* name;
    std::vector<std::string> command;
    // Joined to the scratch path: "." stays in it, and "missing" names a directory that nobody
    // creates.
    const char* directory;  // in the scratch directory
    int exit_status;
    std::string out;
    std::string err;
};

void PrintTo(const FinishingCase& finishing, std::ostream* out) { *out << finishing.name; }

class ProcessHarnessFinishing : public testing::TestWithParam<FinishingCase> {};

TEST_P(ProcessHarnessFinishing, GivesTheExitStatusAndAllOutput)
{
    const FinishingCase& finishing = GetParam();
    const ScratchDir dir;

    const RunResult run =
        run_bounded({finishing.command, dir.path() / finishing.directory, kRunBound, {}});

    // Checked by itself, because a program that exits and leaves a child behind can be hung and
    // still have an exit status.
    EXPECT_FALSE(run.hung);
    EXPECT_EQ(run.exit_status, finishing.exit_status);
    EXPECT_EQ(run.out, finishing.out);
    EXPECT_EQ(run.err, finishing.err);
}

// The last two cases fix how the harness reports its own failures before the program starts: 126
// if it cannot enter the directory, 127 if it cannot execute the program, each with a message on
// the child's standard error.
INSTANTIATE_TEST_SUITE_P(
    Programs, ProcessHarnessFinishing,
    testing::Values(FinishingCase{"BothStreamsAndAnExitStatus",
                                  {"/bin/sh", "-c", "echo out; echo err >&2; exit 3"},
                                  ".",
                                  3,
                                  "out\n",
                                  "err\n"},
                    // Read one stream after the other, the second fills its pipe and
                    // stops the program.
                    FinishingCase{
                        "MoreOnStderrThanAPipeHolds",
                        {"/bin/sh", "-c", "head -c 300000 /dev/zero | tr '\\0' e >&2; echo done"},
                        ".",
                        0,
                        "done\n",
                        std::string(300000, 'e')},
                    FinishingCase{"AWorkingDirectoryThatIsMissing",
                                  {"/bin/true"},
                                  "missing",
                                  126,
                                  "",
                                  "process harness: cannot enter the working directory: errno 2\n"},
                    FinishingCase{"AProgramThatIsMissing",
                                  {"/nonexistent/program"},
                                  ".",
                                  127,
                                  "",
                                  "process harness: cannot execute /nonexistent/program\n"}),
    [](const testing::TestParamInfo<FinishingCase>& info) { return std::string(info.param.name); });

// Whether a process of group `group` runs, in /proc, zombies aside.
bool group_runs(pid_t group)
{
    std::error_code error;
    for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        std::ifstream status(it->path() / "stat");
        std::string line;
        // Entries of /proc without a readable stat file, including processes that ended during the
        // scan, are passed over. The last parenthesis is the one to look for, since the name may
        // contain others: in "12 (a) b) S 1 12" the rest is "S 1 12", which gives state S, parent
        // 1 and group 12.
        if (!std::getline(status, line) || line.rfind(')') == std::string::npos) {
            continue;
        }
        // After the name, which may hold anything: the state, the parent and
        // the group.
        std::istringstream fields(line.substr(line.rfind(')') + 1));
        char state = 0;
        pid_t parent = 0;
        pid_t process_group = 0;
        if (fields >> state >> parent >> process_group && process_group == group && state != 'Z') {
            return true;
        }
    }
    return false;
}

// Whether no process of group `group` runs, within a second: one killed
// but not reaped here may take a moment to end.
bool group_stops(pid_t group)
{
    // 100 tries with pauses of 10 ms make up the second.
    for (int tries = 0; tries < 100; ++tries) {
        if (!group_runs(group)) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

struct HangingCase {
    const char* name;
    std::vector<std::string> command;
    // The cases expect -1 where the program was still running at the bound and had to be killed.
    int exit_status;  // of the program itself, when it has exited by the bound
};

void PrintTo(const HangingCase& hanging, std::ostream* out) { *out << hanging.name; }

class ProcessHarnessHanging : public testing::TestWithParam<HangingCase> {};

TEST_P(ProcessHarnessHanging, KillsAndReapsAllItStartedAndFailsTheTest)
{
    const HangingCase& hanging = GetParam();
    const ScratchDir dir;
    // Short, because each case is meant to run into it. The expected failure message below repeats
    // the number, so the two must change together.
    const Launch launch{hanging.command, dir.path(), std::chrono::milliseconds(300), {}};
    pid_t group = 0;
    // The child's process id serves as the id of its group, which the checks at the end use to
    // look for anything left over.
    const WhileRunning note_group = [&group](pid_t child, Deadline /*deadline*/) { group = child; };
    RunResult run;
    const auto start = std::chrono::steady_clock::now();

    // Passes only if the statement reports exactly one non-fatal failure whose text contains this
    // message. The expected failure is then not counted against this test, and the result is still
    // assigned to `run`.
    EXPECT_NONFATAL_FAILURE(run = run_bounded(launch, note_group), "hung: killed after 300 ms");

    // Much less than the 1000 seconds the programs sleep, so the harness must have killed them and
    // not waited for them.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(run.hung);
    EXPECT_EQ(run.exit_status, hanging.exit_status);
    // With a group of 0, the waitpid below would ask about this process's own group and prove
    // nothing.
    ASSERT_GT(group, 0);
    EXPECT_TRUE(group_stops(group)) << "a process of group " << group << " runs on";
    // -1 with ECHILD means that this process has no child left in the group. A child still running
    // would give 0, and one that had ended but was not reaped would give its id.
    EXPECT_EQ(waitpid(-group, nullptr, WNOHANG), -1) << "a process waits to be reaped";
    EXPECT_EQ(errno, ECHILD);
}

// Each case defeats a simpler way to tell that a run is over. Closed output does not mean that the
// program has ended, as the third shows; and an exit does not mean that the output is closed, as
// the last shows, where the shell exits with 0 while its child holds the pipes.
INSTANTIATE_TEST_SUITE_P(
    Programs, ProcessHarnessHanging,
    testing::Values(
        HangingCase{"NeverExits", {"/bin/sleep", "1000"}, -1},
        HangingCase{"WaitsForAChildThatNeverExits", {"/bin/sh", "-c", "sleep 1000 & wait"}, -1},
        HangingCase{"ClosesItsOutputAndKeepsRunning",
                    {"/bin/sh", "-c", "exec >&- 2>&-; exec sleep 1000"},
                    -1},
        HangingCase{"LeavesAChildThatHoldsItsOutput", {"/bin/sh", "-c", "sleep 1000 &"}, 0}),
    [](const testing::TestParamInfo<HangingCase>& info) { return std::string(info.param.name); });

TEST(ProcessHarness, WorksInAndRemovesADirectoryDeeperThanPathMax)
{
    // Declared outside the block so that the name outlives the ScratchDir, whose destructor is
    // part of what is tested.
    fs::path top;
    {
        const ScratchDir dir;
        top = dir.path();
        const fs::path deep = make_deep_directory(dir.path());

        const RunResult run =
            run_bounded({{"/bin/sh", "-c", "echo here >marker"}, deep, kRunBound, {}});

        EXPECT_EQ(run.exit_status, 0);
        EXPECT_EQ(run.err, "");
        // The shell created marker by a relative name, so finding it here shows that the program
        // really ran in the deepest directory.
        EXPECT_EQ(snapshot(deep), (Snapshot{{"marker", "file: here\n"}}));
    }
    // The top has a short name, so this lookup works whatever the depth below it. It can be gone
    // only if the whole chain of directories was removed first.
    EXPECT_FALSE(fs::exists(top)) << "the scratch directory stayed";
}

}  // namespace
