// Running outside programs: how they end, what they read and what we keep.
#include "process.hpp"
#include "support.hpp"

#include <sys/wait.h>

#include <cerrno>
#include <clocale>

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

} // namespace
} // namespace pimbrel::test
