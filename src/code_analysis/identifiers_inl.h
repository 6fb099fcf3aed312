// Inline part of identifier extraction: the filter over the identifier runs
// of a text that the extractors share.
#pragma once

#include "base/text.h"

namespace corvane::depgraph {

template <class F>
void for_each_identifier(std::string_view text, F&& f) {
    text::for_each_ident_run(text, [&](std::string_view token) {
        if (is_identifier_token(token)) f(token);
    });
}

}  // namespace corvane::depgraph
