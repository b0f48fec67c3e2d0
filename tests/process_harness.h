#ifndef KIVGEN_PROCESS_HARNESS_H
#define KIVGEN_PROCESS_HARNESS_H

// Runs a program for the tests in a child process, bounded in time, with
// its output caught through pipes, as uid 65534 if asked, or moves the
// tests into a mount namespace of their own. Linux only: it forks and
// execs, and uses mount namespaces and prctl. The directories the programs
// run in, and how to list them, are test_support's.

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

using Deadline = std::chrono::steady_clock::time_point;

// How long one run may take before it counts as hung: longer under an
// emulator, which runs everything many times slower. The build sets it.
constexpr std::chrono::seconds kRunBound{KIVGEN_RUN_SECONDS};

// The user whom root drops to for the permission cases: nobody, who owns
// nothing.
constexpr uid_t kNobody = 65534;

// What the child sets up between fork and exec.
struct ChildSetup {
    bool remove_working_directory = false;   // once the child has entered it
    std::optional<rlim_t> file_size_limit;   // kMostFileBytes when not given
    std::optional<rlim_t> open_files_limit;  // the soft limit; descriptors 0 to this less 1
    bool unprivileged = false;               // run as uid/gid 65534 when the tests run as root
    int closed_descriptor = -1;              // one of 0, 1 and 2, closed for the program
};

struct Launch {
    std::vector<std::string> command;  // the program's path, then its arguments
    std::filesystem::path directory;   // the working directory, of any length
    std::chrono::milliseconds bound{};
    ChildSetup setup;
};

struct RunResult {
    int exit_status = -1;  // -1 when the program did not exit normally
    bool hung = false;     // still running, or holding its output open, at the bound
    std::string out;
    std::string err;
};

// Called with the child's pid once it has been started, before its output is
// read; it must return by `deadline`, the end of the bound.
using WhileRunning = std::function<void(pid_t child, Deadline deadline)>;

// Runs `launch` in its own process group, reading stdout and stderr as they
// come. At the bound every process of the group is killed, and reaped where
// this process can adopt orphans, and the current test fails with a message
// that the program hung. A child that cannot set up or exec says why on
// stderr and exits 126 or 127.
RunResult run_bounded(const Launch& launch, const WhileRunning& while_running = {});

// Whether uid 65534 can read every absolute path in `command` and execute
// its first word, so that a failed exec is not mistaken for the program's
// failure.
bool nobody_can_run(const std::vector<std::string>& command);

// `command` with its last word, the program, copied into `directory`: the
// checkout may lie where uid 65534 cannot go.
std::vector<std::string> with_program_copied(std::vector<std::string> command,
                                             const std::filesystem::path& directory);

// Moves this process into a mount namespace of its own whose mounts do not
// propagate, so that whatever it mounts goes when it ends, however it ends.
// A normal user gets it inside a user namespace of their own that maps
// their own ids, where the kernel allows that. Done once; gives why it
// cannot be, or "" when it is.
std::string enter_private_mount_namespace();

#endif
