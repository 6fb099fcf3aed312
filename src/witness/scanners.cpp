// Hand-written scanners for the three simplest patterns of the set, which run
// on every word of every context: the word pattern, the gate-word pattern and
// the number pattern. They find the same matches as the compiled patterns
// (the tests and a fuzz target hold them to it) at several times the speed,
// since the library pays a call and a look-behind test per candidate place.
// Characters outside ASCII are classified through the library's own classes.
#include "base/text.h"
#include "witness/witness.h"

namespace corvane::witness {

namespace {

bool ascii_letter(unsigned char b) { return (b | 0x20) >= 'a' && (b | 0x20) <= 'z'; }
bool ascii_digit(unsigned char b) { return b >= '0' && b <= '9'; }
bool ascii_word(unsigned char b) { return ascii_letter(b) || ascii_digit(b) || b == '_'; }

// The character at i: a word character? Ill-formed bytes are not.
bool word_at(std::string_view s, size_t i) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) return ascii_word(b);
    size_t j = i;
    char32_t c = text::decode_utf8(s, j);
    if (c == text::kReplacement && !(j - i == 3 && s.compare(i, 3, "\xEF\xBF\xBD") == 0)) return false;
    return in_class(CharClass::Word, c);
}

// A decimal digit at i? Sets len to its byte length.
bool digit_at(std::string_view s, size_t i, size_t& len) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
        len = 1;
        return ascii_digit(b);
    }
    size_t j = i;
    char32_t c = text::decode_utf8(s, j);
    len = j - i;
    if (c == text::kReplacement && !(len == 3 && s.compare(i, 3, "\xEF\xBF\xBD") == 0)) return false;
    return in_class(CharClass::Digit, c);
}

// Length of the character at i (1 for an ill-formed byte).
size_t char_length(std::string_view s, size_t i) {
    if (static_cast<unsigned char>(s[i]) < 0x80) return 1;
    size_t j = i;
    text::decode_utf8(s, j);
    return j - i;
}

// \b[A-Za-z][A-Za-z0-9_-]{3,}\b
std::vector<Range> scan_words(std::string_view s) {
    std::vector<Range> out;
    const size_t n = s.size();
    bool prev_word = false;  // the character before i
    size_t i = 0;
    while (i < n) {
        unsigned char b = static_cast<unsigned char>(s[i]);
        if (b >= 0x80) {
            prev_word = word_at(s, i);
            i += char_length(s, i);
            continue;
        }
        if (ascii_letter(b) && !prev_word) {
            size_t j = i + 1;
            while (j < n && (ascii_word(static_cast<unsigned char>(s[j])) || s[j] == '-')) ++j;
            // The longest end at a boundary, at least four characters in.
            bool matched = false;
            for (size_t k = j; k >= i + 4; --k) {
                bool before = ascii_word(static_cast<unsigned char>(s[k - 1]));
                bool after = k < n && word_at(s, k);
                if (before != after) {
                    out.emplace_back(i, k);
                    prev_word = before;
                    i = k;
                    matched = true;
                    break;
                }
            }
            if (matched) continue;
        }
        prev_word = ascii_word(b);
        ++i;
    }
    return out;
}

// [A-Za-z][A-Za-z0-9_'-]+
std::vector<Range> scan_gate_words(std::string_view s) {
    std::vector<Range> out;
    auto in_run = [](unsigned char b) { return ascii_word(b) || b == '\'' || b == '-'; };
    const size_t n = s.size();
    size_t i = 0;
    while (i < n) {
        if (ascii_letter(static_cast<unsigned char>(s[i])) && i + 1 < n && in_run(static_cast<unsigned char>(s[i + 1]))) {
            size_t j = i + 2;
            while (j < n && in_run(static_cast<unsigned char>(s[j]))) ++j;
            out.emplace_back(i, j);
            i = j;
        } else {
            ++i;
        }
    }
    return out;
}

// \$?\d[\d,]*(?:\.\d+)?%?
std::vector<Range> scan_numbers(std::string_view s) {
    std::vector<Range> out;
    const size_t n = s.size();
    size_t i = 0;
    while (i < n) {
        size_t start = i, at = i, len = 0;
        if (s[at] == '$' && at + 1 < n && digit_at(s, at + 1, len)) {
            at += 1;
        } else if (!digit_at(s, at, len)) {
            i += len == 0 ? 1 : len;
            continue;
        }
        at += len;  // the first digit
        while (at < n) {
            if (s[at] == ',') {
                ++at;
            } else if (digit_at(s, at, len)) {
                at += len;
            } else {
                break;
            }
        }
        if (at + 1 < n && s[at] == '.' && digit_at(s, at + 1, len)) {
            at += 1 + len;
            while (at < n && digit_at(s, at, len)) at += len;
        }
        if (at < n && s[at] == '%') ++at;
        out.emplace_back(start, at);
        i = at;
    }
    return out;
}

}  // namespace

std::vector<Range> match_ranges(PatternId id, std::string_view text) {
    switch (id) {
        case PatternId::Word: return scan_words(text);
        case PatternId::GateWord: return scan_gate_words(text);
        case PatternId::Number: return scan_numbers(text);
        default: return reference::match_ranges(id, text);
    }
}

}  // namespace corvane::witness
