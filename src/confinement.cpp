#include "confinement.hpp"

#include "process.hpp"

#include <linux/fs.h>
#include <linux/fsverity.h>
#include <seccomp.h>

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <memory>

namespace pimbrel::confinement {
namespace {

// Landlock's user interface, spelled out here: the headers of an older
// system than the one that runs the program lack its later parts.
struct RulesetAttributes {
    std::uint64_t handled_access_fs;
    std::uint64_t handled_access_net;
    std::uint64_t scoped;
};
struct [[gnu::packed]] PathBeneath {
    std::uint64_t allowed_access;
    std::int32_t parent_fd;
};
// syscall() reads its arguments as machine words: each is passed as one.
constexpr unsigned long create_ruleset_version = 1UL << 0;
constexpr int rule_path_beneath = 1;

constexpr std::uint64_t execute = 1ULL << 0;
constexpr std::uint64_t write_file = 1ULL << 1;
constexpr std::uint64_t read_file = 1ULL << 2;
constexpr std::uint64_t read_dir = 1ULL << 3;
constexpr std::uint64_t truncate = 1ULL << 14;

// The file system's rights by the ABI that brought them: making files of
// each kind and removing them (1), linking and renaming across folders (2),
// truncating (3), device ioctls (5), reaching a named unix socket (9).
std::uint64_t file_rights_of(int abi) {
    std::uint64_t rights = abi >= 1 ? (1ULL << 13) - 1 : 0;
    for (auto [since, right] : {std::pair{2, 13}, {3, 14}, {5, 15}, {9, 16}}) {
        if (abi >= since) {
            rights |= 1ULL << right;
        }
    }
    return rights;
}

// The network's rights and the scopes: the run needs none, so every one
// that the kernel knows is taken, each found by whether a ruleset that
// handles it alone is accepted.
std::uint64_t every_known(std::uint64_t RulesetAttributes::*field, std::size_t size) {
    std::uint64_t known = 0;
    for (int bit = 0; bit < 64; ++bit) {
        RulesetAttributes attributes{};
        attributes.*field = 1ULL << bit;
        FileDescriptor ruleset{static_cast<int>(syscall(SYS_landlock_create_ruleset, &attributes, size, 0UL))};
        if (ruleset) {
            known |= 1ULL << bit;
        }
    }
    return known;
}

// The system's programs and libraries, wherever a distribution, the
// Flatpak or a store keeps them. Folders that are absent are passed over.
constexpr std::array system_folders{"/usr",   "/bin",    "/sbin", "/lib",       "/lib32",
                                    "/lib64", "/libx32", "/app",  "/nix/store", "/gnu/store"};
constexpr std::array system_files{"/etc/ld.so.cache", "/dev/zero", "/dev/urandom"};

// The file that execvp would run for the program: the first of its places
// that is a program file.
std::string selected_program(const std::string &program) {
    for (const auto &place : process::detail::places_of(program)) {
        struct stat status {};
        if (stat(place.c_str(), &status) == 0 && S_ISREG(status.st_mode) && access(place.c_str(), X_OK) == 0) {
            return place;
        }
    }
    return {};
}

struct FilterRelease {
    void operator()(void *filter) const { seccomp_release(filter); }
};

// The names the filter refuses, with EPERM, whatever their arguments. A
// name that this libseccomp does not know is passed over.
constexpr std::array refused{
    // Sockets of every kind (socketcall is how 32-bit x86 makes them), and
    // io_uring, whose own socket operation would make one past the filter.
    "socket", "socketpair", "socketcall", "io_uring_setup", "io_uring_enter", "io_uring_register",
    // Reading or changing other processes.
    "ptrace", "process_vm_readv", "process_vm_writev", "pidfd_getfd", "kcmp",
    // A file's mode, owner, times and extended attributes.
    "chmod", "fchmod", "fchmodat", "fchmodat2", "chown", "fchown", "lchown", "fchownat", "chown32", "fchown32",
    "lchown32", "utime", "utimes", "futimesat", "utimensat", "utimensat_time64", "setxattr", "lsetxattr", "fsetxattr",
    "getxattr", "lgetxattr", "fgetxattr", "listxattr", "llistxattr", "flistxattr", "removexattr", "lremovexattr",
    "fremovexattr", "setxattrat", "getxattrat", "listxattrat", "removexattrat",
    // The kernel's keyrings.
    "add_key", "request_key", "keyctl",
    // Namespaces, and leaving the process group that the run ends.
    "unshare", "setns", "setsid", "setpgid",
    // The kernel's more exposed interfaces.
    "perf_event_open", "bpf", "userfaultfd",
    // Objects that other programs share by a key or a number: System V's
    // shared memory, message queues and semaphores (ipc is how 32-bit x86
    // reaches them all).
    "shmget", "shmat", "shmdt", "shmctl", "msgget", "msgsnd", "msgrcv", "msgctl", "semget", "semop", "semtimedop",
    "semtimedop_time64", "semctl", "ipc",
    // Watching what the user's other programs do with their files, which
    // Landlock does not govern.
    "inotify_init", "inotify_init1", "inotify_add_watch", "inotify_rm_watch", "fanotify_init", "fanotify_mark",
    // What a tool run as root could otherwise do past Landlock's paths:
    // open a file by its handle, change the mounts, load a kernel.
    "name_to_handle_at", "open_by_handle_at", "mount", "umount", "umount2", "pivot_root", "chroot", "move_mount",
    "open_tree", "fsopen", "fsmount", "fsconfig", "fspick", "mount_setattr", "init_module", "finit_module",
    "delete_module", "kexec_load", "kexec_file_load", "reboot", "swapon", "swapoff", "acct", "quotactl", "quotactl_fd"};

// Signals to other processes, where Landlock cannot scope them: kill
// reaches only the tool's own group (pid 0), the others nothing.
constexpr std::array signals_beyond_the_group{
    "tkill", "tgkill", "rt_sigqueueinfo", "rt_tgsigqueueinfo", "pidfd_send_signal", "pidfd_open"};

// Calls that act on another process by its number, and are harmless only
// on the caller (0): limits that kill (RLIMIT_CPU) or cripple
// (RLIMIT_FSIZE) any program of the user's, and priorities, affinities and
// schedulers that starve one. Each is refused where its pid argument is not
// 0. (A pid that is 0 in its low 32 bits but not above is refused too: the
// kernel would read it as 0, and the tool has no need of it.)
struct ProcessArgument {
    const char *name;
    unsigned argument;
};
constexpr std::array only_on_itself{ProcessArgument{"prlimit64", 0}, ProcessArgument{"sched_setaffinity", 0},
                                    ProcessArgument{"sched_setscheduler", 0}, ProcessArgument{"sched_setparam", 0},
                                    ProcessArgument{"sched_setattr", 0}};
// setpriority's, getpriority's and ioprio_set's "which" that names one
// process, whose "who" is then the pid.
constexpr scmp_datum_t priority_of_a_process = 0; // PRIO_PROCESS
constexpr scmp_datum_t ioprio_of_a_process = 1;   // IOPRIO_WHO_PROCESS

// fcntl's commands that let another process be signalled when I/O becomes
// possible (F_SETOWN, F_SETOWN_EX, F_SETSIG with a chosen signal): Landlock
// scopes those signals from ABI 6.
constexpr std::array<scmp_datum_t, 3> owner_signals{F_SETOWN, F_SETOWN_EX, F_SETSIG};
// And the commands that report on files to the holder of a descriptor,
// another program's use of them included (F_NOTIFY, F_SETLEASE).
constexpr std::array<scmp_datum_t, 2> file_reports{F_NOTIFY, F_SETLEASE};

// The ioctls that change a file's attributes (immutable, append-only,
// no-copy-on-write, project, verity), which need only a descriptor and
// ownership, not the right to write: FS_IOC_SETFLAGS in its 64-bit and
// 32-bit sizes, FS_IOC_FSSETXATTR, FS_IOC_ENABLE_VERITY.
constexpr std::array<scmp_datum_t, 4> attribute_ioctls{FS_IOC_SETFLAGS, FS_IOC32_SETFLAGS, FS_IOC_FSSETXATTR,
                                                       FS_IOC_ENABLE_VERITY};

// A flag word, a command or an ioctl's request compares on its low 32 bits,
// the int that the kernel reads.
constexpr scmp_datum_t low_32_bits = 0xffffffffU;

// The access mode that opens a file for neither reading nor writing, which
// Landlock before ABI 3 did not check: with it, a file's terminal ioctls and
// more need no right at all.
constexpr scmp_datum_t access_mode = O_ACCMODE;
constexpr scmp_datum_t no_access = 3;

// clone's flags are its first argument, but its second on s390.
#if defined(__s390__)
constexpr unsigned clone_flags_argument = 1;
#else
constexpr unsigned clone_flags_argument = 0;
#endif

#if defined(__x86_64__)
constexpr std::array<std::uint32_t, 2> compatible_architectures{SCMP_ARCH_X86, SCMP_ARCH_X32};
#elif defined(__aarch64__)
constexpr std::array<std::uint32_t, 1> compatible_architectures{SCMP_ARCH_ARM};
#elif defined(__s390x__)
constexpr std::array<std::uint32_t, 1> compatible_architectures{SCMP_ARCH_S390};
#else
constexpr std::array<std::uint32_t, 0> compatible_architectures{};
#endif

} // namespace

int landlock_abi() {
    const long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0UL, create_ruleset_version);
    return abi > 0 ? static_cast<int>(abi) : 0;
}

Confinement::Confinement(const Reach &reach) : abi_{confinement::landlock_abi()} {
    restrict_files(reach);
    make_filter();
}

void Confinement::restrict_files(const Reach &reach) {
    const std::uint64_t file_rights = file_rights_of(abi_);
    if (file_rights == 0) {
        return;
    }
    RulesetAttributes attributes{file_rights, 0, 0};
    std::size_t size = sizeof attributes.handled_access_fs;
    if (abi_ >= 4) {
        size = offsetof(RulesetAttributes, scoped);
        attributes.handled_access_net = every_known(&RulesetAttributes::handled_access_net, size);
    }
    if (abi_ >= 6) {
        size = sizeof attributes;
        attributes.scoped = every_known(&RulesetAttributes::scoped, size);
    }
    FileDescriptor ruleset{static_cast<int>(syscall(SYS_landlock_create_ruleset, &attributes, size, 0UL))};
    if (!ruleset) {
        abi_ = 0;
        return;
    }
    // A right that a folder may have, on a file, makes the rule invalid.
    const std::uint64_t file_only = execute | write_file | read_file | truncate;
    auto allow = [&](int descriptor, std::uint64_t rights) {
        struct stat status {};
        if (fstat(descriptor, &status) != 0) {
            return;
        }
        PathBeneath rule{rights & file_rights & (S_ISDIR(status.st_mode) ? ~0ULL : file_only), descriptor};
        if (rule.allowed_access != 0) {
            syscall(SYS_landlock_add_rule, static_cast<long>(ruleset.get()), static_cast<long>(rule_path_beneath),
                    &rule, 0UL);
        }
    };
    auto allow_path = [&](const std::string &path, std::uint64_t rights) {
        if (path.empty()) {
            return;
        }
        FileDescriptor file{open(path.c_str(), O_PATH | O_CLOEXEC)};
        if (file) {
            allow(file.get(), rights);
        }
    };
    for (const char *folder : system_folders) {
        allow_path(folder, execute | read_file | read_dir);
    }
    for (const char *file : system_files) {
        allow_path(file, read_file);
    }
    // Where a shell script sends what it does not want.
    allow_path("/dev/null", read_file | write_file);
    allow_path(selected_program(reach.program), execute | read_file);
    for (const auto &input : reach.inputs) {
        allow_path(input, read_file);
    }
    // A folder never: that would let the tool write every file beneath it.
    struct stat status {};
    if (reach.output_descriptor >= 0) {
        if (fstat(reach.output_descriptor, &status) == 0 && !S_ISDIR(status.st_mode)) {
            allow(reach.output_descriptor, write_file | truncate);
        }
    } else if (!reach.output_path.empty() && stat(reach.output_path.c_str(), &status) == 0 &&
               !S_ISDIR(status.st_mode)) {
        allow_path(reach.output_path, write_file | truncate);
    }
    ruleset_ = std::move(ruleset);
    ruleset_descriptor_ = ruleset_.get();
}

void Confinement::make_filter() {
    std::unique_ptr<void, FilterRelease> filter{seccomp_init(SCMP_ACT_ALLOW)};
    if (!filter) {
        error_ = ENOMEM;
        return;
    }
    // Laid out as a binary tree of the calls' numbers rather than a list:
    // each call the tool makes passes through a few of the filter's rules
    // instead of most of them.
    int failure = seccomp_attr_set(filter.get(), SCMP_FLTATR_CTL_OPTIMIZE, 2);
    // The machine's other system call tables, through which a program of
    // this architecture can also call the kernel; a call through any other
    // ends the process.
    for (std::uint32_t architecture : compatible_architectures) {
        if (failure == 0) {
            failure = seccomp_arch_add(filter.get(), architecture);
        }
    }
    auto refuse = [&](const char *name, unsigned error, unsigned count = 0, scmp_arg_cmp argument = {}) {
        const int number = seccomp_syscall_resolve_name(name);
        if (failure == 0 && number != __NR_SCMP_ERROR) {
            failure = count == 0 ? seccomp_rule_add(filter.get(), SCMP_ACT_ERRNO(error), number, 0)
                                 : seccomp_rule_add(filter.get(), SCMP_ACT_ERRNO(error), number, count, argument);
        }
    };
    constexpr unsigned not_permitted = EPERM;
    for (const char *name : refused) {
        refuse(name, not_permitted);
    }
    for (const ProcessArgument &call : only_on_itself) {
        refuse(call.name, not_permitted, 1, SCMP_CMP(call.argument, SCMP_CMP_NE, 0));
    }
    for (const char *name : {"setpriority", "getpriority"}) {
        refuse(name, not_permitted, 1, SCMP_CMP(0, SCMP_CMP_NE, priority_of_a_process));
        refuse(name, not_permitted, 1, SCMP_CMP(1, SCMP_CMP_NE, 0));
    }
    refuse("ioprio_set", not_permitted, 1, SCMP_CMP(0, SCMP_CMP_NE, ioprio_of_a_process));
    refuse("ioprio_set", not_permitted, 1, SCMP_CMP(1, SCMP_CMP_NE, 0));

    // Opening for no access, and an open whose flags the filter cannot read
    // (openat2 takes them in memory): refused as a kernel without it would,
    // and the C library falls back to openat.
    const auto refuse_open_flags = [&](scmp_datum_t mask, scmp_datum_t value) {
        refuse("open", not_permitted, 1, SCMP_CMP(1, SCMP_CMP_MASKED_EQ, mask, value));
        refuse("openat", not_permitted, 1, SCMP_CMP(2, SCMP_CMP_MASKED_EQ, mask, value));
    };
    refuse_open_flags(access_mode, no_access);
    refuse("openat2", ENOSYS);
    // Truncating a file by its name, or by opening it only to read, which
    // Landlock governs from ABI 3.
    if (abi_ < 3) {
        refuse("truncate", not_permitted);
        refuse("truncate64", not_permitted);
        refuse_open_flags(access_mode | O_TRUNC, O_RDONLY | O_TRUNC);
    }
    const auto refuse_fcntl = [&](scmp_datum_t command) {
        for (const char *name : {"fcntl", "fcntl64"}) {
            refuse(name, not_permitted, 1, SCMP_CMP(1, SCMP_CMP_MASKED_EQ, low_32_bits, command));
        }
    };
    for (scmp_datum_t command : file_reports) {
        refuse_fcntl(command);
    }
    if (abi_ < 6) {
        refuse("kill", not_permitted, 1, SCMP_CMP(0, SCMP_CMP_NE, 0));
        for (const char *name : signals_beyond_the_group) {
            refuse(name, not_permitted);
        }
        for (scmp_datum_t command : owner_signals) {
            refuse_fcntl(command);
        }
    }
    for (scmp_datum_t request : attribute_ioctls) {
        refuse("ioctl", not_permitted, 1, SCMP_CMP(1, SCMP_CMP_MASKED_EQ, low_32_bits, request));
    }
    // New namespaces, a user namespace above all; clone3 passes its flags in
    // memory that a filter cannot read, so it is refused as a kernel without
    // it would, and the C library falls back to clone.
    for (int flag :
         {CLONE_NEWUSER, CLONE_NEWNS, CLONE_NEWPID, CLONE_NEWNET, CLONE_NEWIPC, CLONE_NEWUTS, CLONE_NEWCGROUP}) {
        const auto bit = static_cast<scmp_datum_t>(static_cast<unsigned>(flag));
        refuse("clone", not_permitted, 1, SCMP_CMP(clone_flags_argument, SCMP_CMP_MASKED_EQ, bit, bit));
    }
    refuse("clone3", ENOSYS);
    // Typing into the terminal that the program was started from.
    for (scmp_datum_t request : {scmp_datum_t{TIOCSTI}, scmp_datum_t{TIOCLINUX}}) {
        refuse("ioctl", not_permitted, 1, SCMP_CMP(1, SCMP_CMP_MASKED_EQ, low_32_bits, request));
    }
    if (failure != 0) {
        error_ = -failure;
        return;
    }
    // This libseccomp (2.5) exports only into a descriptor.
    FileDescriptor exported{memfd_create("pimbrel-filter", MFD_CLOEXEC)};
    if (!exported) {
        error_ = errno;
        return;
    }
    if (int exported_failure = seccomp_export_bpf(filter.get(), exported.get()); exported_failure != 0) {
        error_ = -exported_failure;
        return;
    }
    const off_t size = lseek(exported.get(), 0, SEEK_END);
    if (size <= 0 || size % static_cast<off_t>(sizeof(sock_filter)) != 0) {
        error_ = size < 0 ? errno : EINVAL;
        return;
    }
    filter_.resize(static_cast<std::size_t>(size) / sizeof(sock_filter));
    if (pread(exported.get(), filter_.data(), static_cast<std::size_t>(size), 0) != size) {
        error_ = EIO;
        filter_.clear();
        return;
    }
    program_.len = static_cast<unsigned short>(filter_.size());
    program_.filter = filter_.data();
}

} // namespace pimbrel::confinement
