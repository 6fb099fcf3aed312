#include "base/json_reader.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <cstring>

#include "base/json_scan.h"
#include "base/json_writer.h"
#include "base/number_format.h"
#include "base/text.h"

namespace corvane::json {

namespace {

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The byte a one-letter escape stands for, by the letter; 0 for \u and for
// letters that are no escape.
constexpr auto kUnescape = [] {
    struct Table { char c[256]; } t{};
    const char pairs[][2] = {{'"', '"'}, {'\\', '\\'}, {'/', '/'}, {'b', '\b'},
                             {'f', '\f'}, {'n', '\n'}, {'r', '\r'}, {'t', '\t'}};
    for (const auto& p : pairs) t.c[static_cast<unsigned char>(p[0])] = p[1];
    return t;
}();

inline int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The power of ten of the first significant digit of a JSON number with a
// non-zero digit ("12e3": 4), the exponent saturating far beyond any double.
int64_t decimal_exponent(std::string_view text) {
    size_t i = text[0] == '-' ? 1 : 0;
    int64_t position = 0;  // of the first significant digit, relative to the point
    bool found = false, after_point = false;
    for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
        char c = text[i];
        if (c == '.') {
            after_point = true;
        } else if (!found && c == '0') {
            if (after_point) --position;
        } else if (!found) {
            found = true;
            if (after_point) --position;
        } else if (!after_point) {
            ++position;
        }
    }
    int64_t exponent = 0;
    if (i < text.size()) {
        bool negative = text[++i] == '-';
        if (text[i] == '+' || text[i] == '-') ++i;
        for (; i < text.size(); ++i)
            if (exponent < 1000000) exponent = exponent * 10 + (text[i] - '0');
        if (negative) exponent = -exponent;
    }
    return position + exponent;
}

}  // namespace

void Reader::fail_at(size_t consumed, std::string_view message) const {
    if (consumed > size_) consumed = size_;
    size_t line = 1, line_start = 0;
    for (const char* p = data_; p < data_ + consumed;) {
        const void* nl = std::memchr(p, '\n', static_cast<size_t>(data_ + consumed - p));
        if (nl == nullptr) break;
        ++line;
        p = static_cast<const char*>(nl) + 1;
        line_start = static_cast<size_t>(p - data_);
    }
    std::string text(message);
    text += " at line ";
    text += std::to_string(line);
    text += " column ";
    text += std::to_string(consumed - line_start);
    throw ParseError(text);
}

void Reader::finish() {
    skip_ws();
    if (pos_ < size_) fail_at(pos_ + 1, "trailing characters");
}

// ---- objects and arrays ---------------------------------------------------

void Reader::begin_object(std::string_view expected) {
    int c = peek();
    if (c < 0) eof_value();
    if (c != '{') invalid_type(expected);
    ++pos_;
    enter();
}

bool Reader::next_item(bool& first, char close, const char* eof_message, const char* separator_message) {
    skip_ws();
    if (pos_ >= size_) fail(eof_message);
    char c = data_[pos_];
    if (c == close) {
        ++pos_;
        leave();
        return false;
    }
    if (first) {
        first = false;
        return true;
    }
    if (c != ',') fail_at(pos_ + 1, separator_message);
    ++pos_;
    skip_ws();
    if (pos_ >= size_) eof_value();
    if (data_[pos_] == close) fail_at(pos_ + 1, "trailing comma");
    return true;
}

bool Reader::next_key(bool& first, std::string_view& key) {
    if (!next_item(first, '}', "EOF while parsing an object", "expected `,` or `}`")) return false;
    if (data_[pos_] != '"') fail_at(pos_ + 1, "key must be a string");
    key = parse_string(key_scratch_);
    return true;
}

void Reader::expect_colon() {
    skip_ws();
    if (pos_ >= size_) fail("EOF while parsing an object");
    if (data_[pos_] != ':') fail_at(pos_ + 1, "expected `:`");
    ++pos_;
}

void Reader::begin_array(std::string_view expected) {
    int c = peek();
    if (c < 0) eof_value();
    if (c != '[') invalid_type(expected);
    ++pos_;
    enter();
}

bool Reader::next_element(bool& first) {
    return next_item(first, ']', "EOF while parsing a list", "expected `,` or `]`");
}

void Reader::end_array() {
    skip_ws();
    if (pos_ >= size_) fail("EOF while parsing a list");
    char c = data_[pos_];
    if (c == ']') {
        ++pos_;
        leave();
        return;
    }
    if (c != ',') fail_at(pos_ + 1, "expected `,` or `]`");
    ++pos_;
    skip_ws();
    if (pos_ < size_ && data_[pos_] == ']') fail_at(pos_ + 1, "trailing comma");
    fail_at(pos_ + 1, "trailing characters");
}

// ---- strings ----------------------------------------------------------------

void Reader::check_utf8_sequence() {
    std::string_view rest(data_ + pos_, size_ - pos_);
    size_t i = 0;
    char32_t c = text::decode_utf8(rest, i);
    bool real_replacement = i == 3 && static_cast<unsigned char>(rest[0]) == 0xEF;
    if (c == text::kReplacement && !real_replacement) fail_at(pos_ + 1, "invalid unicode code point");
    pos_ += i;
}

void Reader::parse_string_escape(std::string& scratch) {
    ++pos_;  // the backslash
    if (pos_ >= size_) fail("EOF while parsing a string");
    char e = data_[pos_++];
    if (char d = kUnescape.c[static_cast<unsigned char>(e)]) {
        scratch += d;
        return;
    }
    if (e != 'u') fail("invalid escape");
    auto hex4 = [&]() -> char32_t {
        char32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            if (pos_ >= size_) fail("EOF while parsing a string");
            int h = hex_value(data_[pos_++]);
            if (h < 0) fail("invalid escape");
            v = v * 16 + static_cast<char32_t>(h);
        }
        return v;
    };
    char32_t cp = hex4();
    if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone surrogate in hex escape");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
        for (char expect : {'\\', 'u'}) {
            if (pos_ >= size_) fail("EOF while parsing a string");
            if (data_[pos_] != expect) fail("lone surrogate in hex escape");
            ++pos_;
        }
        char32_t low = hex4();
        if (low < 0xDC00 || low > 0xDFFF) fail("lone surrogate in hex escape");
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    text::append_utf8(scratch, cp);
}

std::string_view Reader::parse_string(std::string& scratch) {
    // First index at or after p that needs attention.
    auto scan = [&](size_t p) {
        const char* q = check_utf8_ ? detail::find_special<true>(data_ + p, data_ + size_)
                                    : detail::find_special<false>(data_ + p, data_ + size_);
        return static_cast<size_t>(q - data_);
    };

    ++pos_;  // opening quote
    size_t start = pos_;
    bool copying = false;
    for (;;) {
        size_t p = scan(pos_);
        if (copying) scratch.append(data_ + pos_, p - pos_);
        pos_ = p;
        if (pos_ >= size_) fail_at(size_, "EOF while parsing a string");
        unsigned char c = static_cast<unsigned char>(data_[pos_]);
        if (c == '"') {
            std::string_view result =
                copying ? std::string_view(scratch) : std::string_view(data_ + start, pos_ - start);
            ++pos_;
            return result;
        }
        if (c == '\\') {
            if (!copying) {
                scratch.assign(data_ + start, pos_ - start);
                copying = true;
            }
            // The one-letter escapes are decoded here, the rest by the escape
            // reader with its checks.
            if (pos_ + 1 < size_) {
                if (char d = kUnescape.c[static_cast<unsigned char>(data_[pos_ + 1])]) {
                    scratch += d;
                    pos_ += 2;
                    continue;
                }
            }
            parse_string_escape(scratch);
            continue;
        }
        if (c < 0x20) fail_at(pos_ + 1, "control character (\\u0000-\\u001F) found while parsing a string");
        size_t seq = pos_;
        check_utf8_sequence();
        if (copying) scratch.append(data_ + seq, pos_ - seq);
    }
}

std::string Reader::read_string(std::string_view expected) {
    int c = peek();
    if (c < 0) eof_value();
    if (c != '"') invalid_type(expected);
    return std::string(parse_string(value_scratch_));
}

// ---- literals and numbers -------------------------------------------------

void Reader::parse_literal(std::string_view word) {
    for (size_t k = 0; k < word.size(); ++k) {
        if (pos_ + k >= size_) fail_at(size_, "EOF while parsing a value");
        if (data_[pos_ + k] != word[k]) fail_at(pos_ + k + 1, "invalid literal");
    }
    pos_ += word.size();
}

bool Reader::read_null() {
    if (peek() != 'n') return false;
    parse_literal("null");
    return true;
}

bool Reader::read_bool(std::string_view expected) {
    int c = peek();
    if (c < 0) eof_value();
    if (c == 't') {
        parse_literal("true");
        return true;
    }
    if (c == 'f') {
        parse_literal("false");
        return false;
    }
    invalid_type(expected);
}

double Reader::big_to_double(std::string_view text, size_t end) const {
    double v = 0.0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    if (r.ec == std::errc()) return v;
    // Out of range: the value rounds to infinity (an error) or to zero. Its
    // decimal exponent tells which; it lies beyond 308 or below -323 here.
    // (No strtod: it reads the decimal point of the process's locale.)
    if (decimal_exponent(text) > 0) fail_at(end, "number out of range");
    return text[0] == '-' ? -0.0 : 0.0;
}

Reader::Number Reader::parse_number() {
    size_t start = pos_;
    bool negative = false;
    if (data_[pos_] == '-') {
        negative = true;
        ++pos_;
    }
    auto need_digit = [&] {
        if (pos_ >= size_) fail_at(size_, "EOF while parsing a value");
        if (!is_digit(data_[pos_])) fail_at(pos_ + 1, "invalid number");
    };
    need_digit();
    if (data_[pos_] == '0') {
        ++pos_;
        if (pos_ < size_ && is_digit(data_[pos_])) fail_at(pos_ + 1, "invalid number");
    } else {
        while (pos_ < size_ && is_digit(data_[pos_])) ++pos_;
    }
    size_t int_end = pos_;
    bool is_float = false;
    if (pos_ < size_ && data_[pos_] == '.') {
        ++pos_;
        need_digit();
        while (pos_ < size_ && is_digit(data_[pos_])) ++pos_;
        is_float = true;
    }
    if (pos_ < size_ && (data_[pos_] == 'e' || data_[pos_] == 'E')) {
        ++pos_;
        if (pos_ < size_ && (data_[pos_] == '+' || data_[pos_] == '-')) ++pos_;
        need_digit();
        while (pos_ < size_ && is_digit(data_[pos_])) ++pos_;
        is_float = true;
    }
    Number n{};
    n.text = std::string_view(data_ + start, pos_ - start);
    if (is_float) {
        n.kind = Number::Float;
        n.f = big_to_double(n.text, pos_);
        return n;
    }
    uint64_t value = 0;
    bool overflow = false;
    for (size_t i = start + (negative ? 1 : 0); i < int_end; ++i) {
        uint64_t d = static_cast<uint64_t>(data_[i] - '0');
        if (value > (UINT64_MAX - d) / 10) {
            overflow = true;
            break;
        }
        value = value * 10 + d;
    }
    if (overflow || (negative && value > (uint64_t{1} << 63))) {
        n.kind = Number::BigInteger;
    } else if (negative) {
        // "-0" too is a negative number: refused for unsigned fields, and
        // -0.0 (its sign kept) for float fields.
        n.kind = Number::Negative;
        n.u = value;
    } else {
        n.kind = Number::Unsigned;
        n.u = value;
    }
    return n;
}

std::string Reader::describe_number(const Number& n) const {
    if (n.kind == Number::Float) return "floating point `" + format_double(n.f) + "`";
    return "integer `" + std::string(n.text) + "`";
}

void Reader::invalid_value(const Number& n, std::string_view expected) const {
    std::string m = "invalid ";
    m += n.kind == Number::Float ? "type: " : "value: ";
    m += describe_number(n);
    m += ", expected ";
    m += expected;
    fail(m);
}

Reader::Number Reader::number_or_invalid(std::string_view expected) {
    int c = peek();
    if (c < 0) eof_value();
    if (c != '-' && !is_digit(static_cast<char>(c))) invalid_type(expected);
    return parse_number();
}

uint64_t Reader::read_u64(std::string_view expected) {
    Number n = number_or_invalid(expected);
    if (n.kind != Number::Unsigned) invalid_value(n, expected);
    return n.u;
}

uint32_t Reader::read_u32(std::string_view expected) {
    Number n = number_or_invalid(expected);
    if (n.kind != Number::Unsigned || n.u > UINT32_MAX) invalid_value(n, expected);
    return static_cast<uint32_t>(n.u);
}

int64_t Reader::read_i64(std::string_view expected) {
    Number n = number_or_invalid(expected);
    if (n.kind == Number::Unsigned && n.u <= static_cast<uint64_t>(INT64_MAX))
        return static_cast<int64_t>(n.u);
    if (n.kind == Number::Negative) return static_cast<int64_t>(0 - n.u);
    invalid_value(n, expected);
}

double Reader::read_f64(std::string_view expected) {
    Number n = number_or_invalid(expected);
    switch (n.kind) {
        case Number::Unsigned: return static_cast<double>(n.u);
        case Number::Negative: return -static_cast<double>(n.u);
        case Number::BigInteger: return big_to_double(n.text, pos_);
        case Number::Float: break;
    }
    return n.f;
}

std::optional<std::string> Reader::read_optional_string() {
    if (read_null()) return std::nullopt;
    return read_string();
}

std::optional<uint32_t> Reader::read_optional_u32() {
    if (read_null()) return std::nullopt;
    return read_u32();
}

std::optional<uint64_t> Reader::read_optional_u64() {
    if (read_null()) return std::nullopt;
    return read_u64();
}

std::optional<double> Reader::read_optional_f64() {
    if (read_null()) return std::nullopt;
    return read_f64();
}

// ---- generic values -------------------------------------------------------

void Reader::skip_value() {
    int c = peek();
    if (c < 0) eof_value();
    switch (c) {
        case '"':
            parse_string(value_scratch_);
            return;
        case '{': {
            ++pos_;
            enter();
            bool first = true;
            std::string_view key;
            while (next_key(first, key)) {
                expect_colon();
                skip_value();
            }
            return;
        }
        case '[': {
            ++pos_;
            enter();
            bool first = true;
            while (next_element(first)) skip_value();
            return;
        }
        case 't': parse_literal("true"); return;
        case 'f': parse_literal("false"); return;
        case 'n': parse_literal("null"); return;
        default:
            if (c == '-' || is_digit(static_cast<char>(c))) {
                parse_number();
                return;
            }
            fail_at(pos_ + 1, "expected value");
    }
}

void Reader::invalid_type(std::string_view expected) {
    int c = peek();
    if (c < 0) eof_value();
    std::string what;
    switch (c) {
        case 'n': parse_literal("null"); what = "null"; break;
        case 't': parse_literal("true"); what = "boolean `true`"; break;
        case 'f': parse_literal("false"); what = "boolean `false`"; break;
        case '"': {
            std::string_view s = parse_string(value_scratch_);
            what = "string ";
            append_string(what, s);
            break;
        }
        case '{': ++pos_; what = "map"; break;
        case '[': ++pos_; what = "sequence"; break;
        default:
            if (c == '-' || is_digit(static_cast<char>(c))) {
                what = describe_number(parse_number());
                break;
            }
            fail_at(pos_ + 1, "expected value");
    }
    std::string m = "invalid type: ";
    m += what;
    m += ", expected ";
    m += expected;
    fail(m);
}

// ---- objects in pieces ------------------------------------------------------

MemberScanner::State MemberScanner::feed(std::string_view text) {
    if (state_ != State::Scanning || pos_ >= text.size()) return state_;
    const char* data = text.data();
    const char* end = data + text.size();
    const char* p = data + pos_;
    while (p < end) {
        if (in_string_) {
            p = detail::find_special<false>(p, end);
            if (p == end) break;
            if (static_cast<unsigned char>(*p) < 0x20) return fail();
            if (*p == '\\') {
                if (end - p < 2) break;  // the escaped byte has not arrived yet
                p += 2;
                continue;
            }
            in_string_ = false;
            ++p;
            continue;
        }
        char c = *p;
        if (c == '"') {
            if (depth_ == 1 && member_ == SIZE_MAX) member_ = static_cast<size_t>(p - data);
            in_string_ = true;
        } else if (c == '{' || c == '[') {
            if (++depth_ > kNestingBudget) return fail();
        } else if (c == '}' || c == ']') {
            if (--depth_ < 0) return fail();
            if (depth_ == 0) {
                if (c != '}') return fail();
                size_t at = static_cast<size_t>(p - data);
                if (member_ != SIZE_MAX)
                    found_.spans.emplace_back(member_, at);
                else if (!found_.spans.empty())
                    return fail();  // a comma right before the "}"
                found_.close = at;
                pos_ = at + 1;
                return state_ = State::Done;
            }
        } else if (c == ',' && depth_ == 1) {
            if (member_ == SIZE_MAX) return fail();
            found_.spans.emplace_back(member_, static_cast<size_t>(p - data));
            member_ = SIZE_MAX;
        } else if (depth_ == 1 && member_ == SIZE_MAX && c != ' ' && c != '\n' && c != '\t' && c != '\r') {
            return fail();  // a member that does not begin with a key
        } else if (depth_ == 0) {
            return fail();  // not at an object
        }
        ++p;
    }
    pos_ = static_cast<size_t>(p - data);
    return state_;
}

std::optional<ObjectMembers> scan_object_members(std::string_view text, size_t open) {
    MemberScanner scanner(open);
    if (scanner.feed(text) != MemberScanner::State::Done) return std::nullopt;
    return scanner.members();
}

}  // namespace corvane::json
