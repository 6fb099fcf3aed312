// Inline part of identifier extraction: the one walk over a text that the
// extractors share.
#pragma once

#include "base/text.h"

namespace corvane::depgraph {

template <class F>
void for_each_ident_run(std::string_view text, F&& f) {
    size_t i = 0, n = text.size();
    size_t start = 0;
    bool in_token = false;
    while (i < n) {
        unsigned char b = static_cast<unsigned char>(text[i]);
        size_t next = i;
        bool ident;
        if (b < 0x80) {
            ident = b == '_' || (b >= '0' && b <= '9') || ((b | 0x20) >= 'a' && (b | 0x20) <= 'z');
            next = i + 1;
        } else {
            ident = text::is_ident_char(text::decode_utf8(text, next));
        }
        if (ident) {
            if (!in_token) {
                start = i;
                in_token = true;
            }
        } else if (in_token) {
            f(text.substr(start, i - start));
            in_token = false;
        }
        i = next;
    }
    if (in_token) f(text.substr(start, n - start));
}

template <class F>
void for_each_identifier(std::string_view text, F&& f) {
    for_each_ident_run(text, [&](std::string_view token) {
        if (token.size() >= 2 && !is_keyword(token)) f(token);
    });
}

}  // namespace corvane::depgraph
