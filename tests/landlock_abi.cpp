// An older kernel's Landlock, put into the program under test through
// LD_PRELOAD: asked for its ABI, the kernel answers PIMBREL_LANDLOCK_ABI
// instead of its own, so the program builds the rules that a kernel of that
// ABI would take (Debian 12's 6.1 has 2, Debian 13's 6.12 has 6). Every other
// system call goes through as it is.
#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdlib>

namespace {

constexpr long create_ruleset_version = 1L << 0;

} // namespace

extern "C" long syscall(long number, ...) noexcept {
    va_list arguments;
    va_start(arguments, number);
    long word[6];
    for (long &w : word) {
        w = va_arg(arguments, long);
    }
    va_end(arguments);
    if (number == SYS_landlock_create_ruleset && word[0] == 0 && word[1] == 0 && word[2] == create_ruleset_version) {
        if (const char *abi = std::getenv("PIMBREL_LANDLOCK_ABI")) {
            return std::atol(abi);
        }
    }
    using Syscall = long (*)(long, ...);
    static const auto real = reinterpret_cast<Syscall>(dlsym(RTLD_NEXT, "syscall"));
    return real(number, word[0], word[1], word[2], word[3], word[4], word[5]);
}
