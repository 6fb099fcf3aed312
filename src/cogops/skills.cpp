// Skills of the vault: creating one from a gap report, listing them, and
// promoting or pruning one by its benchmark fitness.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/open_protections.h"
#include "cogops/cogops.h"

namespace corvane::cogops {

namespace fs = std::filesystem;

namespace {

// The "fitness_score" of a metrics document when it is a number, else 0.0.
double fitness_of(const std::optional<JsonValue>& metrics) {
    if (!metrics) return 0.0;
    const JsonValue* v = metrics->member("fitness_score");
    return v && v->is_number() ? v->as_double() : 0.0;
}

// Where the vault's own folders begin in the text of `evolution`, the
// vault's "evolution": the length of the root's text with its separator.
size_t own_from(const fs::path& evolution) { return evolution.native().size() - std::strlen("evolution"); }

}  // namespace

std::string skill_link_refusal(std::string_view rel) {
    return std::string(rel) + " is a symbolic link; skill directories must be real directories inside the vault";
}

OwnFolder open_own_folder(int at, const char* name, std::string_view rel, const fs::path& path) {
    OwnFolder f;
    bool link = false;
    f.fd = open_own_directory(at, name, link);
    if (f.fd.get() >= 0) return f;
    f.err = errno;
    if (link) {
        f.refused = skill_link_refusal(rel);
        return f;
    }
    file_reads::pass_over_or_throw(f.err, path.native());
    return f;
}

namespace {

// "evolution" and "evolution/skills" of a vault, each opened below the one
// above (the root as its path says, the rest with no link followed); the
// first that is refused or missing ends it, as `failed` tells.
struct SkillsFolders {
    OwnFolder evolution, skills;
    const OwnFolder* failed() const {
        if (evolution.fd.get() < 0) return &evolution;
        if (skills.fd.get() < 0) return &skills;
        return nullptr;
    }
};

// "evolution" of a vault, opened below the root (as its path says).
OwnFolder open_evolution(const fs::path& root) {
    UniqueFd root_fd = open_folder(root.c_str());
    if (root_fd.get() < 0) {
        OwnFolder f;
        f.err = errno;
        file_reads::pass_over_or_throw(f.err, root.native());
        return f;
    }
    return open_own_folder(root_fd.get(), "evolution", "evolution", root / "evolution");
}

SkillsFolders open_skills_folders(const fs::path& root) {
    SkillsFolders f;
    f.evolution = open_evolution(root);
    if (f.evolution.fd.get() >= 0)
        f.skills = open_own_folder(f.evolution.fd.get(), "skills", "evolution/skills", root / "evolution" / "skills");
    return f;
}

}  // namespace

SkillDir skill_dir(std::string_view vault_path, std::string_view skill_id) {
    SkillDir r;
    if (!is_skill_id(skill_id)) return r;
    auto root = fs_path(vault_path);
    if (!root) return r;
    SkillsFolders folders = open_skills_folders(*root);
    if (const OwnFolder* failed = folders.failed()) {
        r.refused = failed->refused;
        return r;
    }
    fs::path path = *root / "evolution" / "skills" / std::string(skill_id);
    OwnFolder skill = open_own_folder(folders.skills.fd.get(), std::string(skill_id).c_str(),
                                      "evolution/skills/" + path_text(path.filename()), path);
    r.refused = std::move(skill.refused);
    if (skill.fd.get() < 0) return r;
    r.dir = std::move(path);
    r.evolution = std::move(folders.evolution.fd);
    r.folder = std::move(skill.fd);
    return r;
}

namespace {

// The files a new skill is made with: in its folder, and in its "tests".
constexpr const char* kSkillFiles[] = {"SKILL.md", "tool.py", "metrics.json"};
constexpr const char* kTestCasesFile = "test_cases.json";
// The name of the skill's folder in the folder it is staged in.
constexpr const char* kStagedSkill = "skill";
// The staging folders of one user that a later creation finds again
// (.new-<user>-<k>, k below this): as many creations of one user as run
// at once, at most, without falling back on a random name.
constexpr int kSlots = 8;
// As many ids as a skill may find taken before its rename, and random
// staging names as a creation may find taken: each needs another's step at
// that moment, so few will do.
constexpr int kAttempts = 100;

// The errno of a failed step if it is one of running out, else 0.
int run_out(int err) { return file_reads::runs_out(err) ? err : 0; }

// Where "skills" stands: its device, and the mount it is reached through
// (statx's mount id; none where the system gives none), and the user whose
// folders a creation makes there (its filesystem user). A bind mount of
// the same file system has the device of "skills" but a mount of its own.
struct Place {
    dev_t dev = 0;
    std::optional<uint64_t> mount;
    uid_t owner = 0;
};

// The mount id of the file open at `fd` into `out`: statx's, or where the
// system will not give that (before Linux 5.8, or a sandbox that refuses
// the call), the "mnt_id:" line of the descriptor's entry in /proc; none
// where neither can be had. 0, or the errno of running out.
int mount_of(int fd, std::optional<uint64_t>& out) {
    out.reset();
    struct statx stx {};
    if (::statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MNT_ID, &stx) == 0) {
        if ((stx.stx_mask & STATX_MNT_ID) != 0) {
            out = stx.stx_mnt_id;
            return 0;
        }
    } else if (file_reads::runs_out(errno)) {
        return errno;
    }
    // The line comes after "pos:" and "flags:", each a number: within this.
    char info[160];
    char path[48];
    std::snprintf(path, sizeof path, "/proc/self/fdinfo/%d", fd);
    if (int err = file_reads::read_head(path, info, sizeof info)) return err;
    const char* line = std::strstr(info, "\nmnt_id:");
    if (line == nullptr) return 0;
    char* end = nullptr;
    errno = 0;
    const unsigned long long id = std::strtoull(line + 8, &end, 10);
    if (end != line + 8 && errno == 0 && (*end == '\n' || *end == '\0')) out = id;
    return 0;
}

// Whether the folder open at `fd` is reached through the mount of "skills"
// (`at`): where the system tells that mount, the folder's must be known
// and the same; where it does not, the device alone tells a mount. 0 where
// it is, -1 where not, or the errno of running out.
int on_mount_of(int fd, const Place& at) {
    if (!at.mount) return 0;
    std::optional<uint64_t> mount;
    if (int err = mount_of(fd, mount)) return err;
    return mount && *mount == *at.mount ? 0 : -1;
}

// Whether `st` is a folder that filesystem user `uid` may stage a skill in:
// a directory of that user on device `dev` (that of "skills") that no one
// else may enter (no group or other bits, which an access list's mask
// shows too).
bool private_folder_of(const struct stat& st, uid_t uid, dev_t dev) {
    return S_ISDIR(st.st_mode) && st.st_uid == uid && st.st_dev == dev && (st.st_mode & 077) == 0;
}

// The staging name of user `uid` in slot `k`.
std::string slot_name(uid_t uid, int k) {
    return std::string(kStagingPrefix) + std::to_string(uid) + "-" + std::to_string(k);
}

// A staging name of user `uid` that no other creation picks: 16 random
// hexadecimal digits after "r" (the clock's where the system gives no
// random bytes), so that no one can take it beforehand.
std::string random_slot_name(uid_t uid) {
    uint64_t bits = 0;
    if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits))
        return std::string(kStagingPrefix) + std::to_string(uid) + "-r" + new_skill_id();
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(bits));
    return std::string(kStagingPrefix) + std::to_string(uid) + "-r" + hex;
}

// The folder `name` in the folder open at `dir`, opened for reading with no
// link followed (a descriptor that takes a flock); -1, errno set.
UniqueFd open_to_lock(int dir, const char* name) {
    int fd;
    do fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    return UniqueFd(fd);
}

// Whether the folder open for reading at `fd` (`name` in "skills") holds
// no entry. Running out throws (file_reads' rule); a folder that cannot be
// listed counts as holding something.
bool holds_nothing(int fd, const std::string& name) {
    auto entries = file_reads::list_directory_at(fd, name);
    return entries && entries->empty();
}

// Takes the lock of the folder open at `fd` without waiting: 0, or the
// errno (EWOULDBLOCK while another holds it).
int lock_now(int fd) {
    int r;
    do r = ::flock(fd, LOCK_EX | LOCK_NB);
    while (r != 0 && errno == EINTR);
    return r == 0 ? 0 : errno;
}

// Whether the name `name` in the folder open at `dir` still holds the
// folder open at `fd`: 0 when it does, ENOENT when it holds another or
// nothing, the errno of a look that failed.
int still_there(int dir, const char* name, int fd) {
    struct stat held {}, there {};
    if (::fstat(fd, &held) != 0) return errno;
    if (::fstatat(dir, name, &there, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    return same_file(held, there) ? 0 : ENOENT;
}

// Removes the folder `name` of the folder open at `dir` with what
// `contents` removes from it (given the folder, opened), by name: a
// symbolic link there is unlinked, not followed; a folder on another device
// or mount than "skills" (`at`), or of another user than the one whose
// folders a creation makes there (put where such a folder stood), or
// anything else there, stays, and so does a folder that still holds
// something. The errno of the first step that ran out, or 0.
template <typename Contents>
int remove_known_folder(int dir, const char* name, const Place& at, const Contents& contents) {
    struct stat st {};
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return run_out(errno);
    if (S_ISLNK(st.st_mode)) return ::unlinkat(dir, name, 0) == 0 ? 0 : run_out(errno);
    if (!S_ISDIR(st.st_mode) || st.st_dev != at.dev) return 0;
    UniqueFd folder = open_directory_at(dir, name, false);
    struct stat opened {};
    if (folder.get() < 0 || ::fstat(folder.get(), &opened) != 0) return run_out(errno);
    if (!same_file(st, opened) || opened.st_uid != at.owner) return 0;  // changed meanwhile, or another's
    if (int on = on_mount_of(folder.get(), at)) return on < 0 ? 0 : on;
    int out = contents(folder.get());
    if (::unlinkat(dir, name, AT_REMOVEDIR) != 0 && out == 0) out = run_out(errno);
    return out;
}

// Removes from the skill folder open at `skill` what making a skill puts
// there, by name and with no link followed: its files, and its "tests"
// with the file in it (as remove_known_folder, `at` where "skills"
// stands). Anything else stays, and so does the folder that holds it.
// The errno of the first step that ran out, or 0.
int remove_skill_files(int skill, const Place& at) {
    int out = remove_known_folder(skill, "tests", at, [](int tests) {
        return ::unlinkat(tests, kTestCasesFile, 0) == 0 ? 0 : run_out(errno);
    });
    for (const char* name : kSkillFiles)
        if (::unlinkat(skill, name, 0) != 0 && out == 0) out = run_out(errno);
    return out;
}

// Removes what a creation makes in the staging folder open at `staged`:
// the skill's folder (kStagedSkill) as remove_skill_files leaves it.
int remove_staged_skill(int staged, const Place& at) {
    return remove_known_folder(staged, kStagedSkill, at, [&at](int skill) { return remove_skill_files(skill, at); });
}

// Removes what creators of its user (`at.owner`) killed part way left in
// "skills" (open at `skills`, standing at `at`; `path` naming it): each of
// the user's slots (`slots`, their names) that is a private folder of
// theirs (private_folder_of), that no live creator holds locked and that
// still stands at its name (a creator removes its folder before it lets
// the lock go) loses what a creation makes there (remove_staged_skill) and
// then goes itself. Anything else at a slot name stays (another user's, a
// file, a link, a mount, a live creator's) at the cost of one look;
// nothing else in "skills" is looked at. Running out throws (file_reads'
// rule); any other failure passes the slot over.
void sweep_slots(int skills, const Place& at, std::span<const std::string> slots, const std::string& path) {
    for (const std::string& name : slots) {
        struct stat st {}, opened {};
        int err = ::fstatat(skills, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
        if (err == 0 && !private_folder_of(st, at.owner, at.dev)) continue;
        UniqueFd slot;
        if (err == 0) slot = open_to_lock(skills, name.c_str());
        if (err == 0 && (slot.get() < 0 || ::fstat(slot.get(), &opened) != 0)) err = errno;
        if (err == 0 && !same_file(st, opened)) continue;  // changed meanwhile
        if (err == 0) err = lock_now(slot.get());
        if (err == 0) err = still_there(skills, name.c_str(), slot.get());
        if (err == 0) err = remove_staged_skill(slot.get(), at);
        if (err == 0 && ::unlinkat(skills, name.c_str(), AT_REMOVEDIR) != 0) err = run_out(errno);
        if (run_out(err) != 0) file_reads::throw_if_run_out(err, path + "/" + name);
    }
}

// A new skill, made whole where no reader looks and renamed into "skills"
// in one step. A creation makes (or opens) "skills" (the vault's own
// folder, MadeDirectories, kept once made), removes what its user's
// killed creators left there (sweep_slots), and takes a staging folder of
// its own in "skills" (take_staging_folder): the first of its user's slot
// names that it can make (one taken is no use, whoever's it is), or past
// them a random name; every later step acts on that folder's descriptor,
// locked while the call runs. In it it makes the skill's folder
// (kStagedSkill) and its "tests" (0777 before the process's file-creation
// mask, as any folder of the vault) and writes each file exclusively: no
// other process can reach them, so none needs a temporary name or a lock
// of its own, and what they are made with comes from "skills" alone (its
// default access list and set-group-ID bit pass on through the staging
// folder made in it, which adds nothing). Unless the skill is kept, what
// it made (its files, its folders) is removed again, from "skills" too
// once it was renamed there; its staging folder goes however the creation
// ends, before the lock. A creator killed part way leaves its staging
// folder unlocked, for the next creation's sweep (a folder at a random
// name is never found again).
class NewSkill {
public:
    NewSkill() = default;
    NewSkill(const NewSkill&) = delete;
    NewSkill& operator=(const NewSkill&) = delete;
    ~NewSkill() {
        if (!kept_ && made_skill_) {
            // A skill renamed into "skills" goes back into its staging
            // folder first, in one step, while its id still holds it: a
            // kill while it is removed then leaves no part of a skill in
            // "skills", only the staging folder for the next sweep.
            if (skill_in_ == skills_.get() && still_there(skills_.get(), id_.c_str(), skill_.get()) == 0 &&
                ::renameat(skills_.get(), id_.c_str(), staged_.get(), kStagedSkill) == 0)
                skill_in_ = staged_.get();
            if (skill_in_ == skills_.get()) {
                remove_skill_files(skill_.get(), at_);
                if (still_there(skills_.get(), id_.c_str(), skill_.get()) == 0)
                    ::unlinkat(skills_.get(), id_.c_str(), AT_REMOVEDIR);
            } else if (skill_.get() < 0 || still_there(staged_.get(), kStagedSkill, skill_.get()) == 0) {
                remove_staged_skill(staged_.get(), at_);
            } else {
                // Another's folder, put at the id between the look and the
                // rename and moved in with it: it goes back out to the id,
                // and only this skill's files go, from its own folder.
                rename_new_at(staged_.get(), kStagedSkill, skills_.get(), id_.c_str());
                remove_skill_files(skill_.get(), at_);
            }
        }
        // Before its lock goes, so that no sweep finds it unlocked.
        if (staged_.get() >= 0 && still_there(skills_.get(), staged_name_.c_str(), staged_.get()) == 0)
            ::unlinkat(skills_.get(), staged_name_.c_str(), AT_REMOVEDIR);
        // The directories that this call made on the way (dirs_) go after,
        // each only while it is empty.
    }

    // Makes the folders of a new skill, "skills" being the directory
    // `skills`: its part from `from` on is taken from the folder open at
    // `at`, and the names from `own_from` on are the vault's own folders
    // (MadeDirectories::make). Errors name the folder from `rel_from` on
    // (its path from the vault's root; the root itself, or a folder above
    // it, as its path says). The error text of a folder refused (a symbolic
    // link) or not made; running out throws.
    std::optional<std::string> make(const std::string& skills, int at, size_t from, size_t own_from, size_t rel_from) {
        auto rel = [&](std::string_view folder) {
            return path_text(std::string(folder.size() > rel_from ? folder.substr(rel_from) : folder));
        };
        auto failed = [&](int err, const std::string& folder) -> std::optional<std::string> {
            file_reads::throw_if_run_out(err, folder);
            return rel(folder) + ": " + std::strerror(err);
        };
        skills_ = dirs_.make(skills, at, from, own_from);
        if (skills_.get() < 0) {
            const int err = errno;
            if (!dirs_.link_found().empty()) return skill_link_refusal(rel(dirs_.link_found()));
            return failed(err, dirs_.failed_at());
        }
        struct stat st {};
        if (::fstat(skills_.get(), &st) != 0) return failed(errno, skills);
        at_ = Place{st.st_dev, std::nullopt, filesystem_uid()};
        if (int err = mount_of(skills_.get(), at_.mount)) return failed(err, skills);
        const uid_t uid = at_.owner;
        std::vector<std::string> slots;
        for (int k = 0; k < kSlots; ++k) slots.push_back(slot_name(uid, k));
        sweep_slots(skills_.get(), at_, slots, skills);
        std::string staged;
        for (int k = 0;; ++k) {
            const std::string name = k < kSlots ? slots[k] : random_slot_name(uid);
            staged = skills + "/" + name;
            const int err = take_staging_folder(name, uid);
            if (err == 0) break;
            if ((err != EEXIST && err != EAGAIN) || k == kSlots + kAttempts - 1) return failed(err, staged);
        }
        skill_in_ = staged_.get();
        const std::string skill = staged + "/" + kStagedSkill;
        if (::mkdirat(staged_.get(), kStagedSkill, 0777) != 0) return failed(errno, skill);
        made_skill_ = true;
        bool link = false;
        skill_ = open_own_directory(staged_.get(), kStagedSkill, link);
        if (link) return skill_link_refusal(rel(skill));
        if (skill_.get() < 0) return failed(errno, skill);
        if (::mkdirat(skill_.get(), "tests", 0777) != 0) return failed(errno, skill + "/tests");
        tests_ = open_directory_at(skill_.get(), "tests", false);
        if (tests_.get() < 0) return failed(errno, skill + "/tests");
        return std::nullopt;
    }
    // Makes the staging folder `name` in "skills" for this call (0700) and
    // opens it with no link followed; the folder found there must be the
    // one made: a directory of filesystem user `uid` on the device of
    // "skills" with no folder in it (a file system that counts no
    // subfolders in a folder's links, btrfs, gives 1), or another's stands
    // there meanwhile and is not used; and private (private_folder_of) or
    // empty: one of this user's that others may enter and that holds
    // something (put there meanwhile) is not used either, and stays. An
    // empty one is what a file system that keeps no modes (vfat, a CIFS
    // mount's fixed modes) makes of every folder: nothing made in
    // "skills" can be narrower there, so it is used. Its permission bits
    // are set to 0700 only where they are not (a chmod by one who is not
    // of the folder's group drops the set-group-ID bit that "skills"
    // passed on; a file system that keeps no modes may refuse it, EPERM,
    // and that is no failure), and it is locked and found at its name
    // still. 0 once it is this
    // call's (staged_); EEXIST where the name is taken; EAGAIN where the
    // folder made was lost or not used (or taken by a sweep of this user
    // for a dead creator's before the lock, which removes it); or the
    // errno of a failure (a lock the file system cannot give, running
    // out), the folder made then removed.
    int take_staging_folder(const std::string& name, uid_t uid) {
        staged_name_ = name;  // had before anything is made
        if (::mkdirat(skills_.get(), name.c_str(), 0700) != 0) return errno;
        struct stat st {};
        UniqueFd folder = open_to_lock(skills_.get(), name.c_str());
        int err = folder.get() < 0 || ::fstat(folder.get(), &st) != 0 ? errno : 0;
        if (err == ENOENT || err == ELOOP || err == ENOTDIR) return EAGAIN;
        const bool opened = err == 0;
        if (opened && !(S_ISDIR(st.st_mode) && st.st_uid == uid && st.st_dev == at_.dev && st.st_nlink <= 2))
            return EAGAIN;
        const bool unused = opened && !private_folder_of(st, uid, at_.dev) && !holds_nothing(folder.get(), name);
        if (unused) err = EAGAIN;
        if (err == 0 && (st.st_mode & 0777) != 0700 && ::fchmod(folder.get(), 0700 | (st.st_mode & S_ISGID)) != 0 &&
            errno != EPERM)
            err = errno;
        if (err == 0) err = lock_now(folder.get());
        if (err == 0) err = still_there(skills_.get(), name.c_str(), folder.get());
        if (!unused && (err == EWOULDBLOCK || err == ENOENT)) return EAGAIN;  // a sweep's now
        if (err == 0) {
            staged_ = std::move(folder);
            return 0;
        }
        // It goes again while the name holds it: the folder opened, or where
        // none could be, found there again as it was made. Only an empty
        // folder goes.
        if (opened ? still_there(skills_.get(), name.c_str(), folder.get()) == 0
                   : ::fstatat(skills_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                         private_folder_of(st, uid, at_.dev) && st.st_nlink <= 2)
            ::unlinkat(skills_.get(), name.c_str(), AT_REMOVEDIR);
        return err;
    }
    // Writes the file `name` of the skill's folder (or of its "tests"),
    // made anew with the mode the process gives new files (0666 before its
    // mask), and flushes it to the disk; given `again`, the file written
    // before goes first. The error text on failure.
    std::optional<std::string> write(bool in_tests, const char* name, std::string_view content, bool again = false) {
        const int dir = in_tests ? tests_.get() : skill_.get();
        if (again && ::unlinkat(dir, name, 0) != 0) return std::strerror(errno);
        UniqueFd file(::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        int err = file.get() < 0 ? errno : write_all(file.get(), content);
        if (err == 0 && ::fdatasync(file.get()) != 0) err = errno;
        if (err == 0) err = file.close();
        if (err != 0) return std::strerror(err);
        return std::nullopt;
    }
    // The name in "skills" that the skill's folder is renamed to: set
    // before the answer is made, so that nothing that can fail comes
    // between the answer and the rename.
    void name_as(const std::string& id) { id_ = id; }
    // Renames the skill's folder into "skills" under its name, where nothing
    // may stand (rename_new_at: where the system does not take
    // RENAME_NOREPLACE, a look and rename(2), which replaces only an empty
    // folder). 0, or the errno of the failure.
    int rename_into_place() {
        if (int err = rename_new_at(staged_.get(), kStagedSkill, skills_.get(), id_.c_str())) return err;
        skill_in_ = skills_.get();
        return 0;
    }
    void keep() {
        kept_ = true;
        dirs_.keep();
    }

private:
    MadeDirectories dirs_;
    UniqueFd skills_;
    Place at_;                 // where "skills" stands
    UniqueFd staged_;          // the staging folder, locked
    std::string staged_name_;  // its name in "skills"
    UniqueFd skill_, tests_;
    std::string id_;     // the skill's name in "skills", where it is renamed
    int skill_in_ = -1;  // the folder that holds the skill's folder: staged_, then skills_
    bool made_skill_ = false;
    bool kept_ = false;
};

// Whether a rename of a skill's folder failed because something stands at
// its name: EEXIST (RENAME_NOREPLACE), or where rename(2) renames, a
// folder that is not empty or anything that is no folder.
bool name_taken(int err) { return err == EEXIST || err == ENOTEMPTY || err == ENOTDIR; }

}  // namespace

CreatedSkill write_skill(std::string_view vault_path, SkillForm form, std::string_view key,
                         std::span<const std::string_view> failing_queries, LockWait wait,
                         const std::function<void(const CreatedSkill&)>& answer) {
    CreatedSkill r;
    r.skill_id = new_skill_id();
    auto root = fs_path(vault_path);
    if (!root) {
        r.path = std::string(vault_path) + "/evolution/skills/" + r.skill_id;
        r.error = "vault path contains a NUL character";
        return r;
    }
    const fs::path evolution = *root / "evolution";
    const fs::path skills = evolution / "skills";
    r.path = path_text(skills / r.skill_id);
    // The registry's lock is taken before anything is made, so that a wait
    // for it that gives up makes nothing, and held until the row is in
    // place; the skill is made below the folder that the registry's write
    // holds open, so that the skill and its row land in one vault.
    NewSkill made;
    std::optional<WholeFileWrite> registry;
    int at = AT_FDCWD;
    size_t from = 0, own = own_from(evolution);
    if (form == SkillForm::Created) {
        // "skills" is opened (or made) below it with the skill.
        OwnFolder evolution_folder = open_evolution(*root);
        if (!evolution_folder.refused.empty()) {
            r.error = std::move(evolution_folder.refused);
            return r;
        }
        if (evolution_folder.fd.get() < 0) {
            r.error = std::string("registry.md: ") + std::strerror(evolution_folder.err);
            return r;
        }
        registry.emplace(std::move(evolution_folder.fd), "registry.md", wait);
        if (registry->error()) {
            r.error = "registry.md: " + *registry->error();
            return r;
        }
        at = registry->dir();
        from = own = evolution.native().size() + 1;
    }
    if (auto not_made = made.make(skills.native(), at, from, own, own_from(evolution))) {
        r.error = std::move(*not_made);
        return r;
    }
    const std::string created = chrono_iso();
    auto write = [&](bool in_tests, const char* name, std::string_view content, bool again = false) {
        if (!r.error.empty()) return;
        if (auto error = made.write(in_tests, name, content, again)) r.error = std::string(name) + ": " + *error;
    };
    write(false, "SKILL.md", format_skill_md(form, r.skill_id, key, created));
    if (form == SkillForm::Created) {
        write(false, "tool.py", format_tool_py(form, key));
        write(false, "metrics.json", kInitialMetrics);
        write(true, kTestCasesFile, format_test_cases(failing_queries));
    } else {
        write(false, "metrics.json", kInitialMetrics);
        write(false, "tool.py", format_tool_py(form, key));
    }
    // Read under the lock, in the folder the row is written to: every
    // writer of rows takes the lock, so none of their rows is lost. A
    // registry that is missing (deleted) or cannot be read gets no row and
    // is not made again; one past the limit fails the skill.
    ReplacedText rows;
    if (r.error.empty() && registry) {
        rows = registry->read_replaced(evolution / "registry.md");
        if (!rows.too_large.empty()) r.error = "registry.md: " + rows.too_large;
    }
    const bool with_row = registry && rows.text;
    // The row is written here, and the skill's new id when it takes one,
    // but its temporary file stays its writer's alone (kTempFileMode) until
    // the skill stands at its id: no other user reads the id there and
    // takes it first.
    auto write_row = [&] {
        if (!r.error.empty() || !with_row) return;
        if (auto error = registry->write(*rows.text + registry_created_row(r.skill_id, created, key)))
            r.error = "registry.md: " + *error;
    };
    write_row();
    // The registry is judged now (a refusal comes before the skill stands);
    // only what would let others read the row waits.
    if (r.error.empty() && with_row) {
        if (auto error = registry->judge_replaced()) r.error = "registry.md: " + *error;
    }
    // Until the skill and the row are renamed into place and kept, a
    // failure (the answer's too) leaves nothing behind. The skill goes
    // first: a kill between the two renames leaves it whole, without its
    // row (as the self-improvement flow's skills are). Where another took
    // the id meanwhile, the skill takes a new one, what holds it (its
    // description, its row, the answer) is made anew, and it is renamed
    // again.
    for (int ids = 1;; ++ids) {
        made.name_as(r.skill_id);
        r.ok = r.error.empty();
        if (r.ok && answer) answer(r);
        if (!r.ok) break;
        const int err = made.rename_into_place();
        if (err == 0) break;
        if (!name_taken(err) || ids == kAttempts) {
            r.ok = false;
            r.error = "evolution/skills/" + r.skill_id + ": " + std::strerror(err);
            break;
        }
        r.skill_id = new_skill_id();
        r.path = path_text(skills / r.skill_id);
        write(false, "SKILL.md", format_skill_md(form, r.skill_id, key, created), true);
        write_row();
    }
    // Only now is the row given what it keeps of the registry (its access
    // list, owner and mode), looked at and renamed; a failure there takes
    // the skill back out of "skills" (~NewSkill).
    if (r.ok && with_row) {
        auto error = registry->prepare();
        if (!error) error = registry->rename();
        if (error) {
            r.ok = false;
            r.error = "registry.md: " + *error;
        }
    }
    if (r.ok) made.keep();
    return r;
}

CreatedSkill CogOpsEngine::create_skill(std::string_view entity_key, std::span<const std::string_view> failing_queries,
                                        HostSection* host,
                                        const std::function<void(const CreatedSkill&)>& answer) const {
    return write_skill(vault_path_, SkillForm::Created, entity_key, failing_queries, vault_wait(host), answer);
}

std::vector<SkillInfo> CogOpsEngine::list_skills() const {
    std::vector<SkillInfo> skills;
    auto root = fs_path(vault_path_);
    if (!root) return skills;
    // The skills folder is listed, and each skill's files read, through the
    // folders opened (no link followed), so that a folder swapped for a
    // link meanwhile brings in nothing of another vault. A refused skills
    // folder lists nothing. The listing is taken whole first; then
    // "skills" stays open, with one skill's folder (where it is opened) and
    // one of its files at a time.
    SkillsFolders folders = open_skills_folders(*root);
    if (folders.failed()) return skills;
    folders.evolution.fd.reset();
    const int dir = folders.skills.fd.get();
    const fs::path skills_path = *root / "evolution" / "skills";
    auto listing = file_reads::list_directory_at(dir, skills_path.native());
    if (!listing) return skills;
    for (const file_reads::Entry& entry : *listing) {
        // Real directories only: a link may lead out of the vault. The
        // folders in which new skills are made are none of them.
        if (entry.link || entry.kind != file_reads::Kind::Directory || is_staging_name(entry.name())) continue;
        const fs::path path = entry.path;
        const std::string id(entry.name());
        // A file of the skill is opened from "skills" in one step that goes
        // through no link; where that fails (a link stands on the way, the
        // system cannot open so, or the file cannot be had), through the
        // skill's folder, opened with no link followed (a link there leaves
        // the skill out), a link at the file's own name followed as a
        // path's would be: that gives the real answer, or the real error.
        UniqueFd folder;
        bool refused = false;
        auto read = [&](const char* name) -> std::optional<std::string> {
            const fs::path file = path / name;
            UniqueFd fd = open_with_no_link(dir, (id + "/" + name).c_str(), file_reads::kReadFlags);
            if (fd.get() >= 0) return read_opened_text(fd.release(), file.c_str());
            if (folder.get() < 0 && !refused) {
                OwnFolder skill = open_own_folder(dir, id.c_str(), "evolution/skills/" + path_text(id), path);
                folder = std::move(skill.fd);
                refused = folder.get() < 0;
            }
            return refused ? std::nullopt : read_text_file(folder.get(), name, file);
        };
        SkillInfo s;
        s.skill_id = path_text(path.filename());
        s.path = path_text(path);
        if (auto md = read("SKILL.md")) {
            // A value the description holds in quoted form (a key with a
            // line break, a leading quote, ...) is listed as given.
            if (auto status = extract_fm_value(*md, "status")) s.status = front_matter_text(*status);
            if (auto name = extract_fm_value(*md, "name")) s.name = front_matter_text(*name);
        }
        std::optional<std::string> metrics_text = read("metrics.json");
        if (refused) continue;
        if (auto metrics = metrics_text ? parse_json_value(*metrics_text) : std::nullopt) {
            s.fitness = fitness_of(metrics);
            const JsonValue* runs = metrics->member("runs");
            s.runs = runs && runs->kind == JsonValue::Kind::Unsigned ? runs->u : 0;
        }
        skills.push_back(std::move(s));
    }
    return skills;
}

std::optional<Promotion> CogOpsEngine::promote_skill(std::string_view skill_id, HostSection* host,
                                                     const std::function<void(const Promotion&)>& answer) const {
    SkillDir found = skill_dir(vault_path_, skill_id);
    Promotion p;
    p.skill_id = skill_id;
    if (!found.refused.empty()) {
        p.error = std::move(found.refused);
        return p;
    }
    if (!found.dir) return std::nullopt;
    const fs::path& dir = *found.dir;
    const fs::path evolution = dir.parent_path().parent_path();
    auto failed = [&](std::string_view name, const std::string& error) {
        p.error = std::string(name) + ": " + error;
        return p;
    };
    // Both files are locked (the registry first, as every writer of it
    // does), and all that is read is read under their locks, in the folders
    // the skill was found in and its files are written to: the fitness too,
    // which decides what is written. Both are written and prepared before
    // either is renamed into place.
    const LockWait wait = vault_wait(host);
    WholeFileWrite registry(std::move(found.evolution), "registry.md", wait);
    if (registry.error()) return failed("registry.md", *registry.error());
    WholeFileWrite md(std::move(found.folder), "SKILL.md", wait);
    if (md.error()) return failed("SKILL.md", *md.error());
    ReplacedText metrics = read_replaced_text(md.dir(), "metrics.json", dir / "metrics.json");
    if (!metrics.too_large.empty()) return failed("metrics.json", metrics.too_large);
    p.fitness = fitness_of(metrics.text ? parse_json_value(*metrics.text) : std::nullopt);
    if (p.fitness >= 0.7) {
        p.status_word = "promoted", p.new_status = "promoted";
    } else if (p.fitness > 0.3) {
        p.status_word = "kept", p.new_status = "testing";
    } else {
        p.status_word = "pruned", p.new_status = "pruned";
    }
    // An unreadable description is left alone, and so is a missing registry.
    ReplacedText description = md.read_replaced(dir / "SKILL.md");
    if (!description.too_large.empty()) return failed("SKILL.md", description.too_large);
    std::optional<std::string> updated;
    if (description.text) updated = with_front_matter_status(*description.text, p.new_status);
    if (updated) {
        auto error = md.write(*updated);
        if (!error) error = md.prepare();
        if (error) return failed("SKILL.md", *error);
    }
    ReplacedText rows = registry.read_replaced(evolution / "registry.md");
    if (!rows.too_large.empty()) return failed("registry.md", rows.too_large);
    if (rows.text) {
        std::string date = chrono_iso().substr(0, 10);
        auto error = registry.write(registry_with_promotion(*rows.text, skill_id, p.status_word, date));
        if (!error) error = registry.prepare();
        if (error) return failed("registry.md", *error);
    }
    if (answer) answer(p);
    // What the renames replace is looked at for both before either: then
    // only the renames are left, and one that fails leaves what was renamed
    // before it, whole.
    if (updated) {
        if (auto error = md.check()) return failed("SKILL.md", *error);
    }
    if (rows.text) {
        if (auto error = registry.check()) return failed("registry.md", *error);
    }
    if (updated) {
        if (auto error = md.rename_checked()) return failed("SKILL.md", *error);
    }
    if (rows.text) {
        if (auto error = registry.rename_checked()) return failed("registry.md", *error);
    }
    return p;
}

}  // namespace corvane::cogops
