// Query signals: intent by keyword groups, risk by keyword lists, and the
// entity key. Keywords match as substrings of the lower-cased query,
// inside longer words too.
#include <algorithm>
#include <array>

#include "base/strings.h"
#include "base/text.h"
#include "cogops/cogops.h"

namespace corvane::cogops {

namespace {

// Pairs an intent with the keywords that pick it; classify_intent tries the groups in array order,
// so a keyword in an earlier group beats one in a later group.
struct IntentGroup {
    EpistemicIntent intent;
    std::initializer_list<std::string_view> keywords;
};

// Tried in this order; the first group with a keyword in the query wins.
const IntentGroup kIntentKeywords[] = {
    {EpistemicIntent::Audit,
     {"security", "vulnerability", "cve", "pii", "compliance", "audit", "gdpr", "hipaa", "sox", "penetration"}},
    {EpistemicIntent::Incident, {"incident", "outage", "downtime", "crash", "spike", "latency", "alert", "pager"}},
    {EpistemicIntent::Repair,
     {"fix", "repair", "broken", "failing", "error", "bug", "root cause", "regression", "debug"}},
    {EpistemicIntent::TestGap, {"test", "coverage", "uncovered", "missing test", "test gap", "untested"}},
    {EpistemicIntent::Release, {"release", "deploy", "rollout", "ready to ship", "changelog", "version"}},
    {EpistemicIntent::PrBrief, {"pr", "pull request", "diff", "review", "merge", "commit"}},
    {EpistemicIntent::CodeGeneration,
     {"generate", "write code", "implement", "scaffold", "create function", "migration"}},
    {EpistemicIntent::Report, {"report", "slide", "presentation", "diagram", "chart", "visuali"}},
    {EpistemicIntent::Research, {"research", "benchmark", "compare", "evaluate", "study", "analyze options"}},
    {EpistemicIntent::Architecture,
     {"architecture", "design", "how does", "system", "module", "component", "dependency", "flow", "pipeline"}},
    {EpistemicIntent::Reuse, {"reuse", "existing", "already have", "duplicate", "shared", "utility", "helper"}},
    {EpistemicIntent::Onboarding,
     {"onboard", "explain", "new engineer", "getting started", "walkthrough", "tutorial"}},
};

// assess_risk checks this list before kMediumRisk, so a query with words from both lists is High.
// For example, "deploy the auth service" holds "deploy" and "auth" and comes out High.
constexpr std::array<std::string_view, 11> kHighRisk = {"security", "vulnerability", "pii",     "compliance",
                                                        "audit",    "gdpr",          "hipaa",   "credential",
                                                        "secret",   "encrypt",       "auth"};
constexpr std::array<std::string_view, 8> kMediumRisk = {"deploy",     "migration", "database", "schema",
                                                         "release",    "production", "breaking", "api change"};

// Compared against whole lower-cased pieces of the query, not substrings, so "whatever" is not a
// stop word even though it starts with "what".
constexpr std::array<std::string_view, 22> kEntityKeyStopWords = {
    "how",  "does", "the",  "what", "is",  "explain", "show", "me",   "can",  "you",  "please",
    "work", "works", "about", "for", "and", "this",    "that", "with", "from", "have", "are"};

}  // namespace

// The table is indexed by the enum's integer value, so its order has to follow the order of the
// enumerators.
std::string_view as_str(EpistemicIntent intent) {
    static constexpr std::string_view kNames[] = {"architecture", "pr_brief", "code_generation", "report",
                                                  "research",     "incident", "audit",           "reuse",
                                                  "onboarding",   "test_gap", "release",         "repair",
                                                  "general"};
    return kNames[static_cast<int>(intent)];
}

// Indexed by the enum's integer value, like the intent names, so the order low, medium, high must
// match the enumerators.
std::string_view as_str(RiskLevel risk) {
    static constexpr std::string_view kNames[] = {"low", "medium", "high"};
    return kNames[static_cast<int>(risk)];
}

// The query is lower-cased once, then scanned group by group. "fix the security bug" gives Audit
// because the Audit group comes before Repair. "improve docs" gives PrBrief, because "pr" sits
// inside "improve" and no earlier group matches. A query with no keyword at all gives General.
EpistemicIntent classify_intent(std::string_view query) {
    std::string lower = text::to_lower(query);
    for (const IntentGroup& group : kIntentKeywords)
        if (contains_any(lower, group.keywords)) return group.intent;
    return EpistemicIntent::General;
}

// High is tested first, so medium keywords only decide when no high keyword is present.
RiskLevel assess_risk(std::string_view query) {
    std::string lower = text::to_lower(query);
    if (contains_any(lower, kHighRisk)) return RiskLevel::High;
    if (contains_any(lower, kMediumRisk)) return RiskLevel::Medium;
    return RiskLevel::Low;
}

// Returns the first lower-cased piece longer than two bytes that is not a stop word, taken as the
// piece stands. "How does the vault work" gives "vault". When every piece is skipped the key stays
// "unknown".
std::string extract_entity_key(std::string_view query) {
    std::string lower = text::to_lower(query);
    std::string key = "unknown";
    bool found = false;
    text::for_each_white_space_piece(lower, [&](std::string_view word) {
        // The callback cannot stop the walk, so once a key is found the found flag makes every
        // later piece a no-op. The length test counts bytes.
        if (found || word.size() <= 2) return;
        if (std::find(kEntityKeyStopWords.begin(), kEntityKeyStopWords.end(), word) != kEntityKeyStopWords.end())
            return;
        key = std::string(word);
        found = true;
    });
    return key;
}

}  // namespace corvane::cogops
