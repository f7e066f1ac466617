// Running outside programs: how they end, what they read and what we keep.
#include "process.hpp"
#include "support.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <clocale>
#include <csignal>
#include <optional>
#include <thread>

namespace pimbrel::test {
namespace {

using process::run_captured;
using process::run_inheriting;

class ProcessTest : public ::testing::Test {
  protected:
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
    for (const Case &c : {Case{"exit 0", true, 0}, Case{"exit 1", true, 1}, Case{"exit 255", true, 255},
                          Case{"kill -SEGV $$", false, SIGSEGV}, Case{"kill -TERM $$", false, SIGTERM}}) {
        SCOPED_TRACE(c.body);
        auto tool = script("tool", c.body);
        for (const process::Ending &ending : {run_captured({tool.string()}).ending, run_inheriting({tool.string()})}) {
            EXPECT_EQ(ending.system_error, 0);
            EXPECT_EQ(WIFEXITED(ending.wait_status), c.exited);
            if (c.exited) {
                EXPECT_EQ(WEXITSTATUS(ending.wait_status), c.code);
            } else {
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
    auto tool = script("tool", R"(for a in "$@"; do printf '[%s]' "$a" >&2; done)");
    auto run = run_captured({tool.string(), "", "two words", "$HOME", "'\"", "-x", "line\nfeed", "*"});
    EXPECT_EQ(run.standard_error, "[][two words][$HOME]['\"][-x][line\nfeed][*]");
}

TEST_F(ProcessTest, StandardInputIsTheNullDevice) {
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
    ASSERT_EQ(run.standard_error.size(), 6291456u + 5u);
    EXPECT_EQ(run.standard_error.find_first_not_of('e'), 6291456u);
}

TEST_F(ProcessTest, ChildGetsNoOtherDescriptors) {
    auto tool = script("tool", "ls /proc/self/fd >&2");
    auto run = run_captured({tool.string()});
    // 0, 1, 2 and the descriptor ls itself opens for the listing.
    EXPECT_EQ(run.standard_error, "0\n1\n2\n3\n");
}

std::string link_of(const std::string &path) {
    std::array<char, PATH_MAX> target{};
    ssize_t size = readlink(path.c_str(), target.data(), target.size());
    return size < 0 ? std::string{} : std::string(target.data(), static_cast<size_t>(size));
}

TEST_F(ProcessTest, PassedDescriptorIsTheChildsThird) {
    auto tool = script("tool", "ls /proc/self/fd >&2; readlink /proc/self/fd/3 >&2");
    write_file(folder / "passed", "bytes");
    int file = open((folder / "passed").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(file, 0);
    // One of our own standard streams too, which the child's own must not
    // take the place of.
    for (int passed : {file, STDIN_FILENO, STDERR_FILENO}) {
        SCOPED_TRACE(passed);
        auto run = run_captured({tool.string()}, passed);
        EXPECT_EQ(run.standard_error, "0\n1\n2\n3\n4\n" + link_of("/proc/self/fd/" + std::to_string(passed)) + "\n");
    }
    close(file);
}

// Children are left to the test when their parent ends, as they would be to
// the session's init.
class OrphanTest : public ProcessTest {
  protected:
    void SetUp() override {
        ProcessTest::SetUp();
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    }
    void TearDown() override { prctl(PR_SET_CHILD_SUBREAPER, 0); }

    // Waits up to the timeout for the child to end; its wait status.
    static std::optional<int> ended(pid_t pid, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        do {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                return status;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds{10});
        } while (std::chrono::steady_clock::now() < deadline);
        return std::nullopt;
    }
};

TEST_F(OrphanTest, ChildEndsWithItsParent) {
    for (int signal_number : {SIGKILL, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal_number));
        const auto pid_file = folder / "pid";
        std::filesystem::remove(pid_file);
        pid_t parent = fork();
        ASSERT_GE(parent, 0);
        if (parent == 0) {
            auto run = run_captured({"sh", "-c", "echo $$ > \"$0\"; exec sleep 60", pid_file.string()});
            _exit(run.ending.succeeded() ? 0 : 1);
        }
        ASSERT_TRUE(iterate_until([&] { return read_file(pid_file).ends_with("\n"); })) << "the child never ran";
        const pid_t child = std::stoi(read_file(pid_file));
        kill(parent, signal_number);
        ASSERT_TRUE(ended(parent, std::chrono::seconds{5}).has_value());
        auto status = ended(child, std::chrono::seconds{1});
        ASSERT_TRUE(status.has_value()) << "the child outlived its parent by more than a second";
        EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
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
                _exit(0);
            }
            int status = 0;
            waitpid(child, &status, 0);
            _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 255);
        }
        auto status = ended(parent, std::chrono::seconds{10});
        ASSERT_TRUE(status.has_value());
        if (parent_gone) {
            EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
            // The child is the test's now.
            int child_status = 0;
            pid_t child = 0;
            ASSERT_TRUE(iterate_until([&] { return (child = waitpid(-1, &child_status, WNOHANG)) > 0; }));
            EXPECT_TRUE(WIFEXITED(child_status) && WEXITSTATUS(child_status) == process::detail::not_started_status);
            EXPECT_FALSE(std::filesystem::exists(patch)) << "xdelta3 ran";
        } else {
            EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "xdelta3 did not run";
            EXPECT_TRUE(std::filesystem::exists(patch));
        }
    }
}

} // namespace
} // namespace pimbrel::test
