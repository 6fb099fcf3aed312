// Skills of the vault: creating one from a gap report, listing them, and
// promoting or pruning one by its benchmark fitness.
#include <sys/stat.h>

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
// in the message.
std::optional<std::string> link_refusal(const fs::path& path, std::string_view rel) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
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
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) r.dir = std::move(path);
    return r;
}

CreatedSkill write_skill(std::string_view vault_path, SkillForm form, std::string_view key,
                         std::span<const std::string_view> failing_queries) {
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
    std::error_code ec;
    fs::create_directories(path / "tests", ec);
    const std::string created = chrono_iso();
    auto write = [&](const fs::path& in, std::string_view name, std::string_view content) {
        auto error = write_file_whole(in, name, content);
        if (error && r.error.empty()) r.error = std::string(name) + ": " + *error;
    };
    write(path, "SKILL.md", format_skill_md(form, r.skill_id, key, created));
    if (form == SkillForm::Created) {
        write(path, "tool.py", format_tool_py(form, key));
        write(path, "metrics.json", kInitialMetrics);
        write(path / "tests", "test_cases.json", format_test_cases(failing_queries));
    } else {
        write(path, "metrics.json", kInitialMetrics);
        write(path, "tool.py", format_tool_py(form, key));
    }
    r.ok = r.error.empty();
    // Only a skill whose files were all written gets its registry row; a
    // deleted registry is not made again.
    if (r.ok && form == SkillForm::Created) {
        const fs::path evolution = dir->parent_path();
        if (auto registry = read_text_file(evolution / "registry.md")) {
            registry->append(registry_created_row(r.skill_id, created, key));
            write_file_whole(evolution, "registry.md", *registry);
        }
    }
    return r;
}

CreatedSkill CogOpsEngine::create_skill(std::string_view entity_key,
                                        std::span<const std::string_view> failing_queries) const {
    return write_skill(vault_path_, SkillForm::Created, entity_key, failing_queries);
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

std::optional<Promotion> CogOpsEngine::promote_skill(std::string_view skill_id) const {
    SkillDir found = skill_dir(vault_path_, skill_id);
    Promotion p;
    p.skill_id = skill_id;
    if (!found.refused.empty()) {
        p.refused = std::move(found.refused);
        return p;
    }
    if (!found.dir) return std::nullopt;
    const std::optional<fs::path>& dir = found.dir;
    p.fitness = fitness_of(read_json_file(*dir / "metrics.json"));
    if (p.fitness >= 0.7) {
        p.status_word = "promoted", p.new_status = "promoted";
    } else if (p.fitness > 0.3) {
        p.status_word = "kept", p.new_status = "testing";
    } else {
        p.status_word = "pruned", p.new_status = "pruned";
    }
    if (auto md = read_text_file(*dir / "SKILL.md")) {
        if (auto updated = with_front_matter_status(*md, p.new_status)) write_file_whole(*dir, "SKILL.md", *updated);
    }
    const fs::path evolution = dir->parent_path().parent_path();
    if (auto registry = read_text_file(evolution / "registry.md")) {
        std::string date = chrono_iso().substr(0, 10);
        write_file_whole(evolution, "registry.md", registry_with_promotion(*registry, skill_id, p.status_word, date));
    }
    return p;
}

}  // namespace corvane::cogops
