// The main window in every language that Pimbrel ships, from the catalogs of
// this build: each fits the narrowest screen that the metainfo promises, and
// shows every text whole.
#include "config.h"
#include "support.hpp"

#include <glib/gi18n.h>

#include <algorithm>
#include <clocale>
#include <cstdlib>
#include <iostream>
#include <sstream>

namespace pimbrel::test {
namespace {

// What the metainfo promises: <display_length compare="ge">360</...>.
constexpr int narrowest_screen = 360;
// Kept free in every language, even with Large Text, for the longer words
// that a translator may bring: about two letters at that size.
constexpr int room_to_spare = 16;

std::vector<std::string> shipped_languages() {
    std::vector<std::string> languages;
    std::istringstream list{std::getenv("PIMBREL_LANGUAGES")};
    for (std::string language; list >> language;) {
        languages.push_back(language);
    }
    return languages;
}

void collect_labels(GtkWidget *widget, std::vector<GtkLabel *> &labels) {
    if (GTK_IS_LABEL(widget)) {
        labels.push_back(GTK_LABEL(widget));
    }
    for (GtkWidget *child = gtk_widget_get_first_child(widget); child; child = gtk_widget_get_next_sibling(child)) {
        collect_labels(child, labels);
    }
}

// Whether GTK has laid out what is on screen below the widget: every label
// that is mapped has been given its room. A page just switched to is mapped
// at once, and laid out at the next frame.
bool laid_out(GtkWidget *widget) {
    std::vector<GtkLabel *> labels;
    collect_labels(widget, labels);
    return std::all_of(labels.begin(), labels.end(), [](GtkLabel *label) {
        return !gtk_widget_get_mapped(GTK_WIDGET(label)) || gtk_widget_get_width(GTK_WIDGET(label)) > 0;
    });
}

class TranslationsTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // A real locale, as a user's session has: with the C locale, newer C
        // libraries ignore LANGUAGE. The catalogs are this build's own.
        ASSERT_NE(std::getenv("LOCPATH"), nullptr);
        setenv("LC_ALL", "es_ES.UTF-8", 1);
        ASSERT_NE(setlocale(LC_ALL, ""), nullptr) << "no es_ES.UTF-8 in " << std::getenv("LOCPATH");
        bindtextdomain(GETTEXT_PACKAGE, std::getenv("PIMBREL_LOCALE_DIR"));
        bind_textdomain_codeset(GETTEXT_PACKAGE, "UTF-8");
        textdomain(GETTEXT_PACKAGE);
        application();
    }

    static void use_language(const std::string &language) {
        setenv("LANGUAGE", language.c_str(), 1);
        // Tells gettext that the language has changed.
        setlocale(LC_ALL, "");
    }

    void TearDown() override {
        destroy_all_windows();
        use_language("");
    }
};

// How a person may have set up their desktop: GTK's own default font (Sans
// 10, which is DejaVu Sans here), or GNOME's (Cantarell 11), each at the
// usual size and with Large Text, which scales every text by 1.25 (GNOME's
// settings daemon publishes it as the X resolution, in 1024ths of a dot per
// inch, and as Wayland's text scale). Set here, so that the display server's
// own settings do not choose for the test.
struct Look {
    const char *name;
    const char *font;
    int dpi; // in 1024ths of a dot per inch
};
constexpr int usual_dpi = 96 * 1024;
constexpr Look looks[] = {
    {"GTK's font", "Sans 10", usual_dpi},
    {"GTK's font, Large Text", "Sans 10", usual_dpi * 5 / 4},
    {"Cantarell", "Cantarell 11", usual_dpi},
    {"Cantarell, Large Text", "Cantarell 11", usual_dpi * 5 / 4},
};

// The look, for the life of the object.
class LookInUse {
  public:
    explicit LookInUse(const Look &look) : settings_{gtk_settings_get_default()} {
        g_object_set(settings_, "gtk-xft-dpi", look.dpi, "gtk-font-name", look.font, nullptr);
    }
    ~LookInUse() {
        gtk_settings_reset_property(settings_, "gtk-xft-dpi");
        gtk_settings_reset_property(settings_, "gtk-font-name");
    }
    LookInUse(const LookInUse &) = delete;
    LookInUse &operator=(const LookInUse &) = delete;

  private:
    GtkSettings *settings_;
};

TEST_F(TranslationsTest, EveryLanguageFitsTheNarrowestScreenWithEveryTextWhole) {
    auto languages = shipped_languages();
    ASSERT_GE(languages.size(), 13u);
    // The program's own texts, which no catalog has.
    languages.insert(languages.begin(), "en");
    std::ostringstream table;
    table << "minimum width in px";
    for (const Look &look : looks) {
        table << " | " << look.name;
    }
    table << "\n";
    for (const std::string &language : languages) {
        SCOPED_TRACE("language " + language);
        use_language(language);
        table << language;
        for (const Look &look : looks) {
            SCOPED_TRACE(look.name);
            const LookInUse in_use{look};
            MainWindowView view = open_main_window();
            ASSERT_NE(view.window, nullptr);
            ASSERT_TRUE(iterate_until(
                [&] { return gtk_widget_get_mapped(GTK_WIDGET(view.window)) && laid_out(GTK_WIDGET(view.window)); }));

            // The texts are this language's, not English.
            GtkWidget *first_tab =
                gtk_notebook_get_tab_label(view.notebook, gtk_notebook_get_nth_page(view.notebook, 0));
            if (language != "en") {
                EXPECT_STRNE(gtk_label_get_text(GTK_LABEL(first_tab)), "Apply patch");
                EXPECT_STRNE(gtk_button_get_label(view.buttons[apply_rom]), "ROM file:");
            }

            // What the window manager grants the window at least: the screen
            // must hold it, with room to spare for longer words that a
            // translation may bring.
            int minimum = 0;
            int natural = 0;
            gtk_widget_measure(GTK_WIDGET(view.window), GTK_ORIENTATION_HORIZONTAL, -1, &minimum, &natural, nullptr,
                               nullptr);
            table << " | " << minimum;
            EXPECT_LE(minimum, narrowest_screen - room_to_spare)
                << language << " needs " << minimum << " px with " << look.name << ", more than "
                << narrowest_screen - room_to_spare << " px";
            if (&look == &looks[0]) {
                EXPECT_LE(natural, narrowest_screen);
                EXPECT_LE(gtk_widget_get_width(GTK_WIDGET(view.window)), narrowest_screen);
            }

            // Both pages, each in turn on screen at the window's natural size.
            for (int page = 0; page < 2; ++page) {
                gtk_notebook_set_current_page(view.notebook, page);
                ASSERT_TRUE(iterate_until([&] { return laid_out(GTK_WIDGET(view.notebook)); }));
                // The window's own title bar, where there is one, is GTK's: it
                // shortens the title as the window controls that the desktop
                // asks for leave it room.
                std::vector<GtkLabel *> labels;
                collect_labels(GTK_WIDGET(view.notebook), labels);
                for (GtkLabel *label : labels) {
                    if (!gtk_widget_get_mapped(GTK_WIDGET(label))) {
                        continue;
                    }
                    EXPECT_FALSE(pango_layout_is_ellipsized(gtk_label_get_layout(label)))
                        << "cut short: " << gtk_label_get_text(label);
                    int label_natural = 0;
                    gtk_widget_measure(GTK_WIDGET(label), GTK_ORIENTATION_HORIZONTAL, -1, nullptr, &label_natural,
                                       nullptr, nullptr);
                    EXPECT_GE(gtk_widget_get_width(GTK_WIDGET(label)), label_natural)
                        << "narrower than its text: " << gtk_label_get_text(label);
                }
            }
            destroy_all_windows();
        }
        table << "\n";
    }
    std::cerr << table.str();
}

} // namespace
} // namespace pimbrel::test
