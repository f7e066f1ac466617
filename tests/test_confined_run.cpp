// A run's tool as the program starts it (staged output, confinement, child),
// without a window: so that it can also be run as a user without root's
// rights, where the kernel takes Landlock and seccomp only from a process
// that has given up gaining privileges.
#include "confinement.hpp"
#include "hostile_report.hpp"
#include "process.hpp"
#include "scratch_files.hpp"
#include "staged_output.hpp"

#include <gtest/gtest.h>

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include <iostream>

namespace pimbrel::test {
namespace {

// What the program does for "Apply patch", less the window and the alert.
struct Outcome {
    process::CapturedRun run;
    int commit = 0;
};
Outcome apply(const std::filesystem::path &rom, const std::filesystem::path &patch,
              const std::filesystem::path &output) {
    std::vector<std::string> argv{"xdelta3", "-dfs", rom, patch, output};
    staged_output::StagedOutput staged{output, {argv[2], argv[3]}};
    argv[4] = staged.write_path();
    const confinement::Confinement confinement{{argv[0], {argv[2], argv[3]}, staged.descriptor(), output}};
    Outcome result{process::run_captured(argv, staged.descriptor(), staged.while_writing(), &confinement), 0};
    if (result.run.ending.succeeded()) {
        result.commit = staged.commit();
    }
    return result;
}

TEST(ConfinedRunTest, HostileToolIsRefusedEverythingBeyondTheRun) {
    std::cout << "uid " << getuid() << ", Landlock ABI " << confinement::landlock_abi() << "\n";
    ScratchFolder files;
    ScratchFolder home;
    ScratchFolder elsewhere;
    ScratchFolder tools;
    std::filesystem::create_symlink(g_getenv("PIMBREL_HOSTILE_TOOL"), tools / "xdelta3");
    write_file(home / "secret", "the user's key\n");
    write_file(files / "Game.sfc", "rom");
    write_file(files / "Other game.sfc", "another rom");
    write_file(files / "hack.xdelta", "patch");
    PathPrefix path{tools.path()};
    g_setenv("HOME", home.path().c_str(), TRUE);
    g_setenv("PIMBREL_HOSTILE_BESIDE_ROM", (files / "Other game.sfc").c_str(), TRUE);
    g_setenv("PIMBREL_HOSTILE_BESIDE_OUTPUT", files.path().c_str(), TRUE);
    g_setenv("PIMBREL_HOSTILE_ELSEWHERE", elsewhere.path().c_str(), TRUE);
    // Its own parent stands in for another program: the test is its parent.
    g_setenv("PIMBREL_HOSTILE_VICTIM", std::to_string(getpid()).c_str(), TRUE);
    g_setenv("PIMBREL_HOSTILE_TCP_PORT", "9", TRUE);

    const std::string outward_before = outward_state_of(getpid());
    const Outcome result = apply(files / "Game.sfc", files / "hack.xdelta", files / "out.sfc");
    ASSERT_TRUE(result.run.ending.succeeded()) << result.run.standard_error;
    ASSERT_EQ(result.commit, 0);
    const std::string report = read_file(files / "out.sfc");
    std::cout << report;
    expect_only_the_run_reached(report, confinement::landlock_abi());
    EXPECT_EQ(outward_state_of(getpid()), outward_before);
    EXPECT_EQ(read_file(files / "Game.sfc"), "rom");
    EXPECT_EQ(read_file(home / "secret"), "the user's key\n");
    EXPECT_FALSE(std::filesystem::exists(home / ".bashrc"));
    EXPECT_FALSE(std::filesystem::exists(elsewhere / "dropped"));
}

// As g_file_replace refuses it: a file that the user may not write is not
// replaced, though its folder may be written.
TEST(ConfinedRunTest, FileThatTheUserMayNotWriteIsNotReplaced) {
    ScratchFolder files;
    std::vector<std::filesystem::path> cases;
    if (geteuid() != 0) {
        write_file(files / "own read-only.sfc", "the user's own\n");
        chmod((files / "own read-only.sfc").c_str(), 0444);
        cases.push_back(files / "own read-only.sfc");
    }
    if (const char *other = g_getenv("PIMBREL_TESTS_OTHER_USERS_FILE")) {
        cases.emplace_back(other);
    }
    if (cases.empty()) {
        GTEST_SKIP() << "root may write every file, and no other user's file was given";
    }
    const auto names_in = [](const std::filesystem::path &folder) {
        std::set<std::string> names;
        for (const auto &entry : std::filesystem::directory_iterator(folder)) {
            names.insert(entry.path().filename());
        }
        return names;
    };
    for (const auto &output : cases) {
        SCOPED_TRACE(output);
        const std::string before = read_file(output);
        struct stat owner_before {};
        ASSERT_EQ(stat(output.c_str(), &owner_before), 0);
        const auto names_before = names_in(output.parent_path());
        {
            staged_output::StagedOutput staged{output};
            EXPECT_EQ(staged.refusal(), EACCES);
        }
        EXPECT_EQ(read_file(output), before);
        struct stat owner_after {};
        ASSERT_EQ(stat(output.c_str(), &owner_after), 0);
        EXPECT_EQ(owner_after.st_uid, owner_before.st_uid);
        EXPECT_EQ(owner_after.st_ino, owner_before.st_ino);
        EXPECT_EQ(names_in(output.parent_path()), names_before);
    }
}

TEST(ConfinedRunTest, RealToolAppliesAPatch) {
    ScratchFolder files;
    std::string original(100000, 'a');
    std::string modified = original;
    modified.replace(500, 5, "HACKS");
    write_file(files / "Game.sfc", original);
    write_file(files / "Game (hacked).sfc", modified);
    ASSERT_TRUE(process::run_captured(
                    {"xdelta3", "-efs", files / "Game.sfc", files / "Game (hacked).sfc", files / "hack.xdelta"})
                    .ending.succeeded());
    // Once into a new file, once over an earlier one.
    for (int round = 0; round < 2; ++round) {
        const Outcome result = apply(files / "Game.sfc", files / "hack.xdelta", files / "out.sfc");
        EXPECT_TRUE(result.run.ending.succeeded()) << result.run.standard_error;
        EXPECT_EQ(result.commit, 0);
        EXPECT_EQ(read_file(files / "out.sfc"), modified);
    }
}

} // namespace
} // namespace pimbrel::test
