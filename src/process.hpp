// Running an outside program from an argument vector, found through PATH.
// No shell is involved: every element reaches the program as one argument.
//
// A child never outlives the program: it is killed when the program ends,
// however the program ends (closed, killed, logged out), so that it cannot go
// on writing a file that nobody will use.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace pimbrel::confinement {
class Confinement;
}

namespace pimbrel::process {

// How a child ended, or why it never ran.
struct Ending {
    // Non-zero when the child could not be started or waited for: the errno.
    int system_error = 0;
    // The wait status (for WIFEXITED and friends) when system_error is 0.
    int wait_status = 0;

    bool succeeded() const;
};

// How much of a child's standard error is kept: its start, where a tool
// names what went wrong. A tool that writes without end (a patch made to
// flood it) would otherwise fill the program's memory, and an alert that
// no one could read would take minutes to lay out.
inline constexpr std::size_t kept_error_bytes = 8 * 1024;

struct CapturedRun {
    Ending ending;
    // The start of what the child wrote to its standard error, up to
    // kept_error_bytes; the rest is read and dropped, and counted. Its
    // standard output is read to the end and dropped.
    std::string standard_error;
    std::size_t standard_error_dropped = 0;
};

// The number under which a child sees the descriptor passed to it.
inline constexpr int passed_descriptor = 3;

// Something to be done once while a child runs: as soon as a descriptor of
// ours becomes readable, the action runs, on the calling thread.
struct WhileRunning {
    int descriptor = -1; // -1: nothing to do
    std::function<void()> action;
};

// Standard input from /dev/null, standard output and standard error through
// pipes read together to their end, then the child is waited for. passed,
// unless it is -1, is a descriptor of ours that the child gets as its
// passed_descriptor; nothing else of ours reaches it. A confinement, if
// given, holds the child and whatever it executes.
//
// The child is in a process group of its own, and nothing of that group
// outlives it: once it has ended, whatever it left running is killed and
// waited for (the program takes in its children's orphans for that), so
// that no descendant can go on writing after the run. Nor does anything of
// it outlive the program: a keeper of ours in the group kills the group when
// the program ends, by a kill that no program can catch as well (the kernel
// ends only the child itself then).
CapturedRun run_captured(const std::vector<std::string> &argv, int passed = -1, const WhileRunning &while_running = {},
                         const confinement::Confinement *confinement = nullptr);

// All three standard streams are inherited; only the ending is reported.
Ending run_inheriting(const std::vector<std::string> &argv);

// The C library's text for an errno, then " (os error N)".
std::string describe_system_error(int error_number);

namespace detail {

// The exit status of a child that never ran the program: it could not be
// executed, or the program had already ended when the child was ready.
inline constexpr int not_started_status = 127;

// Where execvp would look for the program, in PATH's order.
std::vector<std::string> places_of(const std::string &program);

// What a child does between its start and exec. The child shares the
// program's memory until it executes, and the program has threads (GTK's,
// GLib's): it may write nothing of the program's, so everything that needs
// memory (the argument vector, the places on PATH to try) is made ready
// before it starts, and it calls the kernel directly.
class ChildStart {
  public:
    // parent: the process that the child must not outlive.
    ChildStart(const std::vector<std::string> &argv, pid_t parent);
    // The child reads pointers into this object's own containers.
    ChildStart(const ChildStart &) = delete;
    ChildStart &operator=(const ChildStart &) = delete;

    // The child's standard streams; -1 leaves one as the parent has it.
    int standard_input = -1;
    int standard_output = -1;
    int standard_error = -1;
    int passed = -1;        // becomes passed_descriptor
    int report = -1;        // an exec that fails writes its errno here
    bool own_group = false; // in a process group of the run's own:
    pid_t group = 0;        // that of its keeper, or, when 0, one that it leads
    const confinement::Confinement *confinement = nullptr;

    // In the child: binds its life to the parent's, sets up its group, its
    // confinement, its descriptors and signals, and executes the program. A child whose parent is gone
    // already ends with not_started_status without running anything.
    [[noreturn]] void enter() const noexcept;

  private:
    std::vector<std::string> arguments_;
    std::vector<char *> argument_pointers_;
    std::vector<std::string> candidates_; // the program's possible places, in PATH's order
    std::vector<const char *> candidate_pointers_;
    char *const *argv_ = nullptr;
    const char *const *places_ = nullptr;
    std::size_t place_count_ = 0;
    char **environment_;
    pid_t parent_;
    int descriptor_limit_;
};

// A stack for the child, which runs on it until it executes: a guard page at
// the end toward which it grows, so that an overflow faults instead of
// writing on, and room for the child's deepest use. Sized from the page size
// that the system reports, which is 4 KiB, 16 KiB or 64 KiB on AArch64.
class ChildStack {
  public:
    ChildStack();
    ChildStack(const ChildStack &) = delete;
    ChildStack &operator=(const ChildStack &) = delete;
    ~ChildStack();

    // 0, or the errno of making it.
    int error() const { return error_; }
    // Where the child's stack pointer starts.
    void *start() const;
    // The room above the guard, in bytes.
    std::size_t room() const;

    // For measuring the child's use: fills the room with a pattern before
    // a start; afterwards, how far down from its start the child wrote.
    void paint();
    std::size_t deepest_use() const;

  private:
    std::byte *room_begin() const;
    std::byte *base_ = nullptr;
    std::size_t page_;
    std::size_t size_;
    int error_ = 0;
};

// Starts entry(argument) on the stack, in a process that shares our memory
// (CLONE_VM, with flags added), with every signal blocked: its pid, or -1
// and start_error. This thread's signal mask and errno are as they were.
pid_t start_sharing_memory(int (*entry)(void *), ChildStack &stack, int flags, void *argument, int &start_error);

// Starts the child on that stack and lets it execute; 0 once the program
// runs, or the errno of the start or of the exec, whose child has then been
// waited for.
int spawn(pid_t &pid, ChildStart &start, ChildStack &stack);

} // namespace detail

} // namespace pimbrel::process
