// Pressing "Apply patch" or "Create patch": what xdelta3 is given and what the
// user is told.
#include "support.hpp"

#include "file_descriptor.hpp"
#include "process.hpp"
#include "same_file.hpp"
#include "staged_output.hpp"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <random>
#include <set>

namespace pimbrel::test {
namespace {

using Arguments = std::vector<std::string>;

class PatchRunTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::setlocale(LC_ALL, "C");
        view = open_main_window();
    }
    void TearDown() override { destroy_all_windows(); }

    AlertText press(Button action) {
        g_signal_emit_by_name(view.buttons[action], "clicked");
        AlertText alert = take_alert();
        EXPECT_EQ(alert.parent, view.window);
        EXPECT_TRUE(alert.modal);
        return alert;
    }

    // Picks the three files of the Apply patch page and runs it.
    AlertText apply(const std::filesystem::path &rom, const std::filesystem::path &patch,
                    const std::filesystem::path &output) {
        pick(view.buttons[apply_rom], rom);
        pick(view.buttons[apply_patch_file], patch);
        pick(view.buttons[apply_output], output);
        return press(apply_action);
    }

    std::filesystem::path file(const std::string &name, const std::string &bytes = "x") {
        write_file(files / name, bytes);
        return files / name;
    }

    MainWindowView view;
    ScratchFolder files;
};

class FakeToolTest : public PatchRunTest {
  protected:
    FakeXdelta tool{{}};
};

TEST_F(FakeToolTest, PathsReachTheToolAsSingleArguments) {
    const auto rom = file("-dash $HOME `id`.sfc");
    const auto patch = file("quote \"'\\.xdelta");
    const auto output = files / "line\nfeed * ?.sfc";
    pick(view.buttons[apply_rom], rom);
    pick(view.buttons[apply_patch_file], patch);
    pick(view.buttons[apply_output], output);
    press(apply_action);

    const auto original = file("my original.gba");
    const auto modified = file("my modified.gba");
    const auto new_patch = files / "my patch.xdelta";
    pick(view.buttons[create_original], original);
    pick(view.buttons[create_modified], modified);
    pick(view.buttons[create_output], new_patch);
    press(create_action);

    const auto calls = tool.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(ran_with(calls[0], {"-dfs", rom.string(), patch.string(), output.string()}));
    EXPECT_TRUE(ran_with(calls[1], {"-efs", original.string(), modified.string(), new_patch.string()}));
}

TEST_F(FakeToolTest, EveryRunUsesUpTheSelectionsOfBothPages) {
    const auto rom = file("a.nes");
    const auto patch = file("b.xdelta");
    pick(view.buttons[apply_rom], rom);
    pick(view.buttons[apply_patch_file], patch);
    tool.set({"failed\n", "", 1, 0}); // whatever the outcome
    press(apply_action);
    press(apply_action);
    pick(view.buttons[create_original], rom);
    press(create_action);
    press(apply_action);
    EXPECT_EQ(tool.calls(), (std::vector<Arguments>{
                                {"-dfs", rom.string(), patch.string(), ""},
                                {"-dfs", "", "", ""},
                                {"-efs", rom.string(), "", ""},
                                {"-dfs", "", "", ""},
                            }));
    // The buttons still show what was picked.
    EXPECT_STREQ(gtk_button_get_label(view.buttons[apply_rom]), "a.nes");
}

struct OutcomeCase {
    const char *what;
    FakeTool tool;
    Button action;
    const char *message;
    std::string detail;
};

class OutcomeTest : public PatchRunTest, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(OutcomeTest, AlertReportsTheOutcome) {
    const OutcomeCase &c = GetParam();
    FakeXdelta tool{c.tool};
    AlertText alert = press(c.action);
    EXPECT_EQ(alert.message, c.message) << c.what;
    EXPECT_EQ(alert.detail, c.detail) << c.what;
    EXPECT_EQ(tool.calls().size(), 1u);
}

const std::string missing = "Please select all of the required files, \nxdelta3 error: ";
const std::string failed = "An error has occurred, \nxdelta3 error: ";

INSTANTIATE_TEST_SUITE_P(
    Table, OutcomeTest,
    ::testing::Values(
        OutcomeCase{"applied", {}, apply_action, "Success!", "ROM successfully patched!"},
        OutcomeCase{"created", {}, create_action, "Success!", "Patch successfully created!"},
        OutcomeCase{"warnings after success",
                    {"xdelta3: warning: something\n", "", 0, 0},
                    apply_action,
                    "Success!",
                    "ROM successfully patched!"},
        OutcomeCase{"empty argument",
                    {"xdelta3: invalid file name: empty string\n", "", 1, 0},
                    apply_action,
                    "Error!",
                    missing + "\"xdelta3: invalid file name: empty string\""},
        OutcomeCase{"search is case-sensitive",
                    {"xdelta3: Empty String\n", "", 1, 0},
                    create_action,
                    "Error!",
                    failed + "\"xdelta3: Empty String\""},
        OutcomeCase{"trimmed", {"\nabc\n", "", 2, 0}, apply_action, "Error!", failed + "\"abc\""},
        OutcomeCase{"nothing on standard error", {"", "", 1, 0}, apply_action, "Error!", failed + "\"\""},
        OutcomeCase{"only white space", {" \n\t\n", "", 1, 0}, apply_action, "Error!", failed + "\"\""},
        OutcomeCase{
            "standard output is never shown", {"", "lots of output\n", 1, 0}, create_action, "Error!", failed + "\"\""},
        OutcomeCase{"two lines and quotes",
                    {"first line\nsecond \"line\"\n", "", 1, 0},
                    apply_action,
                    "Error!",
                    failed + "\"first line\\nsecond \\\"line\\\"\""},
        OutcomeCase{
            "not UTF-8", {"bad \xff byte\n", "", 1, 0}, apply_action, "Error!", failed + "\"bad \xef\xbf\xbd byte\""},
        OutcomeCase{"killed by a signal", {"dying\n", "", 0, 9}, apply_action, "Error!", failed + "\"dying\""},
        OutcomeCase{"killed after saying empty string",
                    {"empty string\n", "", 0, 15},
                    create_action,
                    "Error!",
                    missing + "\"empty string\""}));

TEST_F(PatchRunTest, ToolThatCannotBeStarted) {
    ScratchFolder empty;
    const char *saved = std::getenv("PATH");
    std::string saved_path = saved != nullptr ? saved : "";
    setenv("PATH", empty.path().c_str(), 1);
    pick(view.buttons[apply_rom], file("rom.sfc"));
    AlertText alert = press(apply_action);
    setenv("PATH", saved_path.c_str(), 1);

    EXPECT_EQ(alert.message, "Error!");
    EXPECT_EQ(alert.detail,
              "xdelta3 could not be run! Please make sure it is installed. \nNo such file or directory (os error 2)");

    // The selection was used up all the same.
    FakeXdelta tool{{}};
    press(apply_action);
    EXPECT_EQ(tool.calls(), (std::vector<Arguments>{{"-dfs", "", "", ""}}));
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool built_with_address_sanitizer = true;
#else
constexpr bool built_with_address_sanitizer = false;
#endif

// The program's peak memory so far, in bytes.
std::size_t peak_memory() {
    const std::string status = read_file("/proc/self/status");
    const auto at = status.find("VmHWM:");
    return at == std::string::npos ? 0 : std::stoul(status.substr(at + 6)) * 1024;
}

// A patch made to flood the tool's error output: the program keeps its start,
// shows that with a mark where it was cut, and neither freezes nor fills its
// memory. The real tool cannot be made to write this much.
TEST_F(PatchRunTest, FloodOfErrorOutputIsCutAndShownAtOnce) {
    struct Case {
        const char *name;
        std::string words; // before the flood
        const char *flood; // the shell's words that write it
        std::string shown; // empty: not checked
    };
    // The kept start ends inside the "é", whose first byte goes too.
    const std::string words = "xdelta3: " + std::string(process::kept_error_bytes - 10, 'e');
    for (const Case &c : {
             Case{"text", words + "\u00e9", "head -c 67108864 /dev/zero | tr '\\0' e",
                  "\"" + words + "\" \u2026 (67.1\u00a0MB more not shown)"},
             Case{"bytes", "", "head -c 67108864 /dev/zero", ""},
         }) {
        SCOPED_TRACE(c.name);
        ScratchFolder tools;
        write_script(tools / "xdelta3", "printf '%s' '" + c.words + "' >&2; { " + c.flood + "; } >&2; exit 1\n");
        PathPrefix path{tools.path()};
        pick(view.buttons[apply_rom], file("rom.sfc"));
        const std::size_t peak_before = peak_memory();
        const auto started = std::chrono::steady_clock::now();
        g_signal_emit_by_name(view.buttons[apply_action], "clicked");
        const AlertText alert = take_alert();
        const auto took = std::chrono::steady_clock::now() - started;
        std::cout << c.name << ": the alert after "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms, peak memory +"
                  << (peak_memory() - peak_before) / 1024 << " KiB\n";
        // Before the cut, 1 MiB took 20 s to show and 16 MiB more than four
        // minutes, and gigabytes. Writing the flood alone takes seconds on
        // two cores that other suites keep busy (8 s has been seen), so the
        // bound is well above that and far below the fault. AddressSanitizer
        // keeps what is freed for a while, so that the alert's own
        // allocations raise the peak there by tens of megabytes.
        EXPECT_LT(took, std::chrono::seconds{60});
        if (!built_with_address_sanitizer) {
            EXPECT_LT(peak_memory() - peak_before, std::size_t{16} << 20);
        }
        EXPECT_EQ(alert.message, "Error!");
        const std::string lead = "An error has occurred, \nxdelta3 error: ";
        const std::string tail =
            alert.detail.substr(alert.detail.size() - std::min<std::size_t>(alert.detail.size(), 60));
        ASSERT_TRUE(alert.detail.starts_with(lead)) << tail;
        EXPECT_TRUE(alert.detail.ends_with(" more not shown)")) << tail;
        if (!c.shown.empty()) {
            EXPECT_TRUE(alert.detail.substr(lead.size()) == c.shown) << tail;
        }
    }
}

// Where the file system can, the tool writes a file without a name, open in
// the output's folder; on FAT, a hidden file beside the output.
TEST_F(FakeToolTest, NewFileHasANameOnlyWhereItMust) {
    FatMount card;
    if (!card.mounted()) {
        GTEST_SKIP() << card.why_not();
    }
    const auto rom = file("game.sfc");
    const auto patch = file("fix.xdelta");
    for (const auto &output : {files / "patched.sfc", card / "patched.sfc"}) {
        apply(rom, patch, output);
    }
    const auto calls = tool.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_TRUE(calls[0][3].starts_with("/proc/self/fd/3 -> " + files.path().string() + "/#")) << calls[0][3];
    EXPECT_TRUE(calls[1][3].starts_with((card / ".pimbrel-").string())) << calls[1][3];
}

// xdelta3 -f empties its output before it reads its inputs: an output that is
// one of the inputs must never reach it.
TEST_F(FakeToolTest, OutputThatIsAnInputIsRefused) {
    const std::string refusal =
        "The output file must be different from the input files. \nPlease choose another output file; no file was "
        "changed.";
    const auto rom = file("rom.sfc", "the rom");
    const auto patch = file("fix.xdelta", "the patch");
    const auto modified = file("modified.sfc", "modified");
    const auto rom_link = files / "link to rom.sfc";
    std::filesystem::create_symlink(rom, rom_link);
    const auto patch_hard_link = files / "hard link.sfc";
    std::filesystem::create_hard_link(patch, patch_hard_link);

    struct Case {
        const char *what;
        std::vector<std::pair<Button, std::filesystem::path>> picks;
        Button action;
    };
    const std::vector<Case> cases{
        {"apply: output is the ROM", {{apply_rom, rom}, {apply_patch_file, patch}, {apply_output, rom}}, apply_action},
        {"apply: output is a hard link of the patch",
         {{apply_rom, rom}, {apply_patch_file, patch}, {apply_output, patch_hard_link}},
         apply_action},
        {"create: output is the original ROM",
         {{create_original, rom}, {create_modified, modified}, {create_output, rom}},
         create_action},
        {"create: output is a link to the modified ROM",
         {{create_original, modified}, {create_modified, rom}, {create_output, rom_link}},
         create_action},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto &[button, path] : c.picks) {
            pick(view.buttons[button], path);
        }
        AlertText alert = press(c.action);
        EXPECT_EQ(alert.message, "Error!");
        EXPECT_EQ(alert.detail, refusal);
    }
    EXPECT_TRUE(tool.calls().empty());
    EXPECT_EQ(read_file(rom), "the rom");
    EXPECT_EQ(read_file(patch), "the patch");
    EXPECT_EQ(read_file(modified), "modified");
}

std::string random_bytes(size_t size, unsigned seed) {
    std::mt19937 generator{seed};
    std::string bytes(size, '\0');
    for (char &byte : bytes) {
        byte = static_cast<char>(generator() & 0xff);
    }
    return bytes;
}

TEST_F(PatchRunTest, RealToolCreatesAndAppliesAPatch) {
    std::string original_bytes = random_bytes(1 << 20, 1);
    std::string modified_bytes = original_bytes;
    modified_bytes.replace(4096, 11, "HACKED TEXT");
    modified_bytes += "more levels";
    const auto original = file("Original Game.sfc", original_bytes);
    const auto modified = file("Hacked Game.sfc", modified_bytes);
    const auto patch = files / "hack.xdelta";

    pick(view.buttons[create_original], original);
    pick(view.buttons[create_modified], modified);
    pick(view.buttons[create_output], patch);
    AlertText created = press(create_action);
    EXPECT_EQ(created.message, "Success!");
    EXPECT_EQ(created.detail, "Patch successfully created!");
    ASSERT_TRUE(std::filesystem::exists(patch));
    EXPECT_LT(std::filesystem::file_size(patch), 4096u);

    const auto patched = files / "Patched Game.sfc";
    pick(view.buttons[apply_rom], original);
    pick(view.buttons[apply_patch_file], patch);
    pick(view.buttons[apply_output], patched);
    AlertText applied = press(apply_action);
    EXPECT_EQ(applied.message, "Success!");
    EXPECT_EQ(applied.detail, "ROM successfully patched!");
    EXPECT_TRUE(read_file(patched) == modified_bytes) << "the patched ROM differs from the modified one";

    // The same patch on another ROM.
    const auto other = file("Other Game.sfc", random_bytes(1 << 20, 2));
    pick(view.buttons[apply_rom], other);
    pick(view.buttons[apply_patch_file], patch);
    pick(view.buttons[apply_output], files / "wrong.sfc");
    AlertText wrong = press(apply_action);
    EXPECT_EQ(wrong.message, "Error!");
    EXPECT_EQ(wrong.detail.rfind("An error has occurred, \nxdelta3 error: \"", 0), 0u) << wrong.detail;

    // Nothing chosen since the last run.
    AlertText again = press(apply_action);
    EXPECT_EQ(again.message, "Error!");
    EXPECT_EQ(again.detail, "Please select all of the required files, \nxdelta3 error: \"xdelta3: invalid file name: "
                            "empty string\"");
}

TEST_F(PatchRunTest, RealToolNeverSeesALargeRomAsItsOwnOutput) {
    // Larger than xdelta3's source window, which is where the tool's own
    // truncation would have cut it; and a patch that applies to it, so that
    // only the refusal keeps the ROM as it is.
    const std::string rom_bytes = random_bytes((64 << 20) + 4096, 3);
    std::string fixed_bytes = rom_bytes;
    fixed_bytes.replace(40 << 20, 9, "FIXED BUG");
    const auto rom = file("Big Game.iso", rom_bytes);
    const auto fixed = file("Big Game fixed.iso", fixed_bytes);
    const auto patch = files / "fix.xdelta";
    ASSERT_TRUE(process::run_captured({"xdelta3", "-efs", rom, fixed, patch}).ending.succeeded());
    pick(view.buttons[apply_rom], rom);
    pick(view.buttons[apply_patch_file], patch);
    pick(view.buttons[apply_output], rom);
    AlertText alert = press(apply_action);
    EXPECT_EQ(alert.message, "Error!");
    EXPECT_EQ(alert.detail, "The output file must be different from the input files. \nPlease choose another output "
                            "file; no file was changed.");
    EXPECT_TRUE(read_file(rom) == rom_bytes) << "the ROM was changed";
}

std::set<std::string> names_in(const std::filesystem::path &folder) {
    std::set<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(folder)) {
        names.insert(entry.path().filename());
    }
    return names;
}

mode_t mode_of(const std::filesystem::path &path) {
    struct stat status {};
    EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// Makes a patch with the real tool, as a ROM hacker would have.
void make_patch(const std::filesystem::path &original, const std::filesystem::path &modified,
                const std::filesystem::path &patch) {
    auto run = process::run_captured({"xdelta3", "-efs", original, modified, patch});
    ASSERT_TRUE(run.ending.succeeded()) << run.standard_error;
}

// A run writes a new file beside the chosen output; only a run that succeeds
// puts it in the output's place.
class StagedOutputTest : public PatchRunTest {
  protected:
    void SetUp() override {
        PatchRunTest::SetUp();
        std::string original_bytes = random_bytes(1 << 20, 4);
        std::string modified_bytes = original_bytes;
        modified_bytes.replace(1000, 6, "HACKED");
        original = file("game.sfc", original_bytes);
        modified = file("hack.sfc", modified_bytes);
        patch = files / "hack.xdelta";
        make_patch(original, modified, patch);
        expected = modified_bytes;
    }

    AlertText apply_to(const std::filesystem::path &output) { return apply(original, patch, output); }

    struct WrongDump {
        std::filesystem::path rom;
        std::filesystem::path patch;
    };
    // A patch for a disc image of that size, edited at one place, and another
    // dump of the image that differs from it at a later place: xdelta3 writes
    // the windows before that one, then stops at its checksum.
    WrongDump wrong_dump(std::size_t size, std::size_t edited_at, std::size_t differs_at, unsigned seed) {
        const std::string disc = random_bytes(size, seed);
        std::string hacked = disc;
        hacked.replace(edited_at, 4, "EDIT");
        std::string other_dump = disc;
        other_dump.replace(differs_at, 4, "DUMP");
        const auto disc_patch = files / "disc.xdelta";
        make_patch(file("disc.iso", disc), file("disc hack.iso", hacked), disc_patch);
        return {file("disc other dump.iso", other_dump), disc_patch};
    }

    std::filesystem::path original;
    std::filesystem::path modified;
    std::filesystem::path patch;
    std::string expected;
};

TEST_F(StagedOutputTest, WrongRomThatFailsLateLeavesTheEarlierOutputAsItWas) {
    // xdelta3 writes window after window, and stops at the first whose
    // checksum fails: here after about 36 MiB.
    const auto [other, big_patch] = wrong_dump(40 << 20, 12 << 20, 36 << 20, 5);
    const auto output = file("patched disc.iso", "the earlier output");
    const auto before = names_in(files.path());

    pick(view.buttons[apply_rom], other);
    pick(view.buttons[apply_patch_file], big_patch);
    pick(view.buttons[apply_output], output);
    AlertText alert = press(apply_action);
    EXPECT_EQ(alert.message, "Error!");
    EXPECT_NE(alert.detail.find("checksum mismatch"), std::string::npos) << alert.detail;
    EXPECT_EQ(read_file(output), "the earlier output");
    EXPECT_EQ(names_in(files.path()), before);
}

// Makes files in the folder until the file system has no room for another:
// no inode left, or no entry left in a FAT root folder.
void fill_up(const std::filesystem::path &folder) {
    for (int i = 0; i < 100000; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "F%05d.BIN", i);
        FileDescriptor fd{open((folder / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)};
        if (!fd) {
            // fusefat says that a full root folder does not permit it, or
            // (Debian 13's) denies it.
            ASSERT_TRUE(errno == ENOSPC || errno == EPERM || errno == EACCES) << std::strerror(errno);
            return;
        }
    }
    FAIL() << folder << " never filled up";
}

// No room for a new file beside an existing output: the tool would have
// written the output itself, as it went, and a run that fails would leave
// it destroyed. The run is refused instead.
TEST_F(StagedOutputTest, ExistingOutputWithNoRoomBesideItIsRefused) {
    // A ROM of another dump, which fails after its first windows.
    const auto [other, big_patch] = wrong_dump(20 << 20, 1 << 20, 16 << 20, 6);

    struct Place {
        const char *kind;
        std::filesystem::path folder;
    };
    std::vector<Place> places;
    const auto tmpfs = files / "few inodes";
    std::filesystem::create_directory(tmpfs);
    const bool small_mounted = mount("tmpfs", tmpfs.c_str(), "tmpfs", 0, "size=64m,nr_inodes=32") == 0;
    // Gone with the test, however it ends.
    const std::unique_ptr<const char, decltype([](const char *folder) { umount2(folder, MNT_DETACH); })> unmounted{
        small_mounted ? tmpfs.c_str() : nullptr};
    if (small_mounted) {
        places.push_back({"a file system with no inode left", tmpfs});
    } else {
        std::cout << "no small file system can be mounted here: " << std::strerror(errno) << "\n";
    }
    FatMount card{FatKind::fat, {"-F", "16", "-r", "16"}};
    if (card.mounted()) {
        places.push_back({"a FAT16 card whose root folder is full", card / ""});
    } else {
        std::cout << "not on FAT: " << card.why_not() << "\n";
    }
    for (const Place &place : places) {
        SCOPED_TRACE(place.kind);
        const auto output = place.folder / "PATCHED.ISO";
        write_file(output, "the earlier output");
        fill_up(place.folder);
        const auto before = names_in(place.folder);
        pick(view.buttons[apply_rom], other);
        pick(view.buttons[apply_patch_file], big_patch);
        pick(view.buttons[apply_output], output);
        AlertText alert = press(apply_action);
        std::cout << place.kind << ": " << alert.detail << "\n";
        EXPECT_EQ(alert.message, "Error!");
        EXPECT_TRUE(alert.detail.starts_with(output.string() + " cannot be replaced; no file was changed. \n"))
            << alert.detail;
        EXPECT_TRUE(read_file(output) == "the earlier output") << "the earlier output was written over";
        EXPECT_EQ(names_in(place.folder), before);
    }
    if (places.empty()) {
        GTEST_SKIP() << "neither file system could be mounted here";
    }
}

TEST_F(StagedOutputTest, SuccessReplacesTheOutputAndKeepsItsPermissions) {
    const auto replaced = file("replaced.sfc", "earlier");
    chmod(replaced.c_str(), 0640);
    AlertText alert = apply_to(replaced);
    EXPECT_EQ(alert.detail, "ROM successfully patched!");
    EXPECT_TRUE(read_file(replaced) == expected);
    EXPECT_EQ(mode_of(replaced), 0640u);

    const mode_t mask = umask(022);
    const auto fresh = files / "fresh.sfc";
    alert = apply_to(fresh);
    umask(mask);
    EXPECT_EQ(alert.detail, "ROM successfully patched!");
    EXPECT_TRUE(read_file(fresh) == expected);
    EXPECT_EQ(mode_of(fresh), 0644u);

    // Through a link: the link stays, and the file that it leads to is
    // replaced, in the folder where it is.
    std::filesystem::create_directory(files / "elsewhere");
    const auto target = file("elsewhere/target.sfc", "earlier");
    const auto link = files / "link.sfc";
    std::filesystem::create_symlink(target, link);
    alert = apply_to(link);
    EXPECT_EQ(alert.detail, "ROM successfully patched!");
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(std::filesystem::read_symlink(link), target);
    EXPECT_TRUE(read_file(target) == expected);
    EXPECT_EQ(names_in(files / "elsewhere"), (std::set<std::string>{"target.sfc"}));
    EXPECT_EQ(names_in(files.path()), (std::set<std::string>{"elsewhere", "fresh.sfc", "game.sfc", "hack.sfc",
                                                             "hack.xdelta", "link.sfc", "replaced.sfc"}));
}

TEST_F(StagedOutputTest, OutputThatIsNoFileIsWrittenDirectly) {
    // A device takes what is written to it; xdelta3 reports its own error.
    AlertText alert = apply_to("/dev/full");
    EXPECT_EQ(alert.message, "Error!");
    EXPECT_EQ(alert.detail,
              "An error has occurred, \nxdelta3 error: \"xdelta3: write failed: /dev/full: No space left on device\"");
}

TEST_F(StagedOutputTest, FolderWhereNoFileCanBeMade) {
    std::filesystem::create_directory(files / "read-only");
    const auto folder = files / "read-only";
    if (mount("tmpfs", folder.c_str(), "tmpfs", MS_RDONLY, nullptr) != 0) {
        GTEST_SKIP() << "no read-only folder can be mounted here: " << std::strerror(errno);
    }
    AlertText alert = apply_to(folder / "patched.sfc");
    umount(folder.c_str());
    EXPECT_EQ(alert.message, "Error!");
    EXPECT_EQ(alert.detail, "An error has occurred, \nxdelta3 error: \"xdelta3: file open failed: write: " +
                                (folder / "patched.sfc").string() + ": Read-only file system\"");
}

// A full memory card: the tool names the file that it writes, which the user
// knows by the chosen name only.
TEST_F(StagedOutputTest, FullFileSystemIsReportedUnderTheChosenName) {
    const auto small = files / "small";
    std::filesystem::create_directory(small);
    if (mount("tmpfs", small.c_str(), "tmpfs", 0, "size=256k") != 0) {
        GTEST_SKIP() << "no small file system can be mounted here: " << std::strerror(errno);
    }
    const auto output = small / "patched.sfc";
    AlertText alert = apply_to(output);
    const auto left = names_in(small);
    umount(small.c_str());
    EXPECT_EQ(alert.detail, "An error has occurred, \nxdelta3 error: \"xdelta3: write failed: " + output.string() +
                                ": No space left on device\"");
    EXPECT_TRUE(left.empty());
}

// FAT (memory cards) can hold no file without a name: the new file has a
// hidden name there, and is gone after a run all the same.
TEST_F(StagedOutputTest, OnFatTheOutputChangesOnlyWithASuccess) {
    FatMount card;
    if (!card.mounted()) {
        GTEST_SKIP() << card.why_not();
    }
    const auto output = card / "patched.sfc";
    write_file(output, "earlier");
    AlertText alert = apply_to(output);
    EXPECT_EQ(alert.detail, "ROM successfully patched!");
    EXPECT_TRUE(read_file(output) == expected);
    EXPECT_EQ(names_in(card / ""), (std::set<std::string>{"patched.sfc"}));

    // Another dump of the game fails the patch's checksum. (The FAT driver
    // of the tests cannot shorten a file: a new one is written.)
    std::filesystem::remove(output);
    write_file(output, "earlier");
    const auto other_dump = file("other dump.sfc", random_bytes(1 << 20, 6));
    alert = apply(other_dump, patch, output);
    EXPECT_EQ(alert.message, "Error!");
    EXPECT_NE(alert.detail.find("checksum mismatch"), std::string::npos) << alert.detail;
    EXPECT_EQ(read_file(output), "earlier");
    EXPECT_EQ(names_in(card / ""), (std::set<std::string>{"patched.sfc"}));
}

// Another run into the same folder, in a process of its own, held before
// xdelta3 has read anything of its patch, which comes through a FIFO.
class HeldRun {
  public:
    HeldRun(const std::filesystem::path &rom, const std::filesystem::path &patch, const std::filesystem::path &output,
            const std::filesystem::path &fifo)
        : patch_{patch} {
        EXPECT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        pid_ = fork();
        if (pid_ == 0) {
            staged_output::StagedOutput staged{output};
            auto run = process::run_captured({"xdelta3", "-dfs", rom, fifo, staged.write_path()}, staged.descriptor());
            _exit(run.ending.succeeded() && staged.commit() == 0 ? 0 : 1);
        }
        // Opens once xdelta3 has opened its end.
        patch_writer_ = FileDescriptor{open(fifo.c_str(), O_WRONLY | O_CLOEXEC)};
    }
    ~HeldRun() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    HeldRun(const HeldRun &) = delete;
    HeldRun &operator=(const HeldRun &) = delete;

    // A kill that no program can catch, as the desktop's Force Quit sends.
    void kill_it() {
        const pid_t pid = std::exchange(pid_, 0);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    // Lets xdelta3 read its patch; whether the run then succeeded.
    bool finish() {
        const std::string bytes = read_file(patch_);
        EXPECT_EQ(write(patch_writer_.get(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        patch_writer_.reset();
        int status = 0;
        EXPECT_EQ(waitpid(std::exchange(pid_, 0), &status, 0) > 0, true);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

  private:
    std::filesystem::path patch_;
    pid_t pid_ = 0;
    FileDescriptor patch_writer_;
};

bool is_hidden_new_file(const std::string &name) { return name.starts_with(".pimbrel-") && name.size() == 17; }

// Whether a lock of the file can be had: no run writes to it any more.
bool lockable(const std::filesystem::path &path) {
    FileDescriptor fd{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    struct flock whole {};
    whole.l_type = F_RDLCK;
    return fd && fcntl(fd.get(), F_OFD_SETLK, &whole) == 0;
}

// Whether a write lock on the first terabyte could be had: no lock of
// another open file lies on the data.
bool data_unlocked(const std::filesystem::path &path) {
    FileDescriptor fd{open(path.c_str(), O_RDWR | O_CLOEXEC)};
    struct flock data {};
    data.l_type = F_WRLCK;
    data.l_whence = SEEK_SET;
    data.l_len = off_t{1} << 40;
    return fd && fcntl(fd.get(), F_OFD_GETLK, &data) == 0 && data.l_type == F_UNLCK;
}

// On FAT and exFAT a run's new file has a name, which a kill that no program
// can catch leaves behind; the next run into the folder removes it. Not the
// file of a run that still writes, though, nor a file of the user's that only
// looks like one.
class MemoryCardTest : public StagedOutputTest, public ::testing::WithParamInterface<FatKind> {};

TEST_P(MemoryCardTest, NextRunRemovesOnlyWhatAKilledRunLeft) {
    FatMount card{GetParam()};
    if (!card.mounted()) {
        GTEST_SKIP() << card.why_not();
    }
    const std::set<std::string> users_own{".pimbrel-abc",     ".pimbrel-ABCDEFGHI",    ".pimbrel-ABCD-FGH",
                                          "pimbrel-ABCDEFGH", ".pimbrel-ABCDEFGH.sfc", ".pimbrel-ABCDEFG"};
    for (const auto &name : users_own) {
        write_file(card / name, "the user's own");
    }
    // Of the form, but a folder.
    std::filesystem::create_directory(card / ".pimbrel-Folder12");
    auto expected_names = users_own;
    expected_names.insert(".pimbrel-Folder12");

    for (bool killed : {true, false}) {
        SCOPED_TRACE(killed ? "the other run killed" : "the other run still writing");
        const auto first = card / (killed ? "first killed.sfc" : "first.sfc");
        HeldRun other{original, patch, first, files / (killed ? "patch killed" : "patch held")};
        std::string its_file;
        ASSERT_TRUE(iterate_until([&] {
            for (const auto &name : names_in(card / "")) {
                if (is_hidden_new_file(name) && !expected_names.contains(name)) {
                    its_file = name;
                }
            }
            return !its_file.empty();
        })) << "the other run made no new file";
        if (killed) {
            other.kill_it();
            // xdelta3 ends with it, and with xdelta3 the lock.
            ASSERT_TRUE(iterate_until([&] { return lockable(card / its_file); }));
            EXPECT_TRUE(names_in(card / "").contains(its_file)) << "nothing was left to remove";
        }

        const auto second = card / (killed ? "second after a kill.sfc" : "second.sfc");
        AlertText alert = apply_to(second);
        EXPECT_EQ(alert.detail, "ROM successfully patched!");
        EXPECT_TRUE(read_file(second) == expected);
        expected_names.insert(second.filename());
        if (killed) {
            EXPECT_EQ(names_in(card / ""), expected_names);
        } else {
            // Its lock keeps other runs off, and reaches none of the data
            // that its tool writes.
            EXPECT_FALSE(lockable(card / its_file));
            EXPECT_TRUE(data_unlocked(card / its_file));
            auto with_its_file = expected_names;
            with_its_file.insert(its_file);
            EXPECT_EQ(names_in(card / ""), with_its_file);
            EXPECT_TRUE(other.finish());
            EXPECT_TRUE(read_file(first) == expected);
            expected_names.insert(first.filename());
            EXPECT_EQ(names_in(card / ""), expected_names);
        }
    }
    for (const auto &name : users_own) {
        EXPECT_EQ(read_file(card / name), "the user's own") << name;
    }
}

// The sweep goes before the run's own new file is made, and spares the
// run's own files, whose names a person chose.
TEST_F(StagedOutputTest, SweepSparesTheFilesOfTheRunThatLookLikeLeftovers) {
    FatMount card;
    if (!card.mounted()) {
        GTEST_SKIP() << card.why_not();
    }
    const auto rom = card / ".pimbrel-RomFile1";
    const auto own_patch = card / ".pimbrel-PatchAbc";
    const auto output = card / ".pimbrel-OutputAb";
    write_file(rom, read_file(original));
    write_file(own_patch, read_file(patch));
    write_file(output, "the earlier output");
    AlertText alert = apply(rom, own_patch, output);
    EXPECT_EQ(alert.detail, "ROM successfully patched!");
    EXPECT_TRUE(read_file(rom) == read_file(original));
    EXPECT_TRUE(read_file(own_patch) == read_file(patch));
    EXPECT_TRUE(read_file(output) == expected);
    EXPECT_EQ(names_in(card / ""),
              (std::set<std::string>{".pimbrel-RomFile1", ".pimbrel-PatchAbc", ".pimbrel-OutputAb"}));
}

// A card answers to every spelling of a name, and fusefat gives each
// spelling an inode number of its own: the run's files are told apart by
// their names too, in a folder that folds case, and only there.
TEST_P(MemoryCardTest, OtherSpellingsOfTheRunsFilesAreTheSameFiles) {
    FatMount card{GetParam()};
    if (!card.mounted()) {
        GTEST_SKIP() << card.why_not();
    }
    write_file(card / "game.sfc", "a ROM");
    write_file(files / "game.sfc", "a ROM");
    write_file(files / "Game.sfc", "another ROM");
    struct Case {
        std::filesystem::path first;
        std::filesystem::path second;
        bool same;
    };
    for (const Case &c : {
             Case{card / "game.sfc", card / "Game.sfc", true},
             Case{card / "game.sfc", card / "GAME.SFC", true},
             Case{card / "game.sfc", card / "game.sfc", true},
             Case{card / "game.sfc", card / "games.sfc", false},
             // Two files, in a folder that tells capitals apart.
             Case{files / "game.sfc", files / "Game.sfc", false},
             Case{files / "game.sfc", files / "GAME.SFC", false},
             Case{card / "game.sfc", files / "game.sfc", false},
         }) {
        SCOPED_TRACE(c.first.string() + " and " + c.second.string());
        EXPECT_EQ(same_file::same(c.first, c.second), c.same);
    }

    // A ROM whose name looks like a leftover, chosen with other capitals, is
    // not taken for one by the next run's sweep.
    const auto leftover_look = card / ".pimbrel-abcdefgh";
    write_file(leftover_look, "a ROM");
    {
        staged_output::StagedOutput staged{card / "out.sfc", {card / ".PIMBREL-ABCDEFGH"}};
        EXPECT_NE(staged.descriptor(), -1);
    }
    EXPECT_TRUE(std::filesystem::exists(leftover_look));
}

INSTANTIATE_TEST_SUITE_P(Cards, MemoryCardTest, ::testing::Values(FatKind::fat, FatKind::exfat),
                         [](const auto &kind) { return kind.param == FatKind::fat ? "Fat" : "ExFat"; });

// A file written and synced, as an earlier output that has long been on the disc.
void write_synced(const std::filesystem::path &path, const std::string &bytes) {
    write_file(path, bytes);
    FileDescriptor fd{open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    ASSERT_TRUE(fd && fsync(fd.get()) == 0) << path << ": " << std::strerror(errno);
}

// What a file holds, in a few words, for a failure message.
std::string which(const std::string &found, const std::string &earlier) {
    if (found == earlier) {
        return "the earlier file";
    }
    const auto zeros = static_cast<std::size_t>(std::count(found.begin(), found.end(), '\0'));
    return std::to_string(found.size()) + " bytes, " + std::to_string(zeros) + " of them zeros";
}

// The power goes moments after "Success!", once another program's sync has
// committed the file system's log: the file under the output's name is the
// earlier one or the new one, whole, on every file system.
class PowerCutTest : public PatchRunTest, public ::testing::WithParamInterface<DiscKind> {};

TEST_P(PowerCutTest, ReplacedOutputIsTheEarlierOrTheNewWhole) {
    DiscMount disc{GetParam()};
    if (!disc.mounted()) {
        GTEST_SKIP() << disc.why_not();
    }
    const std::string rom_bytes = random_bytes(64 << 20, 6);
    std::string hacked_bytes = rom_bytes;
    hacked_bytes.replace(30 << 20, 12, "ROM HACK 2.0");
    const auto rom = file("game.sfc", rom_bytes);
    const auto hacked = file("hack.sfc", hacked_bytes);
    const auto own_patch = files / "hack.xdelta";
    make_patch(rom, hacked, own_patch);

    struct Run {
        const char *what;
        Button first, second, output, action;
        std::filesystem::path read_first, read_second;
    };
    for (const Run &run :
         {Run{"apply", apply_rom, apply_patch_file, apply_output, apply_action, rom, own_patch},
          Run{"create", create_original, create_modified, create_output, create_action, rom, hacked}}) {
        SCOPED_TRACE(run.what);
        const auto output = disc / (std::string{run.what} + " output");
        const std::string earlier = random_bytes(48 << 20, 7);
        write_synced(output, earlier);
        pick(view.buttons[run.first], run.read_first);
        pick(view.buttons[run.second], run.read_second);
        pick(view.buttons[run.output], output);
        ASSERT_EQ(press(run.action).message, "Success!");
        write_synced(disc / "another program's file", "saved");

        ASSERT_EQ(disc.cut_power_and_mount_again(), "");
        const std::string found = read_file(output);
        if (run.action == apply_action) {
            EXPECT_TRUE(found == earlier || found == hacked_bytes) << which(found, earlier);
        } else if (found != earlier) {
            // A whole patch makes the modified ROM again.
            const auto remade = files / "remade.sfc";
            auto applied = process::run_captured({"xdelta3", "-dfs", rom, output, remade});
            EXPECT_TRUE(applied.ending.succeeded() && read_file(remade) == hacked_bytes)
                << which(found, earlier) << ": " << applied.standard_error;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Discs, PowerCutTest,
                         ::testing::Values(DiscKind::ext4, DiscKind::ext4_noauto_da_alloc, DiscKind::xfs,
                                           DiscKind::btrfs),
                         [](const auto &kind) {
                             switch (kind.param) {
                             case DiscKind::ext4:
                                 return "Ext4";
                             case DiscKind::ext4_noauto_da_alloc:
                                 return "Ext4NoAutoDaAlloc";
                             case DiscKind::xfs:
                                 return "Xfs";
                             case DiscKind::btrfs:
                                 return "Btrfs";
                             }
                             return "Unknown";
                         });

// The pages share their cells: the modified ROM read on one page is the
// output written on the other, and the patch read on one is the patch
// written on the other.
TEST_F(StagedOutputTest, FileChosenToBeReadIsReplacedOnlyWhenTheUserSaysSo) {
    const std::string own_hack = read_file(modified);
    pick(view.buttons[create_original], original);
    pick(view.buttons[create_modified], modified);
    pick(view.buttons[apply_rom], original);
    pick(view.buttons[apply_patch_file], patch);

    g_signal_emit_by_name(view.buttons[apply_action], "clicked");
    ReplaceQuestion question = answer_replace_question("cancel");
    EXPECT_EQ(question.heading, "Replace “hack.sfc”?");
    EXPECT_EQ(question.body, modified.string() + " was chosen as a file to read. This run will replace it, and what it "
                                                 "holds now will be lost.");
    EXPECT_EQ(question.responses, (std::vector<std::string>{"_Cancel", "_Replace"}));
    EXPECT_EQ(question.default_response, "cancel");
    EXPECT_EQ(question.parent, view.window);
    EXPECT_TRUE(question.modal);
    iterate_for(std::chrono::milliseconds{200});
    EXPECT_EQ(open_alert_count(), 0u);
    EXPECT_EQ(read_file(modified), own_hack);
    EXPECT_EQ(names_in(files.path()), (std::set<std::string>{"game.sfc", "hack.sfc", "hack.xdelta"}));

    // Nothing was used up: the same question again, and this time yes.
    g_signal_emit_by_name(view.buttons[apply_action], "clicked");
    answer_replace_question("replace");
    AlertText alert = take_alert();
    EXPECT_EQ(alert.detail, "ROM successfully patched!");
    EXPECT_TRUE(read_file(modified) == expected);

    // The patch read on the Apply patch page is the Create patch page's output.
    pick(view.buttons[apply_patch_file], patch);
    pick(view.buttons[create_original], original);
    pick(view.buttons[create_modified], modified);
    const std::string patch_bytes = read_file(patch);
    g_signal_emit_by_name(view.buttons[create_action], "clicked");
    question = answer_replace_question("cancel");
    EXPECT_EQ(question.heading, "Replace “hack.xdelta”?");
    iterate_for(std::chrono::milliseconds{200});
    EXPECT_EQ(open_alert_count(), 0u);
    EXPECT_EQ(read_file(patch), patch_bytes);
}

// A file dropped on a button, as the drop target takes it from a drag.
void drop_on(GtkButton *button, const std::filesystem::path &path) {
    auto controllers = ObjectRef<GListModel>::adopt(gtk_widget_observe_controllers(GTK_WIDGET(button)));
    ObjectRef<GtkDropTarget> target;
    for (guint i = 0; i < g_list_model_get_n_items(controllers.get()); ++i) {
        auto controller = ObjectRef<GObject>::adopt(G_OBJECT(g_list_model_get_item(controllers.get(), i)));
        if (GTK_IS_DROP_TARGET(controller.get())) {
            target = ObjectRef<GtkDropTarget>::take_ref(GTK_DROP_TARGET(controller.get()));
        }
    }
    ASSERT_TRUE(target) << "the button takes no drops";
    auto file = ObjectRef<GFile>::adopt(g_file_new_for_path(path.c_str()));
    GValue value = G_VALUE_INIT;
    g_value_init(&value, G_TYPE_FILE);
    g_value_set_object(&value, file.get());
    gboolean taken = FALSE;
    g_signal_emit_by_name(target.get(), "drop", &value, 1.0, 1.0, &taken);
    g_value_unset(&value);
    ASSERT_TRUE(taken);
    // The drop is stored once its type has been checked.
    OwnedString label{g_filename_display_basename(path.c_str())};
    EXPECT_TRUE(iterate_until([&] { return g_strcmp0(gtk_button_get_label(button), label.get()) == 0; }));
}

// A file dropped on a button while the question is open is that button's
// choice, whichever the answer: the button shows it, and the next run reads
// it. The run that the question was about would have used the ROM taken
// before it, so "Replace" runs nothing either, and the next press asks about
// the files on the buttons.
TEST_F(StagedOutputTest, FileDroppedWhileTheQuestionIsOpenIsWhatTheNextRunReads) {
    const std::string own_hack = read_file(modified);
    const std::string rom_bytes = read_file(original);
    const auto other_dump = file("game (other copy).sfc", rom_bytes);
    for (const char *answer : {"cancel", "replace"}) {
        SCOPED_TRACE(answer);
        write_file(original, rom_bytes);
        write_file(modified, own_hack);
        pick(view.buttons[create_modified], modified);
        pick(view.buttons[apply_rom], original);
        pick(view.buttons[apply_patch_file], patch);

        g_signal_emit_by_name(view.buttons[apply_action], "clicked");
        ASSERT_TRUE(iterate_until([] { return open_question_count() == 1; }));
        drop_on(view.buttons[apply_rom], other_dump);
        // Only the dropped copy is there to be read.
        std::filesystem::remove(original);
        answer_replace_question(answer);
        // A run would have shown its alert before the answer returned.
        EXPECT_EQ(open_alert_count(), 0u);
        EXPECT_EQ(read_file(modified), own_hack);
        EXPECT_STREQ(gtk_button_get_label(view.buttons[apply_rom]), "game (other copy).sfc");

        g_signal_emit_by_name(view.buttons[apply_action], "clicked");
        const ReplaceQuestion question = answer_replace_question("replace");
        EXPECT_EQ(question.heading, "Replace “hack.sfc”?");
        AlertText alert = take_alert();
        EXPECT_EQ(alert.detail, "ROM successfully patched!");
        EXPECT_TRUE(read_file(modified) == expected);
    }
}

TEST_F(StagedOutputTest, OutputNamedInTheSaveDialogIsNotAskedAbout) {
    const auto output = file("patched.sfc", "earlier");
    AlertText alert = apply_to(output); // the save dialog asked already
    EXPECT_EQ(open_question_count(), 0u);
    EXPECT_EQ(alert.detail, "ROM successfully patched!");
    EXPECT_TRUE(read_file(output) == expected);

    // Nor is a file chosen to be read that is not there (yet).
    const auto gone = file("gone.sfc", "x");
    pick(view.buttons[create_modified], gone);
    std::filesystem::remove(gone);
    pick(view.buttons[apply_rom], original);
    pick(view.buttons[apply_patch_file], patch);
    alert = press(apply_action);
    EXPECT_EQ(open_question_count(), 0u);
    EXPECT_EQ(alert.detail, "ROM successfully patched!");
    EXPECT_TRUE(read_file(gone) == expected);
}

} // namespace
} // namespace pimbrel::test
