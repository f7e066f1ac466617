// Files dropped on the file buttons: dragged from another program, as from
// Files, and handed to the drop handling directly where a drag adds nothing.
#include "support.hpp"
#include "ui/callbacks.hpp"

#include <gdk/x11/gdkx.h>
#include <sys/mount.h>

#include <array>
#include <cstdlib>
#include <optional>

namespace pimbrel::test {
namespace {

std::string uri_of(const std::filesystem::path &path) {
    OwnedString uri{g_filename_to_uri(path.c_str(), nullptr, nullptr)};
    return uri.get();
}

std::string display_name(const std::filesystem::path &path) {
    OwnedString name{g_filename_display_basename(path.c_str())};
    return name.get();
}

std::string label_of(GtkButton *button) { return gtk_button_get_label(button); }

void on_process_ended(GObject *process, GAsyncResult *result, gpointer data) {
    std::unique_ptr<std::shared_ptr<bool>> ended{static_cast<std::shared_ptr<bool> *>(data)};
    g_subprocess_wait_finish(G_SUBPROCESS(process), result, nullptr);
    **ended = true;
}

void on_line_read(GObject *stream, GAsyncResult *result, gpointer data) {
    std::unique_ptr<std::pair<std::shared_ptr<bool>, std::string>> watch{
        static_cast<std::pair<std::shared_ptr<bool>, std::string> *>(data)};
    OwnedString line{g_data_input_stream_read_line_finish_utf8(G_DATA_INPUT_STREAM(stream), result, nullptr, nullptr)};
    *watch->first = line && watch->second == line.get();
}

// A flag that the main loop sets when the stream's next line is that text.
std::shared_ptr<bool> watch_line(GDataInputStream *lines, const std::string &text) {
    auto seen = std::make_shared<bool>(false);
    g_data_input_stream_read_line_async(lines, G_PRIORITY_DEFAULT, nullptr, on_line_read,
                                        new std::pair<std::shared_ptr<bool>, std::string>(seen, text));
    return seen;
}

// A flag that the main loop sets when the process has ended.
std::shared_ptr<bool> watch_end(GSubprocess *process) {
    auto ended = std::make_shared<bool>(false);
    g_subprocess_wait_async(process, nullptr, on_process_ended, new std::shared_ptr<bool>(ended));
    return ended;
}

ObjectRef<GSubprocess> spawn(GSubprocessLauncher *launcher, GSubprocessFlags flags, const char *const *argv) {
    g_subprocess_launcher_set_flags(launcher, flags);
    GError *error = nullptr;
    auto process = ObjectRef<GSubprocess>::adopt(g_subprocess_launcher_spawnv(launcher, argv, &error));
    OwnedError owned_error{error};
    EXPECT_TRUE(process) << argv[0] << ": " << (error != nullptr ? error->message : "");
    return process;
}

// What one drag showed: what the source was told at its end, and which
// buttons showed the drop highlight on the way.
struct Drag {
    std::string source_end;
    std::vector<bool> highlighted; // by button index
};

class DropTest : public WindowTest {
  protected:
    // Stores a file as a pick in the button's dialog does.
    void pick_directly(Button button, PathCell &cell, const std::filesystem::path &path) {
        auto file = ObjectRef<GFile>::adopt(g_file_new_for_path(path.c_str()));
        ASSERT_TRUE(ui::callbacks::store_picked_file(view.buttons[button], cell, file.get()));
    }
};

// A real drag from another process, through the X server's XDND protocol.
class DragTest : public DropTest {
  protected:
    void SetUp() override {
        application(); // which opens the display
        if (!GDK_IS_X11_DISPLAY(gdk_display_get_default())) {
            GTEST_SKIP() << "the drag is driven through XTEST";
        }
        WindowTest::SetUp();
    }

    Drag drag(const std::vector<std::string> &uris, Button target) {
        Drag seen;
        seen.highlighted.assign(view.buttons.size(), false);
        GtkWidget *button = GTK_WIDGET(view.buttons[target]);
        gtk_notebook_set_current_page(view.notebook, target >= create_original ? 1 : 0);
        EXPECT_TRUE(iterate_until([&] { return gtk_widget_get_mapped(button); }));
        iterate_for(std::chrono::milliseconds{100});

        graphene_rect_t bounds;
        EXPECT_TRUE(gtk_widget_compute_bounds(button, GTK_WIDGET(view.window), &bounds));
        double surface_x = 0;
        double surface_y = 0;
        gtk_native_get_surface_transform(GTK_NATIVE(view.window), &surface_x, &surface_y);
        const int x = static_cast<int>(surface_x + bounds.origin.x + bounds.size.width / 2);
        const int y = static_cast<int>(surface_y + bounds.origin.y + bounds.size.height / 2);
        const auto xid = gdk_x11_surface_get_xid(gtk_native_get_surface(GTK_NATIVE(view.window)));

        static int drags = 0;
        const std::string title = "pimbrel-drag-source-" + std::to_string(++drags);
        std::vector<const char *> source_argv{"/usr/bin/python3", std::getenv("PIMBREL_DRAG_SOURCE"), title.c_str()};
        for (const std::string &uri : uris) {
            source_argv.push_back(uri.c_str());
        }
        source_argv.push_back(nullptr);
        // Both run on the window's display. (GTK takes DISPLAY out of the
        // environment once it has opened it.)
        auto launcher = ObjectRef<GSubprocessLauncher>::adopt(g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE));
        g_subprocess_launcher_setenv(launcher.get(), "DISPLAY", gdk_display_get_name(gtk_widget_get_display(button)),
                                     TRUE);
        auto source = spawn(launcher.get(), G_SUBPROCESS_FLAGS_STDOUT_PIPE, source_argv.data());
        if (!source) {
            return seen;
        }
        auto lines =
            ObjectRef<GDataInputStream>::adopt(g_data_input_stream_new(g_subprocess_get_stdout_pipe(source.get())));
        OwnedString ready{g_data_input_stream_read_line_utf8(lines.get(), nullptr, nullptr, nullptr)};
        EXPECT_STREQ(ready.get(), "ready");

        const std::string target_x = std::to_string(x);
        const std::string target_y = std::to_string(y);
        const std::string window_id = std::to_string(xid);
        std::array<const char *, 6> drag_argv{std::getenv("PIMBREL_DRAG_FILE"),
                                              title.c_str(),
                                              window_id.c_str(),
                                              target_x.c_str(),
                                              target_y.c_str(),
                                              nullptr};
        auto hand = spawn(launcher.get(),
                          static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE),
                          drag_argv.data());
        if (!hand) {
            g_subprocess_force_exit(source.get());
            return seen;
        }
        // The target must answer the drag as it goes, so the main loop runs
        // meanwhile.
        auto hand_ended = watch_end(hand.get());
        auto source_ended = watch_end(source.get());
        auto hand_lines =
            ObjectRef<GDataInputStream>::adopt(g_data_input_stream_new(g_subprocess_get_stdout_pipe(hand.get())));
        auto over = watch_line(hand_lines.get(), "over");
        // The hand lets go once the target shows the drag has arrived; a
        // button that takes no drop shows nothing, and is given a second.
        std::optional<std::chrono::steady_clock::time_point> over_since;
        bool released = false;
        EXPECT_TRUE(iterate_until(
            [&] {
                for (size_t i = 0; i < view.buttons.size(); ++i) {
                    if (gtk_widget_get_state_flags(GTK_WIDGET(view.buttons[i])) & GTK_STATE_FLAG_DROP_ACTIVE) {
                        seen.highlighted[i] = true;
                    }
                }
                if (*over && !over_since) {
                    over_since = std::chrono::steady_clock::now();
                }
                if (over_since && !released &&
                    (seen.highlighted[target] ||
                     std::chrono::steady_clock::now() - *over_since > std::chrono::seconds{1})) {
                    g_output_stream_write_all(g_subprocess_get_stdin_pipe(hand.get()), "\n", 1, nullptr, nullptr,
                                              nullptr);
                    released = true;
                }
                return *hand_ended;
            },
            std::chrono::seconds{30}))
            << "the drag did not end";
        if (!*hand_ended) {
            g_subprocess_force_exit(hand.get());
            g_subprocess_force_exit(source.get());
            return seen;
        }
        EXPECT_TRUE(g_subprocess_get_if_exited(hand.get()) && g_subprocess_get_exit_status(hand.get()) == 0)
            << "the drag could not be made";
        // The drop itself: the target reads the data from the source, which
        // then learns how it ended.
        if (!iterate_until([&] { return *source_ended; }, std::chrono::seconds{15})) {
            g_subprocess_force_exit(source.get());
            ADD_FAILURE() << "the drag source did not end";
        }
        // Whether a target accepted on the way is the highlight's to tell.
        OwnedString end{g_data_input_stream_read_line_utf8(lines.get(), nullptr, nullptr, nullptr)};
        while (end && g_str_has_prefix(end.get(), "accepted ")) {
            end.reset(g_data_input_stream_read_line_utf8(lines.get(), nullptr, nullptr, nullptr));
        }
        seen.source_end = end ? end.get() : "";
        iterate_for(std::chrono::milliseconds{100});
        return seen;
    }

    static std::vector<bool> only(Button button) {
        std::vector<bool> flags(8, false);
        flags[button] = true;
        return flags;
    }
};

TEST_F(DragTest, FileDroppedOnAReadingButtonIsChosenAsIfPicked) {
    // Names of every kind: not UTF-8, with spaces, outside the button's patterns.
    const auto rom = files / "caf\xe9 game.sfc";
    const auto patch = files / "fix.xdelta";
    const auto original = files / "original.nes";
    const auto modified = files / "hack notes.txt";
    for (const auto &path : {rom, patch, original, modified}) {
        write_file(path, "bytes");
    }

    struct Case {
        Button button;
        std::filesystem::path path;
        const char *label; // as the button shows it
    };
    for (const Case &c :
         {Case{apply_rom, rom, "caf\uFFFD game.sfc"}, Case{apply_patch_file, patch, "fix.xdelta"},
          Case{create_original, original, "original.nes"}, Case{create_modified, modified, "hack notes.txt"}}) {
        SCOPED_TRACE(std::string{"button "} + std::to_string(c.button));
        Drag seen = drag({uri_of(c.path)}, c.button);
        // Offered a copy or a move, the button takes a copy: nothing may
        // delete a ROM for having been dropped.
        EXPECT_EQ(seen.source_end, "end copy");
        EXPECT_EQ(seen.highlighted, only(c.button));
        EXPECT_TRUE(iterate_until([&] { return label_of(view.buttons[c.button]) == c.label; }))
            << label_of(view.buttons[c.button]);
        EXPECT_STREQ(gtk_widget_get_tooltip_text(GTK_WIDGET(view.buttons[c.button])), c.label);
        EXPECT_EQ(open_alert_count(), 0u);
        if (c.button == apply_patch_file) {
            EXPECT_TRUE(ran_with(run_action(apply_action), {"-dfs", rom.string(), patch.string(), ""}));
        }
    }
    EXPECT_TRUE(ran_with(run_action(create_action), {"-efs", original.string(), modified.string(), ""}));
}

// A file dropped to be read is written over by the other page only once the
// user says so.
TEST_F(DragTest, DroppedFileIsReplacedOnlyWhenTheUserSaysSo) {
    const auto modified = files / "my hack.sfc";
    const auto rom = files / "game.sfc";
    const auto patch = files / "fix.xdelta";
    for (const auto &path : {modified, rom, patch}) {
        write_file(path, path.filename().string());
    }
    Drag seen = drag({uri_of(modified)}, create_modified);
    EXPECT_EQ(seen.source_end, "end copy");
    ASSERT_TRUE(iterate_until([&] { return label_of(view.buttons[create_modified]) == "my hack.sfc"; }));
    pick(view.buttons[apply_rom], rom);
    pick(view.buttons[apply_patch_file], patch);

    g_signal_emit_by_name(view.buttons[apply_action], "clicked");
    EXPECT_EQ(answer_replace_question("cancel").heading, "Replace “my hack.sfc”?");
    EXPECT_TRUE(tool.calls().empty());
    EXPECT_EQ(read_file(modified), "my hack.sfc");

    g_signal_emit_by_name(view.buttons[apply_action], "clicked");
    answer_replace_question("replace");
    take_alert();
    ASSERT_EQ(tool.calls().size(), 1u);
    EXPECT_TRUE(ran_with(tool.calls().front(), {"-dfs", rom.string(), patch.string(), modified.string()}));
}

TEST_F(DragTest, OutputButtonsTakeNoDrop) {
    const auto rom = files / "game.sfc";
    write_file(rom, "rom");
    for (Button button : {apply_output, create_output}) {
        SCOPED_TRACE(std::string{"button "} + std::to_string(button));
        const std::string before = label_of(view.buttons[button]);
        Drag seen = drag({uri_of(rom)}, button);
        EXPECT_NE(seen.source_end.rfind("cancel ", 0), std::string::npos) << seen.source_end;
        EXPECT_EQ(seen.highlighted, std::vector<bool>(8, false));
        EXPECT_EQ(label_of(view.buttons[button]), before);
        EXPECT_EQ(open_alert_count(), 0u);
    }
    EXPECT_TRUE(ran_with(run_action(apply_action), {"-dfs", "", "", ""}));
    EXPECT_TRUE(ran_with(run_action(create_action), {"-efs", "", "", ""}));
}

TEST_F(DragTest, DropThatIsNotOneLocalFileIsRefused) {
    const auto kept = files / "kept.sfc";
    const auto other = files / "other.sfc";
    std::filesystem::create_directory(files / "roms");
    write_file(kept, "kept");
    write_file(other, "other");

    struct Case {
        const char *what;
        std::vector<std::string> uris;
        std::string detail;
    };
    const std::array<Case, 3> cases{{
        {"a folder",
         {uri_of(files / "roms")},
         "Folders cannot be used. \n" + (files / "roms").string() + " is a folder."},
        {"two files", {uri_of(kept), uri_of(other)}, "Only one file can be dropped here. \nPlease drop a single file."},
        {"a remote file",
         {"sftp://rom-host.invalid/games/remote.sfc"},
         "Only local files can be used. \nsftp://rom-host.invalid/games/remote.sfc is not a local file."},
    }};
    pick(view.buttons[apply_rom], kept);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Drag seen = drag(c.uris, apply_rom);
        EXPECT_EQ(seen.highlighted, only(apply_rom));
        AlertText alert = take_alert();
        EXPECT_EQ(alert.message, "Error!");
        EXPECT_EQ(alert.detail, c.detail);
        EXPECT_EQ(alert.parent, view.window);
        EXPECT_TRUE(alert.modal);
        EXPECT_EQ(label_of(view.buttons[apply_rom]), "kept.sfc");
    }
    // The window's own selection is still the file picked before.
    EXPECT_TRUE(ran_with(run_action(apply_action), {"-dfs", kept.string(), "", ""}));
}

// The drop handling itself, on every display server, where a drag would only
// repeat what the tests above show.
TEST_F(DropTest, HandlingOfDroppedFileLists) {
    std::filesystem::create_directory(files / "folder");
    std::filesystem::create_directory_symlink(files / "folder", files / "link to folder");
    const auto kept = files / "kept.sfc";
    write_file(kept, "kept");

    struct Case {
        const char *what;
        std::vector<std::filesystem::path> paths;
        const char *uri; // instead of paths
        bool taken;      // at once: the file system is asked about it afterwards
        bool stored;
        std::string detail; // of the alert when refused
    };
    const std::array<Case, 6> cases{{
        {"outside the patterns", {files / "readme.txt"}, nullptr, true, true, ""},
        {"a name not yet on disk", {files / "to come.sfc"}, nullptr, true, true, ""},
        {"a link to a folder",
         {files / "link to folder"},
         nullptr,
         true,
         false,
         "Folders cannot be used. \n" + (files / "link to folder").string() + " is a folder."},
        {"three files",
         {kept, files / "a.sfc", files / "b.sfc"},
         nullptr,
         false,
         false,
         "Only one file can be dropped here. \nPlease drop a single file."},
        {"a remote file",
         {},
         "sftp://rom-host.invalid/remote.sfc",
         false,
         false,
         "Only local files can be used. \nsftp://rom-host.invalid/remote.sfc is not a local file."},
        {"an empty list", {}, nullptr, false, false, ""},
    }};
    GtkButton *button = view.buttons[apply_patch_file];
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto cell = PathCell::create_empty();
        pick_directly(apply_patch_file, *cell, kept);
        std::vector<ObjectRef<GFile>> owned;
        GSList *list = nullptr;
        for (const auto &path : c.paths) {
            owned.push_back(ObjectRef<GFile>::adopt(g_file_new_for_path(path.c_str())));
        }
        if (c.uri != nullptr) {
            owned.push_back(ObjectRef<GFile>::adopt(g_file_new_for_uri(c.uri)));
        }
        for (auto it = owned.rbegin(); it != owned.rend(); ++it) {
            list = g_slist_prepend(list, it->get());
        }
        std::unique_ptr<GSList, decltype(&g_slist_free)> files_list{list, g_slist_free};

        EXPECT_EQ(ui::callbacks::store_dropped_files(button, cell, files_list.get()), c.taken);
        if (c.stored) {
            EXPECT_TRUE(iterate_until([&] { return label_of(button) == display_name(c.paths.front()); }));
            EXPECT_EQ(cell->take(), c.paths.front().string());
            EXPECT_EQ(open_alert_count(), 0u);
        } else {
            if (!c.detail.empty()) {
                AlertText alert = take_alert();
                EXPECT_EQ(alert.message, "Error!");
                EXPECT_EQ(alert.detail, c.detail);
            }
            EXPECT_EQ(open_alert_count(), 0u);
            EXPECT_EQ(label_of(button), "kept.sfc");
            EXPECT_EQ(cell->take(), kept.string());
        }
    }
}

// A file on a mount that never answers (a dead network share, a disk that
// does not wake): the drop is taken, and the window goes on answering while
// the file system is asked whether it is a folder.
TEST_F(DropTest, DropFromAMountThatDoesNotAnswerLeavesTheWindowAnswering) {
    const auto mountpoint = files / "share";
    std::filesystem::create_directory(mountpoint);
    // Its questions wait for 5 s at most, so that a drop that waits for the
    // answer cannot hang the test for ever.
    std::array<const char *, 5> argv{"/usr/bin/python3", std::getenv("PIMBREL_HUNG_MOUNT"), mountpoint.c_str(), "5",
                                     nullptr};
    auto launcher = ObjectRef<GSubprocessLauncher>::adopt(g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_NONE));
    auto file_system = spawn(launcher.get(), G_SUBPROCESS_FLAGS_STDOUT_PIPE, argv.data());
    ASSERT_TRUE(file_system);
    auto lines =
        ObjectRef<GDataInputStream>::adopt(g_data_input_stream_new(g_subprocess_get_stdout_pipe(file_system.get())));
    OwnedString ready{g_data_input_stream_read_line_utf8(lines.get(), nullptr, nullptr, nullptr)};
    ASSERT_STREQ(ready.get(), "mounted");
    auto ended = watch_end(file_system.get());

    const auto dropped = mountpoint / "game.sfc";
    auto file = ObjectRef<GFile>::adopt(g_file_new_for_path(dropped.c_str()));
    std::unique_ptr<GSList, decltype(&g_slist_free)> list{g_slist_prepend(nullptr, file.get()), g_slist_free};
    auto cell = PathCell::create_empty();
    GtkButton *button = view.buttons[apply_rom];
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(ui::callbacks::store_dropped_files(button, cell, list.get()));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds{500}) << "the drop waited";

    // The window draws and answers meanwhile.
    const gint64 frame = gdk_frame_clock_get_frame_counter(gtk_widget_get_frame_clock(GTK_WIDGET(view.window)));
    gtk_widget_queue_draw(GTK_WIDGET(view.window));
    EXPECT_TRUE(iterate_until(
        [&] { return gdk_frame_clock_get_frame_counter(gtk_widget_get_frame_clock(GTK_WIDGET(view.window))) > frame; },
        std::chrono::seconds{2}))
        << "the window stopped drawing";
    EXPECT_STREQ(gtk_button_get_label(button), "ROM file:");

    // The question fails once the file system is gone, and the name is
    // taken as one that is not on disk would be.
    g_subprocess_force_exit(file_system.get());
    EXPECT_TRUE(iterate_until([&] { return *ended; }));
    EXPECT_TRUE(iterate_until([&] { return label_of(button) == "game.sfc"; })) << label_of(button);
    EXPECT_EQ(cell->take(), dropped.string());
    umount2(mountpoint.c_str(), MNT_DETACH);
}

} // namespace
} // namespace pimbrel::test
