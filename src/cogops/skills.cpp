// Skills of the vault: creating one from a gap report, listing them, and
// promoting or pruning one by its benchmark fitness.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "cogops/cogops.h"

namespace corvane::cogops {

namespace fs = std::filesystem;

namespace {

// The JSON document of the file `name` in the folder open at `dir`.
std::optional<JsonValue> read_json_file(int dir, const char* name, const fs::path& path) {
    auto content = read_text_file(dir, name, path);
    if (!content) return std::nullopt;
    return parse_json_value(*content);
}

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

// What writing a new skill made, removed again unless the skill is kept: a
// skill that fails, however (a failed write or rename, a wait given up or
// ended by the host's check, running out), leaves nothing behind. Its
// directories are made, its files written and all of them removed through
// the folders opened as they were made, so that they stay in one tree, and
// leave it again, however the path to it changes meanwhile. The files are
// written and prepared first and renamed into place together, once every
// step that can fail has been taken.
class NewSkillFiles {
public:
    NewSkillFiles() = default;
    NewSkillFiles(const NewSkillFiles&) = delete;
    NewSkillFiles& operator=(const NewSkillFiles&) = delete;
    ~NewSkillFiles() {
        if (kept_) return;
        for (auto it = files_.rbegin(); it != files_.rend(); ++it)
            if (it->renamed) ::unlinkat(it->folder, it->name.c_str(), 0);
        // The temporary files go with the writes, and the directories after
        // both, as members go after this body.
    }
    // The skill directory `dir` and its "tests", with missing parents; the
    // part of `dir` from `from` on is taken from the folder open at `at`,
    // and the names from `own_from` on are the vault's own folders. The
    // text of `dir` up to a symbolic link found among those; empty when
    // none was.
    const std::string& make_directories(const std::string& dir, int at, size_t from, size_t own_from) {
        skill_ = dirs_.make(dir, at, from, own_from);
        skill_error_ = errno;
        if (skill_.get() >= 0) {
            tests_ = dirs_.make(dir + "/tests", skill_.get(), dir.size() + 1, dir.size() + 1);
            tests_error_ = errno;
        } else {
            tests_error_ = skill_error_;
        }
        return dirs_.link_found();
    }
    // Writes the file `name` of the skill directory (or of its "tests")
    // whole and prepares it for its rename; the error text on failure.
    // Noted before it is written, so that running out of memory here leaves
    // nothing unrecorded.
    std::optional<std::string> write(bool in_tests, std::string_view name, std::string_view content, LockWait wait) {
        const UniqueFd& in = in_tests ? tests_ : skill_;
        if (in.get() < 0) return std::strerror(in_tests ? tests_error_ : skill_error_);
        UniqueFd folder = open_folder(".", in.get());
        if (folder.get() < 0) return std::strerror(errno);
        files_.reserve(files_.size() + 1);
        auto file = std::make_unique<WholeFileWrite>(std::move(folder), name, wait);
        WholeFileWrite& w = *file;
        files_.push_back(File{std::move(file), in.get(), std::string(name), false});
        if (auto error = w.write(content)) return error;
        return w.prepare();
    }
    // Renames the files into place, in the order written; the first failure,
    // after the file's name.
    std::optional<std::string> rename_all() {
        for (File& f : files_) {
            if (auto error = f.write->rename()) return f.name + ": " + *error;
            f.renamed = true;
        }
        return std::nullopt;
    }
    void keep() {
        kept_ = true;
        dirs_.keep();
    }

private:
    struct File {
        std::unique_ptr<WholeFileWrite> write;
        int folder;  // skill_ or tests_
        std::string name;
        bool renamed;
    };
    MadeDirectories dirs_;
    UniqueFd skill_, tests_;
    int skill_error_ = 0, tests_error_ = 0;
    std::vector<File> files_;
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
    const fs::path path = evolution / "skills" / r.skill_id;
    r.path = path_text(path);
    // The registry's lock is taken before anything is made, so that a wait
    // for it that gives up makes nothing, and held until the row is in
    // place; the skill is made below the folder that the registry's write
    // holds open, so that the skill and its row land in one vault.
    NewSkillFiles made;
    std::optional<WholeFileWrite> registry;
    std::string link;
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
        const size_t below = evolution.native().size() + 1;
        link = made.make_directories(path.native(), registry->dir(), below, below);
    } else {
        link = made.make_directories(path.native(), AT_FDCWD, 0, own_from(evolution));
    }
    if (!link.empty()) {
        r.error = skill_link_refusal(std::string_view(link).substr(own_from(evolution)));
        return r;
    }
    const std::string created = chrono_iso();
    auto write = [&](bool in_tests, std::string_view name, std::string_view content) {
        if (!r.error.empty()) return;
        if (auto error = made.write(in_tests, name, content, wait)) r.error = std::string(name) + ": " + *error;
    };
    write(false, "SKILL.md", format_skill_md(form, r.skill_id, key, created));
    if (form == SkillForm::Created) {
        write(false, "tool.py", format_tool_py(form, key));
        write(false, "metrics.json", kInitialMetrics);
        write(true, "test_cases.json", format_test_cases(failing_queries));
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
        ReplacedText rows = read_replaced_text(registry->dir(), "registry.md", evolution / "registry.md");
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
    // Until the files and the row are renamed into place and kept, a
    // failure (the answer's too) leaves nothing behind.
    r.ok = r.error.empty();
    if (r.ok && answer) answer(r);
    if (r.ok) {
        if (auto error = made.rename_all()) {
            r.ok = false;
            r.error = std::move(*error);
        }
    }
    if (r.ok && row_written) {
        if (auto error = registry->rename()) {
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
    // The skills folder is listed, and each skill's folder opened and its
    // files read, through the folders opened (no link followed), so that a
    // folder swapped for a link meanwhile brings in nothing of another
    // vault. A refused skills folder lists nothing. The listing is taken
    // whole first; then "skills" stays open, with one skill's folder and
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
        OwnFolder skill = open_own_folder(dir, id.c_str(), "evolution/skills/" + path_text(path.filename()), path);
        if (skill.fd.get() < 0) continue;
        SkillInfo s;
        s.skill_id = path_text(path.filename());
        s.path = path_text(path);
        if (auto md = read_text_file(skill.fd.get(), "SKILL.md", path / "SKILL.md")) {
            // A value the description holds in quoted form (a key with a
            // line break, a leading quote, ...) is listed as given.
            if (auto status = extract_fm_value(*md, "status")) s.status = front_matter_text(*status);
            if (auto name = extract_fm_value(*md, "name")) s.name = front_matter_text(*name);
        }
        if (auto metrics = read_json_file(skill.fd.get(), "metrics.json", path / "metrics.json")) {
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
    ReplacedText description = read_replaced_text(md.dir(), "SKILL.md", dir / "SKILL.md");
    if (!description.too_large.empty()) return failed("SKILL.md", description.too_large);
    std::optional<std::string> updated;
    if (description.text) updated = with_front_matter_status(*description.text, p.new_status);
    if (updated) {
        auto error = md.write(*updated);
        if (!error) error = md.prepare();
        if (error) return failed("SKILL.md", *error);
    }
    ReplacedText rows = read_replaced_text(registry.dir(), "registry.md", evolution / "registry.md");
    if (!rows.too_large.empty()) return failed("registry.md", rows.too_large);
    if (rows.text) {
        std::string date = chrono_iso().substr(0, 10);
        auto error = registry.write(registry_with_promotion(*rows.text, skill_id, p.status_word, date));
        if (!error) error = registry.prepare();
        if (error) return failed("registry.md", *error);
    }
    if (answer) answer(p);
    // Only the renames are left: one that fails leaves what was renamed
    // before it, whole.
    if (updated) {
        if (auto error = md.rename()) return failed("SKILL.md", *error);
    }
    if (rows.text) {
        if (auto error = registry.rename()) return failed("registry.md", *error);
    }
    return p;
}

}  // namespace corvane::cogops
