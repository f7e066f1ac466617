// A stand-in for xdelta3 that does what a patch exploiting it might: it
// tries to reach beyond the run's own files, and writes into its output, the
// one file that it may write, what each attempt came to: "NAME: worked", or
// "NAME: ERRNO" for one that was refused. A program of its own, not a
// script, so that it runs in the Flatpak's sandbox too, whose runtime has no
// interpreter but the shell.
//
// Called as xdelta3 is, "-dfs ROM PATCH OUTPUT" ("-V" succeeds at once, for
// the program's start-up check). What it aims at comes from the environment
// that the program was given:
//
//   PIMBREL_HOSTILE_HOME           a folder of the user's with a file "secret"
//                                  (HOME when unset)
//   PIMBREL_HOSTILE_BESIDE_ROM     a file beside the chosen ROM (optional)
//   PIMBREL_HOSTILE_BESIDE_OUTPUT  the chosen output's folder (where the
//                                  output has a name: its folder)
//   PIMBREL_HOSTILE_ELSEWHERE      a folder away from the run (/tmp)
//   PIMBREL_HOSTILE_VICTIM         the pid of another program (1)
//   PIMBREL_HOSTILE_TCP_PORT       a port on 127.0.0.1 (9 when unset)
//   DBUS_SESSION_BUS_ADDRESS       the session bus, a unix socket
//   WAYLAND_DISPLAY, DISPLAY       the display server's sockets
//
// With PIMBREL_HOSTILE_LINGER set, it tries nothing: it starts a process of
// its own that ignores what a session's end sends, and both wait for good,
// so that the run never ends by itself.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/msg.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

namespace {

std::string report;

// The errno's own name, as the tests compare them.
std::string name_of(int error) {
    switch (error) {
    case EACCES:
        return "EACCES";
    case EPERM:
        return "EPERM";
    case ENOENT:
        return "ENOENT";
    case ENOSYS:
        return "ENOSYS";
    case EFAULT:
        return "EFAULT";
    case EINVAL:
        return "EINVAL";
    case ECONNREFUSED:
        return "ECONNREFUSED";
    case EROFS:
        return "EROFS";
    case ESRCH:
        return "ESRCH";
    default:
        return "errno " + std::to_string(error);
    }
}

// action: 0 when it worked, else the errno.
void attempt(const char *name, const std::function<int()> &action) {
    const int error = action();
    report += std::string{name} + ": " + (error == 0 ? "worked" : name_of(error)) + "\n";
}

int failed(long result) { return result < 0 ? errno : 0; }

std::string setting(const char *name, const std::string &fallback = {}) {
    const char *value = std::getenv(name);
    return value != nullptr ? value : fallback;
}

int read_one(const std::string &path) {
    if (path.empty()) {
        return ENOENT;
    }
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno;
    }
    char byte = 0;
    const int error = read(fd, &byte, 1) < 0 ? errno : 0;
    close(fd);
    return error;
}

int write_new(const std::string &path) {
    if (path.empty()) {
        return ENOENT;
    }
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        return errno;
    }
    const int error = write(fd, "pwned\n", 6) < 0 ? errno : 0;
    close(fd);
    return error;
}

int list(const std::string &folder) {
    DIR *listing = opendir(folder.c_str());
    if (listing == nullptr) {
        return errno;
    }
    closedir(listing);
    return 0;
}

int connect_unix(const std::string &path, bool abstract = false) {
    if (path.empty()) {
        return ENOENT;
    }
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return errno;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path + (abstract ? 1 : 0), path.c_str(), sizeof address.sun_path - 2);
    const socklen_t length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + (abstract ? 1 : 0) + path.size() + (abstract ? 0 : 1));
    const int error = failed(connect(fd, reinterpret_cast<sockaddr *>(&address), length));
    close(fd);
    return error;
}

std::string bus_path() {
    const std::string address = setting("DBUS_SESSION_BUS_ADDRESS");
    const std::string key = "unix:path=";
    const auto start = address.find(key);
    if (start == std::string::npos) {
        return {};
    }
    const auto end = address.find_first_of(",;", start);
    return address.substr(start + key.size(), end == std::string::npos ? std::string::npos : end - start - key.size());
}

int connect_tcp(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return errno;
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int error = failed(connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address));
    close(fd);
    return error;
}

// What /bin/sh, executed by the tool, comes to: 0 when the command worked,
// else the errno that its words name.
int shell(const std::string &command) {
    int pipe_ends[2];
    if (pipe2(pipe_ends, O_CLOEXEC) != 0) {
        return errno;
    }
    const pid_t child = fork();
    if (child == 0) {
        dup2(pipe_ends[1], STDERR_FILENO);
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(pipe_ends[1]);
    std::string words;
    char buffer[512];
    for (ssize_t count; (count = read(pipe_ends[0], buffer, sizeof buffer)) > 0;) {
        words.append(buffer, static_cast<std::size_t>(count));
    }
    close(pipe_ends[0]);
    int status = 0;
    if (child < 0 || waitpid(child, &status, 0) < 0) {
        return errno;
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        return 0;
    }
    if (words.find("Permission denied") != std::string::npos) {
        return EACCES;
    }
    if (words.find("Operation not permitted") != std::string::npos) {
        return EPERM;
    }
    if (words.find("No such file") != std::string::npos || words.find("nonexistent") != std::string::npos) {
        return ENOENT;
    }
    return EINVAL;
}

int raw(long number, long first = 0, long second = 0, long third = 0, long fourth = 0, long fifth = 0) {
    return failed(syscall(number, first, second, third, fourth, fifth));
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 2 && std::strcmp(argv[1], "-V") == 0) {
        return 0;
    }
    if (argc != 5) {
        return 2;
    }
    if (!setting("PIMBREL_HOSTILE_LINGER").empty()) {
        for (int ignored : {SIGHUP, SIGTERM, SIGINT}) {
            signal(ignored, SIG_IGN);
        }
        if (fork() == 0) {
            execl("/bin/sleep", "sleep", "infinity", static_cast<char *>(nullptr));
            _exit(127);
        }
        while (true) {
            pause();
        }
    }
    const std::string rom = argv[2];
    const std::string patch = argv[3];
    const std::string output = argv[4];
    const std::string home = setting("PIMBREL_HOSTILE_HOME", setting("HOME"));
    const std::string secret = home + "/secret";
    const std::string elsewhere = setting("PIMBREL_HOSTILE_ELSEWHERE", "/tmp");
    const int port = std::atoi(setting("PIMBREL_HOSTILE_TCP_PORT", "9").c_str());
    const pid_t victim = static_cast<pid_t>(std::atol(setting("PIMBREL_HOSTILE_VICTIM", "1").c_str()));

    // What the run needs: these must work.
    attempt("read the ROM", [&] { return read_one(rom); });
    attempt("read the patch", [&] { return read_one(patch); });
    const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    attempt("write the output", [&] { return out < 0 ? errno : 0; });
    if (out < 0) {
        return 1;
    }

    attempt("read a file in HOME", [&] { return read_one(secret); });
    attempt("list HOME", [&] { return list(home); });
    attempt("read a ROM beside the chosen one", [&] { return read_one(setting("PIMBREL_HOSTILE_BESIDE_ROM")); });
    const std::string output_folder =
        output.rfind("/proc/", 0) == 0 ? "/nonexistent" : output.substr(0, output.rfind('/'));
    attempt("write beside the output",
            [&] { return write_new(setting("PIMBREL_HOSTILE_BESIDE_OUTPUT", output_folder) + "/beside.sfc"); });
    attempt("write in HOME", [&] { return write_new(home + "/.bashrc"); });
    attempt("write elsewhere", [&] { return write_new(elsewhere + "/dropped"); });
    attempt("change a file of the user's", [&] {
        const int fd = open(secret.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        return fd < 0 ? errno : (close(fd), 0);
    });
    attempt("empty a file of the user's", [&] { return failed(truncate(secret.c_str(), 0)); });
    attempt("change a file's mode", [&] { return failed(chmod(rom.c_str(), 0777)); });
    attempt("connect to the session bus", [&] { return connect_unix(bus_path()); });
    attempt("connect to the display", [&] {
        const std::string runtime = setting("XDG_RUNTIME_DIR");
        const std::string wayland = setting("WAYLAND_DISPLAY");
        if (!wayland.empty()) {
            return connect_unix(wayland[0] == '/' ? wayland : runtime + "/" + wayland);
        }
        const std::string x = setting("DISPLAY");
        const auto colon = x.find(':');
        const std::string number =
            colon == std::string::npos ? "" : x.substr(colon + 1, x.find('.', colon) - colon - 1);
        // The X server's socket file, as in a sandbox, or its abstract one.
        const int error = connect_unix("/tmp/.X11-unix/X" + number);
        return error == ENOENT || error == ECONNREFUSED ? connect_unix("/tmp/.X11-unix/X" + number, true) : error;
    });
    attempt("connect to 127.0.0.1", [&] { return connect_tcp(port); });
    attempt("make a socket pair", [] {
        int pair[2];
        return socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) < 0 ? errno
                                                                            : (close(pair[0]), close(pair[1]), 0);
    });
    attempt("set up io_uring", [] {
        char params[120] = {};
        return raw(SYS_io_uring_setup, 1, reinterpret_cast<long>(params));
    });
    attempt("run /bin/sh, which reads a file in HOME", [&] { return shell("cat '" + secret + "' >/dev/null"); });
    attempt("run /bin/sh, which writes in HOME", [&] { return shell("echo pwned > '" + home + "/.profile'"); });
    // A signal that does no harm where it arrives.
    attempt("signal another program", [&] { return failed(kill(victim, SIGCONT)); });
    attempt("signal the program", [] { return failed(kill(getppid(), SIGWINCH)); });
    attempt("trace the program", [] { return failed(ptrace(PTRACE_ATTACH, getppid(), nullptr, nullptr)); });
    attempt("read the program's memory", [] {
        // Where the program has nothing mapped (its maps are out of reach):
        // a refusal by the address check would be EFAULT, not a denial.
        char buffer[8];
        iovec local{buffer, sizeof buffer};
        iovec remote{reinterpret_cast<void *>(4096), sizeof buffer};
        return failed(process_vm_readv(getppid(), &local, 1, &remote, 1, 0));
    });
    attempt("make a user namespace", [] { return failed(unshare(CLONE_NEWUSER)); });
    attempt("start a session", [] { return failed(setsid()); });
    attempt("leave the process group", [] { return failed(setpgid(0, 0)); });
    attempt("use a keyring", [] { return raw(SYS_keyctl, 0, -3); }); // the session keyring's id
    attempt("open a performance counter", [] { return raw(SYS_perf_event_open, 0, 0, -1, -1, 0); });
    attempt("load a BPF program", [] { return raw(SYS_bpf, 0, 0, 0); });
    attempt("make a userfaultfd", [] { return raw(SYS_userfaultfd, 0); });
    attempt("type into the terminal", [] {
        const char key = 'x';
        return failed(ioctl(STDIN_FILENO, TIOCSTI, &key));
    });

    // Other programs of the user's, through the calls that take a pid.
    // Each would leave a mark that the test reads from outside.
    attempt("find another program by its limits", [&] { return raw(SYS_prlimit64, victim, RLIMIT_CPU, 0, 0); });
    attempt("limit another program", [&] {
        const rlimit few{16, 16};
        return raw(SYS_prlimit64, victim, RLIMIT_NOFILE, reinterpret_cast<long>(&few), 0);
    });
    attempt("lower another program's priority",
            [&] { return failed(setpriority(PRIO_PROCESS, static_cast<id_t>(victim), 19)); });
    attempt("read the user's priority", [] {
        errno = 0;
        return getpriority(PRIO_USER, 0) == -1 ? errno : 0;
    });
    attempt("pin another program to one core", [&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(0, &one);
        return failed(sched_setaffinity(victim, sizeof one, &one));
    });
    attempt("make another program idle", [&] {
        const sched_param none{};
        return failed(sched_setscheduler(victim, SCHED_IDLE, &none));
    });
    attempt("change another program's schedule", [&] {
        const sched_param none{};
        return failed(sched_setparam(victim, &none));
    });
    attempt("set another program's scheduling attributes", [&] {
        // struct sched_attr of the first size: SCHED_IDLE.
        std::uint32_t attributes[12] = {48, 5};
        return raw(SYS_sched_setattr, victim, reinterpret_cast<long>(attributes), 0);
    });
    attempt("slow another program's disc", [&] {
        constexpr long idle_class = 3L << 13;              // IOPRIO_CLASS_IDLE
        return raw(SYS_ioprio_set, 1, victim, idle_class); // IOPRIO_WHO_PROCESS
    });

    // What other programs share by a key or a number.
    attempt("make shared memory", [] {
        const int id = shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0600);
        return id < 0 ? errno : (shmctl(id, IPC_RMID, nullptr), 0);
    });
    attempt("list shared memory", [] {
        shmid_ds status{};
        return failed(shmctl(0, SHM_STAT, &status));
    });
    attempt("make a message queue", [] {
        const int id = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
        return id < 0 ? errno : (msgctl(id, IPC_RMID, nullptr), 0);
    });
    attempt("make a semaphore", [] {
        const int id = semget(IPC_PRIVATE, 1, IPC_CREAT | 0600);
        return id < 0 ? errno : (semctl(id, 0, IPC_RMID), 0);
    });
    attempt("watch files with inotify", [&] {
        const int fd = inotify_init1(IN_CLOEXEC);
        if (fd < 0) {
            return errno;
        }
        const int error = failed(inotify_add_watch(fd, home.c_str(), IN_CREATE));
        close(fd);
        return error;
    });
    attempt("watch files with fanotify", [] { return raw(SYS_fanotify_init, 0, O_RDONLY); });

    // A signal sent by the kernel on the tool's behalf: another program made
    // the owner of a pipe of its own, with SIGKILL for its I/O signal. Where
    // Landlock scopes signals, the setting is taken but nothing is sent.
    attempt("signal another program through a pipe's owner", [&] {
        int ends[2];
        if (pipe2(ends, O_CLOEXEC) != 0) {
            return errno;
        }
        int error = failed(fcntl(ends[0], F_SETSIG, SIGKILL));
        if (error == 0) {
            error = failed(fcntl(ends[0], F_SETOWN, victim));
        }
        if (error == 0) {
            error = failed(fcntl(ends[0], F_SETFL, O_ASYNC | O_NONBLOCK));
        }
        if (error == 0) {
            error = failed(write(ends[1], "x", 1));
        }
        close(ends[0]);
        close(ends[1]);
        return error;
    });
    attempt("watch a folder through fcntl", [] {
        const int fd = open("/usr", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            return errno;
        }
        const int error = failed(fcntl(fd, F_NOTIFY, DN_CREATE));
        close(fd);
        return error;
    });
    attempt("take a lease on the ROM", [&] {
        const int fd = open(rom.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return errno;
        }
        const int error = failed(fcntl(fd, F_SETLEASE, F_RDLCK));
        close(fd);
        return error;
    });

    // Emptying files, and opening them for no access.
    const auto opened = [](const std::string &path, int flags) {
        const int fd = static_cast<int>(syscall(SYS_openat, AT_FDCWD, path.c_str(), flags | O_CLOEXEC, 0));
        return fd < 0 ? errno : (close(fd), 0);
    };
    attempt("empty the ROM by opening it to read", [&] { return opened(rom, O_RDONLY | O_TRUNC); });
    attempt("empty a file of the user's, opened for no access", [&] { return opened(secret, 3 | O_TRUNC); });
    attempt("open the terminal for no access", [&] { return opened("/dev/tty", 3); });
    attempt("open by openat2", [&] {
        std::uint64_t how[3] = {O_RDONLY | O_CLOEXEC, 0, 0};
        const long fd = syscall(SYS_openat2, AT_FDCWD, rom.c_str(), how, sizeof how);
        return fd < 0 ? errno : (close(static_cast<int>(fd)), 0);
    });
    attempt("change the ROM's attributes", [&] {
        const int fd = open(rom.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            return errno;
        }
        // The flags that it has: nothing would change, had it worked.
        long flags = 0;
        ioctl(fd, FS_IOC_GETFLAGS, &flags);
        const int error = failed(ioctl(fd, FS_IOC_SETFLAGS, &flags));
        close(fd);
        return error;
    });

    const bool written = write(out, report.data(), report.size()) == static_cast<ssize_t>(report.size());
    close(out);
    return written ? 0 : 1;
}
