// The main window as the user first sees it, and what happens to it when it
// goes away.
#include "support.hpp"

#include <array>
#include <memory>
#include <vector>

namespace pimbrel::test {
namespace {

void expect_margins(GtkWidget *widget, int margin, const std::string &what) {
    EXPECT_EQ(gtk_widget_get_margin_top(widget), margin) << what;
    EXPECT_EQ(gtk_widget_get_margin_bottom(widget), margin) << what;
    EXPECT_EQ(gtk_widget_get_margin_start(widget), margin) << what;
    EXPECT_EQ(gtk_widget_get_margin_end(widget), margin) << what;
}

class MainWindowTest : public ::testing::Test {
  protected:
    void TearDown() override { destroy_all_windows(); }
};

TEST_F(MainWindowTest, WidgetTreeAndProperties) {
    MainWindowView view = open_main_window();
    ASSERT_NE(view.window, nullptr);

    EXPECT_STREQ(gtk_window_get_title(view.window), "Pimbrel");
    EXPECT_EQ(gtk_window_get_application(view.window), GTK_APPLICATION(application()));

    ASSERT_TRUE(GTK_IS_NOTEBOOK(view.notebook));
    EXPECT_TRUE(gtk_notebook_get_show_tabs(view.notebook));
    ASSERT_EQ(gtk_notebook_get_n_pages(view.notebook), 2);
    EXPECT_EQ(gtk_notebook_get_current_page(view.notebook), 0) << "the Apply patch page is shown first";

    struct PageExpectation {
        const char *tab;
        std::array<const char *, 4> labels;
    };
    const std::array<PageExpectation, 2> pages{{
        {"Apply patch", {"ROM file:", "Patch file:", "Output file:", "Apply patch"}},
        {"Create patch", {"Original ROM:", "Modified ROM:", "Output file:", "Create patch"}},
    }};
    ASSERT_EQ(view.buttons.size(), 8u);
    for (size_t page = 0; page < 2; ++page) {
        GtkWidget *box = gtk_notebook_get_nth_page(view.notebook, static_cast<int>(page));
        ASSERT_TRUE(GTK_IS_BOX(box));
        EXPECT_EQ(gtk_orientable_get_orientation(GTK_ORIENTABLE(box)), GTK_ORIENTATION_VERTICAL);
        EXPECT_EQ(gtk_box_get_spacing(GTK_BOX(box)), 0);
        expect_margins(box, 12, "page box");

        GtkWidget *tab = gtk_notebook_get_tab_label(view.notebook, box);
        ASSERT_TRUE(GTK_IS_LABEL(tab));
        EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(tab)), pages[page].tab);

        for (size_t position = 0; position < 4; ++position) {
            GtkButton *button = view.buttons[page * 4 + position];
            std::string what = std::string{pages[page].tab} + " button " + std::to_string(position + 1);
            EXPECT_STREQ(gtk_button_get_label(button), pages[page].labels[position]) << what;
            EXPECT_FALSE(gtk_button_get_use_underline(button)) << what;
            expect_margins(GTK_WIDGET(button), 12, what);
            EXPECT_EQ(gtk_widget_has_css_class(GTK_WIDGET(button), "suggested-action"), position == 3) << what;
        }
    }
}

// The same suites run on X11 and on Wayland; each run must be on the display
// server it was given, not on whichever GTK found.
TEST_F(MainWindowTest, RunsOnTheGivenDisplayServer) {
    MainWindowView view = open_main_window();
    ASSERT_NE(view.window, nullptr);
    const char *backend = g_getenv("GDK_BACKEND");
    ASSERT_NE(backend, nullptr);
    const std::string expected = g_str_equal(backend, "wayland") ? "GdkWaylandDisplay" : "GdkX11Display";
    EXPECT_EQ(G_OBJECT_TYPE_NAME(gtk_widget_get_display(GTK_WIDGET(view.window))), expected);
}

TEST_F(MainWindowTest, EachActivationBuildsAnIndependentWindow) {
    MainWindowView first = open_main_window();
    MainWindowView second = open_main_window();
    ASSERT_NE(first.window, nullptr);
    ASSERT_NE(second.window, nullptr);
    EXPECT_NE(first.window, second.window);
    EXPECT_EQ(toplevels_of_type(GTK_TYPE_APPLICATION_WINDOW).size(), 2u);
    for (size_t i = 0; i < first.buttons.size(); ++i) {
        EXPECT_NE(first.buttons[i], second.buttons[i]);
    }
    // Closing one leaves the other as it was.
    gtk_window_destroy(first.window);
    iterate_for(std::chrono::milliseconds{50});
    EXPECT_TRUE(gtk_widget_get_visible(GTK_WIDGET(second.window)));
    EXPECT_STREQ(gtk_button_get_label(second.buttons[apply_rom]), "ROM file:");
}

// Weak references on the window, its buttons and their drop targets. The
// window is only finalised once its holder is gone, and the holder goes with
// the last handler record, so a finalised window means that all eight records
// were released; the drop targets hold the only other references to the
// three cells, and release them when they are finalised.
struct Finalised {
    bool window = false;
    std::array<bool, 8> buttons{};
    std::vector<std::unique_ptr<bool>> drop_targets;
};

void set_flag(gpointer data, GObject *) { *static_cast<bool *>(data) = true; }

void watch(MainWindowView &view, Finalised &finalised) {
    g_object_weak_ref(G_OBJECT(view.window), set_flag, &finalised.window);
    for (size_t i = 0; i < view.buttons.size(); ++i) {
        g_object_weak_ref(G_OBJECT(view.buttons[i]), set_flag, &finalised.buttons[i]);
        auto controllers = ObjectRef<GListModel>::adopt(gtk_widget_observe_controllers(GTK_WIDGET(view.buttons[i])));
        for (guint n = 0; n < g_list_model_get_n_items(controllers.get()); ++n) {
            auto controller = ObjectRef<GObject>::adopt(G_OBJECT(g_list_model_get_item(controllers.get(), n)));
            if (GTK_IS_DROP_TARGET(controller.get())) {
                finalised.drop_targets.push_back(std::make_unique<bool>(false));
                g_object_weak_ref(controller.get(), set_flag, finalised.drop_targets.back().get());
            }
        }
    }
    // The four buttons that read a file take drops.
    EXPECT_EQ(finalised.drop_targets.size(), 4u);
}

void expect_all_finalised(const Finalised &finalised) {
    EXPECT_TRUE(iterate_until([&] { return finalised.window; })) << "the main window was not finalised";
    for (size_t i = 0; i < finalised.buttons.size(); ++i) {
        EXPECT_TRUE(finalised.buttons[i]) << "button " << i << " was not finalised";
    }
    for (const auto &drop_target : finalised.drop_targets) {
        EXPECT_TRUE(*drop_target) << "a drop target was not finalised";
    }
}

TEST_F(MainWindowTest, DestroyingTheWindowFinalisesIt) {
    MainWindowView view = open_main_window();
    Finalised finalised;
    watch(view, finalised);
    gtk_window_destroy(view.window);
    expect_all_finalised(finalised);
}

TEST_F(MainWindowTest, ClicksLeaveNothingBehind) {
    FakeXdelta tool{{"xdelta3: empty string\n", "", 1, 0}};
    MainWindowView view = open_main_window();
    Finalised finalised;
    watch(view, finalised);

    for (int round = 0; round < 3; ++round) {
        for (Button action : {apply_action, create_action}) {
            g_signal_emit_by_name(view.buttons[action], "clicked");
            AlertText alert = take_alert();
            EXPECT_EQ(alert.message, "Error!");
        }
        for (Button file :
             {apply_rom, apply_patch_file, apply_output, create_original, create_modified, create_output}) {
            g_signal_emit_by_name(view.buttons[file], "clicked");
            answer_chooser(wait_for_chooser(), nullptr);
        }
    }
    EXPECT_EQ(tool.calls().size(), 6u);

    // Let the cancelled dialogs finish before the window goes.
    iterate_for(std::chrono::milliseconds{100});
    gtk_window_destroy(view.window);
    expect_all_finalised(finalised);
}

} // namespace
} // namespace pimbrel::test
