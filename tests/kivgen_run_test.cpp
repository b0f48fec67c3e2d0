// Runs the built tool as a user would, in a directory of its own, and
// checks everything it leaves behind. POSIX only: it forks and execs.

#include "test_input_reader.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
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

constexpr uid_t kNobody = 65534;

struct RunOptions {
    std::vector<std::string> arguments;
    bool remove_working_directory = false;
    std::optional<rlim_t> file_size_limit;
    bool unprivileged = false;  // run as uid/gid 65534 when the tests run as root
    fs::path tool;              // a copy to run in place of the built tool
    bool ignore_sigpipe = false;
};

struct RunResult {
    int exit_status = -1;  // -1 when the tool did not exit normally
    std::string out;
    std::string err;
};

std::string drain(int fd)
{
    std::string text;
    std::array<char, 4096> buffer{};
    ssize_t got = 0;
    while ((got = read(fd, buffer.data(), buffer.size())) > 0) {
        text.append(buffer.data(), static_cast<std::size_t>(got));
    }
    close(fd);
    return text;
}

// Root is never refused a file; the permission cases need a user who is.
bool drop_root()
{
    return geteuid() != 0 ||
           (setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 && setuid(kNobody) == 0);
}

// In the child, between fork and exec: sets up what `options` ask for, then
// runs the tool. Exits 126 when the set-up fails, so the test cannot pass.
[[noreturn]] void exec_kivgen(const fs::path& directory, const RunOptions& options,
                              std::vector<char*>& argv)
{
    if (chdir(directory.c_str()) != 0 ||
        (options.remove_working_directory && rmdir(directory.c_str()) != 0)) {
        _exit(126);
    }
    // Whatever the test process had: the tool must cope with the defaults.
    if (std::signal(SIGXFSZ, SIG_DFL) == SIG_ERR ||
        std::signal(SIGPIPE, options.ignore_sigpipe ? SIG_IGN : SIG_DFL) == SIG_ERR) {
        _exit(126);
    }
    if (options.file_size_limit) {
        struct rlimit limit {};
        if (getrlimit(RLIMIT_FSIZE, &limit) != 0) {
            _exit(126);
        }
        limit.rlim_cur = *options.file_size_limit;
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            _exit(126);
        }
    }
    if (options.unprivileged && !drop_root()) {
        _exit(126);
    }
    execv(argv[0], argv.data());
    _exit(127);
}

// Pipes rather than files catch the output, so that a file-size limit does
// not also silence the tool's message. `while_running` gets the child's pid
// before its output is read.
RunResult run_kivgen(const fs::path& directory, const RunOptions& options = {},
                     const std::function<void(pid_t)>& while_running = {})
{
    std::array<int, 2> out_pipe{};
    std::array<int, 2> err_pipe{};
    if (pipe(out_pipe.data()) != 0 || pipe(err_pipe.data()) != 0) {
        ADD_FAILURE() << "pipe failed";
        return {};
    }
    std::vector<std::string> words = kivgen_command();
    if (!options.tool.empty()) {
        words.back() = options.tool.string();
    }
    words.insert(words.end(), options.arguments.begin(), options.arguments.end());
    std::vector<char*> argv(words.size() + 1, nullptr);
    std::transform(words.begin(), words.end(), argv.begin(),
                   [](std::string& word) { return word.data(); });

    const pid_t child = fork();
    if (child == 0) {
        const int null_in = open("/dev/null", O_RDONLY);
        if (null_in < 0 || dup2(null_in, STDIN_FILENO) < 0 ||
            dup2(out_pipe[1], STDOUT_FILENO) < 0 || dup2(err_pipe[1], STDERR_FILENO) < 0) {
            _exit(126);
        }
        close(out_pipe[0]);
        close(err_pipe[0]);
        exec_kivgen(directory, options, argv);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    if (child > 0 && while_running) {
        while_running(child);
    }
    RunResult result;
    result.out = drain(out_pipe[0]);
    result.err = drain(err_pipe[0]);
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) {
        ADD_FAILURE() << "cannot run " << words.front();
        return result;
    }
    if (WIFEXITED(status)) {
        result.exit_status = WEXITSTATUS(status);
    }
    return result;
}

// Whether uid 65534 can reach the emulator, if any, and `tool`, so that a
// failed exec is not mistaken for the tool's failure.
bool nobody_can_run(const fs::path& tool)
{
    std::vector<std::string> words = kivgen_command();
    words.back() = tool.string();
    const pid_t child = fork();
    if (child == 0) {
        if (!drop_root()) {
            _exit(1);
        }
        for (const std::string& word : words) {
            if (word.front() == '/' && access(word.c_str(), R_OK) != 0) {
                _exit(1);
            }
        }
        _exit(access(words.front().c_str(), X_OK) == 0 ? 0 : 1);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

using Snapshot = std::map<std::string, std::string>;

// Every entry below `directory`, with what it is and holds, to show what a
// run changed.
Snapshot snapshot(const fs::path& directory)
{
    Snapshot entries;
    if (!fs::exists(directory)) {
        return entries;
    }
    for (const auto& entry : fs::recursive_directory_iterator(directory)) {
        const std::string name = entry.path().lexically_relative(directory).string();
        if (entry.is_symlink()) {
            entries[name] = "link to " + fs::read_symlink(entry.path()).string();
        } else if (entry.is_directory()) {
            entries[name] = "directory";
        } else if (entry.is_fifo()) {
            entries[name] = "fifo";
        } else {
            entries[name] = "file: " + read_bytes(entry.path());
        }
    }
    return entries;
}

std::uint32_t clock_seconds() { return static_cast<std::uint32_t>(std::time(nullptr)); }

TEST(KivgenRun, WritesOnlyTheFileOfItsClockSecond)
{
    bool compared = false;
    for (int attempt = 0; attempt < 5 && !compared; ++attempt) {
        const TempDir dir;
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
        const TempDir plain;
        const TempDir with_arguments;
        const std::uint32_t before = clock_seconds();
        RunOptions arguments;
        arguments.arguments = {"--help", "-o", "other.in0", "kiv.in1"};
        const RunResult first = run_kivgen(plain.path());
        const RunResult second = run_kivgen(with_arguments.path(), arguments);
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

TEST(KivgenRun, ReplacesALargerFile)
{
    const TempDir dir;
    write_bytes(dir.path() / "kiv.in0", std::string(100000, '7'));
    const RunResult run = run_kivgen(dir.path());
    ASSERT_EQ(run.exit_status, 0);
    const std::string written = read_bytes(dir.path() / "kiv.in0");
    EXPECT_EQ(written.size(), 346U);
    EXPECT_EQ(read_test_input(written).error, "");
}

// What a failed run must have changed in its directory: `entry` is gone,
// or, with `becomes`, holds that.
struct Change {
    const char* entry;
    const char* becomes;
};

struct FailureCase {
    const char* name;
    void (*prepare)(const fs::path& directory);
    RunOptions options;
    const char* err;
    std::vector<Change> changes;
};

constexpr rlim_t kShortWrite = 100;
std::string old_file() { return std::string(1000, '7'); }

void prepare_nothing(const fs::path& /*directory*/) {}

// Empty, so that a stray removal of the name would succeed and show.
void prepare_directory(const fs::path& directory) { fs::create_directory(directory / "kiv.in0"); }

void prepare_old_file(const fs::path& directory) { write_bytes(directory / "kiv.in0", old_file()); }

void prepare_link_to_old_file(const fs::path& directory)
{
    fs::create_directory(directory / "elsewhere");
    write_bytes(directory / "elsewhere" / "target.in0", old_file());
    fs::create_symlink("elsewhere/target.in0", directory / "kiv.in0");
}

void prepare_hard_link(const fs::path& directory)
{
    prepare_old_file(directory);
    fs::create_hard_link(directory / "kiv.in0", directory / "other.in0");
}

// The modes below refuse the user who runs the tool, root having dropped
// to 65534 or not.
void prepare_unwritable_directory(const fs::path& directory)
{
    fs::permissions(directory, fs::perms::owner_read | fs::perms::owner_exec |
                                   fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
}

void prepare_read_only_file(const fs::path& directory)
{
    prepare_old_file(directory);
    fs::permissions(directory / "kiv.in0",
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    fs::permissions(directory, fs::perms::all);
}

void prepare_file_that_cannot_be_removed(const fs::path& directory)
{
    prepare_old_file(directory);
    fs::permissions(directory / "kiv.in0", fs::perms::owner_read | fs::perms::owner_write |
                                               fs::perms::group_read | fs::perms::group_write |
                                               fs::perms::others_read | fs::perms::others_write);
    prepare_unwritable_directory(directory);
}

RunOptions short_write(bool unprivileged = false)
{
    RunOptions options;
    options.file_size_limit = kShortWrite;
    options.unprivileged = unprivileged;
    return options;
}

RunOptions unprivileged()
{
    RunOptions options;
    options.unprivileged = true;
    return options;
}

void PrintTo(const FailureCase& failure, std::ostream* out) { *out << failure.name; }

class KivgenFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(KivgenFailure, ExitsOneAndLeavesNoPartialFile)
{
    const FailureCase& failure = GetParam();
    const TempDir parent;
    fs::permissions(parent.path(), fs::perms::others_exec, fs::perm_options::add);
    RunOptions options = failure.options;
    if (options.unprivileged) {
        // The checkout may lie where uid 65534 cannot go.
        options.tool = parent.path() / "kivgen";
        fs::copy_file(kivgen_command().back(), options.tool);
        if (!nobody_can_run(options.tool)) {
            GTEST_SKIP() << "uid 65534 cannot run " << options.tool;
        }
    }
    const fs::path dir = parent.path() / "work";
    fs::create_directory(dir);
    failure.prepare(dir);
    Snapshot expected = snapshot(dir);
    for (const Change& change : failure.changes) {
        if (change.becomes == nullptr) {
            expected.erase(change.entry);
        } else {
            expected[change.entry] = change.becomes;
        }
    }

    const RunResult run = run_kivgen(dir, options);

    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, failure.err);
    EXPECT_EQ(snapshot(dir), expected);
    EXPECT_EQ(fs::exists(dir), !failure.options.remove_working_directory);
}

RunOptions working_directory_removed()
{
    RunOptions options;
    options.remove_working_directory = true;
    return options;
}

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
        FailureCase{"FileThatCannotBeRemoved",
                    prepare_file_that_cannot_be_removed,
                    short_write(true),
                    "kivgen: kiv.in0: File too large\n"
                    "kivgen: kiv.in0: cannot remove the incomplete file: Permission denied\n",
                    {{"kiv.in0", "file: "}}},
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

// Waits until process `pid` has `file` open for writing; false after ten
// seconds.
bool wait_until_writing(pid_t pid, const fs::path& file)
{
    const fs::path descriptors = fs::path("/proc") / std::to_string(pid) / "fd";
    for (int tries = 0; tries < 1000; ++tries) {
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

// The reader holds the FIFO full, so that the tool's write waits, then
// leaves: the write fails whether it had begun or not.
TEST(KivgenFifo, AReaderThatLeavesFailsTheRunAndTheFifoStays)
{
    const TempDir dir;
    const fs::path fifo = fs::canonical(dir.path()) / "kiv.in0";
    ASSERT_EQ(mkfifo(fifo.c_str(), S_IRUSR | S_IWUSR), 0) << std::strerror(errno);
    const int reader = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0) << std::strerror(errno);
    const std::string block(4096, 'x');
    while (write(reader, block.data(), block.size()) > 0) {
    }
    ASSERT_EQ(errno, EAGAIN);

    RunOptions options;
    options.ignore_sigpipe = true;
    const RunResult run = run_kivgen(dir.path(), options, [&](pid_t child) {
        if (!wait_until_writing(child, fifo)) {
            ADD_FAILURE() << "the tool never opened the FIFO";
            kill(child, SIGKILL);
        }
        close(reader);
    });

    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.err, "kivgen: kiv.in0: Broken pipe\n");
    EXPECT_EQ(snapshot(dir.path()), (Snapshot{{"kiv.in0", "fifo"}}));
}

// A small file system, mounted for the test and filled up.
class KivgenFullDisk : public testing::Test {
protected:
    void SetUp() override
    {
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
    TempDir dir_;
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
