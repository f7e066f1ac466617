#include "staged_output.hpp"

#include "host_name.hpp"
#include "object_ref.hpp"
#include "process.hpp"
#include "same_file.hpp"

#include <glib.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace pimbrel::staged_output {
namespace {

// A hidden name that says whose file it is, should one be left behind by a
// program that was killed.
constexpr std::string_view name_prefix = ".pimbrel-";
constexpr std::size_t name_letters = 8;
constexpr std::string_view letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

std::string new_name_in(const std::string &folder) {
    std::string name = folder + "/" + std::string{name_prefix};
    for (std::size_t i = 0; i < name_letters; ++i) {
        name += letters[static_cast<std::size_t>(g_random_int_range(0, static_cast<gint32>(letters.size())))];
    }
    return name;
}

bool is_new_name(std::string_view name) {
    return name.size() == name_prefix.size() + name_letters && name.starts_with(name_prefix) &&
           name.substr(name_prefix.size()).find_first_not_of(letters) == std::string_view::npos;
}

// A run's new file is locked from its making to the run's end, by a lock
// that belongs to the open file (not to a process), so that the tool, which
// inherits a descriptor of it, holds it as long as it writes. The kernel
// frees it when the last holder ends, however it ends.
//
// The lock is on one byte at the largest offset, which no write reaches. An
// SMB share that the kernel mounts (cifs) takes a lock as a byte-range lock
// that binds writes: its client refuses a write through another open file
// that overlaps one (cifs_find_fid_lock_conflict), and so does the server.
// The tool writes through an open file of its own, so a lock over the data
// would refuse every write of it.
bool lock(int fd, short type) {
    struct flock beyond_the_data {};
    beyond_the_data.l_type = type;
    beyond_the_data.l_whence = SEEK_SET;
    beyond_the_data.l_start = std::numeric_limits<off_t>::max() - 1;
    beyond_the_data.l_len = 1;
    return fcntl(fd, F_OFD_SETLK, &beyond_the_data) == 0;
}

bool same_inode(const struct stat &one, const struct stat &other) {
    return one.st_dev == other.st_dev && one.st_ino == other.st_ino;
}

struct CloseFolder {
    void operator()(DIR *folder) const { closedir(folder); }
};

// The run's own files (its output and the files that it reads), which no
// sweep takes, whatever their names: by their inodes and, as a folder that
// folds case may answer to another spelling of one of them and some drivers
// (fusefat) give each spelling its own inode number, by their names in the
// folder under folding.
class RunsOwnFiles {
  public:
    RunsOwnFiles(const std::string &folder, const std::vector<std::string> &paths) {
        struct stat folder_status {};
        const bool folder_there = stat(folder.c_str(), &folder_status) == 0;
        for (const std::string &path : paths) {
            struct stat status {};
            if (path.empty()) {
                continue;
            }
            if (stat(path.c_str(), &status) == 0) {
                files_.push_back(status);
            }
            OwnedString path_folder{g_path_get_dirname(path.c_str())};
            if (folder_there && stat(path_folder.get(), &status) == 0 && same_inode(status, folder_status)) {
                OwnedString name{g_path_get_basename(path.c_str())};
                names_.emplace_back(name.get());
            }
        }
    }
    bool has(const struct stat &file) const {
        return std::any_of(files_.begin(), files_.end(),
                           [&file](const struct stat &one) { return same_inode(one, file); });
    }
    bool named(const char *name) const {
        return std::any_of(names_.begin(), names_.end(),
                           [name](const std::string &one) { return same_file::equal_folded(one, name); });
    }

  private:
    std::vector<struct stat> files_;
    std::vector<std::string> names_;
};

// Removes the new files that earlier runs left in the folder: a run cut short
// by a kill that no program can catch, where the file had to have a name.
// Only names of the program's own form, only regular files, and only where
// the lock can be had: no run is writing to them. A file that cannot be
// removed stays.
//
// Through the document portal, as a sandboxed program reaches the user's
// files, a lock says nothing: the portal grants every lock (1.20), or
// refuses every one as not implemented (1.16). There the lock is not asked,
// nor the file opened (1.16 refuses an open that will not follow a link,
// too). The folder shows only the files that this program made in this
// session, the program runs once per session (a second start opens a window
// in the first), and its runs come one after another: when a run starts, no
// file of that form in the folder is being written.
//
// The run's own files, chosen by the user, are never removed, though a name
// may happen to have that form: the output, and the files that it reads.
void remove_stale_new_files(const std::string &folder, const RunsOwnFiles &own) {
    const bool locks_tell = !host_name::through_document_portal(folder);
    std::unique_ptr<DIR, CloseFolder> listing{opendir(folder.c_str())};
    if (!listing) {
        return;
    }
    const int folder_fd = dirfd(listing.get());
    while (const dirent *entry = readdir(listing.get())) {
        if (!is_new_name(entry->d_name) || own.named(entry->d_name)) {
            continue;
        }
        struct stat named {};
        if (!locks_tell) {
            if (fstatat(folder_fd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(named.st_mode) &&
                !own.has(named)) {
                unlinkat(folder_fd, entry->d_name, 0);
            }
            continue;
        }
        FileDescriptor fd{openat(folder_fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
        struct stat opened {};
        if (!fd || fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode) || own.has(opened) ||
            !lock(fd.get(), F_RDLCK)) {
            continue;
        }
        // Still the file that was locked, and not one made since under the
        // same name.
        if (fstatat(folder_fd, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && same_inode(opened, named)) {
            unlinkat(folder_fd, entry->d_name, 0);
        }
    }
}

// How a process names one of its open files; the tool opens its output
// through this name as through any other.
std::string descriptor_name(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

constexpr int tries = 100;

// The names that a commit gives the result and the earlier output where
// either may be the only copy of what it holds: a new file's name with these
// after it, which the sweep does not take.
constexpr std::string_view result_suffix = "-new";
constexpr std::string_view earlier_suffix = "-old";

// After either, a dot and the output's own name, where the whole fits in a
// file name: so that the next run into the folder can tell whose they are.
constexpr std::size_t longest_name = 255;

// A name that a commit gives a result or an earlier output, with the
// output's name in it.
struct StepName {
    std::string letters;
    bool earlier = false; // "-old"; else the result, "-new"
    std::string output;
};
std::optional<StepName> step_name_of(std::string_view name) {
    const std::size_t letters_end = name_prefix.size() + name_letters;
    if (name.size() <= letters_end + result_suffix.size() + 1 || !name.starts_with(name_prefix)) {
        return std::nullopt;
    }
    const std::string_view letters_part = name.substr(name_prefix.size(), name_letters);
    if (letters_part.find_first_not_of(letters) != std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view suffix = name.substr(letters_end, result_suffix.size());
    if ((suffix != result_suffix && suffix != earlier_suffix) || name[letters_end + suffix.size()] != '.') {
        return std::nullopt;
    }
    return StepName{std::string{letters_part}, suffix == earlier_suffix,
                    std::string{name.substr(letters_end + suffix.size() + 1)}};
}

// Whether a run is in its commit with that file: its lock is held.
bool in_a_commit(int folder_fd, const char *name) {
    FileDescriptor fd{openat(folder_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    return !fd || !lock(fd.get(), F_RDLCK);
}

// What a run that was killed in its commit left in the folder, where the
// names say whose it was. An earlier output that stepped aside gets its
// name back, if the name is still missing. A result that never took its
// name goes, where the output's name holds a file (the earlier output, as
// the killed run left it). Nothing of a run still in its commit is touched,
// nor any file of this run, and an only copy whose output's name is missing
// stays.
void recover_from_killed_commits(const std::string &folder, const RunsOwnFiles &own) {
    const bool locks_tell = !host_name::through_document_portal(folder);
    std::unique_ptr<DIR, CloseFolder> listing{opendir(folder.c_str())};
    if (!listing) {
        return;
    }
    const int folder_fd = dirfd(listing.get());
    std::vector<std::pair<std::string, StepName>> found;
    while (const dirent *entry = readdir(listing.get())) {
        if (auto step = step_name_of(entry->d_name)) {
            found.emplace_back(entry->d_name, std::move(*step));
        }
    }
    const auto there = [folder_fd](const std::string &name) {
        struct stat status {};
        return fstatat(folder_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
    };
    const auto partner_of = [&found](const StepName &step) {
        return std::find_if(found.begin(), found.end(), [&step](const auto &other) {
            return other.second.letters == step.letters && other.second.earlier != step.earlier &&
                   other.second.output == step.output;
        });
    };
    // Each as the folder was when the run started, before any is given back.
    std::vector<bool> output_there;
    for (const auto &[name, step] : found) {
        output_there.push_back(there(step.output));
    }
    for (std::size_t i = 0; i < found.size(); ++i) {
        const auto &[name, step] = found[i];
        struct stat status {};
        if (own.named(name.c_str()) || fstatat(folder_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(status.st_mode) || own.has(status)) {
            continue;
        }
        const auto partner = partner_of(step);
        const bool has_partner = partner != found.end();
        if (step.earlier && !output_there[i]) {
            // The run's result, where it is still there, holds the lock
            // while the run is in its steps.
            if (!has_partner || !locks_tell || !in_a_commit(folder_fd, partner->first.c_str())) {
                renameat(folder_fd, name.c_str(), folder_fd, step.output.c_str());
            }
        } else if (!step.earlier && output_there[i] && !has_partner &&
                   (!locks_tell || !in_a_commit(folder_fd, name.c_str()))) {
            unlinkat(folder_fd, name.c_str(), 0);
        }
    }
}

// A logout ends the program with SIGTERM or SIGHUP, a terminal with SIGINT.
// Where the new file has a name, it is removed on the way out; only a kill
// that no program can catch leaves it behind. A handler reaches only what is
// global, and there is one run at a time. A signal that the program was
// started with ignored (as nohup leaves SIGHUP) cannot end it, and stays
// ignored.
constexpr std::array<int, 3> termination_signals{SIGTERM, SIGHUP, SIGINT};
std::array<char, PATH_MAX> removed_on_termination{};
std::array<struct sigaction, termination_signals.size()> saved_actions{};
std::array<bool, termination_signals.size()> handled{};

void remove_and_end(int signal_number) {
    unlink(removed_on_termination.data());
    struct sigaction to_default {};
    to_default.sa_handler = SIG_DFL;
    sigaction(signal_number, &to_default, nullptr);
    raise(signal_number);
}

bool remove_on_termination(const std::string &name) {
    if (name.size() >= removed_on_termination.size()) {
        return false;
    }
    std::memcpy(removed_on_termination.data(), name.c_str(), name.size() + 1);
    struct sigaction removal {};
    removal.sa_handler = remove_and_end;
    sigfillset(&removal.sa_mask);
    for (std::size_t i = 0; i < termination_signals.size(); ++i) {
        handled[i] = sigaction(termination_signals[i], nullptr, &saved_actions[i]) == 0 &&
                     saved_actions[i].sa_handler != SIG_IGN &&
                     sigaction(termination_signals[i], &removal, nullptr) == 0;
    }
    return true;
}

// While a commit's steps run, a termination signal is held: recorded, and
// acted on as the program would have acted on it once the steps are done,
// so that a logout never leaves the output's name between two files.
volatile sig_atomic_t held_signal = 0;

void hold(int signal_number) { held_signal = signal_number; }

class HeldTermination {
  public:
    HeldTermination() {
        struct sigaction holding {};
        holding.sa_handler = hold;
        sigfillset(&holding.sa_mask);
        for (std::size_t i = 0; i < termination_signals.size(); ++i) {
            active_[i] = sigaction(termination_signals[i], nullptr, &saved_[i]) == 0 &&
                         saved_[i].sa_handler != SIG_IGN && sigaction(termination_signals[i], &holding, nullptr) == 0;
        }
    }
    ~HeldTermination() {
        for (std::size_t i = 0; i < termination_signals.size(); ++i) {
            if (active_[i]) {
                sigaction(termination_signals[i], &saved_[i], nullptr);
            }
        }
        if (const int signal_number = held_signal; signal_number != 0) {
            held_signal = 0;
            raise(signal_number);
        }
    }
    HeldTermination(const HeldTermination &) = delete;
    HeldTermination &operator=(const HeldTermination &) = delete;

  private:
    std::array<struct sigaction, termination_signals.size()> saved_{};
    std::array<bool, termination_signals.size()> active_{};
};

void keep_on_termination() {
    for (std::size_t i = 0; i < termination_signals.size(); ++i) {
        if (std::exchange(handled[i], false)) {
            sigaction(termination_signals[i], &saved_actions[i], nullptr);
        }
    }
    removed_on_termination.fill('\0');
}

} // namespace

StagedOutput::StagedOutput(std::string chosen, const std::vector<std::string> &inputs) : chosen_{std::move(chosen)} {
    if (chosen_.empty()) {
        return;
    }
    std::string target = chosen_;
    struct stat status {};
    bool exists = lstat(target.c_str(), &status) == 0;
    if (!exists && errno != ENOENT) {
        return;
    }
    if (exists && S_ISLNK(status.st_mode)) {
        // The link stays, and what it leads to is replaced.
        std::unique_ptr<char, decltype(&std::free)> resolved{realpath(target.c_str(), nullptr), std::free};
        if (!resolved || stat(resolved.get(), &status) != 0) {
            return;
        }
        target = resolved.get();
    }
    if (exists && !S_ISREG(status.st_mode)) {
        return;
    }

    // As g_file_replace refuses it: a file that the user may not write is
    // not replaced, though its folder may be written.
    if (exists && faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
        refusal_ = errno;
        return;
    }

    OwnedString folder{g_path_get_dirname(target.c_str())};
    target_ = std::move(target);
    std::vector<std::string> spared = inputs;
    spared.push_back(target_);
    const RunsOwnFiles own{folder.get(), spared};
    recover_from_killed_commits(folder.get(), own);
    int failure = 0;
    if (!make_unnamed(folder.get(), exists ? &status : nullptr)) {
        remove_stale_new_files(folder.get(), own);
        failure = make_named(folder.get(), exists ? &status : nullptr);
    }
    if (!unnamed_ && temporary_.empty()) {
        target_.clear();
        if (exists) {
            refusal_ = failure != 0 ? failure : EEXIST;
        }
    }
}

bool StagedOutput::make_unnamed(const std::string &folder, const struct stat *replaced) {
    // 0666 less the umask, as any new file gets.
    FileDescriptor fd{open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666)};
    // The tool reaches the file through /proc, which a sandbox may lack.
    struct stat status {};
    if (!fd || stat(descriptor_name(fd.get()).c_str(), &status) != 0) {
        return false;
    }
    if (replaced != nullptr) {
        // A replaced file keeps its permissions.
        fchmod(fd.get(), replaced->st_mode & 07777);
    }
    unnamed_ = std::move(fd);
    watch_first_write();
    return true;
}

// The tool opens its output with O_TRUNC, and the file without a name is
// there already: the open truncates it to nothing. ext4 takes a file
// truncated to nothing for one being rewritten in place, and when it is next
// closed, writes out everything written to it since, so that a crash does not
// leave it empty (ext4_truncate marks the inode, ext4_release_file then calls
// ext4_alloc_da_blocks). Left alone, that close is the tool's own, at its
// end, and the run waits while all that the tool wrote is sent to the disc:
// 50 ms at 256 MiB. A descriptor of ours, opened and closed as soon as the
// tool has begun to write, takes that close while there is little to write;
// the tool's close is then an ordinary one, and its data go out as any new
// file's do. The rename that puts the file in place of an existing one still
// has ext4 write it out first.
void StagedOutput::watch_first_write() {
    // The truncation reports a change, after it has marked the inode.
    FileDescriptor watch{inotify_init1(IN_CLOEXEC | IN_NONBLOCK)};
    if (watch && inotify_add_watch(watch.get(), descriptor_name(unnamed_.get()).c_str(), IN_MODIFY) >= 0) {
        first_write_ = std::move(watch);
    }
}

process::WhileRunning StagedOutput::while_writing() const {
    if (!first_write_) {
        return {};
    }
    return {first_write_.get(), [this] {
                FileDescriptor ours{open(descriptor_name(unnamed_.get()).c_str(), O_RDONLY | O_CLOEXEC)};
                ours.reset();
            }};
}

int StagedOutput::make_named(const std::string &folder, const struct stat *replaced) {
    int failure = EEXIST;
    for (int attempt = 0; attempt < tries; ++attempt) {
        std::string name = new_name_in(folder);
        FileDescriptor fd{open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666)};
        if (!fd) {
            if (errno == EEXIST) {
                continue;
            }
            return errno;
        }
        // Between the making and the lock, another run's sweep may have taken
        // the file for a stale one: it then holds the lock, or has removed
        // the name. That file is left to it, and another made.
        if (!lock(fd.get(), F_WRLCK) && (errno == EAGAIN || errno == EACCES)) {
            continue;
        }
        struct stat opened {};
        struct stat named {};
        if (fstat(fd.get(), &opened) != 0 || lstat(name.c_str(), &named) != 0 || !same_inode(opened, named)) {
            continue;
        }
        if (replaced != nullptr) {
            fchmod(fd.get(), replaced->st_mode & 07777);
        }
        guarded_ = remove_on_termination(name);
        temporary_ = std::move(name);
        named_ = std::move(fd);
        return 0;
    }
    return failure;
}

StagedOutput::~StagedOutput() {
    if (!temporary_.empty()) {
        unlink(temporary_.c_str());
    }
    if (guarded_) {
        keep_on_termination();
    }
}

std::string StagedOutput::write_path() const {
    if (unnamed_) {
        return descriptor_name(process::passed_descriptor);
    }
    return temporary_.empty() ? chosen_ : temporary_;
}

int StagedOutput::commit() {
    // From here to the end of the steps, a logout waits (see
    // HeldTermination) rather than removing the named new file: between
    // the steps it would leave the output's name empty or the result under
    // a hidden name. A new file that did not take the output's place goes
    // before the signal is acted on, as it would have gone on the way out.
    if (std::exchange(guarded_, false)) {
        keep_on_termination();
    }
    const HeldTermination held;
    const int failure = put_in_place();
    if (failure != 0 && !temporary_.empty()) {
        unlink(temporary_.c_str());
        temporary_.clear();
    }
    return failure;
}

int StagedOutput::put_in_place() {
    // A file that takes the place of an existing one has its data on the
    // disc before the rename, as GLib's g_file_replace has it: a file system
    // may commit the rename first (XFS does; ext4 and Btrfs avoid it only by
    // heuristics), and a power cut would then leave an empty file under the
    // name, and the earlier one lost. A new output replaces nothing, and is
    // not synced, as with GLib.
    struct stat existing {};
    const bool replaces = descriptor() >= 0 && lstat(target_.c_str(), &existing) == 0;
    if (replaces && fsync(descriptor()) != 0) {
        return errno;
    }
    if (unnamed_) {
        // A new output is linked straight to its name: nothing is left
        // behind, however the program ends. Where a file has taken the name
        // meanwhile, it is replaced, as an existing output is.
        if (!replaces) {
            if (linkat(AT_FDCWD, descriptor_name(unnamed_.get()).c_str(), AT_FDCWD, target_.c_str(),
                       AT_SYMLINK_FOLLOW) == 0) {
                unnamed_.reset();
                return 0;
            }
            if (errno != EEXIST) {
                return errno;
            }
        }
        // A file gets a name only where no file has one yet, and one of
        // another form than a new file's: it holds the only copy of the
        // result and no lock, and no other run's sweep may take it. The
        // rename then puts it in place in one step, as for a named new file.
        OwnedString folder{g_path_get_dirname(target_.c_str())};
        // Held until the rename, so that no other run's sweep takes the
        // named result for a killed run's.
        lock(unnamed_.get(), F_WRLCK);
        for (int attempt = 0; attempt < tries && temporary_.empty(); ++attempt) {
            std::string name = new_name_in(folder.get()) + std::string{result_suffix} + step_tail();
            if (linkat(AT_FDCWD, descriptor_name(unnamed_.get()).c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) ==
                0) {
                temporary_ = std::move(name);
            } else if (errno != EEXIST) {
                return errno;
            }
        }
        if (temporary_.empty()) {
            return EEXIST;
        }
    }
    if (temporary_.empty()) {
        return 0;
    }
    // The lock stays until the file has its new name, so that no other run
    // takes it for a stale one meanwhile.
    if (std::rename(temporary_.c_str(), target_.c_str()) != 0) {
        // Some FUSE file systems (the FAT driver fusefat from 0.3 on) will
        // not rename over a file.
        return errno == EEXIST ? replace_in_steps() : errno;
    }
    temporary_.clear();
    named_.reset();
    unnamed_.reset();
    return 0;
}

// What the names of a commit's steps end in: the output's name, where it fits.
std::string StagedOutput::step_tail() const {
    OwnedString name{g_path_get_basename(target_.c_str())};
    const std::size_t length = name_prefix.size() + name_letters + result_suffix.size() + 1 + std::strlen(name.get());
    return length <= longest_name ? "." + std::string{name.get()} : std::string{};
}

// Where a rename cannot replace a file, the earlier output steps aside, the
// result takes its name, and only then does the earlier output go. Meanwhile
// each of the two files may be the only copy of what it holds: both have
// names of another form than a new file's, which no sweep takes, and neither
// is removed on the way out. A logout waits for the steps (see commit); a
// kill midway leaves both, hidden, rather than neither; a failure puts the
// earlier output back.
int StagedOutput::replace_in_steps() {
    const std::string tail = step_tail();
    const std::string named_result = std::string{result_suffix} + tail;
    const std::string_view temporary{temporary_};
    const std::string base{
        temporary.ends_with(named_result) ? temporary.substr(0, temporary.size() - named_result.size()) : temporary};
    if (const std::string result = base + named_result; result != temporary_) {
        if (std::rename(temporary_.c_str(), result.c_str()) != 0) {
            return errno;
        }
        temporary_ = result;
    }
    const std::string earlier = base + std::string{earlier_suffix} + tail;
    if (std::rename(target_.c_str(), earlier.c_str()) != 0) {
        return errno;
    }
    if (std::rename(temporary_.c_str(), target_.c_str()) != 0) {
        const int error = errno;
        if (std::rename(earlier.c_str(), target_.c_str()) != 0) {
            // Neither can have the name: both stay, hidden, beside it.
            temporary_.clear();
            earlier_kept_as_ = earlier;
        }
        return error;
    }
    temporary_.clear();
    named_.reset();
    unlink(earlier.c_str());
    return 0;
}

std::string StagedOutput::as_chosen(std::string text) const {
    std::string written = write_path();
    if (written == chosen_) {
        return text;
    }
    for (auto at = text.find(written); at != std::string::npos; at = text.find(written, at + chosen_.size())) {
        text.replace(at, written.size(), chosen_);
    }
    return text;
}

} // namespace pimbrel::staged_output
