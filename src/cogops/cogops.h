// The belief vault: markdown belief files in a directory tree, the
// CogOpsEngine that works on it, the query signals (intent, risk, entity
// key) that route a request to one of five flows, the compilers that turn
// source trees and their documentation into beliefs, the readers over the
// vault (search, coverage gaps, training data), diff review and blast
// radius, skills with their benchmark, and flow execution.
//
// Sections, in order: beliefs and the vault tree; belief file text; files;
// source trees; checks over belief lists; query signals; flows; code
// entities; compilers; search; coverage; training data; diffs and blast
// radius; JSON documents; skills; child processes; the engine. A new group
// of operations adds its section before the engine's, its result records
// to the engine's section and its methods to the class.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/file_attributes.h"
#include "base/file_reads.h"
#include "base/host_section.h"
#include "base/temp_file.h"
#include "base/string_map.h"

namespace corvane::cogops {

// ---- beliefs and the vault tree ---------------------------------------------

struct BeliefArtifact {
    std::string claim_id;
    std::string entity;  // free text; may hold "::" and "/"
    std::string title;
    std::string status;  // "verified", "inferred" or "stale" by convention
    std::vector<std::string> sources;
    std::vector<std::string> derived_from;
    std::string body;
    double confidence = 0.0;
};

// A written file's path, or the reason the write failed.
struct WriteOutcome {
    bool ok = false;
    std::string text;  // the path when ok, else the error text
};

// Creates the vault's directories and, when absent, the skill registry;
// the folders below the root are the vault's own (MadeDirectories). Failures
// are ignored, but for running out (file_reads::runs_out, or a failed
// allocation) while making a directory or writing the registry, which
// throws and removes the directories made. A wait for another writer of the
// registry goes as `wait` says (as for every write of the vault below).
void ensure_vault(std::string_view vault_path, LockWait wait = {});

// What is called with a written file's path text once the file is written
// in full but before it is renamed into place, so that what the caller
// builds from it (its answer) may still fail the call, leaving no file.
using BeforeRename = std::function<void(const std::string& path)>;

// Writes one belief file (replacing one of the same name) into the vault's
// "beliefs" directory; the file appears whole or not at all.
WriteOutcome write_belief_artifact(std::string_view vault_path, const BeliefArtifact& belief, LockWait wait = {},
                                   const BeforeRename& before_rename = {});
// The writes of one call into the "beliefs" folder of a vault tree that
// exists: the folder is opened once, on construction (a link there followed
// only where it is the process's user's or the root's owner's), and so is
// what a new file gets there read (new_file_access: the folder's default
// access list, or the umask); where either cannot be had,
// every write fails with that error.
class BeliefWrites {
public:
    explicit BeliefWrites(std::string_view vault_path);
    // write_belief_artifact into that folder, checked at `last_checked`;
    // `busy`, when given, tells whether the write failed because the wait
    // for another writer of the file ran out.
    WriteOutcome write(const BeliefArtifact& belief, std::string_view last_checked, LockWait wait = {},
                       bool* busy = nullptr, const BeforeRename& before_rename = {}) const;

private:
    std::filesystem::path dir_;
    UniqueFd folder_;
    std::string error_;  // why the folder or what a new file gets could not be had
    NewFileAccess new_access_;
};

// Every belief file below "beliefs", in directory-walk order; files and
// directories that cannot be read (file_reads::passes_over) or are not
// belief files are left out, and so is a symbolic link of another user
// (open_trusted_at), at "beliefs" or below. Running out of memory,
// descriptors or the like throws (std::bad_alloc, IOError naming the
// path): never a vault read in part. The walk's folders are opened one
// from another and each one's files read through it, on the worker pool,
// a batch at a time (MarkdownWalk), while the walk goes on to the next
// batch: it holds the walk's descriptors and two batches' folders.
std::vector<BeliefArtifact> read_all_beliefs(std::string_view vault_path);

// One markdown file of a walk: its entry, and the folder it is in, open at
// `folder`.
struct MarkdownFile {
    int folder = -1;
    file_reads::Entry entry;
};
// Some of a walk's markdown files, in walk order, from one folder or many,
// with a descriptor of its own of each of their folders: the walk lets its
// folders go as it goes on, the batch keeps them open until it goes.
struct MarkdownBatch {
    struct Folder {
        UniqueFd fd;
        dev_t dev = 0;
        ino_t ino = 0;
    };
    std::vector<Folder> folders;
    std::vector<MarkdownFile> files;
};
// The most files, and the most folders, one batch of a walk holds.
inline constexpr size_t kWalkBatchFiles = 1024, kWalkBatchFolders = 32;

// A walk of the files whose extension is exactly "md" below the folder open
// for reading at `dir` (O_RDONLY | O_DIRECTORY), whose path is `path`:
// depth first, in the order the directories list them, each
// subdirectory's files in the place it is listed, handed out in that order
// in batches (of at most kWalkBatchFiles files from at most
// kWalkBatchFolders folders), so that a reader of the files pays its calls
// by the batch, not by the folder, and may read one batch while the walk
// goes on to the next. Each directory is opened in the one
// above it by open_trusted_at (a symbolic link of another user is passed
// over, as one that cannot be read), walked at most once (a link cycle
// ends) and listed through its descriptor. A path whose text would reach
// PATH_MAX is passed over, as its open would be (ENAMETOOLONG). The folders
// of the 8 deepest levels and of every 32nd are held; another is let go as
// the walk goes deeper, and opened again, by the names it was found at (in
// one step where no symbolic link stood on the way, open_with_no_link),
// when the walk comes back to it with markdown files or directories of it
// left to walk, and passed over (with what is left of its entries) where
// that is no longer the directory walked; the folders opened on the way
// that are among the 8 deepest are held again. So the walk holds at most
// 10 + depth / 32 descriptors however deep the tree, and each batch it
// handed out that is still kept at most kWalkBatchFolders more. Running
// out of descriptors for a batch's folder throws, as an open that runs out
// does.
class MarkdownWalk {
public:
    MarkdownWalk(UniqueFd dir, const std::string& path);
    ~MarkdownWalk();
    MarkdownWalk(const MarkdownWalk&) = delete;
    MarkdownWalk& operator=(const MarkdownWalk&) = delete;

    // The next batch of files; one without files once the walk is done.
    MarkdownBatch next();

    // One directory the walk is in.
    struct Level;

private:
    // Goes into the directory open at `fd`, unless it was walked already.
    void enter(UniqueFd fd, const std::string& path);

    std::vector<Level> levels_;
    std::set<std::pair<dev_t, ino_t>> visited_;
};
// Appends every file whose extension is exactly "md" below `dir` (opened
// as its path says), as MarkdownWalk walks them.
void collect_markdown_files(const std::filesystem::path& dir, std::vector<std::filesystem::path>& out);

// The value of `key` in the front matter of a belief file's text; the first
// matching line wins.
std::optional<std::string> extract_fm_value(std::string_view content, std::string_view key);

// The current UTC time as "YYYY-MM-DDTHH:MM:SSZ".
std::string chrono_iso();
// A new claim id from the wall clock; ids of one process never repeat.
std::string new_claim_id();

// ---- belief file text (pure) --------------------------------------------------

inline constexpr std::string_view kRegistryHead =
    "# Skill Registry\n\n| ID | Status | Created | Description |\n|---|---|---|---|\n";

// "YYYY-MM-DDTHH:MM:SSZ" of a count of seconds since 1970 (earlier: 1970).
std::string iso_timestamp(int64_t unix_seconds);
// The claim id of a count of nanoseconds since 1970.
std::string claim_id_from_nanos(unsigned __int128 nanos);
// The confidence with exactly two decimals, exact ties to the even digit.
std::string format_confidence(double confidence);
// The file name of a belief: entity with "::" and "/" made "_", "_", the
// last 8 characters of the claim id, ".md".
std::string belief_file_name(std::string_view entity, std::string_view claim_id);
// The whole file text of a belief checked at `last_checked`.
std::string format_belief_file(const BeliefArtifact& belief, std::string_view last_checked);
// The belief of a file's text; none when it has no front matter or no claim id.
std::optional<BeliefArtifact> parse_belief_file(std::string_view content);

// ---- files --------------------------------------------------------------------

// A path from text; none when the text holds a NUL, which no file name can.
std::optional<std::filesystem::path> fs_path(std::string_view text);
// Directories made for a call, removed again (newest first, each only while
// it is empty) unless the call keeps them: a call that fails leaves none
// of them behind. Each is made in the folder opened just above it (mkdirat)
// and removed there (unlinkat), never through the path's text again, so a
// link on the path that someone re-points meanwhile changes neither where
// it is made nor where it is removed.
class MadeDirectories {
public:
    MadeDirectories() = default;
    MadeDirectories(const MadeDirectories&) = delete;
    MadeDirectories& operator=(const MadeDirectories&) = delete;
    ~MadeDirectories();

    // Makes the directory `path` with its missing parents (mode 0777 before
    // the process's file-creation mask), noting each one made; a path that
    // exists, of any kind, is left as it is. Making them is a best effort:
    // an ordinary failure (no permission, no room, a file in the way) is
    // ignored and leaves the path missing; running out throws
    // (file_reads::throw_if_run_out). The part of `path` from `from` on is
    // taken from the folder open at `at` (AT_FDCWD: the path as it stands),
    // one name at a time, each opened (or made, then opened) in the folder
    // opened just above it; the path's whole text names it in errors. The
    // names from `own_from` on (an offset into `path`) are the vault's own
    // folders: opened with no link followed (O_NOFOLLOW), so a symbolic
    // link there, found or put in place of one just made, is never gone
    // through (ELOOP, link_found() naming it). Returns the directory opened
    // (O_PATH), the one the later names were made in, or -1 with errno set
    // as making or opening it fails (failed_at() naming it).
    UniqueFd make(const std::string& path, int at = AT_FDCWD, size_t from = 0,
                  size_t own_from = std::string::npos);
    // The text of `path` up to the symbolic link the last make found among
    // the vault's own folders; empty when it found none.
    const std::string& link_found() const { return link_found_; }
    // The text of `path` up to the directory the last make could not make
    // or open; empty when it failed at none.
    const std::string& failed_at() const { return failed_at_; }
    // Keeps what was made; the folders held to remove it are let go.
    void keep() noexcept {
        made_.clear();
        folders_.clear();
    }

private:
    // A folder directories were made in, held open to remove them there.
    struct Folder {
        UniqueFd fd;
        dev_t dev = 0;
        ino_t ino = 0;
    };
    struct Made {
        size_t folder;  // in folders_
        std::string name;
    };
    // The index in folders_ of `folder`: one already held for the same
    // folder, or `folder` itself, kept there (room for it reserved).
    size_t note_folder(UniqueFd& folder);

    std::vector<Folder> folders_;
    std::vector<Made> made_;
    std::string link_found_, failed_at_;
};
// How the vault's own files (beliefs, skills, the registry, metrics) wait
// for another writer of the same file: through the host (its lock given up,
// its check between slices), for at most ten seconds.
inline constexpr std::chrono::milliseconds kVaultWaitLimit{10000};
inline LockWait vault_wait(HostSection* host) { return LockWait{host, kVaultWaitLimit}; }

// What a write read of the file it replaces.
struct ReplacedText {
    std::optional<std::string> text;  // none: it cannot be read (passed over)
    std::string too_large;            // why it was not read: past the limit
};

// The steps of a whole-file write that give the new file exactly the
// access list and attributes it must have, for their errors: reading what
// it keeps of the file it replaces, reading what a new file gets in its
// folder, and giving them to it.
inline constexpr const char* kKeptUnread = "cannot read the access list and attributes of the file replaced";
inline constexpr const char* kDefaultListUnread = "cannot read the folder's default access list";
inline constexpr const char* kKeptUnset =
    "cannot give the new file exactly the access list and attributes it must have";

// The error text of such a step that failed with `err` (the step `what`,
// then the system's text); running out (file_reads::runs_out) gives the
// system's text alone, as any other step's.
std::string attributes_error(const char* what, int err);

// One file dir/name being replaced whole, through a temporary file in `dir`
// (hidden, ending in ".tmp", never in ".md", so that no reader of the vault
// takes it for a belief: temp_file_name(name, ".")) and a rename, so that
// the file is replaced whole or left as it was. The folder is opened once,
// on construction, and every step acts on its descriptor (FixedTempFile):
// the file lands in that folder however the path to it changes meanwhile.
// The temporary file is taken and locked on construction (waiting as `wait`
// says): from then on until commit, no other writer of the file through
// here replaces it, so what is read of it meanwhile may be changed and
// written back without losing another writer's change.
//
// The file it replaces is the one it read (read_replaced) or, where it
// read none, the one prepare finds at the name; prepare judges it as
// open(path, "w") would (see there), the new file takes what it keeps
// (mode, owner, group, access list, user attributes) from a descriptor of
// that very file, and the rename goes on only while the name still holds
// it (or, where it found nothing or a symbolic link, still that): where
// another writer that takes no lock replaced it meanwhile, the write fails
// (EAGAIN, "changed by another writer meanwhile") and changes nothing.
class WholeFileWrite {
public:
    WholeFileWrite(const std::filesystem::path& dir, std::string_view name, LockWait wait = {});
    // The file `name` in the folder already open at `dir` (O_PATH will do).
    WholeFileWrite(UniqueFd dir, std::string_view name, LockWait wait = {});
    WholeFileWrite(const WholeFileWrite&) = delete;
    WholeFileWrite& operator=(const WholeFileWrite&) = delete;

    // The first failure: the folder or the temporary file could not be had,
    // or a step of the write failed (the temporary file is then removed);
    // after it, every step fails with it and changes nothing.
    const std::optional<std::string>& error() const { return error_; }
    // The errno of that failure; 0 where it is none of the system's (a NUL
    // in a name).
    int error_number() const { return errno_; }
    // Whether the temporary file could not be had because the wait for
    // another writer ran out.
    bool busy() const { return busy_; }
    // The folder (its descriptor), for looks at the name in it; -1 where it
    // could not be opened.
    int dir() const { return tmp_ ? tmp_->dir() : -1; }
    // Reads the file this write replaces or merges into, under the write's
    // lock, at the name in its folder (as read_replaced_text reads it: a
    // symbolic link there is not read through, at most kVaultFileLimit
    // bytes), and takes a regular file opened there as the file replaced:
    // what the new file keeps is read from the descriptor read, and the
    // rename replaces that file only. It is opened for writing too where
    // the system lets it be (prepare fails with the refusal otherwise).
    // Where what it keeps cannot be read (running out), prepare fails with
    // that error. `path` names it in errors.
    ReplacedText read_replaced(const std::filesystem::path& path);
    // Writes `content` to the temporary file as its whole content and
    // flushes it to the disk; the error text on failure. A write may be
    // made again, and prepared again, until the rename.
    std::optional<std::string> write(std::string_view content);
    // Every step before the rename that can fail, once the content is
    // written. Given `replaced` (a caller that judged the target itself and
    // checks it at the rename), the new file keeps what that file had.
    // Otherwise the file replaced is judged first: the one read must still
    // stand at the name; what stands there (the file read, or where none
    // was read whatever is there) is refused where open(path, "w") would
    // refuse it: a directory (EISDIR); a regular file that this process may
    // not open for writing (the system's own checks, by an open for writing
    // that neither creates nor truncates, whose error fails the write); in
    // a sticky folder, another user's file that an open that may create
    // would not open (may_open_to_create, the system's switches read only
    // where they matter: EACCES). A symbolic link there is replaced itself
    // (never followed), as are a FIFO or device that pass. Then the new
    // file gets, from the file replaced (a regular one), exactly its access
    // list and user attributes (none it lacked: one the folder's default
    // list gave the temporary file goes), its owner and group where the
    // process may set them, and its permission bits (without the
    // set-user-ID and set-group-ID bits when the owner or group could not
    // be kept), or the write fails where its listing was refused and its
    // file system keeps user attributes, which only a listing names
    // (unlisted_kept); where there is none, what open(path, "w") would give
    // a file made there (new_file_access: the folder's default access list
    // applied at creation, or 0666 less the umask; where either cannot be
    // had for want of descriptors or memory, the write fails). It is then
    // checked to be still at its temporary name. The error text on failure.
    // A write of several files prepares each before it renames the first.
    std::optional<std::string> prepare(std::optional<ReplacedFile> replaced = std::nullopt);
    // The first steps of prepare where it is given nothing to keep: the
    // file replaced judged and what the new file keeps of it read, nothing
    // given to the new file yet (it stays its writer's alone). A write
    // whose file must not be readable before a step of its own (a new
    // skill's row, before the skill stands at its id) judges first, so
    // that a refusal comes before that step too, and prepares after it;
    // prepare does not judge again (a later read_replaced does). The error
    // text on failure.
    std::optional<std::string> judge_replaced();
    // What a new file gets where prepare finds none to keep, read once
    // (new_file_access of the same folder) by a caller that writes many
    // files into it, and kept by it for the write's life; prepare reads it
    // otherwise.
    void use_new_file_access(const NewFileAccess& access) { new_access_ = &access; }
    // Looks at what stands at the name, as late as can be before the
    // rename: it must be what prepare judged and, given `may_replace`, pass
    // it too. The error text where not (the write then fails).
    std::optional<std::string> check(const ReplaceCheck& may_replace = {});
    // check, then renames the prepared file over dir/name; where prepare
    // found nothing at the name (and no `may_replace` is given), the rename
    // itself is the look (FixedTempFile::rename_new). The error text on
    // failure.
    std::optional<std::string> rename(const ReplaceCheck& may_replace = {});
    // Renames the prepared file over dir/name, just after the caller's
    // check: a write of several files checks each before it renames the
    // first, so that only renames are left then.
    std::optional<std::string> rename_checked();
    // prepare, then rename.
    std::optional<std::string> commit(std::optional<ReplacedFile> replaced = std::nullopt,
                                      const ReplaceCheck& may_replace = {});
    // write, then commit.
    std::optional<std::string> replace_with(std::string_view content,
                                            std::optional<ReplacedFile> replaced = std::nullopt,
                                            const ReplaceCheck& may_replace = {});

private:
    // What prepare found at the name, which the rename must find there too.
    struct Found {
        bool present = false;
        dev_t dev = 0;
        ino_t ino = 0;
        struct timespec ctime {};
    };

    void start(UniqueFd dir, std::string_view name, LockWait wait);
    // Judges what stands at the name (see prepare): 0 with `found` and,
    // for a regular file, `keep` set; or the errno of a refusal, or
    // kChanged where it is no longer the file read.
    // `what` is set where the failure is one of reading what the new file
    // keeps (kKeptUnread).
    int judge(Found& found, std::optional<ReplacedFile>& keep, const char*& what);
    // 0 where the file replaced `r` carries no user attribute that its
    // listing could not name: it was listed, or its file system keeps none
    // (user_attributes_kept, asked of the temporary file beside it); else
    // the errno of that refused listing, or of the probe that failed.
    int unlisted_kept(const ReplacedFile& r);
    // Notes the failure `err`, removing the temporary file; `what`, where
    // given, says which step of the new file's attributes failed
    // (attributes_error).
    const std::optional<std::string>& failed(int err, const char* what = nullptr);

    std::string name_;
    std::optional<FixedTempFile> tmp_;
    std::optional<ReplacedFile> read_;  // the file read_replaced read
    int read_error_ = 0;                // why what it keeps could not be read
    int write_refused_ = 0;             // why it could not be opened for writing as it was read
    bool written_ = false;              // the temporary file holds a write
    std::optional<Found> found_;        // set by judge_replaced, which it judged
    std::optional<ReplacedFile> keep_;  // what judge_replaced found to keep
    const NewFileAccess* new_access_ = nullptr;  // use_new_file_access's
    std::optional<std::string> error_;
    int errno_ = 0;
    bool busy_ = false;
};

// read_text_file of a belief's file, the name `name` in the folder open at
// `dir` opened by open_trusted_at, at most kVaultFileLimit bytes (a larger
// one is passed over); `path` names it in errors.
std::optional<std::string> read_belief_text(int dir, const char* name, const char* path);
// read_text_file of the file its caller opened (file_reads::kReadFlags) at
// `opened`, taken over, or of the failed open (-1, errno set), at most
// kVaultFileLimit bytes; `path` names it in errors.
std::optional<std::string> read_opened_text(int opened, const char* path);
// The file `rel` (names joined by "/") below the folder open at `dir`,
// opened with `flags` in one step in which no symbolic link is gone
// through, on the way or at its end (openat2 with RESOLVE_NO_SYMLINKS). -1
// with errno set where it is not opened: ELOOP where a link stands on the
// way; ENOSYS, or whatever a filter that forbids the call answers (EPERM,
// EACCES, ...), where the system cannot open so (a kernel before 5.6).
UniqueFd open_with_no_link(int dir, const char* rel, int flags);
// The directory `name` in the folder open at `dir`, opened (O_PATH); a
// symbolic link there is followed only when `follow` says so (ELOOP or
// ENOTDIR otherwise). -1, errno set, where it cannot be opened.
UniqueFd open_directory_at(int dir, const char* name, bool follow);
// open_directory_at of one of the vault's own folders, with no link
// followed. Where that open finds no directory but a look finds one there
// again (a link put in its place and taken away meanwhile), it is opened
// anew, a bounded number of times. -1 with errno set where it is not
// opened: ELOOP, `link` set, for a symbolic link at the name at the last
// look (or a name that kept changing); ENOTDIR for anything else that is
// no directory; the look's or the open's own error otherwise.
UniqueFd open_own_directory(int dir, const char* name, bool& link);
// The content of the symbolic link open (O_PATH | O_NOFOLLOW) at `link`;
// none, errno set, where it cannot be read.
std::optional<std::string> read_link(int link);
// The path `name` from the folder open at `dir`, opened with `flags` (those
// of a file to read, or O_DIRECTORY with any others; never O_PATH alone),
// where a symbolic link at its last name is followed only when it belongs
// to the process's filesystem user or to the owner of the folder that
// holds it (link_of_user_or_holder): the links the kernel follows in a
// shared folder, here in every folder. A last name that is no link is
// opened with no link followed (one open, where it is none); a link is
// opened itself and judged, and its content, read through that descriptor,
// is what is followed, from the folder that holds it, so that no link put
// in its place meanwhile is gone through unjudged. The last name of that
// content is judged in its own folder the same way (up to 40 links); the
// folders on the way to a last name are followed as any open follows them.
// -1 with errno set where it is not opened: ELOOP, `refused` set, for a
// link of another user.
UniqueFd open_trusted_at(int dir, const char* name, int flags, bool& refused);
// The vault's "beliefs" folder, opened (with `flags`) by open_trusted_at
// from the vault's root, which is taken as its path says; -1 with errno set
// (and `refused`) where it is not opened.
UniqueFd open_beliefs_folder(const std::filesystem::path& root, int flags, bool& refused);
// The error of a write through a symbolic link of another user, `rel`
// naming the link from the vault's root.
std::string belief_link_refusal(std::string_view rel);
// The most any read of a vault file takes (a belief, a skill's files, its
// metrics, the registry): far above any such file in use, so that a huge
// (or sparse) file at the name costs no more than this.
inline constexpr size_t kVaultFileLimit = size_t{64} << 20;
// The file `name` in the folder open at `dir` as read_text_file reads it,
// as file_reads::read_regular_file_at reads it (a symbolic link there is
// not read through), at most kVaultFileLimit bytes: for a write that
// reads, in the folder it holds open, a file that decides what it writes
// (WholeFileWrite::read_replaced reads the one it replaces so). A larger
// file is not read further, and the write fails with too_large. `path`
// names it in errors.
ReplacedText read_replaced_text(int dir, const char* name, const std::filesystem::path& path);
// The file name without its last extension ("a.tar" of "x/a.tar.gz",
// ".env" of ".env"); empty for "", "/", "." and "..".
std::string_view file_stem(std::string_view path);
// The part of the file name after its last dot; none when the name has no
// dot or its only dot leads (".env").
std::optional<std::string_view> file_extension(std::string_view path);
// Text of a path, invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);
// The path with the leading components of `dir` removed, as text (invalid
// UTF-8 replaced); the whole path when it does not begin with them.
std::string relative_path_text(const std::filesystem::path& path, const std::filesystem::path& dir);
// The whole file as text, or why it could not be read: the operating
// system's message, or that it is not UTF-8, not a regular file or larger
// than kVaultFileLimit (too_large; refused by its size before any of it is
// read). A failure that is no fault of the file (out of memory or
// descriptors, an I/O error) throws, as file_reads::pass_over_or_throw
// does. Every read of a vault file, and of a source or document file that
// the compilers read, goes through these, so one bound holds for all.
using ReadOutcome = file_reads::FileRead;
ReadOutcome read_text_file_or_error(const char* path);
inline ReadOutcome read_text_file_or_error(const std::filesystem::path& path) {
    return read_text_file_or_error(path.c_str());
}
// read_text_file_or_error of the name `name` in the folder open at `dir` (a
// link there followed, as a path's would be); `path` names it in errors.
ReadOutcome read_text_file_or_error(int dir, const char* name, const std::filesystem::path& path);
// The whole file's text as read_text_file_or_error reads it; none where
// that gives a reason.
std::optional<std::string> read_text_file(const char* path);
inline std::optional<std::string> read_text_file(const std::filesystem::path& path) { return read_text_file(path.c_str()); }
std::optional<std::string> read_text_file(int dir, const char* name, const std::filesystem::path& path);

// ---- source trees ---------------------------------------------------------------
//
// The walks list each directory in the order the operating system gives,
// depth first. Links to directories are followed, each directory at most
// once, so a link cycle ends; only regular files (or links to them) are
// taken. A directory that cannot be listed is passed over or throws, by
// file_reads' rule; each is listed whole and closed before the walk goes
// into it, so a walk holds one descriptor at a time.

using NameList = std::span<const std::string_view>;

// Directories the belief compiler and the coverage report skip, and the
// source extensions they read.
extern const std::string_view kSourceSkipDirs[10];
extern const std::string_view kSourceExtensions[6];

// Appends the files below `dir` whose extension is in `extensions` (exact),
// skipping directories named in `skip_dirs`, until `out` holds `max_count`
// paths; then the whole walk ends.
void collect_source_files(const std::filesystem::path& dir, NameList skip_dirs, NameList extensions,
                          std::vector<std::filesystem::path>& out, size_t max_count);
// Appends every markdown file (extension "md" in any case) below a
// documentation directory, skipping directories named in `skip_names`;
// returns once `files` holds `max_files` paths.
void collect_doc_md_files(const std::filesystem::path& dir, NameList skip_names,
                          std::vector<std::filesystem::path>& files, size_t max_files);

// ---- checks over belief lists -------------------------------------------------

struct Contradiction {
    std::string entity;
    std::string type;  // "stale_vs_fresh" or "confidence_divergence"
    std::string description;
    std::string severity;  // "medium" or "low"
};

// Findings between beliefs of one entity; entities in order of first
// appearance, pairs (a, b) with a before b.
std::vector<Contradiction> detect_contradictions(std::span<const BeliefArtifact> beliefs);

size_t verified_count(std::span<const BeliefArtifact> beliefs);
size_t stale_count(std::span<const BeliefArtifact> beliefs);
// The mean confidence rounded to three decimals; 0.0 for no beliefs.
double mean_confidence(std::span<const BeliefArtifact> beliefs);

// The text with "status: verified" and "status: inferred" status lines of
// its front matter made "status: stale"; none when it has no such line.
std::optional<std::string> mark_front_matter_stale(std::string_view content);

// ---- query signals --------------------------------------------------------------

enum class EpistemicIntent {
    Architecture,
    PrBrief,
    CodeGeneration,
    Report,
    Research,
    Incident,
    Audit,
    Reuse,
    Onboarding,
    TestGap,
    Release,
    Repair,
    General,
};
std::string_view as_str(EpistemicIntent intent);

enum class RiskLevel { Low, Medium, High };
std::string_view as_str(RiskLevel risk);

EpistemicIntent classify_intent(std::string_view query);
RiskLevel assess_risk(std::string_view query);
// The first lower-cased word of more than 2 bytes that is not a stop word;
// "unknown" when there is none.
std::string extract_entity_key(std::string_view query);

// ---- flows ------------------------------------------------------------------------

enum class EpistemicFlow { FastAnswer, VerifyBeforeAnswer, CompileOnDemand, ChangeDriven, SelfImprovement };
std::string_view as_str(EpistemicFlow flow);

struct FlowDecision {
    EpistemicFlow flow;
    std::string reasoning;
};

FlowDecision select_flow(EpistemicIntent intent, RiskLevel risk, bool belief_exists, bool belief_fresh,
                         bool belief_verified, bool is_event, uint32_t miss_count, uint32_t miss_threshold);

// What the vault knows about an entity key.
struct BeliefFacts {
    bool exists = false;
    bool fresh = false;     // some belief is not "stale"
    bool verified = false;  // some belief is "verified"
    double confidence = 0.0;  // the largest, never below 0; NaN ignored
};

// The beliefs whose lower-cased entity contains the lower-cased key, in order.
std::vector<BeliefArtifact> matching_beliefs(std::vector<BeliefArtifact> beliefs, std::string_view entity_key);
BeliefFacts belief_facts(std::span<const BeliefArtifact> matching);

// ---- code entities ---------------------------------------------------------------

// One declaration of a source file.
struct CodeEntity {
    std::string name;
    std::string kind;  // "function", "class", "struct", "enum" or "trait"
    std::string file_path;
    size_t line = 0;  // 1-based
    std::string docstring;
    std::string signature;
};

// The declarations of one file by a line-by-line prefix scan, in line
// order. The language comes from the path's extension: "rs"; "py", "pyw";
// "js", "ts", "jsx", "tsx" (exact case). Any other gives none.
std::vector<CodeEntity> extract_entities(std::string_view content, std::string_view file_path);
// The lines of a text: ends are "\n" or "\r\n", not part of the line; a final
// end adds no empty line.
std::vector<std::string_view> split_source_lines(std::string_view content);
// The "///" doc text above line `index` (index < lines.size()), at most 10
// lines up, blank and "#[" lines passed over; 200 characters at most.
std::string get_rust_doc(std::span<const std::string_view> lines, size_t index);
// The triple-quoted docstring that begins on line `index`, or "".
std::string get_next_docstring(std::span<const std::string_view> lines, size_t index);

// ---- compilers ------------------------------------------------------------------

// The belief compiled from one source file: its file name (the raw bytes,
// which give the entity and the language), relative path, content and
// declarations (not empty), under a new claim id.
BeliefArtifact compiled_belief(std::string_view file_name, std::string_view relative_path, std::string_view content,
                               std::span<const CodeEntity> entities, std::string claim_id);

// Documentation: root document prefixes, documentation directory names and
// the directories skipped inside them.
extern const std::string_view kRootDocPrefixes[10];
extern const std::string_view kDocDirNames[4];
extern const std::string_view kDocSkipDirs[8];

// The 64-bit FNV-1a hash of the bytes, as 16 lower-case hexadecimal digits.
std::string fnv1a_hex(std::string_view bytes);

// The belief of one document (the stem of its file name and its content),
// and the file name it is written under ("doc_readme.md"). A document's
// claim id and file name follow from its entity alone, so compiling a tree
// again replaces the same files.
struct DocBelief {
    BeliefArtifact belief;
    std::string file_name;
};
DocBelief doc_belief(std::optional<std::string_view> stem, std::string_view content, std::string_view relative_path);

// The document files `compile_docs` selects below `directory`, at most
// `max_files`, in selection order.
std::vector<std::filesystem::path> select_doc_files(const std::filesystem::path& directory, size_t max_files);

// ---- search ---------------------------------------------------------------------

// Lower-cased words of at least 2 bytes, cut at "_", without stop words.
std::vector<std::string> tokenize_search(std::string_view text);

struct SearchHit {
    std::string entity;
    std::string claim_id;
    double score = 0.0;
    std::string title;
    std::string excerpt;
    double confidence = 0.0;
    std::string status;
};

// The beliefs ranked against a query by TF-IDF (entity words 3.0, title
// words 2.0, body words by frequency), best first (equal scores in input
// order), at most top_k.
std::vector<SearchHit> search_beliefs(std::span<const BeliefArtifact> beliefs, std::string_view query,
                                      size_t top_k);
// The line of the body with most query tokens, with one line before and two
// after it.
std::string search_excerpt(std::string_view body, std::span<const std::string> query_tokens);

namespace reference {
// search_beliefs by full term-weight maps of every belief; a test oracle.
std::vector<SearchHit> search_beliefs(std::span<const BeliefArtifact> beliefs, std::string_view query,
                                      size_t top_k);
}  // namespace reference

// ---- coverage -------------------------------------------------------------------

struct CoverageGap {
    std::string file;  // relative to the directory walked
    std::string suggested_entity;  // the lower-cased stem
};

// Source files whose lower-cased stem no belief names (by entity, or by the
// file of one of its sources), walking at most 1000 files.
std::vector<CoverageGap> coverage_gaps(std::span<const BeliefArtifact> beliefs, const std::filesystem::path& directory);

// ---- training data --------------------------------------------------------------

// The text made safe inside a JSON string: backslash, quote, line feed and
// tab escaped, carriage returns removed, other controls as \u00xx.
std::string escape_json(std::string_view text);

struct TrainingData {
    std::string text;  // JSON Lines, no line feed after the last record
    size_t beliefs_used = 0;
    size_t beliefs_skipped = 0;
    size_t training_pairs = 0;
    size_t total_tokens_approx = 0;
};

// Question-answer chat records for the beliefs of confidence 0.5 or more
// (or NaN) whose status is not "stale", at most 6 per belief.
TrainingData compose_training_data(std::span<const BeliefArtifact> beliefs);
// Writes an export's text to `output_path` (export_training_data's write:
// a regular file replaced whole, a FIFO or device written in place); false
// when that failed.
bool write_training_file(std::string_view output_path, std::string_view text, HostSection* host = nullptr);

// ---- diffs and blast radius ------------------------------------------------------

// The summary of one unified diff.
struct ChangeSet {
    std::vector<std::string> files_added;     // new side of files whose old side is /dev/null, each once
    std::vector<std::string> files_modified;  // every "+++ b/" path, each once, new files included
    std::vector<std::string> files_deleted;   // "--- a/" paths of a diff that deletes a file
    std::string intent;  // "bugfix", "security", "test", "refactor", "performance", "docs" or "feature"
    std::vector<std::string> functions_changed;  // names in hunk headers, each once
    uint64_t lines_added = 0;
    uint64_t lines_removed = 0;
};

// One hit of a review rule on an added line.
struct ReviewFinding {
    std::string severity;  // "error" or "warning"
    std::string category;  // "safety" or "maintenance"
    std::string file;      // the path of the last "+++ b/" header before the line
    std::string message;
    uint64_t line = 0;  // the hunk's new-side start plus the added lines seen in it
};

ChangeSet parse_diff(std::string_view diff_text, std::string_view commit_msg);
// Findings in order of the added lines, and in rule order within one line.
std::vector<ReviewFinding> review_diff(std::string_view diff_text);
// The kind of a change from its commit message and the first 2000 bytes of its diff.
std::string_view diff_intent(std::string_view commit_msg, std::string_view diff_text);

struct BlastRadius {
    std::vector<std::string> affected_beliefs;   // claim ids, each once, in belief order
    std::vector<std::string> affected_entities;  // each once, in order of first appearance
    std::string risk_level;                      // "low" (< 3), "medium" (< 6) or "high"
};

// The beliefs whose sources, entity or body contain the lower-cased stem of
// a changed path (case-insensitively).
BlastRadius compute_blast_radius(std::span<const BeliefArtifact> beliefs,
                                 std::span<const std::string_view> changed_files);
std::string_view blast_risk_level(size_t affected);
// The paths whose beliefs a change touches: modified, then added files.
std::vector<std::string_view> changed_paths(const ChangeSet& change);

struct ChangeReport {
    std::string title;
    ChangeSet change;
    BlastRadius blast;
    std::vector<ReviewFinding> findings;
};

// ---- JSON documents of any shape ----------------------------------------------------

// One JSON value; the skill metrics file is read and rewritten through it so
// that members the system does not know are kept.
struct JsonValue {
    enum class Kind { Null, Bool, Unsigned, Signed, Float, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    uint64_t u = 0;  // Unsigned
    int64_t i = 0;   // Signed (negative integers)
    double f = 0.0;  // Float, and integers too wide for 64 bits
    std::string string;
    std::vector<JsonValue> items;    // Array
    std::vector<std::string> keys;   // Object: keys in ascending byte order, each once
    std::vector<JsonValue> values;   // Object: the value of each key

    bool is_number() const { return kind == Kind::Unsigned || kind == Kind::Signed || kind == Kind::Float; }
    double as_double() const;
    const JsonValue* member(std::string_view key) const;
    // Sets a member, replacing one of the same key.
    void set(std::string_view key, JsonValue value);
};

// None when the text is not one valid JSON value. A key given twice keeps
// its last value.
std::optional<JsonValue> parse_json_value(std::string_view text);
// Indented by two spaces per level, one member or element per line, keys in
// ascending byte order, no line feed at the end.
std::string pretty_json(const JsonValue& value);

// ---- skills -------------------------------------------------------------------------

inline constexpr std::string_view kInitialMetrics = R"({"fitness_score":0.0,"runs":0})";

// The hidden names of "evolution/skills" at which new skills are made
// before they are renamed into place: each creation's own folder, named
// kStagingPrefix, its filesystem user and "-" and a slot number or "r" and
// random digits; and kNewSkillsFolder, where vaults of earlier releases
// made them, which is left alone. None is listed as a skill or names one.
inline constexpr std::string_view kNewSkillsFolder = ".new";
inline constexpr std::string_view kStagingPrefix = ".new-";
inline bool is_staging_name(std::string_view name) {
    return name == kNewSkillsFolder || name.starts_with(kStagingPrefix);
}

// A new skill id: the wall clock in nanoseconds as lower-case hexadecimal,
// at least 12 digits; ids of one process never repeat.
std::string new_skill_id();
std::string skill_id_from_nanos(uint64_t nanos);

// The two forms of a skill's files: the one create_skill writes and the
// short one of the self-improvement flow.
enum class SkillForm { Created, SelfImprovement };

// A value for one front-matter line: the text itself when it cannot end the
// line or the front matter and has no white space at its ends, else a
// double-quoted form (a JSON string) with such characters escaped.
std::string front_matter_value(std::string_view value);
// The text a front-matter value stands for: the quoted form read back, any
// other value as it stands.
std::string front_matter_text(std::string_view value);
// The content of a Python string literal that reads back as the text.
std::string python_string_content(std::string_view text);
// A regular-expression pattern (inside a raw Python literal) matching the
// text literally.
std::string python_regex_literal(std::string_view text);

std::string format_skill_md(SkillForm form, std::string_view skill_id, std::string_view key,
                            std::string_view created);
std::string format_tool_py(SkillForm form, std::string_view key);
std::string format_test_cases(std::span<const std::string_view> failing_queries);
std::string registry_created_row(std::string_view skill_id, std::string_view created, std::string_view key);
// The registry text with the row whose id cell is the skill id replaced by
// the promotion row (or that row added last), ending in a line feed.
std::string registry_with_promotion(std::string_view registry, std::string_view skill_id,
                                    std::string_view status_word, std::string_view date);
// The description with its front-matter status line set to `status`; none
// when its front matter has no status line.
std::optional<std::string> with_front_matter_status(std::string_view content, std::string_view status);

// A skill id names a directory of the skills directory: not empty, not ".",
// ".." or a staging name (is_staging_name), no "/" and no NUL.
bool is_skill_id(std::string_view skill_id);

struct CreatedSkill {
    bool ok = false;  // every file of the skill was written, and its registry row
    std::string skill_id;
    std::string path;
    std::string error;  // the first failure, when not ok
};

// Where a skill's files are. A skill directory is a real directory inside
// the vault: the vault's root is opened as its path says, and "evolution",
// "skills" and the skill's folder one name at a time below it, no link
// followed (open_directory_at), so what is found is what is used: a
// symbolic link at any of them is refused, since what is written or run
// there could lie outside the vault. Running out while opening them throws
// (file_reads' rule).
struct SkillDir {
    std::optional<std::filesystem::path> dir;  // none: no such skill, or refused
    std::string refused;                       // why, when refused
    UniqueFd evolution;                        // "evolution", opened, with dir
    UniqueFd folder;                           // the skill's folder, opened, with dir
};
SkillDir skill_dir(std::string_view vault_path, std::string_view skill_id);
// The refusal of a symbolic link among a skill's folders, `rel` naming it
// from the vault's root.
std::string skill_link_refusal(std::string_view rel);
// A folder of the vault's own, opened below the one above it.
struct OwnFolder {
    UniqueFd fd;          // -1 where it was not opened
    std::string refused;  // set where a symbolic link stands at its name
    int err = 0;          // why it was not opened
};
// The folder `name` in the folder open at `at`, with no link followed; a
// symbolic link there is refused (skill_link_refusal of `rel`, its name from
// the vault's root). One that is missing or no directory is passed over
// (not opened); running out throws, naming `path` (file_reads' rule).
OwnFolder open_own_folder(int at, const char* name, std::string_view rel, const std::filesystem::path& path);
// Writes a new skill's files in the given form (nothing when a folder on
// its way is refused, as by skill_dir); a created skill also gets its
// registry row, unless the registry is missing or cannot be read. The
// registry's temporary file is locked before anything else is done, in
// "evolution" opened below the vault's root with no link followed, and the
// registry read under that lock, in that folder, so that concurrent writers
// of rows lose none; the skill is made below that folder. It is made whole
// in a staging folder of its own (0700, locked while the call runs) that
// the call makes in "skills" (the vault's own folder, MadeDirectories, kept
// once made) at the first free slot name of its filesystem user
// (is_staging_name), or past the slots at a random name, and checks
// through its descriptor as the folder it made, after what its user's
// killed creators left at their slots is removed; its folder is renamed
// into "skills" in one step (rename_new_at) once every other step that can
// fail has been taken but those of the row: the row is written before
// (into a temporary file its writer's alone, so that no other user reads
// the id and takes it first), and given what it keeps of the registry,
// looked at and renamed only once the skill stands at its id; a failure
// there removes the skill again. Where another took the skill's id
// meanwhile, it takes a new one (its description and row written anew,
// `answer` called again), at most a hundred in all. A skill that fails (a
// folder could not be made, a file or the row could not be written, the
// wait for another writer ran out, a rename failed) leaves nothing behind:
// what it made is removed, through the folders' descriptors, also when the
// host's check ends a wait. A folder that cannot be made fails the skill
// with the making's own error, after the folder's path from the vault's
// root ("evolution/skills/.new-1000-0: Permission denied"); running out
// throws. `answer`, when given, is called with a skill made in full before
// it is renamed into place, so that what it builds may fail the call as
// well, leaving nothing behind; it is called again with the new id where
// the skill takes one.
CreatedSkill write_skill(std::string_view vault_path, SkillForm form, std::string_view key,
                         std::span<const std::string_view> failing_queries, LockWait wait = {},
                         const std::function<void(const CreatedSkill&)>& answer = {});

struct SkillInfo {
    std::string skill_id;
    std::string path;
    std::optional<std::string> status, name;  // from SKILL.md
    std::optional<double> fitness;            // from a valid metrics.json
    uint64_t runs = 0;                        // with fitness
};

struct Promotion {
    std::string status_word;  // "promoted", "kept" or "pruned"
    std::string skill_id;
    double fitness = 0.0;
    std::string new_status;  // "promoted", "testing" or "pruned"
    // Why the promotion failed: the skill directory was refused, or a write
    // failed or gave up waiting for another writer (no file was changed).
    std::string error;
};

struct BenchmarkResult {
    std::string skill_id;
    double fitness = 0.0;
    uint32_t passed = 0;
    uint32_t failed = 0;
    std::vector<std::string> errors;  // every failure's reason, in case order
    // Why the benchmark failed: the skill directory was refused (no case
    // ran), or its metrics could not be written (they are as they were).
    std::string error;
};

// The time one benchmark case may run before it is stopped.
inline constexpr std::chrono::milliseconds kBenchmarkCaseLimit{30000};

// ---- child processes -------------------------------------------------------------------

struct ChildOutcome {
    bool started = false;
    std::string start_error;  // when not started
    bool timed_out = false;   // stopped at the time limit
    bool exited = false;      // ended by exit (not by a signal)
    int exit_code = 0;
    int signal = 0;
    std::string out, err;  // what it wrote, each cut after a bounded length
};

// Runs `program` (looked up on the search path as execvp does, never
// through a shell) with the argument vector `argv` (argv[0] included), stdin
// from /dev/null, this process's environment (copied before the wait, while
// the host's lock is held) and no descriptor of this process but its two
// output pipes, in a process group of its own that is killed when it runs
// longer than `limit`. The case watcher program at the path `watcher`
// (src/watcher), started without copying this process's memory, starts the
// child, waits for it and reports its end, so the outcome does not depend on
// how this process handles SIGCHLD. Every wait (for the report, for the
// watcher's end) is sliced: the host's lock is given up for each slice, and
// the host's check runs between slices. The wait is bounded: when no report
// has come by `limit` and a grace (the child counts as timed out), when the
// watcher is gone without one (how the child ended is unknown), or when the
// host's check throws, this process kills the child's process group and the
// watcher (through process descriptors) and reaps the watcher before it
// returns or the exception goes on. When this process ends during the run,
// the watcher ends the group; a fork of this process changes nothing. The
// watcher, a child subreaper, kills and reaps whatever the child started
// (in its group or not) before it exits, so that nothing of the run is left
// running or unreaped unless the watcher itself is killed; it removes the
// file `leftover` (when given) as it exits. A watcher or program that
// cannot be started gives a start_error (naming the watcher's path for the
// watcher); running short of descriptors or processes (EMFILE, ENFILE,
// EAGAIN, ENOBUFS) to start or watch the child, or to find what it left
// behind, here or in the watcher, throws IOError::system with the errno,
// and of memory (ENOMEM) std::bad_alloc.
ChildOutcome run_child(const std::string& watcher, const std::string& program, const std::vector<std::string>& argv,
                       std::chrono::milliseconds limit, HostSection* host = nullptr,
                       const std::string& leftover = {});

// ---- the engine -----------------------------------------------------------------

struct WriteBeliefResult {
    bool written = false;
    std::string path;  // when written
    std::string claim_id;  // when written
    std::string error;  // when not written
};

struct VaultStatus {
    size_t total_beliefs = 0;
    size_t verified = 0;
    size_t inferred = 0;
    size_t stale = 0;
    double mean_confidence = 0.0;
    std::vector<std::string> entities;
    std::vector<std::pair<std::string, uint32_t>> routing_stats;
};

struct VerifyReport {
    size_t total_beliefs_checked = 0;
    size_t verified_count = 0;
    size_t stale_count = 0;
    size_t low_confidence_count = 0;
    double mean_confidence = 0.0;
    std::vector<Contradiction> contradictions;
};

struct RefreshResult {
    std::vector<std::string> stale_marked;  // lower-cased stems of the rewritten belief files
};

// One routing decision and what it was made from.
struct Routing {
    EpistemicIntent intent = EpistemicIntent::General;
    RiskLevel risk = RiskLevel::Low;
    std::string entity_key;
    std::vector<BeliefArtifact> matching;
    BeliefFacts facts;
    uint32_t miss_count = 0;  // before this decision counted
    FlowDecision decision;
};

// One completed step of a flow: its name and its values in order.
struct FlowStep {
    std::string name;
    std::vector<std::pair<std::string, std::variant<uint64_t, std::string>>> fields;
};

// A flow run end to end: the routing decision, the steps that ran and the
// answer text.
struct FlowResult {
    Routing routing;
    std::vector<FlowStep> steps;
    std::string answer;
};

// The belief the compile-on-demand flow writes for one source file with
// declarations, named after the file's stem.
BeliefArtifact flow_compiled_belief(std::string_view file_name, std::string_view relative_path,
                                    std::string_view content, std::span<const CodeEntity> entities,
                                    std::string claim_id);

struct CompileResult {
    size_t files_processed = 0;
    size_t beliefs_written = 0;
    size_t entities_extracted = 0;
    std::vector<std::string> errors;  // the first 5
};

struct DocCompileResult {
    size_t docs_found = 0;
    size_t docs_compiled = 0;
    std::vector<std::string> entities;  // of the written files, in order
};

struct ExportResult {
    bool written = false;
    size_t beliefs_used = 0;
    size_t beliefs_skipped = 0;
    size_t training_pairs = 0;
    size_t total_tokens_approx = 0;
};

// The fixed text naming the native core in the compilers' and the
// exporter's results.
inline constexpr std::string_view kEngineName = "corvane_core native (C++)";

class CogOpsEngine {
public:
    // The vault's files are written as the writes below do; `host` is used
    // only during the call, as in every method that takes one.
    explicit CogOpsEngine(std::string vault_path, uint32_t miss_threshold = 3, double freshness_hours = 24.0,
                          double min_confidence = 0.5, HostSection* host = nullptr);

    const std::string& vault_path() const { return vault_path_; }
    uint32_t miss_threshold() const { return miss_threshold_; }
    double freshness_hours() const { return freshness_hours_; }
    double min_confidence() const { return min_confidence_; }
    const StringMap<uint32_t>& miss_counts() const { return miss_counts_; }
    const StringMap<uint32_t>& routing_stats() const { return routing_stats_; }

    // Methods that write vault files (beliefs, skills, the registry,
    // metrics) wait for another writer of a file as vault_wait(host) says:
    // the host's lock given up, its check between slices (whatever it
    // throws ends the call), for at most kVaultWaitLimit.
    // `answer`, when given (as for every write below that takes one), is
    // called with the result before the change stands, so that what it
    // builds from the result may fail the call as well, leaving the vault as
    // it was.
    WriteBeliefResult write_belief(std::string_view entity, std::string_view title, std::string_view body,
                                   double confidence, std::string_view status,
                                   std::span<const std::string_view> sources, HostSection* host = nullptr,
                                   const std::function<void(const WriteBeliefResult&)>& answer = {}) const;
    VaultStatus vault_status() const;
    VerifyReport verify_beliefs() const;
    RefreshResult refresh_beliefs(std::span<const std::string_view> changed_files, HostSection* host = nullptr) const;

    // Chooses the flow for a query and counts the choice (routing_stats, and
    // miss_counts for "compile_on_demand" and "self_improvement").
    Routing route(std::string_view query, bool is_event, std::string_view event_type);
    // The choice over beliefs already read from the vault, not counted yet.
    Routing decide_route(std::vector<BeliefArtifact> beliefs, std::string_view query, bool is_event,
                         std::string_view event_type) const;
    // Counts a choice as route does.
    void count_route(const Routing& r);

    BlastRadius blast_radius(std::span<const std::string_view> changed_files) const;
    ChangeReport process_change(std::string_view diff_text, std::string_view commit_msg,
                                std::string_view pr_title) const;

    // write_skill in the created form.
    CreatedSkill create_skill(std::string_view entity_key, std::span<const std::string_view> failing_queries,
                              HostSection* host = nullptr,
                              const std::function<void(const CreatedSkill&)>& answer = {}) const;
    std::vector<SkillInfo> list_skills() const;
    // None when the id names no skill directory; a refused directory is
    // reported in the result (as by skill_dir) and nothing runs or changes.
    // The registry's temporary file is locked first, then the description's
    // (its folder opened from the registry's); both are read under their
    // locks, in the folders they are written in, written, and only then
    // renamed into place, one after the other: a failure before the renames (a write, a
    // wait that gives up or that the host's check ends) changes neither.
    std::optional<Promotion> promote_skill(std::string_view skill_id, HostSection* host = nullptr,
                                           const std::function<void(const Promotion&)>& answer = {}) const;
    // The same for a benchmark; a refused skill runs no case and keeps its
    // metrics. The cases' processes are started by the case watcher program
    // at `watcher` and waited for as run_child does; a run that the host's
    // check ends, or that runs short of descriptors, processes or memory for
    // a case (run_child throws), leaves no process or harness file behind
    // and writes no metrics. The metrics are read under the lock of their temporary file,
    // in the folder they are written to, and written back.
    std::optional<BenchmarkResult> benchmark_skill(std::string_view skill_id, const std::string& watcher,
                                                   std::chrono::milliseconds case_limit = kBenchmarkCaseLimit,
                                                   HostSection* host = nullptr,
                                                   const std::function<void(const BenchmarkResult&)>& answer = {}) const;

    // Routes a query and runs the chosen flow (counting the choice as route
    // does). When a write's wait is ended by the host's check, the counts
    // are as they were. `answer` is called with the result before the
    // choice is counted and, in the self-improvement flow, before its skill
    // is in place (and again, without the skill, should it then fail to be
    // renamed into place).
    FlowResult execute_flow(std::string_view query, std::string_view diff_text, bool is_event,
                            std::string_view event_type, HostSection* host = nullptr,
                            const std::function<void(const FlowResult&)>& answer = {});

    // Compiles the source files below `directory` (at most max_files) into
    // one belief per file with declarations.
    CompileResult compile_beliefs(std::string_view directory, size_t max_files, HostSection* host = nullptr) const;
    // The beliefs best matching a query, read afresh from the vault.
    std::vector<SearchHit> vault_search(std::string_view query, size_t top_k) const;
    // Compiles the documentation of a tree (root documents and documentation
    // directories, at most max_files) into one belief per document.
    DocCompileResult compile_docs(std::string_view directory, size_t max_files, HostSection* host = nullptr) const;
    // Source files below `directory` that no belief of the vault covers.
    std::vector<CoverageGap> coverage_gaps(std::string_view directory) const;
    // Writes the vault's beliefs as chat training records to `output_path`.
    // A FIFO or a device is written in place as it takes the data, the
    // host's lock given up while it waits; a host's check that throws ends
    // the call there (a regular file is then left as it was).
    ExportResult export_training_data(std::string_view output_path, HostSection* host = nullptr) const;
    // The records export_training_data writes, read from the vault whole:
    // what fails here (running out while reading) writes nothing.
    TrainingData training_data() const;

private:
    std::string vault_path_;
    uint32_t miss_threshold_;
    double freshness_hours_;  // kept as given; staleness is a belief's status, never its age
    double min_confidence_;
    StringMap<uint32_t> miss_counts_;
    StringMap<uint32_t> routing_stats_;
};

}  // namespace corvane::cogops
