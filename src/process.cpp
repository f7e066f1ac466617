#include "process.hpp"

#include "confinement.hpp"
#include "file_descriptor.hpp"
#include "object_ref.hpp"
#include "system_call.hpp"

#include <glib/gi18n.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstddef>
#include <iterator>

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

int descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return 65536;
    }
    return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, INT_MAX));
}

// The functions marked PIMBREL_UNINSTRUMENTED below, and ChildStart::enter,
// run in a child that shares the program's memory until it executes (see
// spawn). They read what the parent prepared, write only their own stack, and
// reach the kernel only through system calls that leave the program's state
// alone (see system_call.hpp). They call nothing else of the C or C++
// libraries: no allocation, no lock, no instrumentation.

namespace sys = system_call;

// Handlers of ours would run in the child until exec (the child has a table
// of its own, since clone is not asked to share it, but it starts as a copy);
// ignored signals would stay ignored in the program (SIGPIPE is ignored by the
// D-Bus code).
PIMBREL_UNINSTRUMENTED bool needs_default(void (*handler)(int), int signal_number) noexcept {
    return handler != SIG_DFL && (handler != SIG_IGN || signal_number == SIGPIPE || signal_number == SIGCHLD);
}

#if PIMBREL_DIRECT_SYSTEM_CALLS
// The kernel's own struct sigaction on x86-64 and AArch64.
struct KernelSignalAction {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    sys::KernelSignalSet mask;
};

// The C library's own signals, which its sigaction hides, are reset too.
PIMBREL_UNINSTRUMENTED void reset_signals() noexcept {
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        KernelSignalAction action{};
        if (sys::invoke(SYS_rt_sigaction, signal_number, 0, sys::word(&action), sys::kernel_signal_set_size) != 0) {
            continue;
        }
        if (needs_default(action.handler, signal_number)) {
            KernelSignalAction to_default{};
            to_default.handler = SIG_DFL;
            sys::invoke(SYS_rt_sigaction, signal_number, sys::word(&to_default), 0, sys::kernel_signal_set_size);
        }
    }
}
#else
// The kernel's struct sigaction differs from one architecture to the next,
// so the C library's sigaction, which knows it, makes these calls here: it
// writes only its own stack, and errno on a failure (see system_call.hpp). It
// refuses the C library's own two signals, for thread cancellation and for
// set*id; their handlers stay until the exec resets them. The C library
// sends those signals only to the threads on its own list, and the child is
// none of them.
PIMBREL_UNINSTRUMENTED void reset_signals() noexcept {
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        struct sigaction action {};
        if (sigaction(signal_number, nullptr, &action) != 0) {
            continue;
        }
        if (needs_default(action.sa_handler, signal_number)) {
            struct sigaction to_default {};
            to_default.sa_handler = SIG_DFL;
            sigaction(signal_number, &to_default, nullptr);
        }
    }
}
#endif

[[noreturn]] PIMBREL_UNINSTRUMENTED void fail_start(int report, long error) noexcept {
    if (report >= 0) {
        const int reported = static_cast<int>(error);
        while (sys::invoke(SYS_write, report, sys::word(&reported), sizeof reported) == -EINTR) {
        }
    }
    // Only this process: it shares no thread group with the program.
    sys::invoke(SYS_exit_group, detail::not_started_status);
    __builtin_unreachable();
}

// Errors with which execvp goes on to the next place on PATH.
PIMBREL_UNINSTRUMENTED bool try_next_place(long error) noexcept {
    return error == ENOENT || error == ENOTDIR || error == ESTALE || error == ENODEV || error == ETIMEDOUT ||
           error == EACCES;
}

// The child's own start: the descriptor clone passes on is the ChildStart
// that spawn prepared.
PIMBREL_UNINSTRUMENTED int enter_child(void *start) noexcept {
    static_cast<const detail::ChildStart *>(start)->enter();
}

// What the keeper of a run's process group reads, in our memory, as it
// starts; it lives as long as the keeper's stack does.
struct KeeperStart {
    int lifeline = -1;
};

// The keeper (see GroupKeeper): it leads the group that the tool joins, and
// holds only the read end of a pipe whose write end only the program holds.
// It reads until that end closes, which happens when the program ends,
// however it ends, and then kills its whole group, itself with it. It runs
// in our memory, as a child does before its exec, and like one it makes
// only system calls. Every signal stays blocked, as it was at the clone:
// none of our handlers may run there, and the tool, which may signal its own
// group, cannot end it.
PIMBREL_UNINSTRUMENTED int keep_group(void *data) noexcept {
    const int lifeline = static_cast<const KeeperStart *>(data)->lifeline;
    // Told apart from the program itself in a list of processes.
    static constexpr char name[] = "pimbrel-keeper";
    sys::invoke(SYS_prctl, PR_SET_NAME, sys::word(name));
    // Nothing else of ours stays open in it: the display's connection, the
    // run's pipes and files, the lifeline's other end.
    if (lifeline > 0) {
        sys::invoke(SYS_close_range, 0, lifeline - 1, 0);
    }
    sys::invoke(SYS_close_range, lifeline + 1, static_cast<long>(~0U), 0);
    char byte = 0;
    while (sys::invoke(SYS_read, lifeline, sys::word(&byte), 1) > 0) {
    }
    sys::invoke(SYS_kill, 0, SIGKILL);
    sys::invoke(SYS_exit_group, 0);
    __builtin_unreachable();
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

// Once the child has ended, and before it is reaped (or, for a group that
// its keeper leads, the keeper), so that the group's number cannot be taken
// by another: whatever is left of its group is killed.
void end_group(pid_t pid, pid_t group) {
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
        if (errno != EINTR) {
            return;
        }
    }
    kill(-group, SIGKILL);
}

// The child's ending, once whatever it left in its group has ended too. Its
// orphans are ours (see run_captured), so they are waited for, and none is
// left halfway through a write.
Ending reap_group(pid_t pid, pid_t group) {
    Ending ending = wait_for(pid);
    int status = 0;
    while (waitpid(-group, &status, 0) >= 0 || errno == EINTR) {
    }
    return ending;
}

// Reads both pipes together until both end, so that a child that fills one
// while we wait on the other can never block us both. Where the kernel gives
// a descriptor for the child, its end also ends its group, which lets the
// pipes end even where something it left behind holds them.
void drain(FileDescriptor &output, FileDescriptor &error, CapturedRun &run, const WhileRunning &while_running,
           pid_t pid, pid_t group) {
    FileDescriptor child{static_cast<int>(syscall(SYS_pidfd_open, pid, 0))};
    std::array<char, 65536> buffer{};
    int awaited = while_running.descriptor;
    while (output.get() >= 0 || error.get() >= 0) {
        std::array<pollfd, 4> fds{
            {{output.get(), POLLIN, 0}, {error.get(), POLLIN, 0}, {awaited, POLLIN, 0}, {child.get(), POLLIN, 0}}};
        if (poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            break;
        }
        if (awaited >= 0 && fds[2].revents != 0) {
            awaited = -1;
            while_running.action();
        }
        if (child && fds[3].revents != 0) {
            child.reset();
            end_group(pid, group);
        }
        for (std::size_t i = 0; i < 2; ++i) {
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
                const auto read_now = static_cast<std::size_t>(count);
                const std::size_t kept = std::min(read_now, kept_error_bytes - run.standard_error.size());
                run.standard_error.append(buffer.data(), kept);
                run.standard_error_dropped += read_now - kept;
            }
        }
    }
    output.reset();
    error.reset();
}

// Room for the child above the guard. Its deepest use, measured on x86-64
// (where the kernel shares the memory, so that the parent can read what the
// child wrote), is 172 bytes with the direct system calls and 592 through
// the C library (800 under the sanitizers, whose sigaction wraps the C
// library's), the 16 that clone itself puts there included. Other
// architectures' frames are larger (s390x saves 160 bytes of registers in
// every call), and another C library's sigaction may use more: 16 KiB leaves
// room for many times the measured use, and the tests check that the use
// stays below a quarter of it.
constexpr std::size_t child_stack_room = 16 * 1024;
// The pattern that ChildStack::paint leaves where the child has not written.
constexpr std::byte unused_stack{0xa5};

// Linux's stacks grow down on every architecture but PA-RISC.
#if defined(__hppa__)
constexpr bool stack_grows_down = false;
#else
constexpr bool stack_grows_down = true;
#endif

std::size_t page_size() {
    const long size = sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<std::size_t>(size) : 4096;
}

} // namespace

namespace detail {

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

ChildStack::ChildStack() : page_{page_size()}, size_{page_ + (child_stack_room + page_ - 1) / page_ * page_} {
    void *memory = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (memory == MAP_FAILED) {
        error_ = errno;
        return;
    }
    base_ = static_cast<std::byte *>(memory);
    if (mprotect(stack_grows_down ? base_ : base_ + size_ - page_, page_, PROT_NONE) != 0) {
        error_ = errno;
    }
}

ChildStack::~ChildStack() {
    if (base_ != nullptr) {
        munmap(base_, size_);
    }
}

std::byte *ChildStack::room_begin() const { return stack_grows_down ? base_ + page_ : base_; }

void *ChildStack::start() const { return stack_grows_down ? base_ + size_ : base_; }

std::size_t ChildStack::room() const { return size_ - page_; }

void ChildStack::paint() { std::fill_n(room_begin(), room(), unused_stack); }

std::size_t ChildStack::deepest_use() const {
    const std::byte *begin = room_begin();
    const std::byte *end = begin + room();
    if (stack_grows_down) {
        const std::byte *lowest = std::find_if(begin, end, [](std::byte b) { return b != unused_stack; });
        return static_cast<std::size_t>(end - lowest);
    }
    auto highest = std::find_if(std::make_reverse_iterator(end), std::make_reverse_iterator(begin),
                                [](std::byte b) { return b != unused_stack; });
    return static_cast<std::size_t>(highest.base() - begin);
}

// No handler of ours may run in a process that shares our memory, on its
// stack there: it starts with every signal blocked, the C library's own two
// too (which pthread_sigmask leaves open); a child unblocks them after
// resetting the handlers. It has no thread storage of its own, so what it
// stores in errno lands in this thread's: put back once a child held in
// clone (CLONE_VFORK) has executed; the keeper, which runs on, makes only
// calls that do not fail on a kernel since 5.9 (close_range).
pid_t start_sharing_memory(int (*entry)(void *), ChildStack &stack, int flags, void *argument, int &start_error) {
    system_call::KernelSignalSet all_signals{};
    std::fill(std::begin(all_signals.words), std::end(all_signals.words), ~0UL);
    system_call::KernelSignalSet saved{};
    system_call::invoke(SYS_rt_sigprocmask, SIG_SETMASK, system_call::word(&all_signals), system_call::word(&saved),
                        system_call::kernel_signal_set_size);
    const int errno_before = errno;
    const pid_t pid = clone(entry, stack.start(), CLONE_VM | flags | SIGCHLD, argument);
    start_error = pid < 0 ? errno : 0;
    system_call::invoke(SYS_rt_sigprocmask, SIG_SETMASK, system_call::word(&saved), 0,
                        system_call::kernel_signal_set_size);
    errno = errno_before;
    return pid;
}

// The child is made as posix_spawn makes one, without copying the program:
// it shares our memory, and this thread waits until the child has executed
// or ended (CLONE_VM | CLONE_VFORK). A fork would copy the page tables of
// everything that GTK has mapped, and each page written afterwards would
// fault once. posix_spawn itself cannot bind the child's life to ours.
int spawn(pid_t &pid, ChildStart &start, ChildStack &stack) {
    Pipe report;
    if (int failure = make_pipe(report); failure != 0) {
        return failure;
    }
    if (stack.error() != 0) {
        return stack.error();
    }
    start.report = report.write_end.get();
    int start_error = 0;
    pid = start_sharing_memory(enter_child, stack, CLONE_VFORK, &start, start_error);
    if (pid < 0) {
        return start_error;
    }
    // The exec has closed the report pipe by now, or the child has written
    // the errno to it and ended.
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

ChildStart::ChildStart(const std::vector<std::string> &argv, pid_t parent)
    : arguments_{argv}, environment_{environ}, parent_{parent}, descriptor_limit_{descriptor_limit()} {
    argument_pointers_.reserve(arguments_.size() + 1);
    for (auto &argument : arguments_) {
        argument_pointers_.push_back(argument.data());
    }
    argument_pointers_.push_back(nullptr);
    if (!arguments_.empty()) {
        candidates_ = places_of(arguments_[0]);
    }
    for (const auto &place : candidates_) {
        candidate_pointers_.push_back(place.c_str());
    }
    // The child reads these as they are: a call into the containers' code
    // might be instrumented.
    argv_ = argument_pointers_.data();
    places_ = candidate_pointers_.data();
    place_count_ = candidate_pointers_.size();
}

PIMBREL_UNINSTRUMENTED void ChildStart::enter() const noexcept {
    // Bound first, then checked: a parent that ended before the binding
    // would never send the signal, but has left the child to another parent.
    // (The kernel binds the child to the thread that starts it, which is
    // the main thread, and it lives as long as the program. This thread is
    // held until the exec, but the program can still end meanwhile: killed,
    // or from another thread.)
    sys::invoke(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL);
    if (sys::invoke(SYS_getppid) != parent_) {
        sys::invoke(SYS_exit_group, not_started_status);
    }
    reset_signals();
    if (own_group) {
        if (long failure = sys::invoke(SYS_setpgid, 0, group); failure != 0) {
            fail_start(report, -failure);
        }
    }
    // Before the descriptors are placed, which may take the number of the
    // ruleset's descriptor.
    if (confinement != nullptr) {
        if (long failure = confinement->enter(); failure != 0) {
            fail_start(report, -failure);
        }
    }

    // Each descriptor is first copied to 10 or above, so that placing one on
    // 0 to 3 can never close another that is still to be placed.
    const int given[] = {standard_input, standard_output, standard_error, passed};
    const int targets[] = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO, passed_descriptor};
    long lifted[] = {-1, -1, -1, -1};
    for (int i = 0; i < 4; ++i) {
        if (given[i] >= 0) {
            lifted[i] = sys::invoke(SYS_fcntl, given[i], F_DUPFD, 10);
            if (lifted[i] < 0) {
                fail_start(report, -lifted[i]);
            }
        }
    }
    for (int i = 0; i < 4; ++i) {
        if (lifted[i] >= 0) {
            long placed = sys::invoke(SYS_dup3, lifted[i], targets[i], 0);
            if (placed < 0) {
                fail_start(report, -placed);
            }
        }
    }
    // Nothing else of ours (the display connection, the session bus, the
    // lifted copies) reaches the program; the report pipe closes with the exec.
    const int first_unused = passed >= 0 ? passed_descriptor + 1 : STDERR_FILENO + 1;
    if (sys::invoke(SYS_close_range, first_unused, static_cast<long>(~0U), CLOSE_RANGE_CLOEXEC) != 0) {
        for (int fd = first_unused; fd < descriptor_limit_; ++fd) {
            sys::invoke(SYS_fcntl, fd, F_SETFD, FD_CLOEXEC);
        }
    }

    const sys::KernelSignalSet no_signals{};
    sys::invoke(SYS_rt_sigprocmask, SIG_SETMASK, sys::word(&no_signals), 0, sys::kernel_signal_set_size);

    if (place_count_ == 0) {
        fail_start(report, EINVAL);
    }
    bool denied = false;
    long error = ENOENT;
    for (std::size_t i = 0; i < place_count_; ++i) {
        error = -sys::invoke(SYS_execve, sys::word(places_[i]), sys::word(argv_), sys::word(environment_));
        if (!try_next_place(error)) {
            fail_start(report, error);
        }
        denied = denied || error == EACCES;
    }
    fail_start(report, denied ? EACCES : error);
}

} // namespace detail

namespace {

// The keeper of a run's process group, for the run's length: a process of
// ours that leads the group, which the tool joins, and that kills the group
// when the program ends (see keep_group). A child bound to the program's life
// dies with it, but what the child started would live on, reparented; the
// keeper ends that too. The group's number is the keeper's own pid, which no
// other process can take while the keeper, alive or not yet reaped, holds
// it.
class GroupKeeper {
  public:
    GroupKeeper() {
        Pipe lifeline;
        if (make_pipe(lifeline) != 0 || stack_.error() != 0) {
            return;
        }
        start_.lifeline = lifeline.read_end.get();
        // The keeper starts, and stays, with every signal blocked.
        int start_error = 0;
        const pid_t pid = detail::start_sharing_memory(keep_group, stack_, 0, &start_, start_error);
        if (pid < 0) {
            return;
        }
        pid_ = pid;
        // Made here, so that the group is there when the tool joins it,
        // whether or not the keeper has run yet.
        if (setpgid(pid_, pid_) != 0) {
            end();
            return;
        }
        // Only we hold the write end, which closes when the program ends.
        lifeline_ = std::move(lifeline.write_end);
    }
    GroupKeeper(const GroupKeeper &) = delete;
    GroupKeeper &operator=(const GroupKeeper &) = delete;
    // The keeper runs on the stack that goes with this object: it is ended
    // and waited for first.
    ~GroupKeeper() { end(); }

    // The group to join, or 0 where no keeper could be started.
    pid_t group() const { return lifeline_ ? pid_ : 0; }
    // The keeper has been waited for with its group.
    void reaped() { pid_ = 0; }

  private:
    void end() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            wait_for(pid_);
            pid_ = 0;
        }
    }

    detail::ChildStack stack_;
    KeeperStart start_;
    FileDescriptor lifeline_;
    pid_t pid_ = 0;
};

} // namespace

bool Ending::succeeded() const { return system_error == 0 && WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

CapturedRun run_captured(const std::vector<std::string> &argv, int passed, const WhileRunning &while_running,
                         const confinement::Confinement *confinement) {
    CapturedRun run;
    if (argv.empty()) {
        run.ending.system_error = EINVAL;
        return run;
    }
    if (confinement != nullptr && confinement->error() != 0) {
        run.ending.system_error = confinement->error();
        return run;
    }
    // Orphans of the child's group come to us rather than to init, so that
    // they can be waited for.
    prctl(PR_SET_CHILD_SUBREAPER, 1);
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

    GroupKeeper keeper;
    detail::ChildStart start{argv, getpid()};
    start.standard_input = null_device.get();
    start.standard_output = output.write_end.get();
    start.standard_error = error.write_end.get();
    start.passed = passed;
    start.own_group = true;
    start.group = keeper.group();
    start.confinement = confinement;
    detail::ChildStack stack;
    pid_t pid = 0;
    if (int failure = detail::spawn(pid, start, stack); failure != 0) {
        run.ending.system_error = failure;
        return run;
    }
    const pid_t group = start.group != 0 ? start.group : pid;
    // Only the child may hold the write ends now, so the reads end when it does.
    null_device.reset();
    output.write_end.reset();
    error.write_end.reset();
    run.standard_error.reserve(kept_error_bytes);
    drain(output.read_end, error.read_end, run, while_running, pid, group);
    end_group(pid, group);
    run.ending = reap_group(pid, group);
    keeper.reaped();
    return run;
}

Ending run_inheriting(const std::vector<std::string> &argv) {
    if (argv.empty()) {
        return Ending{EINVAL, 0};
    }
    detail::ChildStart start{argv, getpid()};
    detail::ChildStack stack;
    pid_t pid = 0;
    if (int failure = detail::spawn(pid, start, stack); failure != 0) {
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
