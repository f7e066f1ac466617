// System calls made directly, without the C library's wrappers.
//
// A child that shares the program's memory until it executes (see
// process.cpp) must not write anything of the program's. The C library's
// wrappers store a failure in errno, which is the forking thread's own; here
// the kernel's answer comes back as it is, a result or a negative errno, and
// nothing but registers and the caller's stack is touched.
#pragma once

#include <sys/syscall.h>

namespace pimbrel::system_call {

// Nothing in a function that runs in such a child may be instrumented: a
// sanitizer's report or bookkeeping would write the program's memory.
#define PIMBREL_UNINSTRUMENTED [[gnu::no_sanitize("address", "undefined")]]

#if !defined(__x86_64__) && !defined(__aarch64__)
#error "Starting a child needs direct system calls on this architecture: add them below."
#endif

// The kernel's result: what the call returns, or -errno.
PIMBREL_UNINSTRUMENTED [[gnu::always_inline]] inline long invoke(long number, long first = 0, long second = 0,
                                                                 long third = 0, long fourth = 0) noexcept {
#if defined(__x86_64__)
    long result = 0;
    register long fourth_register asm("r10") = fourth;
    asm volatile("syscall"
                 : "=a"(result)
                 : "a"(number), "D"(first), "S"(second), "d"(third), "r"(fourth_register)
                 : "rcx", "r11", "memory");
    return result;
#elif defined(__aarch64__)
    register long number_register asm("x8") = number;
    register long first_register asm("x0") = first;
    register long second_register asm("x1") = second;
    register long third_register asm("x2") = third;
    register long fourth_register asm("x3") = fourth;
    asm volatile("svc 0"
                 : "+r"(first_register)
                 : "r"(number_register), "r"(second_register), "r"(third_register), "r"(fourth_register)
                 : "memory");
    return first_register;
#endif
}

// A system call's arguments are machine words, pointers included.
template <typename Pointer>
PIMBREL_UNINSTRUMENTED [[gnu::always_inline]] inline long word(Pointer *pointer) noexcept {
    return reinterpret_cast<long>(pointer);
}

} // namespace pimbrel::system_call
