// Identifier extraction on any bytes: the extractor with its ASCII fast path
// agrees with a plain walk over decoded characters, and the declared-name
// extractors give a run of identifier characters that follows its marker.
#include <vector>

#include "code_analysis/depgraph.h"
#include "fuzz_support.h"

namespace {

using namespace corvane;

std::vector<std::string> reference_identifiers(std::string_view s) {
    std::vector<std::string> out;
    size_t start = 0;
    bool in_token = false;
    auto close = [&](size_t end) {
        std::string_view token = s.substr(start, end - start);
        if (in_token && token.size() >= 2 && !depgraph::is_keyword(token)) out.emplace_back(token);
        in_token = false;
    };
    for (size_t i = 0; i < s.size();) {
        size_t at = i;
        if (text::is_ident_char(text::decode_utf8(s, i))) {
            if (!in_token) start = at;
            in_token = true;
        } else {
            close(at);
        }
    }
    close(s.size());
    return out;
}

bool all_ident_chars(std::string_view s) {
    for (size_t i = 0; i < s.size();)
        if (!text::is_ident_char(text::decode_utf8(s, i))) return false;
    return true;
}

// A declared name is a non-empty run of identifier characters right after
// one of the markers in the line.
void check_declared_name(const std::optional<std::string>& name, std::string_view line,
                         std::initializer_list<std::string_view> markers) {
    if (!name) return;
    FUZZ_CHECK(!name->empty() && all_ident_chars(*name), line);
    bool found = false;
    for (std::string_view marker : markers)
        found = found || line.find(std::string(marker) + *name) != std::string_view::npos;
    FUZZ_CHECK(found, line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view s = fuzz::as_text(data, size);

    std::vector<std::string> tokens = depgraph::extract_identifiers(s);
    FUZZ_CHECK(tokens == reference_identifiers(s), s);

    // The walk hands out views into the text, in order, without overlap.
    const char* after_last = s.data();
    size_t k = 0;
    depgraph::for_each_identifier(s, [&](std::string_view token) {
        FUZZ_CHECK(token.data() >= after_last && token.data() + token.size() <= s.data() + s.size(), s);
        FUZZ_CHECK(k < tokens.size() && token == tokens[k], s);
        after_last = token.data() + token.size();
        ++k;
    });
    FUZZ_CHECK(k == tokens.size(), s);

    check_declared_name(depgraph::extract_fn_name_from_line(s), s, {"fn "});
    check_declared_name(depgraph::extract_struct_name_from_line(s), s, {"struct ", "class ", "enum "});
    return 0;
}
