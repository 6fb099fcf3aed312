// Flow execution: one query answered end to end by the flow its routing
// chooses, with the steps it completed and an answer text for the host.
#include <algorithm>
#include <cstdlib>

#include "base/strings.h"
#include "base/text.h"
#include "cogops/cogops.h"

namespace corvane::cogops {

namespace fs = std::filesystem;

namespace {

constexpr size_t kExcerptChars = 500;
constexpr size_t kMaxFlowFiles = 200;
constexpr size_t kSourcesPerBelief = 5;
const std::string_view kFlowSkipDirs[8] = {"__pycache__", "node_modules", ".git", "target",
                                           "dist",        "build",        "venv", ".venv"};

// The first `chars` characters of a text.
std::string_view excerpt(std::string_view body, size_t chars) {
    size_t i = 0;
    for (size_t n = 0; i < body.size() && n < chars; ++n) text::decode_utf8(body, i);
    return body.substr(0, i);
}

std::string join_sections(const std::vector<std::string>& sections) {
    std::string out;
    for (size_t i = 0; i < sections.size(); ++i) {
        if (i > 0) out += "\n\n";
        out += sections[i];
    }
    return out;
}

// Lines of a text: each ended by a line feed, plus a last line without one.
size_t count_lines(std::string_view content) {
    size_t n = static_cast<size_t>(std::count(content.begin(), content.end(), '\n'));
    return n + (!content.empty() && content.back() != '\n');
}

// The source root of the compile-on-demand flow.
std::string source_root() {
    const char* v = std::getenv("CORVANE_SOURCE");
    if (v == nullptr || !text::is_valid_utf8(v)) return ".";
    return v;
}

FlowStep step(std::string name) { return FlowStep{std::move(name), {}}; }

}  // namespace

BeliefArtifact flow_compiled_belief(std::string_view file_name, std::string_view relative_path,
                                    std::string_view content, std::span<const CodeEntity> entities,
                                    std::string claim_id) {
    BeliefArtifact b;
    b.claim_id = std::move(claim_id);
    std::string_view stem = file_stem(file_name);
    b.entity = stem.empty() || !text::is_valid_utf8(stem) ? "unknown" : std::string(stem);
    b.title = "Module: " + b.entity;
    b.status = "inferred";
    b.confidence = 0.75;
    for (size_t i = 0; i < entities.size() && i < kSourcesPerBelief; ++i)
        b.sources.push_back(fill("{}:{}", {relative_path, std::to_string(entities[i].line)}));
    b.derived_from = {"cogops_compiler"};
    b.body = fill("**LOC:** {}\n\n## Entities\n", {std::to_string(count_lines(content))});
    for (const CodeEntity& e : entities) b.body += fill("- `{}` ({})\n", {e.signature, e.kind});
    return b;
}

FlowResult CogOpsEngine::execute_flow(std::string_view query, std::string_view diff_text, bool is_event,
                                      std::string_view event_type, HostSection* host,
                                      const std::function<void(const FlowResult&)>& answer) {
    FlowResult r;
    bool counted = false;  // answered and counted before a skill was in place
    std::vector<BeliefArtifact> all = read_all_beliefs(vault_path_);
    // Counted once the flow has run: a flow that the host's check ends
    // leaves the counts as they were.
    r.routing = decide_route(all, query, is_event, event_type);
    const Routing& routing = r.routing;
    FlowStep route_step = step("route");
    route_step.fields.emplace_back("flow", std::string(as_str(routing.decision.flow)));
    route_step.fields.emplace_back("reasoning", routing.decision.reasoning);
    r.steps.push_back(std::move(route_step));

    switch (routing.decision.flow) {
        case EpistemicFlow::FastAnswer: {
            std::vector<std::string> sections;
            for (const BeliefArtifact& b : routing.matching)
                sections.push_back(fill("### {} (confidence: {})\n{}",
                                        {b.entity, format_confidence(b.confidence), excerpt(b.body, kExcerptChars)}));
            r.answer = join_sections(sections);
            FlowStep s = step("belief_lookup");
            s.fields.emplace_back("beliefs_found", uint64_t{routing.matching.size()});
            r.steps.push_back(std::move(s));
            break;
        }
        case EpistemicFlow::VerifyBeforeAnswer: {
            size_t contradictions = detect_contradictions(all).size();
            FlowStep s = step("verify");
            s.fields.emplace_back("checked", uint64_t{all.size()});
            s.fields.emplace_back("verified", uint64_t{verified_count(all)});
            s.fields.emplace_back("stale", uint64_t{stale_count(all)});
            s.fields.emplace_back("contradictions", uint64_t{contradictions});
            r.steps.push_back(std::move(s));
            std::vector<std::string> sections;
            for (const BeliefArtifact& b : routing.matching)
                sections.push_back(fill("### {} (confidence: {}, status: {})\n{}",
                                        {b.entity, format_confidence(b.confidence), b.status,
                                         excerpt(b.body, kExcerptChars)}));
            r.answer = join_sections(sections);
            break;
        }
        case EpistemicFlow::CompileOnDemand: {
            // An environment value never holds a NUL, so the text is a path as it stands.
            const fs::path root(source_root());
            std::vector<fs::path> files;
            collect_source_files(root, kFlowSkipDirs, kSourceExtensions, files, kMaxFlowFiles);
            // Every file is read before the first belief is written, so that
            // a read that runs out of something writes nothing.
            std::vector<BeliefArtifact> compiled;
            for (const fs::path& file : files) {
                auto content = read_text_file(file);
                if (!content) continue;
                std::string relative = relative_path_text(file, root);
                std::vector<CodeEntity> entities = extract_entities(*content, relative);
                if (entities.empty()) continue;
                compiled.push_back(
                    flow_compiled_belief(file.filename().native(), relative, *content, entities, new_claim_id()));
            }
            uint64_t written = 0;
            if (!compiled.empty()) {
                // The vault's tree made, "beliefs" opened and what a new
                // file gets there read once, for all the files.
                ensure_vault(vault_path_, vault_wait(host));
                const BeliefWrites writes(vault_path_);
                for (const BeliefArtifact& b : compiled) written += writes.write(b, chrono_iso(), vault_wait(host)).ok;
            }
            std::vector<BeliefArtifact> after = read_all_beliefs(vault_path_);
            size_t contradictions = detect_contradictions(after).size();
            FlowStep s = step("compile_and_verify");
            s.fields.emplace_back("beliefs_written", written);
            s.fields.emplace_back("total_beliefs", uint64_t{after.size()});
            s.fields.emplace_back("contradictions", uint64_t{contradictions});
            r.steps.push_back(std::move(s));
            r.answer = fill("Compiled {} beliefs, verified {} total, {} contradictions",
                            {std::to_string(written), std::to_string(after.size()), std::to_string(contradictions)});
            break;
        }
        case EpistemicFlow::ChangeDriven: {
            if (diff_text.empty()) {
                r.answer = "No diff provided for change-driven pipeline";
                break;
            }
            ChangeSet cs = parse_diff(diff_text, query);
            size_t findings = review_diff(diff_text).size();
            BlastRadius blast = compute_blast_radius(all, changed_paths(cs));
            FlowStep s = step("change_pipeline");
            s.fields.emplace_back("findings", uint64_t{findings});
            s.fields.emplace_back("blast_radius", blast.risk_level);
            s.fields.emplace_back("affected_beliefs", uint64_t{blast.affected_beliefs.size()});
            r.steps.push_back(std::move(s));
            r.answer = fill("{}: +{}/-{}, {} findings, {} beliefs affected ({})",
                            {cs.intent, std::to_string(cs.lines_added), std::to_string(cs.lines_removed),
                             std::to_string(findings), std::to_string(blast.affected_beliefs.size()),
                             blast.risk_level});
            break;
        }
        case EpistemicFlow::SelfImprovement: {
            // The count after this call's increment.
            uint32_t n = routing.miss_count == UINT32_MAX ? UINT32_MAX : routing.miss_count + 1;
            FlowStep s = step("evolution");
            s.fields.emplace_back("miss_count", uint64_t{n});
            s.fields.emplace_back("entity", routing.entity_key);
            r.steps.push_back(std::move(s));
            r.answer = fill("Miss recorded for '{}' (count: {}). Skill gap threshold: {}",
                            {routing.entity_key, std::to_string(n), std::to_string(miss_threshold_)});
            if (n >= miss_threshold_) {
                // The result, its answer and the counts are made before the
                // skill is in place, so that a failure there (running out
                // of memory) leaves no skill behind; only a skill that was
                // written is reported as created. Where the skill takes a
                // new id, its step and answer are made anew, and the choice
                // stays counted once.
                const size_t steps_without = r.steps.size();
                std::string answer_without = r.answer;
                CreatedSkill skill = write_skill(
                    vault_path_, SkillForm::SelfImprovement, routing.entity_key, {}, vault_wait(host),
                    [&](const CreatedSkill& made) {
                        FlowStep c = step("create_skill");
                        c.fields.emplace_back("skill_id", made.skill_id);
                        std::string with = fill("{}\nSkill created: {}", {answer_without, made.skill_id});
                        r.steps.resize(steps_without);
                        r.steps.push_back(std::move(c));
                        r.answer = std::move(with);
                        if (answer) answer(r);
                        if (!counted) count_route(r.routing);
                        counted = true;
                    });
                if (!skill.ok && counted) {
                    // It could not be renamed into place: answered
                    // again without it (the choice stays counted).
                    r.steps.resize(steps_without);
                    r.answer = std::move(answer_without);
                    if (answer) answer(r);
                }
            }
            break;
        }
    }
    if (!counted) {
        if (answer) answer(r);
        count_route(r.routing);
    }
    return r;
}

}  // namespace corvane::cogops
