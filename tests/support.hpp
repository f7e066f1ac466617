// Helpers for tests that drive the real window on a real (virtual) display.
#pragma once

#include "object_ref.hpp"
#include "scratch_files.hpp"

#include <adwaita.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pimbrel::test {

// The application every test of a process shares: registered once, with the
// program's own identifier, on the test's private session bus.
AdwApplication *application();

// Runs the main loop until the condition holds or the time is up.
bool iterate_until(const std::function<bool()> &condition,
                   std::chrono::milliseconds timeout = std::chrono::seconds{10});
// Runs the main loop for a while, to let pending work settle.
void iterate_for(std::chrono::milliseconds duration);

// The visible toplevels of one type, oldest first.
std::vector<GtkWindow *> toplevels_of_type(GType type);
// Waits for exactly one visible toplevel of that type and returns it.
GtkWindow *wait_for_toplevel(GType type);

// A main window as build_ui leaves it, found among the toplevels.
struct MainWindowView {
    GtkWindow *window = nullptr;
    GtkNotebook *notebook = nullptr;
    // Page-major: [0..3] Apply patch page, [4..7] Create patch page.
    std::vector<GtkButton *> buttons;
};
// Builds one more main window through build_ui and finds its widgets.
MainWindowView open_main_window();
void destroy_all_windows();

// Button indexes in MainWindowView::buttons.
enum Button {
    apply_rom = 0,
    apply_patch_file = 1,
    apply_output = 2,
    apply_action = 3,
    create_original = 4,
    create_modified = 5,
    create_output = 6,
    create_action = 7,
};

// The one open file chooser, once it has settled.
GtkFileChooser *wait_for_chooser();
// Chooses the file and accepts, or cancels when file is nullptr.
void answer_chooser(GtkFileChooser *chooser, GFile *file);
// Presses a file button and picks the path in its chooser.
void pick(GtkButton *button, const std::filesystem::path &path);

// What an alert showed, read from the message dialog GTK puts on screen.
struct AlertText {
    std::string message;
    std::string detail;
    GtkWindow *parent = nullptr;
    bool modal = false;
};
// Waits for the one open alert, reads it and closes it.
AlertText take_alert();
size_t open_alert_count();

// The question asked before a run writes over a file that was chosen to be
// read.
struct ReplaceQuestion {
    std::string heading;
    std::string body;
    std::vector<std::string> responses; // labels, in order
    std::string default_response;
    GtkWindow *parent = nullptr;
    bool modal = false;
};
// Waits for the one open question, reads it and answers it with the
// response's id ("cancel" or "replace").
ReplaceQuestion answer_replace_question(const char *response);
size_t open_question_count();

// Whether a run's arguments are the expected ones. The last expected one is
// the chosen output: xdelta3 writes a new hidden file of the program's
// beside it, which takes its place when the run succeeds; an output that
// was not chosen stays an empty argument.
::testing::AssertionResult ran_with(const std::vector<std::string> &actual, const std::vector<std::string> &expected);

// A FAT file system, as on the SD cards and USB sticks that carry ROMs to
// handhelds, mounted through FUSE in a folder of its own for the life of the
// object: FAT (fusefat, on an image), or exFAT, as cards over 32 GB come
// (exfat-fuse, on a loop device). Neither can hold a file without a name.
// Mounting needs root: without it, the reason is in why_not() and nothing is
// mounted.
enum class FatKind { fat, exfat };
class FatMount {
  public:
    // format_options go to mkfs before the image, as "-F 16 -r 16" for a
    // FAT16 whose root folder holds only 16 entries.
    explicit FatMount(FatKind kind = FatKind::fat, const std::vector<std::string> &format_options = {});
    ~FatMount();
    FatMount(const FatMount &) = delete;
    FatMount &operator=(const FatMount &) = delete;
    bool mounted() const { return why_not_.empty(); }
    const std::string &why_not() const { return why_not_; }
    std::filesystem::path operator/(const std::string &name) const { return folder_.path() / "card" / name; }

  private:
    ScratchFolder folder_;
    std::string loop_device_;
    std::string why_not_;
};

// A file system that Linux desktops keep users' files on, made on a loop
// device and mounted in a folder of its own for the life of the object, to
// which a power cut can be dealt. Needs root, a loop device and the kind's
// mkfs: without them, the reason is in why_not() and nothing is mounted.
enum class DiscKind { ext4, ext4_noauto_da_alloc, xfs, btrfs };
class DiscMount {
  public:
    explicit DiscMount(DiscKind kind);
    ~DiscMount();
    DiscMount(const DiscMount &) = delete;
    DiscMount &operator=(const DiscMount &) = delete;
    bool mounted() const { return why_not_.empty(); }
    const std::string &why_not() const { return why_not_; }
    std::filesystem::path operator/(const std::string &name) const { return folder_.path() / "disc" / name; }
    // The power is cut as xfstests cuts it: the file system stops at once,
    // without writing out its log or anything else, and is then mounted
    // again, as after a restart. Empty, or what could not be done.
    std::string cut_power_and_mount_again();

  private:
    std::string mount_it();

    ScratchFolder folder_;
    std::string type_;
    std::string options_;
    std::string loop_device_;
    std::string why_not_;
};

// A stand-in xdelta3 that shows its arguments, then writes the given
// standard error and standard output and exits with the given status. It
// runs under the run's confinement, as the real tool does, so it writes no
// file of its own: it takes its behaviour from the environment, and stops
// itself until a thread of ours has read its arguments from /proc and let it
// go on.
struct FakeTool {
    std::string standard_error;
    std::string standard_output;
    int exit_status = 0;
    int signal = 0; // when non-zero, the tool kills itself with this signal
};
class FakeXdelta {
  public:
    explicit FakeXdelta(const FakeTool &behaviour);
    ~FakeXdelta();
    FakeXdelta(const FakeXdelta &) = delete;
    FakeXdelta &operator=(const FakeXdelta &) = delete;
    void set(const FakeTool &behaviour);
    // The argument vectors of every call so far, program name left out. An
    // open file passed by its descriptor also says which file it is.
    std::vector<std::vector<std::string>> calls() const;

  private:
    void watch();

    ScratchFolder folder_;
    PathPrefix path_;
    mutable std::mutex mutex_;
    std::vector<std::vector<std::string>> calls_;
    std::atomic<bool> done_{false};
    std::thread watcher_;
};

// A fresh main window for each test, a scratch folder for its files and a
// stand-in xdelta3 on PATH that succeeds.
class WindowTest : public ::testing::Test {
  protected:
    void SetUp() override { view = open_main_window(); }
    void TearDown() override { destroy_all_windows(); }

    // Presses an action button, closes its alert and returns the arguments
    // the tool was given.
    std::vector<std::string> run_action(Button action);

    MainWindowView view;
    ScratchFolder files;
    FakeXdelta tool{{}};
};

} // namespace pimbrel::test
