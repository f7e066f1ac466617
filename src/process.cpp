#include "process.hpp"

#include "file_descriptor.hpp"
#include "object_ref.hpp"

#include <glib/gi18n.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>

extern char **environ;

namespace pimbrel::process {
namespace {

struct Pipe {
    FileDescriptor read_end;
    FileDescriptor write_end;
};

// Both ends close on exec; the child gets its own copy through dup2.
int make_pipe(Pipe &pipe) {
    std::array<int, 2> fds{};
    if (pipe2(fds.data(), O_CLOEXEC) != 0) {
        return errno;
    }
    pipe.read_end = FileDescriptor{fds[0]};
    pipe.write_end = FileDescriptor{fds[1]};
    return 0;
}

// Where execvp would look for the program, in its order.
std::vector<std::string> places_of(const std::string &program) {
    if (program.find('/') != std::string::npos) {
        return {program};
    }
    const char *search_path = std::getenv("PATH");
    std::string folders = search_path != nullptr ? search_path : "/bin:/usr/bin";
    std::vector<std::string> places;
    std::size_t start = 0;
    while (true) {
        std::size_t end = folders.find(':', start);
        std::string folder = folders.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // An empty entry is the working folder.
        places.push_back(folder.empty() ? program : folder + "/" + program);
        if (end == std::string::npos) {
            return places;
        }
        start = end + 1;
    }
}

int descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return 65536;
    }
    return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, INT_MAX));
}

// From here to the end of ChildStart::enter, only async-signal-safe calls.

// Handlers of ours would run in the child until exec; ignored signals would
// stay ignored in the program (SIGPIPE is ignored by the D-Bus code).
void reset_signals() noexcept {
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        struct sigaction action {};
        if (sigaction(signal_number, nullptr, &action) != 0) {
            continue; // SIGKILL, SIGSTOP and the C library's own
        }
        if (action.sa_handler != SIG_DFL &&
            (action.sa_handler != SIG_IGN || signal_number == SIGPIPE || signal_number == SIGCHLD)) {
            struct sigaction to_default {};
            to_default.sa_handler = SIG_DFL;
            sigaction(signal_number, &to_default, nullptr);
        }
    }
}

// A copy of fd numbered 10 or above, so that placing one descriptor on 0 to
// 3 can never close another that is still to be placed.
int lift(int fd) noexcept { return fd < 0 ? -1 : fcntl(fd, F_DUPFD, 10); }

bool place(int lifted, int target) noexcept { return lifted < 0 || dup2(lifted, target) == target; }

[[noreturn]] void fail_start(int report, int error) noexcept {
    if (report >= 0) {
        ssize_t written = 0;
        do {
            written = write(report, &error, sizeof error);
        } while (written < 0 && errno == EINTR);
    }
    _exit(detail::not_started_status);
}

// Errors with which execvp goes on to the next place on PATH.
bool try_next_place(int error) noexcept {
    return error == ENOENT || error == ENOTDIR || error == ESTALE || error == ENODEV || error == ETIMEDOUT ||
           error == EACCES;
}

Ending wait_for(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return Ending{errno, 0};
        }
    }
    return Ending{0, status};
}

// Forks and executes; 0 once the program runs, or the errno of the fork or
// of the exec, whose child has then been waited for.
int spawn(pid_t &pid, detail::ChildStart &start) {
    Pipe report;
    if (int failure = make_pipe(report); failure != 0) {
        return failure;
    }
    start.report = report.write_end.get();
    // No handler of ours may run in the child before it has reset them.
    sigset_t all;
    sigset_t saved;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    pid = fork();
    if (pid == 0) {
        start.enter();
    }
    int fork_error = errno;
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    if (pid < 0) {
        return fork_error;
    }
    // The report pipe ends when the exec closes it, or carries the errno.
    report.write_end.reset();
    int exec_error = 0;
    ssize_t count = 0;
    do {
        count = read(report.read_end.get(), &exec_error, sizeof exec_error);
    } while (count < 0 && errno == EINTR);
    if (count == static_cast<ssize_t>(sizeof exec_error)) {
        wait_for(pid);
        return exec_error;
    }
    return 0;
}

// Reads both pipes together until both end, so that a child that fills one
// while we wait on the other can never block us both.
void drain(FileDescriptor &output, FileDescriptor &error, std::string &error_text) {
    std::array<char, 65536> buffer{};
    while (output.get() >= 0 || error.get() >= 0) {
        std::array<pollfd, 2> fds{{{output.get(), POLLIN, 0}, {error.get(), POLLIN, 0}}};
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            FileDescriptor &stream = i == 0 ? output : error;
            ssize_t count = read(stream.get(), buffer.data(), buffer.size());
            if (count < 0 && errno == EINTR) {
                continue;
            }
            if (count <= 0) {
                stream.reset();
                continue;
            }
            if (i == 1) {
                error_text.append(buffer.data(), static_cast<std::size_t>(count));
            }
        }
    }
    output.reset();
    error.reset();
}

} // namespace

namespace detail {

ChildStart::ChildStart(const std::vector<std::string> &argv, pid_t parent)
    : arguments_{argv}, environment_{environ}, parent_{parent}, descriptor_limit_{descriptor_limit()} {
    argv_.reserve(arguments_.size() + 1);
    for (auto &argument : arguments_) {
        argv_.push_back(argument.data());
    }
    argv_.push_back(nullptr);
    if (!arguments_.empty()) {
        candidates_ = places_of(arguments_[0]);
    }
}

void ChildStart::enter() const noexcept {
    // Bound first, then checked: a parent that ended before the binding
    // would never send the signal, but has left the child to another parent.
    // (The kernel binds the child to the thread that forked it, which is
    // the main thread, and it lives as long as the program.)
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent_) {
        _exit(not_started_status);
    }
    reset_signals();

    const int lifted_input = lift(standard_input);
    const int lifted_output = lift(standard_output);
    const int lifted_error = lift(standard_error);
    const int lifted_passed = lift(passed);
    if (!place(lifted_input, STDIN_FILENO) || !place(lifted_output, STDOUT_FILENO) ||
        !place(lifted_error, STDERR_FILENO) || !place(lifted_passed, passed_descriptor)) {
        fail_start(report, errno);
    }
    // Nothing else of ours (the display connection, the session bus, the
    // lifted copies) reaches the program; the report pipe closes with the exec.
    const int first_unused = passed >= 0 ? passed_descriptor + 1 : STDERR_FILENO + 1;
    if (close_range(static_cast<unsigned>(first_unused), ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        for (int fd = first_unused; fd < descriptor_limit_; ++fd) {
            fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
    }

    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);

    if (candidates_.empty()) {
        fail_start(report, EINVAL);
    }
    bool denied = false;
    int error = ENOENT;
    for (const std::string &place : candidates_) {
        execve(place.c_str(), argv_.data(), environment_);
        error = errno;
        if (!try_next_place(error)) {
            fail_start(report, error);
        }
        denied = denied || error == EACCES;
    }
    fail_start(report, denied ? EACCES : error);
}

} // namespace detail

bool Ending::succeeded() const { return system_error == 0 && WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

CapturedRun run_captured(const std::vector<std::string> &argv, int passed) {
    CapturedRun run;
    if (argv.empty()) {
        run.ending.system_error = EINVAL;
        return run;
    }
    FileDescriptor null_device{open("/dev/null", O_RDONLY | O_CLOEXEC)};
    if (!null_device) {
        run.ending.system_error = errno;
        return run;
    }
    Pipe output;
    Pipe error;
    if (int failure = make_pipe(output); failure != 0) {
        run.ending.system_error = failure;
        return run;
    }
    if (int failure = make_pipe(error); failure != 0) {
        run.ending.system_error = failure;
        return run;
    }

    detail::ChildStart start{argv, getpid()};
    start.standard_input = null_device.get();
    start.standard_output = output.write_end.get();
    start.standard_error = error.write_end.get();
    start.passed = passed;
    pid_t pid = 0;
    if (int failure = spawn(pid, start); failure != 0) {
        run.ending.system_error = failure;
        return run;
    }
    // Only the child may hold the write ends now, so the reads end when it does.
    null_device.reset();
    output.write_end.reset();
    error.write_end.reset();
    drain(output.read_end, error.read_end, run.standard_error);
    run.ending = wait_for(pid);
    return run;
}

Ending run_inheriting(const std::vector<std::string> &argv) {
    if (argv.empty()) {
        return Ending{EINVAL, 0};
    }
    detail::ChildStart start{argv, getpid()};
    pid_t pid = 0;
    if (int failure = spawn(pid, start); failure != 0) {
        return Ending{failure, 0};
    }
    return wait_for(pid);
}

std::string describe_system_error(int error_number) {
    std::array<char, 256> buffer{};
    // The GNU strerror_r, which returns the text (possibly a static one).
    const char *text = strerror_r(error_number, buffer.data(), buffer.size());
    // Translators: a system error as the alerts show it: %s is the C
    // library's own description of the error, %d its number, as in
    // "No such file or directory (os error 2)".
    OwnedString description{g_strdup_printf(_("%s (os error %d)"), text, error_number)};
    return description.get();
}

} // namespace pimbrel::process
