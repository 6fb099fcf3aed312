// The documentation reader on arbitrary document bytes: the doc belief's
// file text reads back as a belief of the same claim id, entity, status,
// confidence, sources and producer, whose title is the "Doc: " line; the
// file name stays one name inside the beliefs directory.
//
// Input: the document's file stem, a NUL byte, then its content.
#include "base/strings.h"
#include "cogops/cogops.h"
#include "fuzz_support.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input = fuzz::as_text(data, size);
    size_t nul = input.find('\0');
    std::string_view stem = input.substr(0, nul);
    std::string_view content = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);
    cogops::DocBelief d = cogops::doc_belief(stem.empty() ? std::nullopt : std::optional(stem), content, "docs/x.md");
    const cogops::BeliefArtifact& b = d.belief;
    FUZZ_CHECK(b.entity.starts_with("doc/") && b.claim_id == cogops::fnv1a_hex(b.entity), input);
    FUZZ_CHECK(b.claim_id.size() == 16, input);
    FUZZ_CHECK(d.file_name.ends_with(".md") && !contains(d.file_name, '/') && !contains(d.file_name, ' '), input);
    FUZZ_CHECK(b.body.ends_with("\n\n") && contains(b.body, "\n## Sections\n"), input);
    if (!text::is_valid_utf8(stem)) FUZZ_CHECK(b.entity == "doc/unknown", input);

    std::string file = cogops::format_belief_file(b, "2026-01-02T03:04:05Z");
    auto back = cogops::parse_belief_file(file);
    // A stem that holds "---" or a line feed breaks the front matter: values
    // are written verbatim, as for every belief file.
    if (contains(b.entity, "---") || contains(b.entity, '\n') || contains(b.entity, '\r') ||
        text::trim(b.entity) != b.entity || contains(b.title, "---"))
        return 0;
    FUZZ_CHECK(back.has_value(), file);
    FUZZ_CHECK(back->claim_id == b.claim_id && back->entity == b.entity, file);
    FUZZ_CHECK(back->status == "inferred" && back->confidence == 0.8, file);
    FUZZ_CHECK(back->sources == std::vector<std::string>{"docs/x.md"}, file);
    FUZZ_CHECK(back->derived_from == std::vector<std::string>{"doc_compiler"}, file);
    FUZZ_CHECK(back->body.starts_with("# Doc:"), file);
    FUZZ_CHECK(back->title == text::trim(b.title), file);
    return 0;
}
