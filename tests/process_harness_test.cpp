// The process harness itself, on programs that show its faults: it must
// give all a program's output and its exit status, end and reap everything
// that a program which hangs started, and work at any depth.

#include "process_harness.h"
#include "test_support.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// One program that ends by itself, with the exact bytes expected on each stream. The harness's own
// messages count as part of `err`.
struct FinishingCase {
    const char* name;
    std::vector<std::string> command;
    const char* directory;  // in the scratch directory
    int exit_status;
    std::string out;
    std::string err;
};

// The name given by testing::PrintToStringParamName() comes from this output, so `name` may hold
// only letters, digits and underscores.
void PrintTo(const FinishingCase& finishing, std::ostream* out) { *out << finishing.name; }

class ProcessHarnessFinishing : public testing::TestWithParam<FinishingCase> {};

TEST_P(ProcessHarnessFinishing, GivesTheExitStatusAndAllOutput)
{
    const FinishingCase& finishing = GetParam();
    const ScratchDir dir;

    // A new scratch directory is empty, so "." leads to it and "missing" leads to nothing.
    const RunResult run =
        run_bounded({finishing.command, dir.path() / finishing.directory, kRunBound, {}});

    EXPECT_FALSE(run.hung);
    EXPECT_EQ(run.exit_status, finishing.exit_status);
    EXPECT_EQ(run.out, finishing.out);
    EXPECT_EQ(run.err, finishing.err);
}

// A program that cannot be started still gives a result: 126 when its directory cannot be entered
// (errno 2 is ENOENT), 127 when it cannot be executed, each with a message in `err`.
INSTANTIATE_TEST_SUITE_P(
    FinishingPrograms, ProcessHarnessFinishing,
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
    testing::PrintToStringParamName());

// Whether a process of group `group` runs, in /proc, zombies aside.
bool group_runs(pid_t group)
{
    std::error_code error;
    // A listing error ends the loop and gives false as well.
    for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        std::ifstream status(it->path() / "stat");
        std::string line;
        // Entries of /proc that are no process have no readable stat file, nor has a process that
        // ended since it was listed. Both are passed over.
        if (!std::getline(status, line) || line.rfind(')') == std::string::npos) {
            continue;
        }
        // After the name, which may hold anything: the state, the parent and
        // the group.
        std::istringstream fields(line.substr(line.rfind(')') + 1));
        char state = 0;
        pid_t parent = 0;
        pid_t process_group = 0;
        // For "42 (a) b) S 7 42 ..." the text after the last ')' gives state S, parent 7 and group
        // 42. A zombie runs nothing, so it does not count here; the test looks for those with
        // waitpid.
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
    // 100 tries with 10 ms between them make the second.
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
    int exit_status;  // of the program itself, when it has exited by the bound
};

void PrintTo(const HangingCase& hanging, std::ostream* out) { *out << hanging.name; }

class ProcessHarnessHanging : public testing::TestWithParam<HangingCase> {};

TEST_P(ProcessHarnessHanging, KillsAndReapsAllItStartedAndFailsTheTest)
{
    const HangingCase& hanging = GetParam();
    const ScratchDir dir;
    // The bound also appears in the failure text expected below, so the two change together.
    const Launch launch{hanging.command, dir.path(), std::chrono::milliseconds(300), {}};
    pid_t group = 0;
    // The child's pid is taken as its group's id, so this relies on the harness making the child a
    // group leader.
    const WhileRunning note_group = [&group](pid_t child, Deadline /*deadline*/) { group = child; };
    RunResult run;
    const auto start = std::chrono::steady_clock::now();

    // The harness reports a hang as a failure of the running test. This macro catches that one
    // failure, and fails if there is none or its text differs.
    EXPECT_NONFATAL_FAILURE(run = run_bounded(launch, note_group), "hung: killed after 300 ms");

    // Far above the 300 ms bound and far below the 1000 s that the programs sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(run.hung);
    EXPECT_EQ(run.exit_status, hanging.exit_status);
    // A group still 0 would make the waitpid below ask about this test's own process group.
    ASSERT_GT(group, 0);
    EXPECT_TRUE(group_stops(group)) << "a process of group " << group << " runs on";
    // waitpid would give 0 for a child still running and a pid for one that has ended unreaped.
    // Only -1 with ECHILD shows that no child of the group is left.
    EXPECT_EQ(waitpid(-group, nullptr, WNOHANG), -1) << "a process waits to be reaped";
    EXPECT_EQ(errno, ECHILD);
}

// The third program closes its output yet runs on, so end of file must not pass for an exit. In
// the last, the shell exits with 0 while its child holds the pipes open: the run hangs although
// the status is known.
INSTANTIATE_TEST_SUITE_P(
    HangingPrograms, ProcessHarnessHanging,
    testing::Values(
        HangingCase{"NeverExits", {"/bin/sleep", "1000"}, -1},
        HangingCase{"WaitsForAChildThatNeverExits", {"/bin/sh", "-c", "sleep 1000 & wait"}, -1},
        HangingCase{"ClosesItsOutputAndKeepsRunning",
                    {"/bin/sh", "-c", "exec >&- 2>&-; exec sleep 1000"},
                    -1},
        HangingCase{"LeavesAChildThatHoldsItsOutput", {"/bin/sh", "-c", "sleep 1000 &"}, 0}),
    testing::PrintToStringParamName());

// The full path exceeds PATH_MAX, so no single system call can take it. The marker is written by a
// relative name and shows that the program really started there.
TEST(ProcessHarness, WorksInAndRemovesADirectoryDeeperThanPathMax)
{
    // Outlives `dir`, whose destructor runs at the end of the block, so that the removal can be
    // checked.
    fs::path top;
    {
        const ScratchDir dir;
        top = dir.path();
        const fs::path deep = make_deep_directory(dir.path());

        const RunResult run =
            run_bounded({{"/bin/sh", "-c", "echo here >marker"}, deep, kRunBound, {}});

        EXPECT_EQ(run.exit_status, 0);
        EXPECT_EQ(run.err, "");
        EXPECT_EQ(snapshot(deep), (Snapshot{{"marker", "file: here\n"}}));
    }
    EXPECT_FALSE(fs::exists(top)) << "the scratch directory stayed";
}

// Sets $KIVGEN_TEST_SCRATCH_ROOT for the object's lifetime.
class ScratchRoot {
public:
    explicit ScratchRoot(const fs::path& root)
    {
        const char* old = std::getenv("KIVGEN_TEST_SCRATCH_ROOT");
        if (old != nullptr) {
            // Copied, as the setenv that follows may invalidate the pointer from getenv.
            old_ = old;
        }
        (void)setenv("KIVGEN_TEST_SCRATCH_ROOT", root.c_str(), 1);
    }
    ~ScratchRoot()
    {
        if (old_) {
            (void)setenv("KIVGEN_TEST_SCRATCH_ROOT", old_->c_str(), 1);
        } else {
            (void)unsetenv("KIVGEN_TEST_SCRATCH_ROOT");
        }
    }
    ScratchRoot(const ScratchRoot&) = delete;
    ScratchRoot& operator=(const ScratchRoot&) = delete;

private:
    // Empty when the variable was unset, which differs from set to an empty string: the destructor
    // then unsets it.
    std::optional<std::string> old_;
};

// A test program killed midway, as when run by hand and stopped, cannot
// remove its scratch directory: the next one made beside it does, and
// leaves those of processes that still run.
TEST(ScratchDirectories, OfAKilledProgramGoWithTheNextOne)
{
    // Made before the variable changes and destroyed after it is restored, since `in_root` is
    // declared later.
    const ScratchDir root;
    const ScratchRoot in_root(root.path());
    // Carries this process's own pid, so the clean-up must find its maker running.
    const fs::path live = root.path() / ("kivgen-test-" + std::to_string(getpid()) + "-live");
    fs::create_directory(live);
    const pid_t child = fork();
    ASSERT_GE(child, 0) << std::strerror(errno);
    if (child == 0) {
        (void)new ScratchDir;
        (void)kill(getpid(), SIGKILL);
        // Reached only if the kill fails. _exit skips the exit handlers and buffers copied from
        // the parent, and WIFSIGNALED then fails the test.
        _exit(1);
    }
    int status = 0;
    // Reaping must come before `next` is made: a zombie still answers kill(pid, 0) and would pass
    // for a running process.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    const std::string killed_prefix = "kivgen-test-" + std::to_string(child) + "-";
    // The two are `live` and the directory that the child left.
    ASSERT_EQ(std::distance(fs::directory_iterator(root.path()), fs::directory_iterator()), 2)
        << "the killed program made no scratch directory";

    const ScratchDir next;

    for (const fs::directory_entry& entry : fs::directory_iterator(root.path())) {
        // rfind from position 0 can match only at the start, so 0 means that the name has the
        // prefix.
        EXPECT_NE(entry.path().filename().string().rfind(killed_prefix, 0), 0U)
            << "the killed program's scratch directory stayed: " << entry.path();
    }
    EXPECT_TRUE(fs::is_directory(live)) << "a running process's scratch directory went";
    EXPECT_TRUE(fs::is_directory(next.path()));
}

}  // namespace
