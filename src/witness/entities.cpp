// Names and numbers of a text: quoted spans, acronyms and capitalised
// phrases; numerals and the number words zero to twelve.
#include <charconv>
#include <limits>

#include "base/text.h"
#include "witness/witness.h"

namespace corvane::witness {

namespace {

constexpr std::string_view kNumberWords[] = {"zero", "one", "two",   "three", "four",   "five",  "six",
                                             "seven", "eight", "nine", "ten", "eleven", "twelve"};

// Alphanumeric characters only, in full lower case: the duplicate key.
std::string entity_key(std::string_view e) {
    std::string alnum;
    size_t i = 0;
    while (i < e.size()) {
        size_t start = i;
        char32_t c = text::decode_utf8(e, i);
        if (text::is_alphanumeric(c)) alnum.append(e, start, i - start);
    }
    return text::to_lower(alnum);
}

bool is_ascii_letter(char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

}  // namespace

namespace detail {

// Calls f(word) for each maximal run of ASCII letters, lower-cased.
template <class F>
void for_each_ascii_word(std::string_view text, F&& f) {
    size_t i = 0;
    std::string w;
    while (i < text.size()) {
        if (!is_ascii_letter(text[i])) {
            ++i;
            continue;
        }
        w.clear();
        while (i < text.size() && is_ascii_letter(text[i])) w += static_cast<char>(text[i++] | 0x20);
        f(std::string_view(w));
    }
}

// Bit k set when the number word of row k occurs as a whole word. The text
// is lower-cased fully before it is cut into words: the Kelvin sign becomes
// a letter "k" and "İ" a letter "i" followed by a combining dot, so both can
// lengthen or end a run.
uint32_t number_words_present(std::string_view text) {
    uint32_t present = 0;
    auto note = [&](std::string_view w) {
        if (w.size() < 3 || w.size() > 6) return;
        for (size_t k = 0; k < std::size(kNumberWords); ++k)
            if (w == kNumberWords[k]) present |= 1u << k;
    };
    // ASCII text lowers byte by byte, as the walk does.
    if (text::is_ascii(text))
        for_each_ascii_word(text, note);
    else
        for_each_ascii_word(text::to_lower(text), note);
    return present;
}

}  // namespace detail

std::vector<std::string> extract_entities(std::string_view text) {
    std::vector<std::string> found;
    for_each_match(pattern(PatternId::Quoted), text, [&](size_t, size_t, size_t gs, size_t ge) {
        found.emplace_back(text::trim(text.substr(gs, ge - gs)));
    });
    for_each_match(pattern(PatternId::Caps), text,
                   [&](size_t s, size_t e, size_t, size_t) { found.emplace_back(text.substr(s, e - s)); });
    for_each_match(pattern(PatternId::Entity), text, [&](size_t s, size_t e, size_t, size_t) {
        std::string_view m = text::trim(text.substr(s, e - s));
        if (m.size() < 3) return;
        if (is_stopword(text::to_lower(m))) return;
        found.emplace_back(m);
    });
    std::vector<std::string> out;
    std::unordered_set<std::string> keys;
    for (std::string& e : found) {
        std::string key = entity_key(e);
        if (key.empty() || !keys.insert(std::move(key)).second) continue;
        out.push_back(std::move(e));
    }
    return out;
}

std::vector<std::string> extract_numbers(std::string_view text) {
    std::vector<std::string> out;
    for (auto [s, e] : match_ranges(PatternId::Number, text)) {
        std::string n;
        for (char c : text.substr(s, e - s))
            if (c != '$' && c != ',' && c != '%') n += c;
        size_t zeros = 0;
        while (n.size() - zeros > 1 && n[zeros] == '0') ++zeros;
        out.push_back(n.substr(zeros));
    }
    uint32_t present = detail::number_words_present(text);
    for (size_t k = 0; k < std::size(kNumberWords); ++k)
        if (present & (1u << k)) out.push_back(std::to_string(k));
    return out;
}

std::optional<int32_t> number_token_value(std::string_view token) {
    std::string s;
    for (char c : token)
        if (c != '$' && c != ',' && c != '%') s += c;
    std::string_view rest = s;
    bool negative = false;
    if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
        negative = rest[0] == '-';
        rest.remove_prefix(1);
    }
    if (rest.empty()) return std::nullopt;
    int64_t value = 0;
    for (char c : rest) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
        if (value > int64_t{1} << 32) return std::nullopt;
    }
    if (negative) value = -value;
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
        return std::nullopt;
    return static_cast<int32_t>(value);
}

}  // namespace corvane::witness
