// The limits under which a run's tool works. Its patches come from strangers,
// and it is an old decoder of a complex format: a patch made to exploit it
// must reach nothing but the run's own files.
//
// Landlock lets it read the system's programs and libraries, itself and the
// run's two inputs, and write only the run's output, each by the one file,
// never by a folder; it gets every right that the kernel's Landlock knows,
// less those. A seccomp filter takes away what Landlock does not cover (on
// every kernel): sockets, io_uring, tracing, namespaces, the calls that change
// a file's owner, mode, times or attributes, and more; below Landlock's
// signal scoping, signals beyond its own process group. Whatever it executes
// stays under the same limits.
//
// Everything is prepared in the parent: the child, which shares the program's
// memory until it executes (see process.cpp), only makes the three system
// calls of enter().
#pragma once

#include "file_descriptor.hpp"
#include "system_call.hpp"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>

#include <string>
#include <vector>

namespace pimbrel::confinement {

// What a run's tool may reach.
struct Reach {
    // The program, as the argument vector names it: PATH selects the file.
    std::string program;
    // The files that it reads.
    std::vector<std::string> inputs;
    // The one file that it writes: an open descriptor of it, or, where it is
    // written by its name directly, that name. Neither: it writes nothing.
    int output_descriptor = -1;
    std::string output_path;
};

class Confinement {
  public:
    explicit Confinement(const Reach &reach);
    Confinement(const Confinement &) = delete;
    Confinement &operator=(const Confinement &) = delete;

    // 0, or the errno that kept the filter from being made: a run then does
    // not start, since the filter is what every kernel offers.
    int error() const { return error_; }
    // The kernel's Landlock ABI, 0 without Landlock.
    int landlock_abi() const { return abi_; }
    // The filter's length, in BPF instructions.
    std::size_t filter_length() const { return filter_.size(); }

    // In the child, once, before it executes: 0, or the kernel's -errno.
    PIMBREL_UNINSTRUMENTED long enter() const noexcept {
        namespace sys = system_call;
        long result = sys::invoke(SYS_prctl, PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
        if (result == 0 && ruleset_descriptor_ >= 0) {
            result = sys::invoke(SYS_landlock_restrict_self, ruleset_descriptor_, 0);
        }
        if (result == 0) {
            result = sys::invoke(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, sys::word(&program_));
        }
        return result;
    }

  private:
    void restrict_files(const Reach &reach);
    void make_filter();

    FileDescriptor ruleset_;
    int ruleset_descriptor_ = -1; // ruleset_'s, as the child reads it
    std::vector<sock_filter> filter_;
    sock_fprog program_{};
    int abi_ = 0;
    int error_ = 0;
};

// The kernel's Landlock ABI: 0 without Landlock.
int landlock_abi();

} // namespace pimbrel::confinement
