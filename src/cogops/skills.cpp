// Skills of the vault: creating one from a gap report, listing them, and
// promoting or pruning one by its benchmark fitness.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cogops/cogops.h"

namespace corvane::cogops {

namespace fs = std::filesystem;

namespace {

// The skills directory of a vault; none for a path no file can have.
std::optional<fs::path> skills_dir(std::string_view vault_path) {
    auto root = fs_path(vault_path);
    if (!root) return std::nullopt;
    return *root / "evolution" / "skills";
}

std::optional<JsonValue> read_json_file(const fs::path& path) {
    auto content = read_text_file(path);
    if (!content) return std::nullopt;
    return parse_json_value(*content);
}

// The "fitness_score" of a metrics document when it is a number, else 0.0.
double fitness_of(const std::optional<JsonValue>& metrics) {
    if (!metrics) return 0.0;
    const JsonValue* v = metrics->member("fitness_score");
    return v && v->is_number() ? v->as_double() : 0.0;
}

// Why a path below the vault root cannot hold skills: it is a symbolic link,
// so what is written or run there may lie outside the vault. `rel` names it
// in the message. A path that cannot be looked at because the process runs
// out throws (file_reads::status), never passes for no link.
std::optional<std::string> link_refusal(const fs::path& path, std::string_view rel) {
    struct stat st {};
    if (!file_reads::status(path.c_str(), st, false) || !S_ISLNK(st.st_mode)) return std::nullopt;
    return std::string(rel) + " is a symbolic link; skill directories must be real directories inside the vault";
}

// The first of "evolution" and "evolution/skills" that is a link.
std::optional<std::string> skills_dir_refusal(const fs::path& skills) {
    if (auto refused = link_refusal(skills.parent_path(), "evolution")) return refused;
    return link_refusal(skills, "evolution/skills");
}

}  // namespace

SkillDir skill_dir(std::string_view vault_path, std::string_view skill_id) {
    SkillDir r;
    if (!is_skill_id(skill_id)) return r;
    auto dir = skills_dir(vault_path);
    if (!dir) return r;
    fs::path path = *dir / std::string(skill_id);
    std::optional<std::string> refused = skills_dir_refusal(*dir);
    if (!refused) refused = link_refusal(path, "evolution/skills/" + path_text(path.filename()));
    if (refused) {
        r.refused = std::move(*refused);
        return r;
    }
    struct stat st {};
    if (file_reads::status(path.c_str(), st, false) && S_ISDIR(st.st_mode)) r.dir = std::move(path);
    return r;
}

namespace {

// What writing a new skill made, removed again unless the skill is kept: a
// skill that fails, however (a failed write, a wait given up or ended by the
// host's check, running out), leaves nothing behind. Its directories are
// made, its files written and all of them removed through the folders
// opened as they were made, so that they stay in one tree, and leave it
// again, however the path to it changes meanwhile.
class NewSkillFiles {
public:
    NewSkillFiles() = default;
    NewSkillFiles(const NewSkillFiles&) = delete;
    NewSkillFiles& operator=(const NewSkillFiles&) = delete;
    ~NewSkillFiles() {
        if (kept_) return;
        for (auto it = files_.rbegin(); it != files_.rend(); ++it) ::unlinkat(it->folder, it->name.c_str(), 0);
        // The directories go after the files, as members go after this body.
    }
    // The skill directory `dir` and its "tests", with missing parents; the
    // part of `dir` from `from` on is taken from the folder open at `at`.
    void make_directories(const std::string& dir, int at = AT_FDCWD, size_t from = 0) {
        skill_ = dirs_.make(dir, at, from);
        skill_error_ = errno;
        if (skill_.get() >= 0) {
            tests_ = dirs_.make(dir + "/tests", skill_.get(), dir.size() + 1);
            tests_error_ = errno;
        } else {
            tests_error_ = skill_error_;
        }
    }
    // Writes the file `name` of the skill directory (or of its "tests")
    // whole; the error text on failure. Noted before it is written, so that
    // running out of memory here leaves nothing unrecorded.
    std::optional<std::string> write(bool in_tests, std::string_view name, std::string_view content, LockWait wait) {
        const UniqueFd& in = in_tests ? tests_ : skill_;
        if (in.get() < 0) return std::strerror(in_tests ? tests_error_ : skill_error_);
        files_.push_back(Written{in.get(), std::string(name)});
        UniqueFd folder = open_folder(".", in.get());
        if (folder.get() < 0) return std::strerror(errno);
        return WholeFileWrite(std::move(folder), name, wait).replace_with(content);
    }
    void keep() {
        kept_ = true;
        dirs_.keep();
    }

private:
    struct Written {
        int folder;  // skill_ or tests_
        std::string name;
    };
    MadeDirectories dirs_;
    UniqueFd skill_, tests_;
    int skill_error_ = 0, tests_error_ = 0;
    std::vector<Written> files_;
    bool kept_ = false;
};

}  // namespace

CreatedSkill write_skill(std::string_view vault_path, SkillForm form, std::string_view key,
                         std::span<const std::string_view> failing_queries, LockWait wait,
                         const std::function<void(const CreatedSkill&)>& answer) {
    CreatedSkill r;
    r.skill_id = new_skill_id();
    auto dir = skills_dir(vault_path);
    if (!dir) {
        r.path = std::string(vault_path) + "/evolution/skills/" + r.skill_id;
        r.error = "vault path contains a NUL character";
        return r;
    }
    const fs::path path = *dir / r.skill_id;
    r.path = path_text(path);
    if (auto refused = skills_dir_refusal(*dir)) {
        r.error = std::move(*refused);
        return r;
    }
    // The registry's lock is taken before anything is made, so that a wait
    // for it that gives up makes nothing, and held until the row is written.
    const fs::path evolution = dir->parent_path();
    std::optional<WholeFileWrite> registry;
    if (form == SkillForm::Created) {
        registry.emplace(evolution, "registry.md", wait);
        if (registry->error()) {
            r.error = "registry.md: " + *registry->error();
            return r;
        }
    }
    // The skill is made below the folder that the registry's write holds
    // open, so that the skill and its row land in one vault.
    NewSkillFiles made;
    if (registry) {
        made.make_directories(path.native(), registry->dir(), evolution.native().size() + 1);
    } else {
        made.make_directories(path.native());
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
    // is not made again.
    bool row_written = false;
    if (r.error.empty() && registry) {
        if (auto text = read_text_file_at(registry->dir(), "registry.md", evolution / "registry.md")) {
            text->append(registry_created_row(r.skill_id, created, key));
            if (auto error = registry->write(*text)) r.error = "registry.md: " + *error;
            row_written = r.error.empty();
        }
    }
    // Until the row is renamed into place and the files kept, a failure
    // (the answer's too) leaves nothing behind.
    r.ok = r.error.empty();
    if (r.ok && answer) answer(r);
    if (row_written) {
        if (auto error = registry->commit()) {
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
    auto dir = skills_dir(vault_path_);
    if (!dir) return skills;
    if (skills_dir_refusal(*dir)) return skills;
    auto listing = file_reads::list_directory(dir->native());
    if (!listing) return skills;
    for (const file_reads::Entry& entry : *listing) {
        // Real directories only: a link may lead out of the vault.
        if (entry.link || entry.kind != file_reads::Kind::Directory) continue;
        const fs::path path = entry.path;
        SkillInfo s;
        s.skill_id = path_text(path.filename());
        s.path = path_text(path);
        if (auto md = read_text_file(path / "SKILL.md")) {
            // A value the description holds in quoted form (a key with a
            // line break, a leading quote, ...) is listed as given.
            if (auto status = extract_fm_value(*md, "status")) s.status = front_matter_text(*status);
            if (auto name = extract_fm_value(*md, "name")) s.name = front_matter_text(*name);
        }
        if (auto metrics = read_json_file(path / "metrics.json")) {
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
    p.fitness = fitness_of(read_json_file(dir / "metrics.json"));
    if (p.fitness >= 0.7) {
        p.status_word = "promoted", p.new_status = "promoted";
    } else if (p.fitness > 0.3) {
        p.status_word = "kept", p.new_status = "testing";
    } else {
        p.status_word = "pruned", p.new_status = "pruned";
    }
    // Both files are locked (the registry first, as every writer of it
    // does), read under their locks and written before either is replaced.
    const LockWait wait = vault_wait(host);
    const fs::path evolution = dir.parent_path().parent_path();
    auto failed = [&](std::string_view name, const std::string& error) {
        p.error = std::string(name) + ": " + error;
        return p;
    };
    // The skill's folder is opened from the registry's, so that both files
    // are read and written in one vault, each in the folder it is renamed in.
    WholeFileWrite registry(evolution, "registry.md", wait);
    if (registry.error()) return failed("registry.md", *registry.error());
    UniqueFd skill_folder = open_folder(("skills/" + std::string(skill_id)).c_str(), registry.dir());
    if (skill_folder.get() < 0) return failed("SKILL.md", std::strerror(errno));
    WholeFileWrite md(std::move(skill_folder), "SKILL.md", wait);
    if (md.error()) return failed("SKILL.md", *md.error());
    // An unreadable description is left alone, and so is a missing registry.
    std::optional<std::string> updated;
    if (auto text = read_text_file_at(md.dir(), "SKILL.md", dir / "SKILL.md"))
        updated = with_front_matter_status(*text, p.new_status);
    if (updated) {
        if (auto error = md.write(*updated)) return failed("SKILL.md", *error);
    }
    std::optional<std::string> rows = read_text_file_at(registry.dir(), "registry.md", evolution / "registry.md");
    if (rows) {
        std::string date = chrono_iso().substr(0, 10);
        if (auto error = registry.write(registry_with_promotion(*rows, skill_id, p.status_word, date)))
            return failed("registry.md", *error);
    }
    if (answer) answer(p);
    if (updated) {
        if (auto error = md.commit()) return failed("SKILL.md", *error);
    }
    if (rows) {
        if (auto error = registry.commit()) return failed("registry.md", *error);
    }
    return p;
}

}  // namespace corvane::cogops
