// System calls for a child that shares the program's memory until it
// executes (see process.cpp), which must write nothing of the program's.
//
// On x86-64 and AArch64 they are made directly: the kernel's answer comes
// back as it is, a result or a negative errno, and nothing but registers and
// the caller's stack is touched. Elsewhere, or built with
// -Dportable_system_calls=true, they go through the C library's syscall(),
// which stores a failure's number in errno. The child has no thread of its
// own (clone is not asked for one, nor for thread-local storage of its own),
// so that errno is the one of the thread that started it: a thread that is
// held in clone until the child has executed or ended, and whose errno spawn
// keeps across the start. Nothing of the program ever sees the write.
#pragma once

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <sys/syscall.h>
#include <unistd.h>

#if (defined(__x86_64__) || defined(__aarch64__)) && !defined(PIMBREL_PORTABLE_SYSTEM_CALLS)
#define PIMBREL_DIRECT_SYSTEM_CALLS 1
#else
#define PIMBREL_DIRECT_SYSTEM_CALLS 0
#endif

namespace pimbrel::system_call {

// Nothing in a function that runs in such a child may be instrumented: a
// sanitizer's report or bookkeeping would write the program's memory.
#define PIMBREL_UNINSTRUMENTED [[gnu::no_sanitize("address", "undefined")]]

// The kernel's signal set, as its rt_sig* calls take it: one bit for each of
// the signals 1 to NSIG - 1 (64, or 127 on MIPS), in whole machine words. It
// is not the C library's sigset_t, which is larger.
struct KernelSignalSet {
    static constexpr std::size_t word_bits = sizeof(unsigned long) * 8;
    unsigned long words[(NSIG - 1 + word_bits - 1) / word_bits];
};
inline constexpr long kernel_signal_set_size = sizeof(KernelSignalSet);

// The kernel's result: what the call returns, or -errno.
PIMBREL_UNINSTRUMENTED [[gnu::always_inline]] inline long
invoke(long number, long first = 0, long second = 0, long third = 0, long fourth = 0, long fifth = 0) noexcept {
#if PIMBREL_DIRECT_SYSTEM_CALLS && defined(__x86_64__)
    long result = 0;
    register long fourth_register asm("r10") = fourth;
    register long fifth_register asm("r8") = fifth;
    asm volatile("syscall"
                 : "=a"(result)
                 : "a"(number), "D"(first), "S"(second), "d"(third), "r"(fourth_register), "r"(fifth_register)
                 : "rcx", "r11", "memory");
    return result;
#elif PIMBREL_DIRECT_SYSTEM_CALLS && defined(__aarch64__)
    register long number_register asm("x8") = number;
    register long first_register asm("x0") = first;
    register long second_register asm("x1") = second;
    register long third_register asm("x2") = third;
    register long fourth_register asm("x3") = fourth;
    register long fifth_register asm("x4") = fifth;
    asm volatile("svc 0"
                 : "+r"(first_register)
                 : "r"(number_register), "r"(second_register), "r"(third_register), "r"(fourth_register),
                   "r"(fifth_register)
                 : "memory");
    return first_register;
#else
    // None of the calls made here returns -1 when it succeeds.
    const long result = syscall(number, first, second, third, fourth, fifth);
    return result == -1 ? -errno : result;
#endif
}

// A system call's arguments are machine words, pointers included.
template <typename Pointer>
PIMBREL_UNINSTRUMENTED [[gnu::always_inline]] inline long word(Pointer *pointer) noexcept {
    return reinterpret_cast<long>(pointer);
}

} // namespace pimbrel::system_call
