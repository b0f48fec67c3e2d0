#include "process_harness.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Root is never refused a file; the permission cases need a user who is.
bool drop_root()
{
    return geteuid() != 0 ||
           (setgroups(0, nullptr) == 0 && setgid(kNobody) == 0 && setuid(kNobody) == 0);
}

// Everything the child needs, made before the fork: between fork and exec
// it only makes system calls.
struct ChildPlan {
    std::vector<std::string> words;
    std::vector<char*> argv;
    DirectorySteps directory;
    std::string working_directory_from_inside;  // "../NAME"
    ChildSetup setup;
    pid_t parent = 0;
    int out_fd = -1;
    int err_fd = -1;
};

ChildPlan plan_child(const Launch& launch)
{
    ChildPlan plan;
    plan.words = launch.command;
    plan.argv.assign(plan.words.size() + 1, nullptr);
    std::transform(plan.words.begin(), plan.words.end(), plan.argv.begin(),
                   [](std::string& word) { return word.data(); });
    plan.directory = steps_to(launch.directory);
    plan.working_directory_from_inside = "../" + plan.directory.last;
    plan.setup = launch.setup;
    plan.parent = getpid();
    return plan;
}

void write_to_stderr(const char* text) { (void)write(STDERR_FILENO, text, std::strlen(text)); }

// Says on the child's stderr, which the test reads, which step failed and
// with which errno, then exits 126 so that the test cannot pass.
[[noreturn]] void fail_in_child(const char* step)
{
    const int error = errno;
    std::array<char, 16> digits{};
    std::size_t start = digits.size() - 1;  // the last stays '\0'
    unsigned value = error < 0 ? 0U : static_cast<unsigned>(error);
    do {
        digits.at(--start) = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0 && start > 0);
    write_to_stderr("process harness: cannot ");
    write_to_stderr(step);
    write_to_stderr(": errno ");
    write_to_stderr(&digits.at(start));
    write_to_stderr("\n");
    _exit(126);
}

[[noreturn]] void start_child(const ChildPlan& plan)
{
    const int null_in = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null_in < 0 || dup2(null_in, STDIN_FILENO) < 0 || dup2(plan.out_fd, STDOUT_FILENO) < 0 ||
        dup2(plan.err_fd, STDERR_FILENO) < 0) {
        _exit(126);
    }
    // Its own group, so that whatever it starts is killed with it.
    if (setpgid(0, 0) != 0) {
        fail_in_child("start a process group");
    }
    if (chdir(plan.directory.head.c_str()) != 0) {
        fail_in_child("enter the working directory");
    }
    for (const std::string& component : plan.directory.rest) {
        if (chdir(component.c_str()) != 0) {
            fail_in_child("enter the working directory");
        }
    }
    if (plan.setup.remove_working_directory &&
        rmdir(plan.working_directory_from_inside.c_str()) != 0) {
        fail_in_child("remove the working directory");
    }
    // Whatever the test process had: the program must cope with the defaults.
    sigset_t none{};
    if (sigemptyset(&none) != 0 || sigprocmask(SIG_SETMASK, &none, nullptr) != 0 ||
        std::signal(SIGXFSZ, SIG_DFL) == SIG_ERR || std::signal(SIGPIPE, SIG_DFL) == SIG_ERR) {
        fail_in_child("reset the signals");
    }
    struct rlimit limit {};
    if (getrlimit(RLIMIT_FSIZE, &limit) != 0) {
        fail_in_child("read the file-size limit");
    }
    limit.rlim_cur = plan.setup.file_size_limit.value_or(kMostFileBytes);
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) {
        fail_in_child("set the file-size limit");
    }
    if (plan.setup.open_files_limit) {
        if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
            fail_in_child("read the open-file limit");
        }
        limit.rlim_cur = *plan.setup.open_files_limit;
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
            fail_in_child("set the open-file limit");
        }
        // Only the numbers below the limit can be given out. Descriptors
        // there that the test process inherited, from CTest say, would take
        // the program's room; the child's own pipes are dup'ed already.
        for (rlim_t fd = STDERR_FILENO + 1; fd < limit.rlim_cur; ++fd) {
            (void)close(static_cast<int>(fd));
        }
    }
    if (plan.setup.unprivileged && !drop_root()) {
        fail_in_child("drop to uid 65534");
    }
    // After the drop, which clears it: the child goes when the test process
    // goes, even when that is killed.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) {
        fail_in_child("ask for SIGKILL when the test process ends");
    }
    if (getppid() != plan.parent) {
        _exit(126);
    }
    // Last, as a closed stderr silences the failures above.
    if (plan.setup.closed_descriptor >= 0 && close(plan.setup.closed_descriptor) != 0) {
        fail_in_child("close the descriptor");
    }
    execv(plan.argv.front(), plan.argv.data());
    write_to_stderr("process harness: cannot execute ");
    write_to_stderr(plan.argv.front());
    write_to_stderr("\n");
    _exit(127);
}

// Reads both pipes as the child writes, so that neither fills up and stops
// it, until both are closed; false if the deadline comes first. Each pipe
// is closed once it has ended.
bool read_until_closed(std::array<pollfd, 2>& pipes, const std::array<std::string*, 2>& texts,
                       Deadline deadline)
{
    std::array<char, 4096> buffer{};
    while (pipes[0].fd >= 0 || pipes[1].fd >= 0) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        const int ready = poll(pipes.data(), pipes.size(),
                               static_cast<int>(std::max<long long>(left.count(), 0)));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0) {
            ADD_FAILURE() << "poll: " << std::strerror(errno);
            return false;
        }
        if (ready == 0) {
            return false;
        }
        for (std::size_t i = 0; i < pipes.size(); ++i) {
            if (pipes.at(i).fd < 0 || pipes.at(i).revents == 0) {
                continue;
            }
            const ssize_t got = read(pipes.at(i).fd, buffer.data(), buffer.size());
            if (got > 0) {
                texts.at(i)->append(buffer.data(), static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                close(pipes.at(i).fd);
                pipes.at(i).fd = -1;
            }
        }
    }
    return true;
}

// Whether the child has exited by the deadline. It is left unreaped, so
// that its pid, the id of its group, stays its own.
bool exits_by(pid_t child, Deadline deadline)
{
    for (;;) {
        siginfo_t info{};
        if (waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
            if (errno == EINTR) {
                continue;
            }
            return true;  // nothing to wait for: the reaping says what became of it
        }
        if (info.si_pid == child) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Kills whatever is left of the child's process group and reaps it all:
// the child, and the orphans it left, where this process adopts them.
// Gives the child's wait status. Fails the test when the group has not
// ended a few seconds after the kill.
int end_group(pid_t child)
{
    (void)kill(-child, SIGKILL);
    const Deadline give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int child_status = 0;
    bool reaped = false;
    for (;;) {
        int status = 0;
        const pid_t gone = waitpid(-child, &status, WNOHANG);
        if (gone == child) {
            child_status = status;
            reaped = true;
        } else if (gone < 0 && errno != EINTR) {
            break;  // nothing of the group is left to reap
        } else if (gone == 0) {
            if (std::chrono::steady_clock::now() >= give_up) {
                ADD_FAILURE() << "processes of group " << child << " do not end";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // A child that died before it had a group of its own.
    if (!reaped) {
        (void)kill(child, SIGKILL);
        while (waitpid(child, &child_status, 0) < 0 && errno == EINTR) {
        }
    }
    return child_status;
}

}  // namespace

RunResult run_bounded(const Launch& launch, const WhileRunning& while_running)
{
    RunResult result;
    // Orphans of the child come to this process, which can then reap them.
    // qemu-user does not pass this on: there they go to init, killed.
    (void)prctl(PR_SET_CHILD_SUBREAPER, 1);
    std::array<int, 2> out_pipe{};
    std::array<int, 2> err_pipe{};
    if (pipe2(out_pipe.data(), O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2: " << std::strerror(errno);
        return result;
    }
    if (pipe2(err_pipe.data(), O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe2: " << std::strerror(errno);
        close(out_pipe[0]);
        close(out_pipe[1]);
        return result;
    }
    ChildPlan plan = plan_child(launch);
    plan.out_fd = out_pipe[1];
    plan.err_fd = err_pipe[1];
    const pid_t child = fork();
    if (child == 0) {
        start_child(plan);
    }
    const int fork_error = errno;
    close(out_pipe[1]);
    close(err_pipe[1]);
    std::array<pollfd, 2> pipes{pollfd{out_pipe[0], POLLIN, 0}, pollfd{err_pipe[0], POLLIN, 0}};
    if (child < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(fork_error);
        close(out_pipe[0]);
        close(err_pipe[0]);
        return result;
    }
    // Also here, in case the child has not got to it when the bound comes.
    (void)setpgid(child, child);

    const Deadline deadline = std::chrono::steady_clock::now() + launch.bound;
    if (while_running) {
        while_running(child, deadline);
    }
    const bool closed = read_until_closed(pipes, {&result.out, &result.err}, deadline);
    result.hung = !closed || !exits_by(child, deadline);
    const int status = end_group(child);
    for (const pollfd& pipe : pipes) {
        if (pipe.fd >= 0) {
            close(pipe.fd);
        }
    }
    if (WIFEXITED(status)) {
        result.exit_status = WEXITSTATUS(status);
    }
    if (result.hung) {
        std::string command;
        for (const std::string& word : launch.command) {
            command += (command.empty() ? "" : " ") + word;
        }
        ADD_FAILURE() << command << " hung: killed after " << launch.bound.count()
                      << " ms; stdout so far \"" << result.out << "\", stderr so far \""
                      << result.err << "\"";
    }
    return result;
}

bool nobody_can_run(const std::vector<std::string>& command)
{
    const pid_t child = fork();
    if (child == 0) {
        if (!drop_root()) {
            _exit(1);
        }
        for (const std::string& word : command) {
            if (word.front() == '/' && access(word.c_str(), R_OK) != 0) {
                _exit(1);
            }
        }
        _exit(access(command.front().c_str(), X_OK) == 0 ? 0 : 1);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

std::vector<std::string> with_program_copied(std::vector<std::string> command,
                                             const fs::path& directory)
{
    const fs::path copy = directory / fs::path(command.back()).filename();
    fs::copy_file(command.back(), copy);
    command.back() = copy.string();
    return command;
}

namespace {

// Writes all of `text` to `path`; gives why not, or "".
std::string write_whole_file(const char* path, const std::string& text)
{
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::string("opening ") + path + ": " + std::strerror(errno);
    }
    const ssize_t written = write(fd, text.data(), text.size());
    const int write_error = errno;
    if (close(fd) != 0 && written >= 0) {
        return std::string("closing ") + path + ": " + std::strerror(errno);
    }
    if (written != static_cast<ssize_t>(text.size())) {
        return std::string("writing ") + path + ": " +
               (written < 0 ? std::strerror(write_error) : "short write");
    }
    return "";
}

// A user namespace of its own, in which this process keeps its ids and may
// mount, makes a mount namespace that a normal user owns.
std::string enter_user_and_mount_namespace()
{
    const std::string uid = std::to_string(geteuid());
    const std::string gid = std::to_string(getegid());
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
        return std::string("unshare(CLONE_NEWUSER | CLONE_NEWNS): ") + std::strerror(errno);
    }
    // Without root outside, gid_map may only be written once setgroups is
    // denied.
    std::string failure = write_whole_file("/proc/self/uid_map", uid + " " + uid + " 1\n");
    if (failure.empty()) {
        failure = write_whole_file("/proc/self/setgroups", "deny");
    }
    if (failure.empty()) {
        failure = write_whole_file("/proc/self/gid_map", gid + " " + gid + " 1\n");
    }
    return failure;
}

// Root gets a mount namespace alone; anyone else, where that is refused,
// gets it inside a user namespace.
std::string enter_mount_namespace()
{
    if (unshare(CLONE_NEWNS) == 0) {
        return "";
    }
    std::string refused = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    if (geteuid() == 0) {
        return refused;
    }
    const std::string fallback = enter_user_and_mount_namespace();
    return fallback.empty() ? "" : refused + "; " + fallback;
}

}  // namespace

std::string enter_private_mount_namespace()
{
    static const std::string failure = []() -> std::string {
        std::string entered = enter_mount_namespace();
        if (!entered.empty()) {
            return entered;
        }
        // Without this a mount below a shared mount would still show outside.
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return std::string("making / private: ") + std::strerror(errno);
        }
        return "";
    }();
    return failure;
}
