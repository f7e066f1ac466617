// Picking files through the real file chooser of each file button.
#include "support.hpp"
#include "ui/callbacks.hpp"

#include <array>

namespace pimbrel::test {
namespace {

// The filter's rules in order. (GTK 4.8 cannot describe a filter without a
// name; there the file dialog layer has named it.)
std::vector<std::string> filter_patterns(GtkFileFilter *filter) {
    std::vector<std::string> patterns;
    OwnedVariant description{g_variant_ref_sink(gtk_file_filter_to_gvariant(filter))};
    OwnedVariant rules{g_variant_get_child_value(description.get(), 1)};
    for (gsize i = 0; i < g_variant_n_children(rules.get()); ++i) {
        guint32 kind = 0;
        const char *rule = nullptr;
        g_variant_get_child(rules.get(), i, "(u&s)", &kind, &rule);
        patterns.push_back((kind == 0 ? "" : "mime:") + std::string{rule});
    }
    return patterns;
}

using FileSelectionTest = WindowTest;

TEST_F(FileSelectionTest, EachButtonOpensItsDialog) {
    const std::vector<std::string> roms{"*.nes", "*.gb", "*.sfc", "*.gba", "*.nds", "*.3ds", "*.iso"};
    const std::vector<std::string> patches{"*.xdelta"};
    struct Case {
        Button button;
        const char *title;
        GtkFileChooserAction action;
        const std::vector<std::string> &patterns;
    };
    const std::array<Case, 6> cases{{
        {apply_rom, "Select ROM file:", GTK_FILE_CHOOSER_ACTION_OPEN, roms},
        {apply_patch_file, "Select Patch file:", GTK_FILE_CHOOSER_ACTION_OPEN, patches},
        {apply_output, "Select Output file:", GTK_FILE_CHOOSER_ACTION_SAVE, roms},
        {create_original, "Select Original ROM:", GTK_FILE_CHOOSER_ACTION_OPEN, roms},
        {create_modified, "Select Modified ROM:", GTK_FILE_CHOOSER_ACTION_OPEN, roms},
        {create_output, "Select Output file:", GTK_FILE_CHOOSER_ACTION_SAVE, patches},
    }};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string{"button "} + std::to_string(c.button));
        g_signal_emit_by_name(view.buttons[c.button], "clicked");
        GtkFileChooser *chooser = wait_for_chooser();
        ASSERT_NE(chooser, nullptr);
        EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(chooser)), c.title);
        EXPECT_EQ(gtk_file_chooser_get_action(chooser), c.action);
        EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(chooser)));
        EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(chooser)), view.window);
        GtkFileFilter *filter = gtk_file_chooser_get_filter(chooser);
        ASSERT_NE(filter, nullptr);
#if GTK_CHECK_VERSION(4, 10, 0)
        EXPECT_EQ(gtk_file_filter_get_name(filter), nullptr);
#else
        // Named after its first rule, which is how a portal gets to see it.
        EXPECT_STREQ(gtk_file_filter_get_name(filter), c.patterns.front().c_str());
#endif
        EXPECT_EQ(filter_patterns(filter), c.patterns);
        answer_chooser(chooser, nullptr);
    }
}

TEST_F(FileSelectionTest, PickSetsLabelAndPathAndRetitlesTheDialog) {
    std::filesystem::create_directory(files / "roms");
    const auto rom = files / "roms" / "My Game.sfc";
    write_file(rom, "rom");
    pick(view.buttons[apply_rom], rom);
    EXPECT_STREQ(gtk_button_get_label(view.buttons[apply_rom]), "My Game.sfc");
    // The Create patch page's button of the same cell keeps its label.
    EXPECT_STREQ(gtk_button_get_label(view.buttons[create_original]), "Original ROM:");

    g_signal_emit_by_name(view.buttons[apply_rom], "clicked");
    GtkFileChooser *chooser = wait_for_chooser();
    ASSERT_NE(chooser, nullptr);
    EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(chooser)), "Select My Game.sfc");
    answer_chooser(chooser, nullptr); // dismissed after a pick: nothing changes
    EXPECT_STREQ(gtk_button_get_label(view.buttons[apply_rom]), "My Game.sfc");

    EXPECT_EQ(run_action(apply_action), (std::vector<std::string>{"-dfs", rom.string(), "", ""}));
}

TEST_F(FileSelectionTest, DismissedDialogChangesNothing) {
    g_signal_emit_by_name(view.buttons[apply_patch_file], "clicked");
    answer_chooser(wait_for_chooser(), nullptr);
    EXPECT_STREQ(gtk_button_get_label(view.buttons[apply_patch_file]), "Patch file:");
    EXPECT_EQ(run_action(apply_action), (std::vector<std::string>{"-dfs", "", "", ""}));
}

TEST_F(FileSelectionTest, SecondPickReplacesThePath) {
    const auto first = files / "a much longer first name.gba";
    const auto second = files / "b.gba";
    write_file(first, "1");
    write_file(second, "2");
    pick(view.buttons[create_modified], first);
    pick(view.buttons[create_modified], second);
    EXPECT_STREQ(gtk_button_get_label(view.buttons[create_modified]), "b.gba");
    EXPECT_EQ(run_action(create_action), (std::vector<std::string>{"-efs", "", second.string(), ""}));
}

TEST_F(FileSelectionTest, CellsAreSharedByBothPages) {
    const auto rom = files / "original.nes";
    const auto patch = files / "fix.xdelta";
    write_file(rom, "rom");
    write_file(patch, "patch");
    const auto output = files / "patched"; // typed without an extension: stored as typed
    pick(view.buttons[apply_rom], rom);
    pick(view.buttons[apply_patch_file], patch);
    pick(view.buttons[apply_output], output);
    EXPECT_STREQ(gtk_button_get_label(view.buttons[apply_output]), "patched");
    for (Button untouched : {create_original, create_modified, create_output}) {
        EXPECT_STRNE(gtk_button_get_label(view.buttons[untouched]), "patched");
    }
    // Create patch: the original ROM, then the modified ROM (the Apply page's
    // output) as input, and the patch (the Apply page's patch file) as
    // output, which was picked to be read: the user is asked first.
    g_signal_emit_by_name(view.buttons[create_action], "clicked");
    answer_replace_question("replace");
    take_alert();
    ASSERT_FALSE(tool.calls().empty());
    EXPECT_TRUE(ran_with(tool.calls().back(), {"-efs", rom.string(), output.string(), patch.string()}));
}

TEST_F(FileSelectionTest, WindowsDoNotShareSelections) {
    const auto rom = files / "game.gb";
    write_file(rom, "rom");
    pick(view.buttons[apply_rom], rom);
    MainWindowView other = open_main_window();
    g_signal_emit_by_name(other.buttons[apply_action], "clicked");
    take_alert();
    EXPECT_EQ(tool.calls().back(), (std::vector<std::string>{"-dfs", "", "", ""}));
    EXPECT_EQ(run_action(apply_action), (std::vector<std::string>{"-dfs", rom.string(), "", ""}));
}

// Names of ROM hacks run long; the window must stay on the screen.
TEST_F(FileSelectionTest, LongNameIsEllipsizedWithoutWideningTheWindow) {
    const std::string name = "Legend of the Mystic Kingdom (USA, Europe) (Rev 1) [Hack by Someone] (Restoration and "
                             "Retranslation Project) v2.10.4 (Full Script Revision, Uncensored Graphics, Bug Fixes, "
                             "Bonus Dungeon, Widescreen).sfc";
    ASSERT_GE(name.size(), 200u);
    const auto rom = files / name;
    const std::string output_name = "(Patched) " + name;
    const auto output = files / output_name;
    write_file(rom, "rom");
    ASSERT_TRUE(iterate_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(view.window)); }));
    iterate_for(std::chrono::milliseconds{200});
    const int width_before = gtk_widget_get_width(GTK_WIDGET(view.window));

    for (auto [button, path] : {std::pair{apply_rom, rom}, std::pair{apply_output, output}}) {
        SCOPED_TRACE(std::string{"button "} + std::to_string(button));
        const std::string picked = path.filename();
        pick(view.buttons[button], path);
        iterate_for(std::chrono::milliseconds{200});
        EXPECT_EQ(gtk_widget_get_width(GTK_WIDGET(view.window)), width_before);
        int natural = 0;
        gtk_widget_measure(GTK_WIDGET(view.window), GTK_ORIENTATION_HORIZONTAL, -1, nullptr, &natural, nullptr,
                           nullptr);
        EXPECT_LE(natural, width_before);

        auto *label = GTK_LABEL(gtk_button_get_child(view.buttons[button]));
        EXPECT_TRUE(pango_layout_is_ellipsized(gtk_label_get_layout(label)));
        EXPECT_EQ(gtk_label_get_ellipsize(label), PANGO_ELLIPSIZE_MIDDLE);
        EXPECT_EQ(gtk_button_get_label(view.buttons[button]), picked);
        const char *tooltip = gtk_widget_get_tooltip_text(GTK_WIDGET(view.buttons[button]));
        ASSERT_NE(tooltip, nullptr);
        EXPECT_EQ(tooltip, picked);
    }
    // The path reaches the tool whole.
    EXPECT_TRUE(ran_with(run_action(apply_action), {"-dfs", rom.string(), "", output.string()}));
}

TEST_F(FileSelectionTest, FileNamesThatAreNotUtf8ReachTheToolByteForByte) {
    const std::string name = "caf\xe9 \xff.sfc"; // Latin-1, as an old archive may hold it
    const auto rom = files / name;
    write_file(rom, "rom");
    pick(view.buttons[apply_rom], rom);
    const char *label = gtk_button_get_label(view.buttons[apply_rom]);
    EXPECT_TRUE(g_utf8_validate(label, -1, nullptr));
    EXPECT_NE(std::string{label}.find("caf"), std::string::npos) << label;
    EXPECT_EQ(run_action(apply_action), (std::vector<std::string>{"-dfs", rom.string(), "", ""}));
}

TEST_F(FileSelectionTest, FileWithoutLocalPathIsRefused) {
    const auto rom = files / "kept.sfc";
    write_file(rom, "rom");
    pick(view.buttons[apply_rom], rom);

    auto remote = ObjectRef<GFile>::adopt(g_file_new_for_uri("sftp://rom-host.invalid/games/remote.sfc"));
    ASSERT_EQ(g_file_get_path(remote.get()), nullptr);
    auto cell = PathCell::create_empty();
    cell->replace("unchanged");
    ui::callbacks::store_picked_file(view.buttons[apply_rom], *cell, remote.get());

    AlertText alert = take_alert();
    EXPECT_EQ(alert.message, "Error!");
    EXPECT_NE(alert.detail.find("Only local files can be used"), std::string::npos) << alert.detail;
    EXPECT_NE(alert.detail.find("sftp://rom-host.invalid/games/remote.sfc"), std::string::npos) << alert.detail;
    EXPECT_EQ(alert.parent, view.window);
    EXPECT_STREQ(gtk_button_get_label(view.buttons[apply_rom]), "kept.sfc");
    EXPECT_EQ(cell->take(), "unchanged");
}

} // namespace
} // namespace pimbrel::test
