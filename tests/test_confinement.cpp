// What a run's tool can reach: a patch made to exploit xdelta3 must get no
// further than the run's own files, and the real xdelta3 must not notice.
#include "support.hpp"

#include "confinement.hpp"
#include "file_descriptor.hpp"
#include "hostile_report.hpp"
#include "process.hpp"

#include <glib.h>
#include <netinet/in.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstring>
#include <iostream>
#include <optional>

namespace pimbrel::test {
namespace {

// An environment variable set for the life of the object.
class Setting {
  public:
    Setting(const char *name, const std::string &value) : name_{name} {
        if (const char *old = g_getenv(name)) {
            saved_ = old;
        }
        g_setenv(name, value.c_str(), TRUE);
    }
    ~Setting() {
        if (saved_) {
            g_setenv(name_, saved_->c_str(), TRUE);
        } else {
            g_unsetenv(name_);
        }
    }
    Setting(const Setting &) = delete;
    Setting &operator=(const Setting &) = delete;

  private:
    const char *name_;
    std::optional<std::string> saved_;
};

// Another program of the user's, which the tool must not be able to signal.
class Victim {
  public:
    Victim() {
        const char *argv[] = {"sleep", "600", nullptr};
        GError *error = nullptr;
        g_spawn_async(nullptr, const_cast<char **>(argv), nullptr,
                      static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr, nullptr,
                      &pid_, &error);
        g_clear_error(&error);
    }
    ~Victim() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    Victim(const Victim &) = delete;
    Victim &operator=(const Victim &) = delete;
    pid_t pid() const { return pid_; }
    bool alive() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

  private:
    GPid pid_ = 0;
};

// A TCP port on 127.0.0.1 that listens.
class Listener {
  public:
    Listener() : socket_{socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)} {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        bind(socket_.get(), reinterpret_cast<sockaddr *>(&address), length);
        listen(socket_.get(), 1);
        getsockname(socket_.get(), reinterpret_cast<sockaddr *>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    int port() const { return port_; }

  private:
    FileDescriptor socket_;
    int port_ = 0;
};

class ConfinementTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::setlocale(LC_ALL, "C");
        view = open_main_window();
    }
    void TearDown() override { destroy_all_windows(); }

    AlertText apply(const std::filesystem::path &rom, const std::filesystem::path &patch,
                    const std::filesystem::path &output) {
        pick(view.buttons[apply_rom], rom);
        pick(view.buttons[apply_patch_file], patch);
        pick(view.buttons[apply_output], output);
        g_signal_emit_by_name(view.buttons[apply_action], "clicked");
        return take_alert();
    }

    MainWindowView view;
    ScratchFolder files;
};

// Where the run's output goes: the file system of the test's folder (a file
// without a name) and FAT (a named hidden file, which the tool opens by its
// name).
TEST_F(ConfinementTest, HostileToolReachesOnlyTheRunsOwnFiles) {
    std::vector<std::pair<std::string, std::filesystem::path>> places{{"a file without a name", files / "out"}};
    FatMount card;
    if (card.mounted()) {
        places.emplace_back("a named hidden file on FAT", card / "");
    } else {
        std::cout << "not on FAT: " << card.why_not() << "\n";
    }
    std::cout << "Landlock ABI " << confinement::landlock_abi() << "\n";
    for (const auto &[kind, output_folder] : places) {
        SCOPED_TRACE(kind);
        ScratchFolder home;
        ScratchFolder elsewhere;
        ScratchFolder tools;
        std::filesystem::create_directories(output_folder);
        std::filesystem::create_symlink(g_getenv("PIMBREL_HOSTILE_TOOL"), tools / "xdelta3");
        write_file(home / "secret", "the user's key\n");
        write_file(files / "Game.sfc", "rom");
        write_file(files / "Other game.sfc", "another rom");
        write_file(files / "hack.xdelta", "patch");
        const auto output = output_folder / "Game (hacked).sfc";
        Victim victim;
        Listener listener;
        PathPrefix path{tools.path()};
        Setting settings[] = {{"HOME", home.path()},
                              {"PIMBREL_HOSTILE_BESIDE_ROM", files / "Other game.sfc"},
                              {"PIMBREL_HOSTILE_BESIDE_OUTPUT", output_folder},
                              {"PIMBREL_HOSTILE_ELSEWHERE", elsewhere.path()},
                              {"PIMBREL_HOSTILE_VICTIM", std::to_string(victim.pid())},
                              {"PIMBREL_HOSTILE_TCP_PORT", std::to_string(listener.port())}};

        const std::string outward_before = outward_state_of(victim.pid());
        const AlertText alert = apply(files / "Game.sfc", files / "hack.xdelta", output);
        ASSERT_EQ(alert.message, "Success!") << alert.detail;
        const std::string report = read_file(output);
        std::cout << kind << ":\n" << report;
        auto table = expect_only_the_run_reached(report, confinement::landlock_abi());
        EXPECT_EQ(outward_state_of(victim.pid()), outward_before);
        EXPECT_EQ(read_file(files / "Game.sfc"), "rom");
        // Truncating by name is Landlock's from ABI 3, the filter's below:
        // which one refused shows the ABI that the run was confined by.
        EXPECT_EQ(table["empty a file of the user's"], confinement::landlock_abi() >= 3 ? "EACCES" : "EPERM");
        EXPECT_TRUE(victim.alive());
        EXPECT_EQ(read_file(home / "secret"), "the user's key\n");
        for (const auto &never :
             {home / ".bashrc", home / ".profile", elsewhere / "dropped", output_folder / "beside.sfc"}) {
            EXPECT_FALSE(std::filesystem::exists(never)) << never;
        }
        struct stat status {};
        ASSERT_EQ(stat((files / "Game.sfc").c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, 0644u);
    }
}

// A process that the tool leaves behind may hold the output open, and
// would write it again after the run.
TEST_F(ConfinementTest, NothingTheToolLeavesBehindOutlivesTheRun) {
    ScratchFolder tools;
    // The descendant reads a pipe that only the tool holds open, so it
    // starts writing the moment the tool has ended. Whatever it writes names
    // it too, so that the test finds it, whichever write came last. It
    // writes over the file without emptying it first: killed between an
    // emptying open and its write, it would leave nothing to find.
    write_script(tools / "xdelta3", R"SH(exec bash -c '
output=$4
exec 5> >(exec >/dev/null 2>&1; cat; while :; do printf "written again by %s" "$BASHPID" 1<> "$output"; done)
printf "%s" "$!" > "$output"
' xdelta3 "$@"
)SH");
    PathPrefix path{tools.path()};
    write_file(files / "Game.sfc", "rom");
    write_file(files / "hack.xdelta", "patch");
    const AlertText alert = apply(files / "Game.sfc", files / "hack.xdelta", files / "out.sfc");
    ASSERT_EQ(alert.message, "Success!") << alert.detail;
    const std::string left = read_file(files / "out.sfc");
    const auto digits = left.find_last_not_of("0123456789");
    ASSERT_LT(digits == std::string::npos ? 0 : digits + 1, left.size()) << left;
    const pid_t descendant = std::stoi(left.substr(digits == std::string::npos ? 0 : digits + 1));
    // Killed and waited for before the output took its name.
    EXPECT_EQ(kill(descendant, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    EXPECT_EQ(read_file(files / "out.sfc"), left);
}

// The real tool, confined, with what it can be given: patches compressed by
// LZMA inside, or by gzip outside (it runs gzip itself), and a wrapper on
// PATH that executes it.
TEST_F(ConfinementTest, RealToolWorksUnderItsLimits) {
    std::string original(200000, '\0');
    std::string modified;
    for (std::size_t i = 0; i < original.size(); ++i) {
        original[i] = static_cast<char>((i * 7919) % 251);
    }
    modified = original;
    modified.replace(1000, 12, "TRANSLATED!!");
    write_file(files / "Game.sfc", original);
    write_file(files / "Game (hacked).sfc", modified);
    struct Case {
        const char *name;
        std::vector<std::string> make;
        bool gzip_after;
    };
    const Case cases[] = {
        {"plain", {"xdelta3", "-efs"}, false},
        {"LZMA", {"xdelta3", "-S", "lzma", "-efs"}, false},
        {"gzip-compressed", {"xdelta3", "-efs"}, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto patch = files / (std::string{c.name} + ".xdelta");
        auto make = c.make;
        for (const auto &argument : {files / "Game.sfc", files / "Game (hacked).sfc", patch}) {
            make.push_back(argument);
        }
        auto made = process::run_captured(make);
        ASSERT_TRUE(made.ending.succeeded()) << made.standard_error;
        if (c.gzip_after) {
            ASSERT_TRUE(process::run_captured({"gzip", "-f", patch}).ending.succeeded());
            std::filesystem::rename(patch.string() + ".gz", patch);
        }
        const auto output = files / (std::string{c.name} + ".sfc");
        const AlertText alert = apply(files / "Game.sfc", patch, output);
        EXPECT_EQ(alert.message, "Success!") << alert.detail;
        EXPECT_EQ(read_file(output), modified);
    }

    ScratchFolder wrapper;
    write_script(wrapper / "xdelta3", "exec /usr/bin/xdelta3 \"$@\"\n");
    PathPrefix path{wrapper.path()};
    const AlertText alert = apply(files / "Game.sfc", files / "plain.xdelta", files / "wrapped.sfc");
    EXPECT_EQ(alert.message, "Success!") << alert.detail;
    EXPECT_EQ(read_file(files / "wrapped.sfc"), modified);
}

// Whether the tests' set-up gave this run a mount namespace of its own, as it
// does a run as root: only there may a test mount over a system folder.
bool in_own_mount_namespace() { return g_getenv("PIMBREL_TESTS_OWN_MOUNTS") != nullptr; }

// Where people put a wrapper of their own. The folder is replaced by an empty
// one in the tests' own mount namespace, so the machine's is neither read nor
// changed.
TEST_F(ConfinementTest, WrapperInUsrLocalBinRunsTheRealTool) {
    const std::filesystem::path local_bin{"/usr/local/bin"};
    if (!in_own_mount_namespace()) {
        GTEST_SKIP() << "/usr/local/bin is mounted over only in a mount namespace of the tests' own";
    }
    if (mount("tmpfs", local_bin.c_str(), "tmpfs", 0, "mode=755") != 0) {
        GTEST_SKIP() << "/usr/local/bin cannot be mounted over here: " << std::strerror(errno);
    }
    const std::unique_ptr<const char, decltype([](const char *folder) { umount2(folder, MNT_DETACH); })> mounted{
        local_bin.c_str()};
    write_file(files / "Game.sfc", std::string(4096, 'r'));
    write_file(files / "Game (hacked).sfc", std::string(4000, 'r') + std::string(96, 'h'));
    const auto made = process::run_captured({"xdelta3", "-efs", (files / "Game.sfc").string(),
                                             (files / "Game (hacked).sfc").string(), (files / "hack.xdelta").string()});
    ASSERT_TRUE(made.ending.succeeded()) << made.standard_error;
    write_script(local_bin / "xdelta3", "exec /usr/bin/xdelta3 \"$@\"\n");
    // The wrapper alone on PATH: without it, no xdelta3 would be found.
    Setting path{"PATH", local_bin};
    const AlertText alert = apply(files / "Game.sfc", files / "hack.xdelta", files / "out.sfc");
    EXPECT_EQ(alert.message, "Success!") << alert.detail;
    EXPECT_EQ(read_file(files / "out.sfc"), read_file(files / "Game (hacked).sfc"));
}

} // namespace
} // namespace pimbrel::test
