#include "ui/callbacks.hpp"

#include "confinement.hpp"
#include "dialogs.hpp"
#include "host_name.hpp"
#include "object_ref.hpp"
#include "process.hpp"
#include "quote.hpp"
#include "same_file.hpp"
#include "staged_output.hpp"

#include <glib/gi18n.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <utility>
#include <vector>

namespace pimbrel::ui::callbacks {
namespace {

// The argument vector's output, its last element, is also one of its inputs.
// xdelta3 -f truncates its output before it reads its inputs, so an output
// that is one of the inputs would destroy that file.
bool output_is_an_input(const std::vector<std::string> &argv) {
    return same_file::same(argv[4], argv[2]) || same_file::same(argv[4], argv[3]);
}

struct Outcome {
    const char *message;
    std::string detail;
};

// A file's full name as the user knows it: the host's, in a sandbox.
std::string shown_name(const std::string &path) {
    OwnedString name{g_filename_display_name(host_name::of(path).c_str())};
    return name.get();
}

// Where the kept start of the tool's error output ends inside a character,
// that character's first bytes go too: they would show as a character that
// the tool never wrote.
void drop_cut_character(std::string &bytes) {
    for (std::size_t back = 1; back <= 4 && back <= bytes.size(); ++back) {
        const auto byte = static_cast<unsigned char>(bytes[bytes.size() - back]);
        if ((byte & 0xc0) == 0x80) {
            continue; // within a character
        }
        const std::size_t length = byte >= 0xf0 ? 4 : byte >= 0xe0 ? 3 : byte >= 0xc0 ? 2 : 1;
        if (length > back) {
            bytes.resize(bytes.size() - back);
        }
        return;
    }
}

// What follows the tool's words where only their start is shown.
std::string cut_mark(std::size_t dropped) {
    if (dropped == 0) {
        return {};
    }
    OwnedString size{g_format_size(dropped)};
    // Translators: follows xdelta3's error text, in quotes, when the tool
    // wrote more than an alert shows; %s is the size of what is left out,
    // as in "64.0 MB". The space at the start is part of the text.
    OwnedString mark{g_strdup_printf(_(" … (%s more not shown)"), size.get())};
    return mark.get();
}

Outcome run_xdelta(std::vector<std::string> argv, bool apply_mode) {
    if (output_is_an_input(argv)) {
        // Translators: shown instead of running xdelta3 when the chosen
        // output file is one of the input files. The space and the line feed
        // after the first sentence are part of the text.
        const char *detail = _("The output file must be different from the input files. \n"
                               "Please choose another output file; no file was changed.");
        return {_("Error!"), detail};
    }

    std::string &output = argv[4];
    staged_output::StagedOutput staged{output, {argv[2], argv[3]}};
    if (int refusal = staged.refusal(); refusal != 0) {
        const std::string name = shown_name(output);
        // Translators: shown instead of running xdelta3 when the chosen
        // output file exists and cannot be replaced safely: the user may not
        // write it, or no new file can be made beside it (a full card). %s
        // is the file's full name; the system's reason follows on the next
        // line. The space and the line feed at the end are part of the text.
        OwnedString first_line{g_strdup_printf(_("%s cannot be replaced; no file was changed. \n"), name.c_str())};
        return {_("Error!"), first_line.get() + process::describe_system_error(refusal)};
    }
    const std::string chosen = std::exchange(output, staged.write_path());
    // The tool writes the new file, or, where there is none, the chosen one
    // itself; where that does not exist yet it may make nothing, and its
    // own error says so (a folder that it could write was where the new file
    // would have been made).
    const confinement::Confinement confinement{{argv[0], {argv[2], argv[3]}, staged.descriptor(), chosen}};
    process::CapturedRun run = process::run_captured(argv, staged.descriptor(), staged.while_writing(), &confinement);
    if (run.ending.system_error != 0) {
        // Translators: the first line of the alert when xdelta3 cannot be
        // started for a run; the system's reason follows on the next line.
        // The space and the line feed at the end are part of the text.
        const char *first_line = _("xdelta3 could not be run! Please make sure it is installed. \n");
        return {_("Error!"), first_line + process::describe_system_error(run.ending.system_error)};
    }
    if (run.ending.succeeded()) {
        if (int failure = staged.commit(); failure != 0) {
            const std::string name = shown_name(chosen);
            if (const std::string &kept = staged.earlier_kept_as(); !kept.empty()) {
                const std::string kept_name = shown_name(kept);
                // Translators: shown when xdelta3 wrote its result but it
                // could not take the place of the chosen output file, and the
                // earlier file could not get its name back either: the first
                // %s is the output's full name, the second the hidden file
                // that now holds the earlier output. The system's reason
                // follows on the next line. The space and the line feed at
                // the end are part of the text.
                OwnedString first_line{
                    g_strdup_printf(_("The result could not be saved as %s. The earlier file is kept as %s. \n"),
                                    name.c_str(), kept_name.c_str())};
                return {_("Error!"), first_line.get() + process::describe_system_error(failure)};
            }
            // Translators: shown when xdelta3 wrote its result but it could
            // not take the place of the chosen output file; %s is that file's
            // full name, and the system's reason follows on the next line.
            // The space and the line feed at the end are part of the text.
            OwnedString first_line{g_strdup_printf(_("The result could not be saved as %s. \n"), name.c_str())};
            return {_("Error!"), first_line.get() + process::describe_system_error(failure)};
        }
        // Translators: the headline of the alert after xdelta3 did its work.
        const char *message = _("Success!");
        return {message, apply_mode ? _("ROM successfully patched!") : _("Patch successfully created!")};
    }
    // xdelta3 names the files by the paths it was given, which in a sandbox
    // are the document portal's.
    if (run.standard_error_dropped > 0) {
        drop_cut_character(run.standard_error);
    }
    std::string error = quote::error_text(
        host_name::in_text(staged.as_chosen(std::move(run.standard_error)), {argv[2], argv[3], chosen}));
    const char *lead = nullptr;
    if (error.find("empty string") != std::string::npos) {
        // Translators: the start of the alert when xdelta3 failed because a
        // file was not chosen. xdelta3's own message follows
        // "xdelta3 error: " in quotes, untranslated. The space before the
        // line feed and the one at the end are part of the text.
        lead = _("Please select all of the required files, \nxdelta3 error: ");
    } else {
        // Translators: the start of the alert when xdelta3 failed. xdelta3's
        // own message follows "xdelta3 error: " in quotes, untranslated. The
        // space before the line feed and the one at the end are part of the
        // text.
        lead = _("An error has occurred, \nxdelta3 error: ");
    }
    // Translators: the headline of every alert that reports a failure.
    const char *message = _("Error!");
    return {message, lead + quote::quoted(error) + cut_mark(run.standard_error_dropped)};
}

// One cell's choice, taken out for a run.
struct TakenChoice {
    std::string path;
    bool to_write = false;

    static TakenChoice take_from(PathCell &cell) {
        bool to_write = cell.chosen_to_write();
        return {cell.take(), to_write};
    }
};

// A run whose selections have been taken out of the window's cells.
struct PendingRun {
    MainWindow window;
    SharedPathCell rom_path;
    SharedPathCell patch_path;
    SharedPathCell modified_path;
    TakenChoice rom;
    TakenChoice patch;
    TakenChoice modified;
    bool apply_mode = true;

    // The ROM is always the source; the patch is read when applying and
    // written when creating, the modified ROM the other way round.
    const TakenChoice &output() const { return apply_mode ? modified : patch; }
    std::vector<std::string> argv() const {
        return apply_mode ? std::vector<std::string>{"xdelta3", "-dfs", rom.path, patch.path, modified.path}
                          : std::vector<std::string>{"xdelta3", "-efs", rom.path, modified.path, patch.path};
    }
};

void carry_out(const PendingRun &run) {
    Outcome outcome = run_xdelta(run.argv(), run.apply_mode);
    dialogs::show_alert(run.window->get(), outcome.detail.c_str(), outcome.message);
}

// A file dropped on a button while the question was open is that button's
// choice now, and what it shows: it stays.
void put_back(const PendingRun &run) {
    run.rom_path->put_back(run.rom.path, run.rom.to_write);
    run.patch_path->put_back(run.patch.path, run.patch.to_write);
    run.modified_path->put_back(run.modified.path, run.modified.to_write);
}

// The pages share their cells, so that a file picked to be read on one page
// ("Modified ROM:", "Patch file:") is the file that the other page writes.
// The save dialog asked before it let an existing file be named; a file
// chosen any other way is written over only when the user says so.
bool needs_consent(const PendingRun &run) {
    const TakenChoice &output = run.output();
    struct stat status {};
    // An output that is an input is refused without a question.
    return !output.to_write && !output.path.empty() && stat(output.path.c_str(), &status) == 0 &&
           !output_is_an_input(run.argv());
}

// The cells were emptied when the run took their choices: one that holds a
// choice now was given it since.
bool chosen_meanwhile(const PendingRun &run) {
    return run.rom_path->holds_a_choice() || run.patch_path->holds_a_choice() || run.modified_path->holds_a_choice();
}

void release_pending_run(gpointer data, GClosure *) {
    std::unique_ptr<PendingRun> run{static_cast<PendingRun *>(data)};
    run->window.reset();
}

constexpr const char *replace_response = "replace";
constexpr const char *cancel_response = "cancel";

void on_replace_answered(GObject *, const char *response, gpointer data) {
    // The connection keeps the record until the question goes; the run is
    // taken out of it at once, as the question answers only once.
    PendingRun run = std::move(*static_cast<PendingRun *>(data));
    if (!run.window) {
        return;
    }
    // A file chosen while the question was open would show on its button,
    // but the run would use the one taken before: nothing runs then, and
    // the next press asks again, about the files on the buttons.
    if (std::strcmp(response, replace_response) == 0 && !chosen_meanwhile(run)) {
        carry_out(run);
    } else {
        put_back(run);
    }
}

void ask_before_replacing(std::unique_ptr<PendingRun> run) {
    const std::string &path = run->output().path;
    OwnedString name{g_filename_display_basename(path.c_str())};
    const std::string full_name = shown_name(path);
    // Translators: the headline of the question asked before a run writes
    // over a file that was chosen to be read; %s is the file's name.
    OwnedString heading{g_strdup_printf(_("Replace “%s”?"), name.get())};
    // Translators: the body of the question asked before a run writes over
    // a file that was chosen to be read (on the other tab, where the same
    // file is read); %s is the file's full name.
    OwnedString body{g_strdup_printf(
        _("%s was chosen as a file to read. This run will replace it, and what it holds now will be lost."),
        full_name.c_str())};
    const dialogs::Answers answers{
        cancel_response,
        // Translators: the answer to the replace question that keeps the
        // file and runs nothing. The underscore marks the letter that, with
        // Alt, presses it.
        _("_Cancel"),
        replace_response,
        // Translators: the answer to the replace question that writes over
        // the file. The underscore marks the letter that, with Alt, presses it.
        _("_Replace"),
    };
    GtkWindow *parent = run->window->get();
    dialogs::ask(parent, heading.get(), body.get(), answers, on_replace_answered, run.release(), release_pending_run);
}

} // namespace

void call_xdelta(MainWindow window, SharedPathCell rom_path, SharedPathCell patch_path, SharedPathCell modified_path,
                 bool apply_mode) {
    auto run = std::make_unique<PendingRun>();
    run->rom = TakenChoice::take_from(*rom_path);
    run->patch = TakenChoice::take_from(*patch_path);
    run->modified = TakenChoice::take_from(*modified_path);
    run->apply_mode = apply_mode;
    run->window = std::move(window);
    run->rom_path = std::move(rom_path);
    run->patch_path = std::move(patch_path);
    run->modified_path = std::move(modified_path);

    if (needs_consent(*run)) {
        ask_before_replacing(std::move(run));
    } else {
        carry_out(*run);
    }
}

} // namespace pimbrel::ui::callbacks
