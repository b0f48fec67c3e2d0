// Runs the built tool as a user would, in a directory of its own, and
// checks everything it leaves behind. POSIX only: it forks and execs.

#include "test_input_reader.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <csignal>
#include <ctime>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct RunOptions {
    std::vector<std::string> arguments;
    bool remove_working_directory = false;
    bool file_size_limit_zero = false;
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

// In the child, between fork and exec: sets up what `options` ask for, then
// runs the tool. Exits 126 when the set-up fails, so the test cannot pass.
[[noreturn]] void exec_kivgen(const fs::path& directory, const RunOptions& options,
                              std::vector<char*>& argv)
{
    if (chdir(directory.c_str()) != 0 ||
        (options.remove_working_directory && rmdir(directory.c_str()) != 0)) {
        _exit(126);
    }
    if (options.file_size_limit_zero) {
        // Ignored, SIGXFSZ turns into a failed write that the tool must report.
        struct rlimit limit {};
        if (std::signal(SIGXFSZ, SIG_IGN) == SIG_ERR || getrlimit(RLIMIT_FSIZE, &limit) != 0) {
            _exit(126);
        }
        limit.rlim_cur = 0;
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
            _exit(126);
        }
    }
    execv(argv[0], argv.data());
    _exit(127);
}

// Pipes rather than files catch the output, so that a file-size limit does
// not also silence the tool's message.
RunResult run_kivgen(const fs::path& directory, const RunOptions& options = {})
{
    std::array<int, 2> out_pipe{};
    std::array<int, 2> err_pipe{};
    if (pipe(out_pipe.data()) != 0 || pipe(err_pipe.data()) != 0) {
        ADD_FAILURE() << "pipe failed";
        return {};
    }
    std::vector<std::string> words = {KIVGEN_PATH};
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
    RunResult result;
    result.out = drain(out_pipe[0]);
    result.err = drain(err_pipe[0]);
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) != child) {
        ADD_FAILURE() << "cannot run " << KIVGEN_PATH;
        return result;
    }
    if (WIFEXITED(status)) {
        result.exit_status = WEXITSTATUS(status);
    }
    return result;
}

// Every entry below `directory`, with what it is and holds, to show what a
// run changed.
std::map<std::string, std::string> snapshot(const fs::path& directory)
{
    std::map<std::string, std::string> entries;
    if (!fs::exists(directory)) {
        return entries;
    }
    for (const auto& entry : fs::recursive_directory_iterator(directory)) {
        const std::string name = entry.path().lexically_relative(directory).string();
        if (entry.is_symlink()) {
            entries[name] = "link to " + fs::read_symlink(entry.path()).string();
        } else if (entry.is_directory()) {
            entries[name] = "directory";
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
        const std::map<std::string, std::string> entries = snapshot(dir.path());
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
        const RunResult first = run_kivgen(plain.path());
        const RunResult second =
            run_kivgen(with_arguments.path(), {{"--help", "-o", "other.in0", "kiv.in1"}});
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

struct FailureCase {
    const char* name;
    void (*prepare)(const fs::path& directory);
    RunOptions options;
    const char* reason;
    bool removes_kiv_in0;  // the run opened "kiv.in0" and must not leave it
};

void prepare_nothing(const fs::path& /*directory*/) {}

// Empty, so that a stray remove() of the name would succeed and show.
void prepare_directory(const fs::path& directory) { fs::create_directory(directory / "kiv.in0"); }

void prepare_link_to_full_device(const fs::path& directory)
{
    fs::create_symlink("/dev/full", directory / "kiv.in0");
}

void prepare_old_file(const fs::path& directory)
{
    write_bytes(directory / "kiv.in0", std::string(1000, '7'));
}

void PrintTo(const FailureCase& failure, std::ostream* out) { *out << failure.name; }

class KivgenFailure : public testing::TestWithParam<FailureCase> {};

TEST_P(KivgenFailure, ExitsOneWithOneLineAndLeavesNoPartialFile)
{
    const FailureCase& failure = GetParam();
    const TempDir parent;
    const fs::path dir = parent.path() / "work";
    fs::create_directory(dir);
    failure.prepare(dir);
    std::map<std::string, std::string> expected = snapshot(dir);
    if (failure.removes_kiv_in0) {
        expected.erase("kiv.in0");
    }

    const RunResult run = run_kivgen(dir, failure.options);

    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, std::string("kivgen: kiv.in0: ") + failure.reason + "\n");
    EXPECT_EQ(snapshot(dir), expected);
    EXPECT_EQ(fs::exists(dir), !failure.options.remove_working_directory);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, KivgenFailure,
    testing::Values(
        FailureCase{"DirectoryInTheWay", prepare_directory, {}, "Is a directory", false},
        FailureCase{"WorkingDirectoryRemoved",
                    prepare_nothing,
                    {{}, true, false},
                    "No such file or directory",
                    false},
        FailureCase{"DiskFull", prepare_link_to_full_device, {}, "No space left on device", true},
        FailureCase{"FileSizeLimit", prepare_nothing, {{}, false, true}, "File too large", true},
        FailureCase{"FileSizeLimitOverOldFile",
                    prepare_old_file,
                    {{}, false, true},
                    "File too large",
                    true}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

}  // namespace
