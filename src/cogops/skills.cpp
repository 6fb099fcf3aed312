// Skills of the vault: creating one from a gap report, listing them, and
// promoting or pruning one by its benchmark fitness.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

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

// The errno of a failed step if it is one of running out, else 0.
int run_out(int err) { return file_reads::runs_out(err) ? err : 0; }

// Removes from the skill folder open at `skill` what making a skill puts
// there, by name and with no link followed: its files, and its "tests"
// with the file in it. Anything else stays, and so does the folder that
// holds it. The errno of the first step that ran out, or 0.
int remove_skill_files(int skill) {
    int out = 0;
    auto step = [&](int r) {
        if (r != 0 && out == 0) out = run_out(errno);
    };
    UniqueFd tests = open_directory_at(skill, "tests", false);
    step(tests.get() < 0 ? -1 : ::unlinkat(tests.get(), kTestCasesFile, 0));
    step(::unlinkat(skill, "tests", AT_REMOVEDIR));
    for (const char* name : kSkillFiles) step(::unlinkat(skill, name, 0));
    return out;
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

// Opens the private folder `name` of a creation in the staging folder open
// at `staging`, with no link followed (open_own_directory: `link` tells of
// one), and takes its lock without waiting (flock, on a descriptor that
// can read it, as only such a descriptor takes one). -1 with errno set
// where either fails: EWOULDBLOCK while its creator, or a sweep, holds it.
UniqueFd lock_private_folder(int staging, const char* name, bool& link) {
    UniqueFd found = open_own_directory(staging, name, link);
    if (found.get() < 0) return found;
    UniqueFd fd(::openat(found.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) return fd;
    int r;
    do r = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    while (r != 0 && errno == EINTR);
    if (r != 0) {
        const int err = errno;
        fd.reset();
        errno = err;
    }
    return fd;
}

// Removes what creators killed part way left in the staging folder open at
// `staging` (`path` naming it): each private folder that no creator holds
// locked and that still stands at its name (a creator renames its skill
// out, and removes its folder, before it lets the lock go) loses the skill
// folder of its name, as remove_skill_files leaves it, and then goes
// itself. A folder held locked stays, and so does anything a creation
// does not make (a link, a file, a folder this user may not read, a name
// a creation does not write, and the folders that hold it). Running out
// throws (file_reads' rule); any other failure passes the entry over.
void sweep_staging(int staging, const std::string& path) {
    auto listing = file_reads::list_directory_at(staging, path);
    if (!listing) return;
    for (const file_reads::Entry& entry : *listing) {
        const std::string name(entry.name());
        const std::string& at = entry.path;
        bool link = false;
        UniqueFd held = lock_private_folder(staging, name.c_str(), link);
        int err = held.get() < 0 ? errno : still_there(staging, name.c_str(), held.get());
        if (err == 0) {
            UniqueFd skill = open_directory_at(held.get(), name.c_str(), false);
            err = skill.get() < 0 ? run_out(errno) : remove_skill_files(skill.get());
            if (err == 0 && ::unlinkat(held.get(), name.c_str(), AT_REMOVEDIR) != 0) err = run_out(errno);
            if (err == 0 && ::unlinkat(staging, name.c_str(), AT_REMOVEDIR) != 0) err = run_out(errno);
        }
        file_reads::throw_if_run_out(err, at);
    }
}

// A new skill, made whole where no reader looks and renamed into "skills"
// in one step: a creation makes (or opens) "skills" and its hidden staging
// folder (kNewSkillsFolder; both the vault's own folders, MadeDirectories,
// kept once made), removes there what killed creators left, and makes a
// private folder of its own there (0700, named by the skill's id), which
// it holds locked for as long as it runs. In that folder it makes the
// skill's folder and its "tests" (0777 before the process's file-creation
// mask, as any folder of the vault) and writes each file exclusively: no
// other process can reach them, so none needs a temporary name or a lock
// of its own. Every step acts on the folders' descriptors. Unless the
// skill is kept, what it made (its files, its folders) is removed again,
// from "skills" too once it was renamed there; its private folder goes
// however the creation ends, and with it the lock. A creator killed part
// way leaves its private folder unlocked, for the next creation's sweep.
class NewSkill {
public:
    NewSkill() = default;
    NewSkill(const NewSkill&) = delete;
    NewSkill& operator=(const NewSkill&) = delete;
    ~NewSkill() {
        if (!kept_ && made_skill_) {
            if (skill_.get() >= 0) remove_skill_files(skill_.get());
            ::unlinkat(skill_in_, id_.c_str(), AT_REMOVEDIR);
        }
        // Before its lock goes, so that no sweep finds it unlocked.
        if (private_.get() >= 0) ::unlinkat(staging_.get(), id_.c_str(), AT_REMOVEDIR);
        // The directories that this call made on the way (dirs_) go after,
        // each only while it is empty.
    }

    // Makes the folders of the skill `id` (another new id where that one is
    // taken meanwhile), "skills" being the directory `skills`: its part
    // from `from` on is taken from the folder open at `at`, and the names
    // from `own_from` on are the vault's own folders (MadeDirectories::
    // make). Errors name the folder from `rel_from` on (its path from the
    // vault's root; the root itself, or a folder above it, as its path
    // says). The error text of a folder refused (a symbolic link) or not
    // made; running out throws.
    std::optional<std::string> make(const std::string& skills, int at, size_t from, size_t own_from, size_t rel_from,
                                    std::string& id) {
        auto rel = [&](std::string_view folder) {
            return path_text(std::string(folder.size() > rel_from ? folder.substr(rel_from) : folder));
        };
        auto failed = [&](int err, const std::string& folder) -> std::optional<std::string> {
            file_reads::throw_if_run_out(err, folder);
            return rel(folder) + ": " + std::strerror(err);
        };
        const std::string staging = skills + "/" + std::string(kNewSkillsFolder);
        skills_ = dirs_.make(skills, at, from, own_from);
        if (skills_.get() >= 0) staging_ = dirs_.make(staging, skills_.get(), skills.size() + 1, skills.size() + 1);
        if (staging_.get() < 0) {
            const int err = errno;
            if (!dirs_.link_found().empty()) return skill_link_refusal(rel(dirs_.link_found()));
            return failed(err, dirs_.failed_at());
        }
        sweep_staging(staging_.get(), staging);
        // Its private folder, locked before anything is made in it. A sweep
        // of another creation that met it before the lock takes it for a
        // dead creator's and removes it; a name taken meanwhile (an id of
        // the same nanosecond elsewhere) is no use either: either way the
        // skill takes a new id. Each such loss needs another creation's
        // step at that moment, so few attempts will do.
        constexpr int kAttempts = 100;
        std::string folder;
        for (int attempt = 1;; ++attempt) {
            if (attempt > 1) id = new_skill_id();
            id_ = id;
            folder = staging + "/" + id;
            int err = 0;
            bool link = false;
            if (::mkdirat(staging_.get(), id.c_str(), 0700) != 0) {
                err = errno;
            } else {
                private_ = lock_private_folder(staging_.get(), id.c_str(), link);
                err = private_.get() < 0 ? errno : still_there(staging_.get(), id.c_str(), private_.get());
                if (link) return skill_link_refusal(rel(folder));
                if (err == ENOENT || err == EWOULDBLOCK) {
                    private_.reset();  // the sweep's now
                } else if (err != 0 && private_.get() < 0) {
                    ::unlinkat(staging_.get(), id.c_str(), AT_REMOVEDIR);  // made, never held
                }
            }
            if (err == 0) break;
            const bool lost = err == EEXIST || err == ENOENT || err == EWOULDBLOCK;
            if (!lost || attempt == kAttempts) return failed(err, folder);
        }
        skill_in_ = private_.get();
        if (::mkdirat(private_.get(), id.c_str(), 0777) != 0) return failed(errno, folder + "/" + id);
        made_skill_ = true;
        skill_ = open_directory_at(private_.get(), id.c_str(), false);
        if (skill_.get() < 0) return failed(errno, folder + "/" + id);
        if (::mkdirat(skill_.get(), "tests", 0777) != 0) return failed(errno, folder + "/" + id + "/tests");
        tests_ = open_directory_at(skill_.get(), "tests", false);
        if (tests_.get() < 0) return failed(errno, folder + "/" + id + "/tests");
        return std::nullopt;
    }
    // Writes the file `name` of the skill's folder (or of its "tests"),
    // made anew with the mode the process gives new files (0666 before its
    // mask), and flushes it to the disk; the error text on failure.
    std::optional<std::string> write(bool in_tests, const char* name, std::string_view content) {
        UniqueFd file(::openat(in_tests ? tests_.get() : skill_.get(), name,
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        int err = file.get() < 0 ? errno : write_all(file.get(), content);
        if (err == 0 && ::fdatasync(file.get()) != 0) err = errno;
        if (err == 0) err = file.close();
        if (err != 0) return std::strerror(err);
        return std::nullopt;
    }
    // Renames the skill's folder into "skills" under its id, where nothing
    // may stand (RENAME_NOREPLACE; a file system that cannot promise that
    // renames as rename(2) does, which replaces only an empty folder). The
    // error text on failure.
    std::optional<std::string> rename_into_place() {
        int r = ::renameat2(private_.get(), id_.c_str(), skills_.get(), id_.c_str(), RENAME_NOREPLACE);
        if (r != 0 && errno == EINVAL) r = ::renameat(private_.get(), id_.c_str(), skills_.get(), id_.c_str());
        if (r != 0) return std::strerror(errno);
        skill_in_ = skills_.get();
        return std::nullopt;
    }
    void keep() {
        kept_ = true;
        dirs_.keep();
    }

private:
    MadeDirectories dirs_;
    UniqueFd skills_, staging_;
    UniqueFd private_;  // locked
    UniqueFd skill_, tests_;
    std::string id_;
    int skill_in_ = -1;  // the folder that holds the skill's folder: private_, then skills_
    bool made_skill_ = false;
    bool kept_ = false;
};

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
    auto not_made = made.make(skills.native(), at, from, own, own_from(evolution), r.skill_id);
    r.path = path_text(skills / r.skill_id);
    if (not_made) {
        r.error = std::move(*not_made);
        return r;
    }
    const std::string created = chrono_iso();
    auto write = [&](bool in_tests, const char* name, std::string_view content) {
        if (!r.error.empty()) return;
        if (auto error = made.write(in_tests, name, content)) r.error = std::string(name) + ": " + *error;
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
    bool row_written = false;
    if (r.error.empty() && registry) {
        ReplacedText rows = registry->read_replaced(evolution / "registry.md");
        if (!rows.too_large.empty()) {
            r.error = "registry.md: " + rows.too_large;
        } else if (rows.text) {
            rows.text->append(registry_created_row(r.skill_id, created, key));
            auto error = registry->write(*rows.text);
            if (!error) error = registry->prepare();
            if (error) r.error = "registry.md: " + *error;
            row_written = r.error.empty();
        }
    }
    // Until the skill and the row are renamed into place and kept, a
    // failure (the answer's too) leaves nothing behind. The skill goes
    // first: a kill between the two renames leaves it whole, without its
    // row (as the self-improvement flow's skills are).
    // What the row's rename would replace is looked at before the skill is
    // renamed: only the renames are left then.
    r.ok = r.error.empty();
    if (r.ok && answer) answer(r);
    if (r.ok && row_written) {
        if (auto error = registry->check()) {
            r.ok = false;
            r.error = "registry.md: " + *error;
        }
    }
    if (r.ok) {
        if (auto error = made.rename_into_place()) {
            r.ok = false;
            r.error = "evolution/skills/" + r.skill_id + ": " + *error;
        }
    }
    if (r.ok && row_written) {
        if (auto error = registry->rename_checked()) {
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
        // folder in which new skills are made is none of them.
        if (entry.link || entry.kind != file_reads::Kind::Directory || entry.name() == kNewSkillsFolder) continue;
        const fs::path path = entry.path;
        const std::string id(entry.name());
        // A file of the skill is opened from "skills" in one step that goes
        // through no link; where a link stands on the way (or the system
        // cannot open so), through the skill's folder, opened with no link
        // followed (a link there leaves the skill out), a link at the
        // file's own name followed as a path's would be.
        UniqueFd folder;
        bool refused = false;
        auto read = [&](const char* name) -> std::optional<std::string> {
            const fs::path file = path / name;
            UniqueFd fd = open_with_no_link(dir, (id + "/" + name).c_str(), file_reads::kReadFlags);
            if (fd.get() >= 0 || (errno != ELOOP && errno != ENOSYS)) return read_opened_text(fd.release(), file.c_str());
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
