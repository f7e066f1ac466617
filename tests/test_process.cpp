// Running outside programs: how they end, what they read and what we keep.
#include "file_descriptor.hpp"
#include "process.hpp"
#include "scratch_files.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <clocale>
#include <csignal>
#include <cstring>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <thread>

namespace pimbrel::test {
namespace {

using process::run_captured;
using process::run_inheriting;

// Outer limits only: each wait below ends on the event it waits for, however
// slow a loaded machine makes it.
constexpr auto guard = std::chrono::seconds{60};

// Whether the process ended within the guard, waited for on its pidfd.
bool ends_within_guard(pid_t pid) {
    FileDescriptor process{static_cast<int>(syscall(SYS_pidfd_open, pid, 0))};
    if (!process) {
        return errno == ESRCH; // already reaped
    }
    pollfd ready{process.get(), POLLIN, 0};
    const int milliseconds = static_cast<int>(std::chrono::milliseconds{guard}.count());
    int count = 0;
    do {
        count = poll(&ready, 1, milliseconds);
    } while (count < 0 && errno == EINTR);
    return count == 1;
}

class ProcessTest : public ::testing::Test {
  protected:
    // FailedStartKeepsTheErrno compares the system's message texts word for word, so the locale is
    // pinned to "C" rather than taken from the machine.
    void SetUp() override { std::setlocale(LC_ALL, "C"); }
    std::filesystem::path script(const std::string &name, const std::string &body) {
        write_script(folder / name, body);
        return folder / name;
    }
    ScratchFolder folder;
};

TEST_F(ProcessTest, ReportsHowTheChildEnded) {
    struct Case {
        const char *body;
        bool exited;
        int code; // exit status, or signal number
    };
    // The shell sends the signal to itself with $$, so the wait status really says "ended by a
    // signal" and not an exit code such as 128 + 11. 255 is the largest status an exit can report.
    for (const Case &c : {Case{"exit 0", true, 0}, Case{"exit 1", true, 1}, Case{"exit 255", true, 255},
                          Case{"kill -SEGV $$", false, SIGSEGV}, Case{"kill -TERM $$", false, SIGTERM}}) {
        SCOPED_TRACE(c.body);
        auto tool = script("tool", c.body);
        // Each script runs twice, once through each way of running, and both must describe the
        // ending alike.
        for (const process::Ending &ending : {run_captured({tool.string()}).ending, run_inheriting({tool.string()})}) {
            EXPECT_EQ(ending.system_error, 0);
            EXPECT_EQ(WIFEXITED(ending.wait_status), c.exited);
            if (c.exited) {
                EXPECT_EQ(WEXITSTATUS(ending.wait_status), c.code);
            } else {
                // WTERMSIG means something only for a process that a signal ended, so a wrong kind
                // of ending stops the test here.
                ASSERT_TRUE(WIFSIGNALED(ending.wait_status));
                EXPECT_EQ(WTERMSIG(ending.wait_status), c.code);
            }
            EXPECT_EQ(ending.succeeded(), c.exited && c.code == 0);
        }
    }
}

TEST_F(ProcessTest, FailedStartKeepsTheErrno) {
    auto not_executable = folder / "not-executable";
    write_file(not_executable, "#!/bin/sh\nexit 0\n");
    // With the folder on PATH, the bare name "not-executable" is found but cannot be run, which
    // must give EACCES. Without it the second case would be ENOENT, like the first.
    PathPrefix on_path{folder.path()};
    struct Case {
        std::string program;
        int error;
        const char *text;
    };
    for (const Case &c : {Case{"pimbrel-no-such-program", ENOENT, "No such file or directory (os error 2)"},
                          Case{"not-executable", EACCES, "Permission denied (os error 13)"},
                          Case{not_executable.string(), EACCES, "Permission denied (os error 13)"}}) {
        SCOPED_TRACE(c.program);
        auto run = run_captured({c.program});
        EXPECT_EQ(run.ending.system_error, c.error);
        EXPECT_FALSE(run.ending.succeeded());
        EXPECT_EQ(run_inheriting({c.program}).system_error, c.error);
        EXPECT_EQ(process::describe_system_error(run.ending.system_error), c.text);
    }
}

TEST_F(ProcessTest, ArgumentsArriveAsGiven) {
    // The brackets show where each argument starts and stops, so an empty one is still seen as [].
    // The script writes to standard error because that is the stream run_captured keeps.
    auto tool = script("tool", R"(for a in "$@"; do printf '[%s]' "$a" >&2; done)");
    auto run = run_captured({tool.string(), "", "two words", "$HOME", "'\"", "-x", "line\nfeed", "*"});
    // A shell between the caller and the program would have replaced $HOME and *, split "two
    // words" or stumbled over the lone quotes. Here every argument comes back byte for byte.
    EXPECT_EQ(run.standard_error, "[][two words][$HOME]['\"][-x][line\nfeed][*]");
}

TEST_F(ProcessTest, StandardInputIsTheNullDevice) {
    // readlink names what descriptor 0 is open on, and cat then copies whatever can be read from
    // it. The null device gives end of file at once, so cat adds nothing and the link's line is
    // all that is expected.
    auto tool = script("tool", R"(readlink /proc/self/fd/0 >&2; cat >&2)");
    auto run = run_captured({tool.string()});
    EXPECT_TRUE(run.ending.succeeded());
    EXPECT_EQ(run.standard_error, "/dev/null\n");
}

TEST_F(ProcessTest, OnlyStandardErrorIsKept) {
    auto tool = script("tool", "echo out; echo err >&2; echo out again");
    auto run = run_captured({tool.string()});
    EXPECT_EQ(run.standard_error, "err\n");
}

TEST_F(ProcessTest, LargeOutputOnBothStreamsDoesNotDeadlock) {
    // Far beyond a pipe's buffer on each stream, interleaved.
    auto tool = script("tool", "head -c 8388608 /dev/zero; head -c 6291456 /dev/zero | tr '\\0' e >&2;"
                               "head -c 8388608 /dev/zero; echo done >&2");
    auto run = run_captured({tool.string()});
    EXPECT_TRUE(run.ending.succeeded());
    // Its start is kept, and the rest counted.
    EXPECT_EQ(run.standard_error, std::string(process::kept_error_bytes, 'e'));
    EXPECT_EQ(run.standard_error_dropped, 6291456u + 5u - process::kept_error_bytes);
}

TEST_F(ProcessTest, StandardErrorIsKeptWholeUpToItsBound) {
    for (std::size_t size :
         {std::size_t{0}, process::kept_error_bytes - 1, process::kept_error_bytes, process::kept_error_bytes + 1}) {
        SCOPED_TRACE(size);
        auto tool = script("tool", "head -c " + std::to_string(size) + " /dev/zero | tr '\\0' e >&2");
        auto run = run_captured({tool.string()});
        EXPECT_TRUE(run.ending.succeeded());
        EXPECT_EQ(run.standard_error, std::string(std::min(size, process::kept_error_bytes), 'e'));
        EXPECT_EQ(run.standard_error_dropped, size - std::min(size, process::kept_error_bytes));
    }
}

TEST_F(ProcessTest, ChildGetsNoOtherDescriptors) {
    // ls sorts its listing and gets the lowest free number for its own descriptor. Anything that
    // leaked from the test would take 3 or add a further line.
    auto tool = script("tool", "ls /proc/self/fd >&2");
    auto run = run_captured({tool.string()});
    // 0, 1, 2 and the descriptor ls itself opens for the listing.
    EXPECT_EQ(run.standard_error, "0\n1\n2\n3\n");
}

std::string link_of(const std::string &path) {
    std::array<char, PATH_MAX> target{};
    ssize_t size = readlink(path.c_str(), target.data(), target.size());
    // readlink writes no terminating null, so the string is built from the size it returns. A
    // failure, reported as -1, gives an empty string.
    return size < 0 ? std::string{} : std::string(target.data(), static_cast<size_t>(size));
}

TEST_F(ProcessTest, PassedDescriptorIsTheChildsThird) {
    // The listing has one line more than in ChildGetsNoOtherDescriptors: 3 is the passed
    // descriptor, and ls now opens its own as 4. The readlink then shows what 3 is open on.
    auto tool = script("tool", "ls /proc/self/fd >&2; readlink /proc/self/fd/3 >&2");
    write_file(folder / "passed", "bytes");
    // Close-on-exec makes the original number vanish in the child, so only the copy placed at 3
    // can appear in the listing.
    int file = open((folder / "passed").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    // One of our own standard streams too, which the child's own must not
    // take the place of.
    for (int passed : {file, STDIN_FILENO, STDERR_FILENO}) {
        SCOPED_TRACE(passed);
        auto run = run_captured({tool.string()}, passed);
        // The link is read in the test under the original number and in the child under 3. For
        // STDERR_FILENO this tells the test's own standard error from the one the child was given
        // at 2.
        EXPECT_EQ(run.standard_error, "0\n1\n2\n3\n4\n" + link_of("/proc/self/fd/" + std::to_string(passed)) + "\n");
    }
    close(file);
}

// What a run does while its child runs: the action comes once, as soon as its
// descriptor is ready, though it stays ready, and while the child still runs
// (the child waits for what the action makes); a descriptor that never
// becomes ready holds nothing up.
TEST_F(ProcessTest, WhileRunningActsOnceWhileTheChildRuns) {
    const auto made = folder / "made by the action";
    // The child writes to the pipe through descriptor 3, then looks for the file up to 1000 times,
    // 0.01 seconds apart, so for about ten seconds. If the action came only after the child's end,
    // the child would give up with status 1. The path has spaces and therefore stands in single
    // quotes.
    auto tool = script("tool", "printf ready >&3\n"
                               "for i in $(seq 1000); do [ -e '" +
                                   made.string() +
                                   "' ] && { echo seen >&2; exit 0; }; "
                                   "sleep 0.01; done\nexit 1");
    for (bool child_makes_it_ready : {true, false}) {
        SCOPED_TRACE(child_makes_it_ready);
        std::array<int, 2> ends{};
        ASSERT_EQ(pipe2(ends.data(), O_CLOEXEC), 0);
        FileDescriptor read_end{ends[0]};
        // The test holds the write end open through the whole run. In the second pass nothing is
        // written, and with a writer still there the read end does not become ready by hanging up
        // either.
        FileDescriptor write_end{ends[1]};
        std::filesystem::remove(made);
        int actions = 0;
        // The action does not read the pipe, so the descriptor stays ready after the first call.
        // The count would go past 1 if readiness alone decided when to act. The lambda holds
        // references to locals, which outlive the run.
        process::WhileRunning while_running{read_end.get(), [&] {
                                                ++actions;
                                                write_file(made, "");
                                            }};
        auto run = run_captured({child_makes_it_ready ? tool.string() : "true"}, write_end.get(), while_running);
        EXPECT_TRUE(run.ending.succeeded()) << run.standard_error;
        EXPECT_EQ(run.standard_error, child_makes_it_ready ? "seen\n" : "");
        EXPECT_EQ(actions, child_makes_it_ready ? 1 : 0);
    }
}

// The child's signals as the program finds them: what was ignored stays
// ignored, as for any program started by another, but SIGPIPE, which the
// program ignores for itself; nothing stays blocked.
TEST_F(ProcessTest, ChildStartsWithPlainSignals) {
    // sed reads its own status, with the blocked and ignored sets it inherited through the
    // script's shell. It prints just the two hexadecimal masks, SigBlk on the first line and
    // SigIgn on the second, as the kernel lists them.
    auto tool = script("tool", R"(sed -n 's/^\(SigBlk\|SigIgn\):[[:space:]]*//p' /proc/self/status >&2)");
    struct Case {
        int signal_number;
        void (*handler)(int);
        bool ignored_in_child;
    };
    // An ignored signal stays ignored across exec, while one with a handler goes back to its
    // default, as the handler's code is gone. SIGUSR1 covers that second rule.
    const Case cases[] = {
        {SIGINT, SIG_IGN, true},      {SIGQUIT, SIG_IGN, true}, {SIGPIPE, SIG_IGN, false},
        {SIGUSR1, [](int) {}, false}, {SIGHUP, SIG_DFL, false},
    };
    std::vector<struct sigaction> saved(std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        struct sigaction action {};
        action.sa_handler = cases[i].handler;
        ASSERT_EQ(sigaction(cases[i].signal_number, &action, &saved[i]), 0);
    }
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGUSR2);
    // A real-time signal lies beyond the first 32, so it shows whether the whole mask is cleared
    // and not just its low half.
    sigaddset(&blocked, SIGRTMIN + 1);
    sigset_t saved_mask;
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &saved_mask), 0);

    auto run = run_captured({tool.string()});

    // The mask and the handlers are put back before anything about the run is asserted, because a
    // failed ASSERT returns at once and would leave them changed for later tests.
    pthread_sigmask(SIG_SETMASK, &saved_mask, nullptr);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        sigaction(cases[i].signal_number, &saved[i], nullptr);
    }
    ASSERT_TRUE(run.ending.succeeded()) << run.standard_error;
    const auto newline = run.standard_error.find('\n');
    ASSERT_NE(newline, std::string::npos) << run.standard_error;
    const unsigned long long child_blocked = std::stoull(run.standard_error.substr(0, newline), nullptr, 16);
    const unsigned long long child_ignored = std::stoull(run.standard_error.substr(newline + 1), nullptr, 16);
    EXPECT_EQ(child_blocked, 0u) << run.standard_error;
    for (const Case &c : cases) {
        SCOPED_TRACE(strsignal(c.signal_number));
        // Signal n is bit n - 1 of the mask. SIGINT (2) and SIGQUIT (3) ignored alone give 0x6,
        // and SIGPIPE (13) would add 0x1000.
        EXPECT_EQ((child_ignored >> (c.signal_number - 1) & 1) != 0, c.ignored_in_child) << run.standard_error;
    }
}

TEST_F(ProcessTest, FailedStartLeavesThisThreadsErrno) {
    // EDOM is a value that starting a program has no reason to set, so finding it afterwards shows
    // the caller's errno was kept. The error comes back through system_error only.
    errno = EDOM;
    EXPECT_EQ(run_inheriting({"pimbrel-no-such-program"}).system_error, ENOENT);
    EXPECT_EQ(errno, EDOM);
}

// Whether a child made with CLONE_VM | CLONE_VFORK shares this process's
// memory, as the kernel makes it; qemu-user makes it a fork.
bool vfork_shares_memory() {
    // Volatile makes the test read the value again after the child has run, instead of assuming it
    // is still 0.
    static volatile int written = 0;
    static std::array<std::byte, 64 * 1024> stack{};
    written = 0;
    // The stack grows downwards, so the child is given the end of the array. CLONE_VFORK holds the
    // parent until the child has ended, so the write is done by the time clone returns. SIGCHLD
    // lets a plain waitpid collect it.
    const pid_t pid = clone(
        [](void *) {
            written = 1;
            return 0;
        },
        stack.data() + stack.size(), CLONE_VM | CLONE_VFORK | SIGCHLD, nullptr);
    int status = 0;
    // A forked child sets only its own copy and leaves 0 here. The pid is checked first, so
    // waitpid is not called with -1, which would wait for any child.
    return pid > 0 && waitpid(pid, &status, 0) == pid && written == 1;
}

// How deep the child goes on its stack, on each way through its start: the
// program found late on a long PATH or not at all, and every descriptor
// placed. It must stay well within the room it has.
TEST_F(ProcessTest, ChildStaysWellWithinItsStack) {
    std::string long_path;
    for (int i = 0; i < 32; ++i) {
        long_path += (folder / ("nothing-" + std::to_string(i))).string() + ":";
    }
    const char *path = std::getenv("PATH");
    // PATH is copied into a string before setenv, which may invalidate the pointer that getenv
    // returned.
    const std::string saved_path = path != nullptr ? path : "/usr/bin:/bin";
    setenv("PATH", (long_path + saved_path).c_str(), 1);
    write_file(folder / "passed", "bytes");
    FileDescriptor passed{open((folder / "passed").c_str(), O_RDONLY | O_CLOEXEC)};

    struct Case {
        std::vector<std::string> argv;
        int error;
    };
    if (!vfork_shares_memory()) {
        GTEST_SKIP() << "a child made with CLONE_VM | CLONE_VFORK does not share this process's memory here (an "
                        "emulator that makes it a fork): what the child writes cannot be seen";
    }
    std::size_t deepest = 0;
    std::size_t room = 0;
    // "true" is found only after the 32 missing folders have been tried, and the unknown name goes
    // through the whole list and fails with ENOENT.
    for (const Case &c : {Case{{"true"}, 0}, Case{{"pimbrel-no-such-program"}, ENOENT}}) {
        SCOPED_TRACE(c.argv[0]);
        process::detail::ChildStack stack;
        ASSERT_EQ(stack.error(), 0);
        stack.paint();
        process::detail::ChildStart start{c.argv, getpid()};
        start.standard_input = STDIN_FILENO;
        start.standard_output = STDOUT_FILENO;
        start.standard_error = STDERR_FILENO;
        // With the three standard streams and a passed descriptor all set, the child goes through
        // each placement it can have to make.
        start.passed = passed.get();
        pid_t pid = 0;
        const int error = process::detail::spawn(pid, start, stack);
        EXPECT_EQ(error, c.error);
        // There is a child to wait for only when the start succeeded.
        if (error == 0) {
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        }
        deepest = std::max(deepest, stack.deepest_use());
        room = stack.room();
    }
    setenv("PATH", saved_path.c_str(), 1);
    std::cout << "the child's deepest use of its stack: " << deepest << " of " << room << " bytes\n";
    RecordProperty("child_stack_use", static_cast<int>(deepest));
    // The limit is a quarter of the room: of 65536 bytes, say, the child would have to use fewer
    // than 16384.
    EXPECT_LT(deepest, room / 4);
}

// Children are left to the test when their parent ends, as they would be to
// the session's init. Where the system cannot make the test their reaper
// (qemu-user does not pass that request on), they go to the machine's init,
// and the test sees only that they ended, not how.
class OrphanTest : public ProcessTest {
  protected:
    void SetUp() override {
        ProcessTest::SetUp();
        // As a subreaper, this process becomes the parent of descendants whose own parent has
        // ended, which is what lets waitpid collect a grandchild. The result decides which way
        // orphan_ended works.
        reaps_orphans_ = prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
    }
    void TearDown() override { prctl(PR_SET_CHILD_SUBREAPER, 0); }

    // A child of the test's, once it has ended: its wait status.
    static std::optional<int> ended(pid_t pid) {
        if (!ends_within_guard(pid)) {
            return std::nullopt;
        }
        int status = 0;
        if (waitpid(pid, &status, 0) != pid) {
            return std::nullopt;
        }
        return status;
    }

    struct OrphanEnd {
        bool ended = false;
        std::optional<int> status; // where the test reaped it
    };
    // An orphan, once it has ended.
    OrphanEnd orphan_ended(pid_t pid) const {
        if (reaps_orphans_) {
            auto status = ended(pid);
            return {status.has_value(), status};
        }
        return {ends_within_guard(pid), std::nullopt};
    }

    // A parent of the test's that runs the script with run_captured, and
    // the pids that the script writes, a line each, to the descriptor that
    // it is passed (3); the parent's pid is in parent. Empty if it never
    // wrote them.
    static std::vector<pid_t> run_in_a_parent(const std::string &script, std::size_t lines, pid_t &parent) {
        std::array<int, 2> told{};
        if (pipe2(told.data(), O_CLOEXEC) != 0) {
            ADD_FAILURE() << "no pipe: " << std::strerror(errno);
            return {};
        }
        FileDescriptor told_read{told[0]};
        FileDescriptor told_write{told[1]};
        parent = fork();
        if (parent < 0) {
            ADD_FAILURE() << "no fork: " << std::strerror(errno);
            return {};
        }
        if (parent == 0) {
            auto run = run_captured({"sh", "-c", script}, told_write.get());
            _exit(run.ending.succeeded() ? 0 : 1);
        }
        told_write.reset();
        std::string text;
        std::array<char, 64> buffer{};
        while (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) < lines) {
            const ssize_t count = read(told_read.get(), buffer.data(), buffer.size());
            if (count < 0 && errno == EINTR) {
                continue;
            }
            if (count <= 0) {
                ADD_FAILURE() << "the child never ran";
                kill(parent, SIGKILL);
                waitpid(parent, nullptr, 0);
                return {};
            }
            text.append(buffer.data(), static_cast<std::size_t>(count));
        }
        std::vector<pid_t> pids;
        std::istringstream numbers{text};
        for (pid_t pid = 0; numbers >> pid;) {
            pids.push_back(pid);
        }
        return pids;
    }

    // Whatever else came to the test, once it has ended.
    void reap_orphans() const {
        if (!reaps_orphans_) {
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + guard;
        while (waitpid(-1, nullptr, WNOHANG) >= 0 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
    }

  private:
    bool reaps_orphans_ = false;
};

TEST_F(OrphanTest, ChildEndsWithItsParent) {
    for (int signal_number : {SIGKILL, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal_number));
        // The child, which runs until it is killed, says its pid.
        pid_t parent = 0;
        const auto pids = run_in_a_parent("echo $$ >&3; exec sleep infinity", 1, parent);
        ASSERT_GT(parent, 0);
        ASSERT_EQ(pids.size(), 1u);
        const pid_t child = pids[0];
        kill(parent, signal_number);
        ASSERT_TRUE(ended(parent).has_value());
        auto end = orphan_ended(child);
        ASSERT_TRUE(end.ended) << "the child outlived its parent";
        if (end.status) {
            EXPECT_TRUE(WIFSIGNALED(*end.status) && WTERMSIG(*end.status) == SIGKILL);
        }
    }
}

// What the child started lives on past the child's own end, reparented:
// nothing of the run may outlive the program all the same, whether it is
// killed or ended as a logout ends it.
TEST_F(OrphanTest, NothingTheChildStartedOutlivesTheParent) {
    for (int signal_number : {SIGKILL, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal_number));
        // The descendant, which ignores the signals that a session's end
        // sends, and the child each run until they are killed.
        pid_t parent = 0;
        const auto pids =
            run_in_a_parent("(trap '' HUP TERM INT; exec sleep infinity) & echo $! >&3; echo $$ >&3; wait", 2, parent);
        ASSERT_GT(parent, 0);
        ASSERT_EQ(pids.size(), 2u);
        const pid_t descendant = pids[0];
        const pid_t child = pids[1];
        if (getpgid(child) == child) {
            // The run's group has no keeper: qemu-user runs no clone that
            // shares the memory without holding the parent (the program's
            // own tests show the keeper on a real kernel).
            kill(parent, SIGKILL);
            ended(parent);
            kill(descendant, SIGKILL);
            orphan_ended(descendant);
            reap_orphans();
            GTEST_SKIP() << "no keeper of the run's group could be started here";
        }
        kill(parent, signal_number);
        ASSERT_TRUE(ended(parent).has_value());
        EXPECT_TRUE(orphan_ended(child).ended) << "the child outlived its parent";
        auto end = orphan_ended(descendant);
        ASSERT_TRUE(end.ended) << "what the child started outlived its parent";
        if (end.status) {
            EXPECT_TRUE(WIFSIGNALED(*end.status) && WTERMSIG(*end.status) == SIGKILL);
        }
        // The keeper of the run's group came to the test too, and ended.
        reap_orphans();
    }
}

TEST_F(OrphanTest, ChildWhoseParentIsGoneAlreadyRunsNothing) {
    const auto rom = folder / "game.sfc";
    write_file(rom, "a ROM");
    for (bool parent_gone : {false, true}) {
        SCOPED_TRACE(parent_gone ? "parent gone" : "parent there");
        const auto patch = folder / (parent_gone ? "late.xdelta" : "early.xdelta");
        pid_t parent = fork();
        ASSERT_GE(parent, 0);
        if (parent == 0) {
            const pid_t self = getpid();
            process::detail::ChildStart start{{"xdelta3", "-efs", rom, rom, patch}, self};
            pid_t child = fork();
            if (child == 0) {
                // Ready only once the parent has ended and left it to the test.
                while (parent_gone && getppid() == self) {
                    usleep(1000);
                }
                start.enter();
            }
            if (parent_gone) {
                write_file(folder / "child", std::to_string(child));
                _exit(0);
            }
            int status = 0;
            waitpid(child, &status, 0);
            _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 255);
        }
        auto status = ended(parent);
        ASSERT_TRUE(status.has_value());
        if (parent_gone) {
            EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
            const pid_t child = std::stoi(read_file(folder / "child"));
            auto end = orphan_ended(child);
            ASSERT_TRUE(end.ended);
            if (end.status) {
                EXPECT_TRUE(WIFEXITED(*end.status) && WEXITSTATUS(*end.status) == process::detail::not_started_status);
            }
            EXPECT_FALSE(std::filesystem::exists(patch)) << "xdelta3 ran";
        } else {
            EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "xdelta3 did not run";
            EXPECT_TRUE(std::filesystem::exists(patch));
        }
    }
}

} // namespace
} // namespace pimbrel::test
