#include "support.hpp"

#include "config.h"
#include "main.hpp"
#include "process.hpp"
#include "ui.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <glib-unix.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace pimbrel::test {

namespace {
// gtest writes each test's name as it starts; through a pipe, unflushed, that
// would be lost with the rest when a hung program is ended by its timeout.
[[maybe_unused]] const bool stdout_line_buffered = std::setvbuf(stdout, nullptr, _IOLBF, 0) == 0;

void write_out(const std::string &text) {
    for (std::size_t done = 0; done < text.size();) {
        const ssize_t written = write(STDERR_FILENO, text.data() + done, text.size() - done);
        if (written <= 0) {
            return;
        }
        done += static_cast<std::size_t>(written);
    }
}

std::string first_line(const std::filesystem::path &path) {
    const std::string text = read_file(path);
    return text.substr(0, text.find('\n'));
}

std::atomic<int> backtraces_written{0};

void write_backtrace(int) {
    std::array<void *, 64> frames{};
    const int count = backtrace(frames.data(), static_cast<int>(frames.size()));
    backtrace_symbols_fd(frames.data(), count, STDERR_FILENO);
    ++backtraces_written;
}

// A test that hangs would otherwise wait for the suite's timeout, many
// minutes later, and say nothing of where it hung. Far past the slowest test
// on a loaded machine, this tells what each thread is blocked in, and
// aborts.
class HangWatchdog : public testing::EmptyTestEventListener {
  public:
    void OnTestStart(const testing::TestInfo &info) override {
        std::lock_guard lock{mutex_};
        name_ = std::string{info.test_suite_name()} + "." + info.name();
        started_ = std::chrono::steady_clock::now();
        running_ = true;
        if (!thread_.joinable()) {
            thread_ = std::thread{[this] { watch(); }};
        }
    }
    void OnTestEnd(const testing::TestInfo &) override {
        std::lock_guard lock{mutex_};
        running_ = false;
    }
    void OnTestProgramEnd(const testing::UnitTest &) override {
        {
            std::lock_guard lock{mutex_};
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) {
            thread_.join();
        }
    }

  private:
    static constexpr auto hung_after = std::chrono::seconds{240};

    void watch() {
        std::unique_lock lock{mutex_};
        while (!stopping_) {
            wake_.wait_for(lock, std::chrono::seconds{1});
            if (running_ && std::chrono::steady_clock::now() - started_ > hung_after) {
                report();
                std::abort();
            }
        }
    }

    void report() const {
        write_out("\n" + name_ + " has run for " + std::to_string(hung_after.count()) + " s: hung. Its threads:\n");
        struct sigaction action {};
        action.sa_handler = write_backtrace;
        sigaction(SIGURG, &action, nullptr);
        std::error_code error;
        for (const auto &task : std::filesystem::directory_iterator{"/proc/self/task", error}) {
            const std::string tid = task.path().filename();
            write_out("thread " + tid + " (" + first_line(task.path() / "comm") + "), in system call " +
                      first_line(task.path() / "syscall") + ", waiting in " + first_line(task.path() / "wchan") + "\n" +
                      read_file(task.path() / "stack"));
            if (std::stol(tid) == static_cast<long>(gettid())) {
                continue;
            }
            const int before = backtraces_written;
            if (syscall(SYS_tgkill, getpid(), std::stoi(tid), SIGURG) == 0) {
                const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds{2};
                while (backtraces_written == before && std::chrono::steady_clock::now() < deadline) {
                    std::this_thread::yield();
                }
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread thread_;
    std::string name_;
    std::chrono::steady_clock::time_point started_;
    bool running_ = false;
    bool stopping_ = false;
};

[[maybe_unused]] const bool hang_watchdog_installed = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new HangWatchdog);
    return true;
}();

// With PIMBREL_TESTS_CHURN_POLL set (build-aux/soak --churn), a thread of
// ours adds a descriptor to the main context and removes it again, over and
// over, as GLib's own worker does now and then when GIO's mount monitor
// comes and goes: each time, the main thread's poll is woken and the
// iteration's checks are skipped (see iterate_until). What a loaded machine
// brings about rarely then happens in nearly every iteration.
[[maybe_unused]] const bool poll_churned = [] {
    if (g_getenv("PIMBREL_TESTS_CHURN_POLL") == nullptr) {
        return false;
    }
    std::thread{[] {
        std::array<int, 2> ends{};
        if (pipe2(ends.data(), O_CLOEXEC) != 0) {
            return;
        }
        while (true) {
            GSource *source = g_unix_fd_source_new(ends[0], G_IO_IN);
            g_source_attach(source, nullptr);
            g_source_destroy(source);
            g_source_unref(source);
        }
    }}.detach();
    return true;
}();
} // namespace

AdwApplication *application() {
    static AdwApplication *shared = [] {
        auto *app = ADW_APPLICATION(g_object_new(ADW_TYPE_APPLICATION, "application-id", APPLICATION_ID, nullptr));
        GError *error = nullptr;
        // Registering runs the application's own start-up, which initialises
        // GTK and libadwaita; the program's start-up check is not connected.
        if (!g_application_register(G_APPLICATION(app), nullptr, &error)) {
            ADD_FAILURE() << "cannot register: " << error->message;
            g_error_free(error);
        }
        // As the program names itself at start-up, on the display that GTK
        // has just opened.
        name_program(APPLICATION_ID);
        // Keeps the application from quitting when a test closes its last window.
        g_application_hold(G_APPLICATION(app));
        return app;
    }();
    return shared;
}

namespace {
// On Wayland, GDK's event source asks libwayland to prepare a read of the
// display's socket when it is prepared, and reads or cancels that read when
// it is checked. But g_main_context_check skips every source's check when
// another thread has added or removed a descriptor of the context during the
// poll, as GLib's own worker does when GIO's mount monitor comes and goes
// with each file chooser. After such an iteration the read stays prepared;
// a test that then calls GTK outside the main loop, into code that waits on
// the display itself (GTK 4.8 presenting a window waits for its activation
// token), blocks for good in wl_display_read_events, waiting for a reader
// that is its own thread. A person's click is always dispatched from inside
// that source, after its check, so the program is not exposed; the tests
// hand control back only after an iteration that dispatched an idle of
// ours at GDK's event priority, whose check, in the same iteration, has
// settled GDK's read. The hang has been seen on GTK 4.8; GTK 4.18's event
// source prepares its read in the same way, so both lines take this path.
void iterate_with_display_settled() {
    bool dispatched = false;
    g_idle_add_full(
        GDK_PRIORITY_EVENTS,
        [](gpointer data) {
            *static_cast<bool *>(data) = true;
            return G_SOURCE_REMOVE;
        },
        &dispatched, nullptr);
    // The idle is ready, so no iteration blocks; one with a source of higher
    // priority ready dispatches only that, and the idle's turn follows.
    while (!dispatched) {
        g_main_context_iteration(nullptr, TRUE);
    }
}
} // namespace

bool iterate_until(const std::function<bool()> &condition, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        // Whatever is ready has its turn, the redraw and the layout at their
        // low priorities among it; the settling iteration after it
        // dispatches only GDK's priority and above.
        if (!g_main_context_iteration(nullptr, FALSE)) {
            std::this_thread::sleep_for(std::chrono::milliseconds{2});
        }
        iterate_with_display_settled();
    }
    return true;
}

void iterate_for(std::chrono::milliseconds duration) {
    iterate_until([] { return false; }, duration);
}

std::vector<GtkWindow *> toplevels_of_type(GType type) {
    std::vector<GtkWindow *> found;
    GListModel *toplevels = gtk_window_get_toplevels();
    for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
        auto window = ObjectRef<GtkWindow>::adopt(GTK_WINDOW(g_list_model_get_item(toplevels, i)));
        if (G_TYPE_CHECK_INSTANCE_TYPE(window.get(), type) && gtk_widget_get_visible(GTK_WIDGET(window.get()))) {
            found.push_back(window.get());
        }
    }
    return found;
}

GtkWindow *wait_for_toplevel(GType type) {
    std::vector<GtkWindow *> found;
    bool appeared = iterate_until([&] {
        found = toplevels_of_type(type);
        return found.size() == 1;
    });
    EXPECT_TRUE(appeared) << "expected one " << g_type_name(type) << ", found " << found.size();
    return appeared ? found.front() : nullptr;
}

MainWindowView open_main_window() {
    auto before = toplevels_of_type(GTK_TYPE_APPLICATION_WINDOW);
    ui::build_ui(GTK_APPLICATION(application()));
    MainWindowView view;
    for (GtkWindow *window : toplevels_of_type(GTK_TYPE_APPLICATION_WINDOW)) {
        if (std::find(before.begin(), before.end(), window) == before.end()) {
            view.window = window;
        }
    }
    EXPECT_NE(view.window, nullptr);
    if (view.window == nullptr) {
        return view;
    }
    view.notebook = GTK_NOTEBOOK(gtk_window_get_child(view.window));
    for (int page = 0; page < gtk_notebook_get_n_pages(view.notebook); ++page) {
        GtkWidget *box = gtk_notebook_get_nth_page(view.notebook, page);
        for (GtkWidget *child = gtk_widget_get_first_child(box); child != nullptr;
             child = gtk_widget_get_next_sibling(child)) {
            view.buttons.push_back(GTK_BUTTON(child));
        }
    }
    iterate_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(view.window)); });
    return view;
}

void destroy_all_windows() {
    // A chooser that a failed test left open is answered, so that it ends the
    // way it would for a user; destroying it under its owner confuses GTK 4.8.
    for (GtkWindow *chooser : toplevels_of_type(GTK_TYPE_FILE_CHOOSER_DIALOG)) {
        gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
    }
    iterate_for(std::chrono::milliseconds{20});
    GListModel *toplevels = gtk_window_get_toplevels();
    while (g_list_model_get_n_items(toplevels) > 0) {
        auto window = ObjectRef<GtkWindow>::adopt(GTK_WINDOW(g_list_model_get_item(toplevels, 0)));
        gtk_window_destroy(window.get());
    }
    iterate_for(std::chrono::milliseconds{20});
}

namespace {

std::string string_property(GObject *object, const char *name) {
    gchar *value = nullptr;
    g_object_get(object, name, &value, nullptr);
    std::string text = value != nullptr ? value : "";
    g_free(value);
    return text;
}

// The first button below the widget, or the first with that label.
GtkButton *find_button(GtkWidget *widget, const char *label = nullptr) {
    if (GTK_IS_BUTTON(widget) &&
        (label == nullptr || g_strcmp0(gtk_button_get_label(GTK_BUTTON(widget)), label) == 0)) {
        return GTK_BUTTON(widget);
    }
    for (GtkWidget *child = gtk_widget_get_first_child(widget); child != nullptr;
         child = gtk_widget_get_next_sibling(child)) {
        if (GtkButton *button = find_button(child, label)) {
            return button;
        }
    }
    return nullptr;
}

GtkWidget *find_widget_of_type(GtkWidget *widget, GType type) {
    if (G_TYPE_CHECK_INSTANCE_TYPE(widget, type)) {
        return widget;
    }
    for (GtkWidget *child = gtk_widget_get_first_child(widget); child != nullptr;
         child = gtk_widget_get_next_sibling(child)) {
        if (GtkWidget *found = find_widget_of_type(child, type)) {
            return found;
        }
    }
    return nullptr;
}

// Alerts always stand over a window. (A file chooser answered before it has
// read its folder may leave a message of its own behind, with no parent.)
std::vector<GtkWindow *> open_alerts() {
    std::vector<GtkWindow *> alerts;
    for (GtkWindow *dialog : toplevels_of_type(GTK_TYPE_MESSAGE_DIALOG)) {
        if (gtk_window_get_transient_for(dialog) != nullptr) {
            alerts.push_back(dialog);
        }
    }
    return alerts;
}

} // namespace

GtkFileChooser *wait_for_chooser() {
    GtkWindow *chooser = wait_for_toplevel(GTK_TYPE_FILE_CHOOSER_DIALOG);
    // Let it read its folder first, as a person would.
    iterate_for(std::chrono::milliseconds{500});
    return chooser != nullptr ? GTK_FILE_CHOOSER(chooser) : nullptr;
}

void answer_chooser(GtkFileChooser *chooser, GFile *file) {
    ASSERT_NE(chooser, nullptr);
    if (file == nullptr) {
        gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
    } else {
        bool saving = gtk_file_chooser_get_action(chooser) == GTK_FILE_CHOOSER_ACTION_SAVE;
        if (saving) {
            // As a person does: go to the folder and type the name.
            auto folder = ObjectRef<GFile>::adopt(g_file_get_parent(file));
            OwnedString name{g_file_get_basename(file)};
            gtk_file_chooser_set_current_folder(chooser, folder.get(), nullptr);
            gtk_file_chooser_set_current_name(chooser, name.get());
        } else {
            gtk_file_chooser_set_file(chooser, file, nullptr);
        }
        // The chooser takes the file once it has read the file's folder.
        EXPECT_TRUE(iterate_until([&] {
            auto chosen = ObjectRef<GFile>::adopt(gtk_file_chooser_get_file(chooser));
            return chosen && g_file_equal(chosen.get(), file);
        })) << "the chooser did not take the file";
        // GTK 4.18's chooser still has reads of its own under way when it
        // takes the file; one that completes after the chooser is gone can
        // crash it. A person never answers that fast.
        iterate_for(std::chrono::milliseconds{400});
        gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
        if (saving) {
            // Choosing an existing file to write asks first; the person says yes.
            iterate_until([&] {
                for (GtkWindow *question : toplevels_of_type(GTK_TYPE_MESSAGE_DIALOG)) {
                    if (gtk_window_get_transient_for(question) == GTK_WINDOW(chooser)) {
                        if (GtkButton *replace = find_button(GTK_WIDGET(question), "_Replace")) {
                            g_signal_emit_by_name(replace, "clicked");
                            return true;
                        }
                    }
                }
                return toplevels_of_type(GTK_TYPE_FILE_CHOOSER_DIALOG).empty();
            });
        }
    }
    EXPECT_TRUE(iterate_until([] { return toplevels_of_type(GTK_TYPE_FILE_CHOOSER_DIALOG).empty(); }))
        << "the chooser did not close";
}

void pick(GtkButton *button, const std::filesystem::path &path) {
    g_signal_emit_by_name(button, "clicked");
    auto file = ObjectRef<GFile>::adopt(g_file_new_for_path(path.c_str()));
    answer_chooser(wait_for_chooser(), file.get());
    // The dialog reports the choice after it has closed.
    OwnedString label{g_filename_display_basename(path.c_str())};
    EXPECT_TRUE(iterate_until([&] { return g_strcmp0(gtk_button_get_label(button), label.get()) == 0; }))
        << "the button does not show " << label.get();
    iterate_for(std::chrono::milliseconds{20});
}

size_t open_alert_count() { return open_alerts().size(); }

AlertText take_alert() {
    AlertText alert;
    std::vector<GtkWindow *> alerts;
    EXPECT_TRUE(iterate_until([&] {
        alerts = open_alerts();
        return alerts.size() == 1;
    })) << "expected one alert, found "
        << alerts.size();
    if (alerts.size() != 1) {
        return alert;
    }
    GtkWindow *dialog = alerts.front();
    alert.message = string_property(G_OBJECT(dialog), "text");
    alert.detail = string_property(G_OBJECT(dialog), "secondary-text");
    alert.parent = gtk_window_get_transient_for(dialog);
    alert.modal = gtk_window_get_modal(dialog);
    g_signal_emit_by_name(find_button(GTK_WIDGET(dialog)), "clicked");
    EXPECT_TRUE(iterate_until([] { return open_alert_count() == 0; })) << "the alert did not close";
    return alert;
}

#if ADW_CHECK_VERSION(1, 5, 0)
namespace {

// libadwaita shows a dialog over a window that is not its own in a window
// of its own, which holds the dialog.
std::vector<AdwAlertDialog *> open_questions() {
    std::vector<AdwAlertDialog *> questions;
    for (GtkWindow *window : toplevels_of_type(GTK_TYPE_WINDOW)) {
        if (GtkWidget *found = find_widget_of_type(GTK_WIDGET(window), ADW_TYPE_ALERT_DIALOG)) {
            questions.push_back(ADW_ALERT_DIALOG(found));
        }
    }
    return questions;
}

} // namespace

size_t open_question_count() { return open_questions().size(); }

ReplaceQuestion answer_replace_question(const char *response) {
    ReplaceQuestion question;
    EXPECT_TRUE(iterate_until([] { return open_question_count() == 1; })) << "no question, or several";
    if (open_question_count() != 1) {
        return question;
    }
    AdwAlertDialog *dialog = open_questions().front();
    auto *window = GTK_WINDOW(gtk_widget_get_root(GTK_WIDGET(dialog)));
    question.heading = adw_alert_dialog_get_heading(dialog);
    question.body = adw_alert_dialog_get_body(dialog);
    for (const char *id : {"cancel", "replace"}) {
        if (adw_alert_dialog_has_response(dialog, id)) {
            question.responses.emplace_back(adw_alert_dialog_get_response_label(dialog, id));
        }
    }
    const char *default_response = adw_alert_dialog_get_default_response(dialog);
    const char *label = adw_alert_dialog_get_response_label(dialog, response);
#else
size_t open_question_count() { return toplevels_of_type(ADW_TYPE_MESSAGE_DIALOG).size(); }

ReplaceQuestion answer_replace_question(const char *response) {
    ReplaceQuestion question;
    GtkWindow *window = wait_for_toplevel(ADW_TYPE_MESSAGE_DIALOG);
    if (window == nullptr) {
        return question;
    }
    auto *dialog = ADW_MESSAGE_DIALOG(window);
    question.heading = adw_message_dialog_get_heading(dialog);
    question.body = adw_message_dialog_get_body(dialog);
    for (const char *id : {"cancel", "replace"}) {
        if (adw_message_dialog_has_response(dialog, id)) {
            question.responses.emplace_back(adw_message_dialog_get_response_label(dialog, id));
        }
    }
    const char *default_response = adw_message_dialog_get_default_response(dialog);
    const char *label = adw_message_dialog_get_response_label(dialog, response);
#endif
    question.default_response = default_response != nullptr ? default_response : "";
    question.parent = gtk_window_get_transient_for(window);
    question.modal = gtk_window_get_modal(window);
    GtkButton *button = find_button(GTK_WIDGET(dialog), label);
    EXPECT_NE(button, nullptr) << "no button answers " << response;
    if (button != nullptr) {
        g_signal_emit_by_name(button, "clicked");
    }
    EXPECT_TRUE(iterate_until([] { return open_question_count() == 0; })) << "the question did not close";
    return question;
}

::testing::AssertionResult ran_with(const std::vector<std::string> &actual, const std::vector<std::string> &expected) {
    auto failure = [&](const std::string &why) {
        auto result = ::testing::AssertionFailure() << why << "\n  ran with:";
        for (const auto &argument : actual) {
            result << " [" << argument << "]";
        }
        result << "\n  expected:";
        for (const auto &argument : expected) {
            result << " [" << argument << "]";
        }
        return result;
    };
    if (expected.empty() || actual.size() != expected.size()) {
        return failure("another number of arguments");
    }
    if (!std::equal(expected.begin(), expected.end() - 1, actual.begin())) {
        return failure("other arguments");
    }
    const std::filesystem::path output = expected.back();
    const std::filesystem::path written = actual.back();
    if (output.empty()) {
        return written.empty() ? ::testing::AssertionSuccess() : failure("an output where none was chosen");
    }
    // A file without a name, open in the output's folder, where the file
    // system can make one.
    const std::string unnamed = "/proc/self/fd/3 -> " + output.parent_path().string() + "/#";
    if (written.string().rfind(unnamed, 0) == 0 && written.string().ends_with(" (deleted)")) {
        return ::testing::AssertionSuccess();
    }
    const std::string name = written.filename();
    if (written.parent_path() != output.parent_path() || name.size() != std::string{".pimbrel-"}.size() + 8 ||
        name.rfind(".pimbrel-", 0) != 0) {
        return failure("the output is not written beside the chosen one");
    }
    return ::testing::AssertionSuccess();
}

namespace {

// A loop device that holds the image: its name, or empty with the reason in why_not.
std::string attach_loop_device(const std::filesystem::path &image, std::string &why_not) {
    auto attached = process::run_captured({"losetup", "--find", image.string()});
    if (!attached.ending.succeeded()) {
        why_not = "no loop device could hold the image (it needs root): " + attached.standard_error;
        return {};
    }
    // The kernel names the file that each loop device holds.
    for (const auto &entry : std::filesystem::directory_iterator{"/sys/block"}) {
        const auto backing = entry.path() / "loop" / "backing_file";
        if (std::filesystem::exists(backing) && read_file(backing) == image.string() + "\n") {
            return "/dev/" + entry.path().filename().string();
        }
    }
    why_not = "the loop device that holds the image was not found";
    return {};
}

} // namespace

FatMount::FatMount(FatKind kind, const std::vector<std::string> &format_options) {
    const auto image = folder_ / "card.img";
    const auto mountpoint = folder_ / "card";
    std::filesystem::create_directory(mountpoint);
    std::filesystem::resize_file((write_file(image, ""), image), 64 << 20);
    const bool fat = kind == FatKind::fat;
    std::vector<std::string> format{fat ? "mkfs.vfat" : "mkfs.exfat"};
    format.insert(format.end(), format_options.begin(), format_options.end());
    format.push_back(image.string());
    auto made = process::run_captured(format);
    if (!made.ending.succeeded()) {
        why_not_ = "the card could not be formatted: " + made.standard_error;
        return;
    }
    // Each daemon serves the card once its command has returned. exfat-fuse
    // run by root mounts only a block device.
    std::string device = image.string();
    if (!fat) {
        loop_device_ = attach_loop_device(image, why_not_);
        if (loop_device_.empty()) {
            return;
        }
        device = loop_device_;
    }
    auto mounted = fat ? process::run_captured({"fusefat", "-o", "rw+", device, mountpoint.string()})
                       : process::run_captured({"mount.exfat-fuse", device, mountpoint.string()});
    struct stat card {};
    struct stat folder {};
    if (!mounted.ending.succeeded() || stat(mountpoint.c_str(), &card) != 0 ||
        stat(folder_.path().c_str(), &folder) != 0 || card.st_dev == folder.st_dev) {
        why_not_ = std::string{fat ? "fusefat" : "exfat-fuse"} +
                   " could not mount the card (it needs root): " + mounted.standard_error;
    }
}

FatMount::~FatMount() {
    if (mounted()) {
        umount2((folder_ / "card").c_str(), MNT_DETACH);
    }
    // A device still in use by the daemon that serves the card goes once
    // that daemon has let it go.
    if (!loop_device_.empty()) {
        process::run_captured({"losetup", "--detach", loop_device_});
    }
}

DiscMount::DiscMount(DiscKind kind) {
    const auto image = folder_ / "disc.img";
    std::filesystem::create_directory(folder_ / "disc");
    // XFS's smallest.
    std::filesystem::resize_file((write_file(image, ""), image), 320 << 20);
    std::vector<std::string> make;
    switch (kind) {
    case DiscKind::ext4:
    case DiscKind::ext4_noauto_da_alloc:
        type_ = "ext4";
        make = {"mkfs.ext4", "-q", "-F", image.string()};
        // Without ext4's guess that a file replaced by a rename must be
        // written out first.
        options_ = kind == DiscKind::ext4 ? "" : "noauto_da_alloc";
        break;
    case DiscKind::xfs:
        type_ = "xfs";
        make = {"mkfs.xfs", "-q", image.string()};
        break;
    case DiscKind::btrfs:
        type_ = "btrfs";
        make = {"mkfs.btrfs", "-q", image.string()};
        break;
    }
    auto made = process::run_captured(make);
    if (!made.ending.succeeded()) {
        why_not_ = make[0] + " could not make the file system: " + made.standard_error +
                   (made.ending.system_error != 0 ? process::describe_system_error(made.ending.system_error) : "");
        return;
    }
    loop_device_ = attach_loop_device(image, why_not_);
    if (!loop_device_.empty()) {
        why_not_ = mount_it();
    }
}

std::string DiscMount::mount_it() {
    const auto mountpoint = folder_ / "disc";
    if (mount(loop_device_.c_str(), mountpoint.c_str(), type_.c_str(), 0, options_.c_str()) != 0) {
        return type_ + " could not be mounted (it needs root): " + std::strerror(errno);
    }
    return {};
}

std::string DiscMount::cut_power_and_mount_again() {
    const auto mountpoint = folder_ / "disc";
    auto cut = process::run_captured({"xfs_io", "-x", "-c", "shutdown", mountpoint.string()});
    if (!cut.ending.succeeded() || !cut.standard_error.empty()) {
        return "xfs_io could not shut " + type_ + " down: " + cut.standard_error +
               (cut.ending.system_error != 0 ? process::describe_system_error(cut.ending.system_error) : "");
    }
    if (umount2(mountpoint.c_str(), 0) != 0) {
        return "the file system that was shut down could not be unmounted: " + std::string{std::strerror(errno)};
    }
    why_not_ = mount_it();
    return why_not_;
}

DiscMount::~DiscMount() {
    if (!loop_device_.empty()) {
        if (mounted()) {
            umount2((folder_ / "disc").c_str(), MNT_DETACH);
        }
        process::run_captured({"losetup", "--detach", loop_device_});
    }
}

FakeXdelta::FakeXdelta(const FakeTool &behaviour) : path_{folder_.path()} {
    write_script(folder_ / "xdelta3", R"SH(# Held here until the test has read the arguments.
kill -s STOP 0
printf '%s' "$PIMBREL_FAKE_STANDARD_OUTPUT"
printf '%s' "$PIMBREL_FAKE_STANDARD_ERROR" >&2
if [ "$PIMBREL_FAKE_SIGNAL" != 0 ]; then kill -s "$PIMBREL_FAKE_SIGNAL" 0; fi
exit "$PIMBREL_FAKE_EXIT_STATUS"
)SH");
    set(behaviour);
    watcher_ = std::thread{[this] { watch(); }};
}

FakeXdelta::~FakeXdelta() {
    done_ = true;
    watcher_.join();
    for (const char *name : {"PIMBREL_FAKE_STANDARD_OUTPUT", "PIMBREL_FAKE_STANDARD_ERROR", "PIMBREL_FAKE_SIGNAL",
                             "PIMBREL_FAKE_EXIT_STATUS"}) {
        g_unsetenv(name);
    }
}

void FakeXdelta::set(const FakeTool &behaviour) {
    g_setenv("PIMBREL_FAKE_STANDARD_OUTPUT", behaviour.standard_output.c_str(), TRUE);
    g_setenv("PIMBREL_FAKE_STANDARD_ERROR", behaviour.standard_error.c_str(), TRUE);
    g_setenv("PIMBREL_FAKE_SIGNAL", std::to_string(behaviour.signal).c_str(), TRUE);
    g_setenv("PIMBREL_FAKE_EXIT_STATUS", std::to_string(behaviour.exit_status).c_str(), TRUE);
}

// The tool runs while this process's main thread waits in the run, so it is
// watched from here: every child of ours that has stopped is one.
void FakeXdelta::watch() {
    const std::string script = (folder_ / "xdelta3").string();
    while (!done_) {
        siginfo_t stopped{};
        if (waitid(P_ALL, 0, &stopped, WSTOPPED | WNOHANG) != 0 || stopped.si_pid == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds{2});
            continue;
        }
        const std::string proc = "/proc/" + std::to_string(stopped.si_pid);
        const std::string bytes = read_file(proc + "/cmdline");
        std::vector<std::string> arguments;
        std::size_t start = 0;
        for (std::size_t end; (end = bytes.find('\0', start)) != std::string::npos; start = end + 1) {
            arguments.push_back(bytes.substr(start, end - start));
        }
        // The kernel runs the script as "/bin/sh SCRIPT ARGUMENT...".
        if (arguments.size() >= 2 && arguments[1] == script) {
            arguments.erase(arguments.begin(), arguments.begin() + 2);
            for (auto &argument : arguments) {
                if (argument.rfind("/proc/self/fd/", 0) == 0) {
                    std::error_code error;
                    auto target = std::filesystem::read_symlink(proc + "/fd/" + argument.substr(14), error);
                    argument += " -> " + target.string();
                }
            }
            std::lock_guard lock{mutex_};
            calls_.push_back(std::move(arguments));
        }
        kill(stopped.si_pid, SIGCONT);
    }
}

std::vector<std::vector<std::string>> FakeXdelta::calls() const {
    std::lock_guard lock{mutex_};
    return calls_;
}

std::vector<std::string> WindowTest::run_action(Button action) {
    size_t before = tool.calls().size();
    g_signal_emit_by_name(view.buttons[action], "clicked");
    take_alert();
    auto calls = tool.calls();
    EXPECT_EQ(calls.size(), before + 1);
    return calls.size() > before ? calls.back() : std::vector<std::string>{};
}

} // namespace pimbrel::test
