#include "process.hpp"

#include "object_ref.hpp"

#include <glib/gi18n.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <utility>

extern char **environ;

namespace pimbrel::process {
namespace {

class FileDescriptor {
  public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_{fd} {}
    FileDescriptor(FileDescriptor &&other) noexcept : fd_{std::exchange(other.fd_, -1)} {}
    FileDescriptor &operator=(FileDescriptor &&other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    FileDescriptor(const FileDescriptor &) = delete;
    FileDescriptor &operator=(const FileDescriptor &) = delete;
    ~FileDescriptor() { reset(); }

    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) {
            close(std::exchange(fd_, -1));
        }
    }

  private:
    int fd_ = -1;
};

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

struct FileActionsDeleter {
    void operator()(posix_spawn_file_actions_t *actions) const {
        posix_spawn_file_actions_destroy(actions);
        delete actions;
    }
};
struct SpawnAttributesDeleter {
    void operator()(posix_spawnattr_t *attributes) const {
        posix_spawnattr_destroy(attributes);
        delete attributes;
    }
};
using FileActions = std::unique_ptr<posix_spawn_file_actions_t, FileActionsDeleter>;
using SpawnAttributes = std::unique_ptr<posix_spawnattr_t, SpawnAttributesDeleter>;

FileActions make_file_actions() {
    auto *actions = new posix_spawn_file_actions_t;
    posix_spawn_file_actions_init(actions);
    return FileActions{actions};
}

// The child starts with an empty signal mask and default handling of the
// signals whose disposition the toolkit may have changed (SIGPIPE is ignored
// by the D-Bus code, and an ignored signal survives exec).
SpawnAttributes make_attributes() {
    auto *attributes = new posix_spawnattr_t;
    posix_spawnattr_init(attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGCHLD);
    posix_spawnattr_setsigdefault(attributes, &defaults);
    posix_spawnattr_setflags(attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    return SpawnAttributes{attributes};
}

std::vector<char *> c_argv(const std::vector<std::string> &argv) {
    std::vector<char *> pointers;
    pointers.reserve(argv.size() + 1);
    for (const auto &argument : argv) {
        pointers.push_back(const_cast<char *>(argument.c_str()));
    }
    pointers.push_back(nullptr);
    return pointers;
}

// posix_spawnp reports a failed exec (ENOENT, EACCES, ...) as its result.
int spawn(pid_t &pid, const std::vector<std::string> &argv, const posix_spawn_file_actions_t *actions) {
    if (argv.empty()) {
        return EINVAL;
    }
    auto attributes = make_attributes();
    auto pointers = c_argv(argv);
    return posix_spawnp(&pid, pointers[0], actions, attributes.get(), pointers.data(), environ);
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

bool Ending::succeeded() const { return system_error == 0 && WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0; }

CapturedRun run_captured(const std::vector<std::string> &argv) {
    CapturedRun run;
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

    auto actions = make_file_actions();
    posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(actions.get(), output.write_end.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(actions.get(), error.write_end.get(), STDERR_FILENO);
    // Nothing else of ours (the display connection, the session bus) leaks into the tool.
    posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);

    pid_t pid = 0;
    if (int failure = spawn(pid, argv, actions.get()); failure != 0) {
        run.ending.system_error = failure;
        return run;
    }
    // Only the child may hold the write ends now, so the reads end when it does.
    output.write_end.reset();
    error.write_end.reset();
    drain(output.read_end, error.read_end, run.standard_error);
    run.ending = wait_for(pid);
    return run;
}

Ending run_inheriting(const std::vector<std::string> &argv) {
    auto actions = make_file_actions();
    posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1);
    pid_t pid = 0;
    if (int failure = spawn(pid, argv, actions.get()); failure != 0) {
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
