// The belief-file reader on any bytes: a belief it reads has a claim id and
// single-line, trimmed values; writing that belief and reading it again
// gives the same values; marking the front matter stale changes only the
// status, and a second marking changes nothing.
#include "cogops/cogops.h"
#include "fuzz_support.h"

namespace {

using namespace corvane;
using cogops::BeliefArtifact;

// True when the value has no newline and trimming leaves it unchanged, e.g. "a b" passes while "
// a" and "a\nb" fail.
bool single_trimmed(std::string_view v) { return v.find('\n') == std::string_view::npos && text::trim(v) == v; }

// A read belief needs a non-empty claim id, and every item in sources and derived_from must be
// non-empty and single-line. The body only has to be trimmed and may span lines.
void check_values(const BeliefArtifact& b, std::string_view s) {
    FUZZ_CHECK(!b.claim_id.empty(), s);
    for (std::string_view v : {std::string_view(b.claim_id), std::string_view(b.entity), std::string_view(b.status),
                               std::string_view(b.title)})
        FUZZ_CHECK(single_trimmed(v), s);
    for (const auto& list : {b.sources, b.derived_from})
        for (const std::string& item : list) FUZZ_CHECK(!item.empty() && single_trimmed(item), s);
    FUZZ_CHECK(text::trim(b.body) == b.body, s);
}

// Returns the text from the second "---" onward. It is called only on texts that
// mark_front_matter_stale accepted.
std::string_view after_front_matter(std::string_view s) {
    size_t open = s.find("---");
    size_t close = s.find("---", open + 3);
    return s.substr(close);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view s = fuzz::as_text(data, size);
    auto belief = cogops::parse_belief_file(s);
    if (belief) {
        check_values(*belief, s);
        FUZZ_CHECK(cogops::extract_fm_value(s, "claim_id").has_value(), s);
        if (text::is_valid_utf8(s)) FUZZ_CHECK(text::is_valid_utf8(belief->body), s);

        // A fixed timestamp makes the written text the same on every run, so a failing input
        // reproduces.
        std::string written = cogops::format_belief_file(*belief, "2026-01-02T03:04:05Z");
        auto back = cogops::parse_belief_file(written);
        FUZZ_CHECK(back.has_value(), written);
        FUZZ_CHECK(back->claim_id == belief->claim_id && back->entity == belief->entity, written);
        FUZZ_CHECK(back->status == belief->status && back->title == belief->title, written);
        FUZZ_CHECK(back->sources == belief->sources && back->derived_from == belief->derived_from, written);
        // Confidence only needs to survive as formatted text, not as the exact number.
        FUZZ_CHECK(cogops::format_confidence(back->confidence) == cogops::format_confidence(belief->confidence),
                   written);
    }

    if (auto marked = cogops::mark_front_matter_stale(s)) {
        // Once a text is marked, marking it again must offer no change.
        FUZZ_CHECK(!cogops::mark_front_matter_stale(*marked).has_value(), *marked);
        FUZZ_CHECK(after_front_matter(*marked) == after_front_matter(s), *marked);
        auto after = cogops::parse_belief_file(*marked);
        // Marking must neither make an unreadable file readable nor the reverse, and it must leave
        // everything after the front matter as it was.
        FUZZ_CHECK(after.has_value() == belief.has_value(), *marked);
        if (after) {
            // Status either becomes "stale" or keeps its earlier value.
            FUZZ_CHECK(after->status == "stale" || after->status == belief->status, *marked);
            FUZZ_CHECK(after->claim_id == belief->claim_id && after->entity == belief->entity, *marked);
            FUZZ_CHECK(after->sources == belief->sources && after->body == belief->body, *marked);
        }
    }

    // The empty key and a key containing a colon are included as edge cases. Any value found must
    // be single-line and trimmed.
    for (std::string_view key : {"claim_id", "status", "", "a:b"}) {
        if (auto v = cogops::extract_fm_value(s, key)) FUZZ_CHECK(single_trimmed(*v), s);
    }
    return 0;
}
