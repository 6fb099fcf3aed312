/*
 * Reads JSON either from a whole text in memory or from a Source through a fixed buffer, with
 * data_, size_ and pos_ marking the bytes at hand and the next one to read. A streaming reader
 * refills only when pos_ reaches size_: read_more drops what was read, moves the rest to the front
 * and counts its lines, so a view into the buffer lapses at the next refill, and keys, strings and
 * numbers are copied to scratch space before then. Callers read a document by typed calls:
 * begin_object, then next_key, expect_colon and one value read per member, or begin_array and
 * next_element, and finish at the end. fail_at throws ParseError with a line and column counted
 * across all dropped text. MemberScanner apart finds the spans of an object's members in text
 * given piece by piece.
 */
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
    // Traced on "0.05": the point sets after_point, the zero after it moves position to -1, and
    // the 5, the first significant digit, moves it to -2; with no exponent the result is -2.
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
        // Reached only on an e, which parse_number always makes a digit, perhaps after a sign,
        // follow.
        bool negative = text[++i] == '-';
        if (text[i] == '+' || text[i] == '-') ++i;
        // Digits stop counting once the exponent passes a million, so thousands of exponent digits
        // cannot overflow it; the value is then far outside the double range anyway.
        for (; i < text.size(); ++i)
            if (exponent < 1000000) exponent = exponent * 10 + (text[i] - '0');
        if (negative) exponent = -exponent;
    }
    return position + exponent;
}

// The buffer of a streaming reader: what it holds beyond the value being
// read is a few bytes at most, so any size works; this one keeps the calls
// to the source few.
constexpr size_t kStreamBuffer = size_t{1} << 14;

// Exponents beyond this bound are out of the float range whatever the
// digits, so they saturate there.
constexpr int64_t kExponentBound = int64_t{1} << 50;

}  // namespace

std::string quoted_part(std::string_view s) {
    if (s.size() <= kQuoteCap) return std::string(s);
    // s[cut] exists because s is longer than kQuoteCap; stepping back over continuation bytes
    // lands on a leading byte, whose whole character is then left out.
    size_t cut = kQuoteCap;
    // Back to the first byte of the character at the cut (a UTF-8
    // character has at most three continuation bytes).
    for (int k = 0; k < 3 && cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80; ++k) --cut;
    std::string out(s.substr(0, cut));
    out += "...";
    return out;
}

// Hands out at most piece_ bytes per call whatever n asks, and 0 once the text is used up, which
// Reader::read_more takes as the end of the source.
size_t TextSource::read(char* out, size_t n) {
    size_t k = std::min({n, piece_, text_.size()});
    std::memcpy(out, text_.data(), k);
    text_.remove_prefix(k);
    return k;
}

// ---- number literals kept in pieces ---------------------------------------

void NumberText::clear() {
    written_.clear();
    digits_.clear();
    reduced_ = negative_ = found_ = after_point_ = in_exponent_ = exponent_negative_ = dropped_ = false;
    position_ = exponent_ = 0;
}

// Up to kNumberCap bytes the literal is kept as written; the piece that would pass the cap
// switches to the reduced form, replaying the kept bytes through step and then stepping the rest,
// so memory stays bounded however long the literal.
void NumberText::append(std::string_view piece) {
    if (!reduced_) {
        if (written_.size() + piece.size() <= kNumberCap) {
            written_.append(piece);
            return;
        }
        size_t take = kNumberCap - written_.size();
        written_.append(piece.substr(0, take));
        piece.remove_prefix(take);
        reduced_ = true;
        for (char c : written_) step(c);
    }
    for (char c : piece) step(c);
}

void NumberText::step(char c) {
    // In the exponent, digits stop counting once it reaches kExponentBound, so it saturates
    // instead of overflowing; a '+' changes nothing.
    if (in_exponent_) {
        if (c == '-')
            exponent_negative_ = true;
        else if (c != '+' && exponent_ < kExponentBound)
            exponent_ = exponent_ * 10 + (c - '0');
        return;
    }
    switch (c) {
        case '-': negative_ = true; return;
        case '.': after_point_ = true; return;
        case 'e':
        case 'E': in_exponent_ = true; return;
        default: break;
    }
    // A digit: `position_` follows the power of ten of the first
    // significant one, as decimal_exponent counts it.
    if (!found_) {
        if (after_point_) --position_;
        if (c == '0') return;
        found_ = true;
        digits_ += c;
        return;
    }
    if (!after_point_) ++position_;
    // Only the first kSignificant digits are kept; a dropped non-zero digit sets dropped_, which
    // text() writes as a final 1, so the shortened value still lies above one whose dropped digits
    // were all zero and rounds the same way.
    if (digits_.size() < kSignificant)
        digits_ += c;
    else if (c != '0')
        dropped_ = true;
}

// Rebuilds value_ as one digit, a point, the other kept digits, one more digit and e with the
// power: kept digits 123 with nothing dropped give 1.230e and the power. The view lasts until the
// next call or clear().
std::string_view NumberText::text() {
    if (!reduced_) return written_;
    value_.clear();
    if (negative_) value_ += '-';
    // A literal of zeros only reads as 0, with its sign.
    if (!found_) {
        value_ += '0';
        return value_;
    }
    value_ += digits_[0];
    value_ += '.';
    value_.append(std::string_view(digits_).substr(1));
    value_ += dropped_ ? "1" : "0";
    // Any power beyond this reads as out of range, as the literal does.
    value_ += 'e';
    value_ += std::to_string(std::clamp<int64_t>(power(), -99999, 99999));
    return value_;
}

// ---- the reader --------------------------------------------------------------

Reader::Reader(Source& source, bool check_utf8)
    : data_(nullptr), size_(0), check_utf8_(check_utf8), source_(&source), buffer_(kStreamBuffer) {
    // data_ points into buffer_, whose size never changes, so the pointer stays valid while the
    // bytes in it move.
    data_ = buffer_.data();
}

// Returns false once the source has given 0 bytes, and from then on without asking again. base_
// counts all bytes dropped, so base_ plus an index into data_ is an offset in the whole input.
bool Reader::read_more() {
    if (source_done_) return false;
    char* buf = buffer_.data();
    if (pos_ > 0) {
        // The lines of what is dropped, for the places of later errors.
        for (const char* p = buf;;) {
            const void* nl = std::memchr(p, '\n', static_cast<size_t>(buf + pos_ - p));
            if (nl == nullptr) break;
            ++lines_before_;
            p = static_cast<const char*>(nl) + 1;
            // The offset in the whole input just past the last dropped newline, from which fail_at
            // counts columns.
            line_start_before_ = base_ + static_cast<size_t>(p - buf);
        }
        // memmove, as the kept bytes and their new place may overlap.
        std::memmove(buf, buf + pos_, size_ - pos_);
        base_ += pos_;
        size_ -= pos_;
        pos_ = 0;
    }
    size_t n = source_->read(buf + size_, kStreamBuffer - size_);
    if (n == 0) {
        source_done_ = true;
        return false;
    }
    size_ += n;
    return true;
}

// Only a streaming reader can read more; it reads until a byte other than white space is at pos_,
// and returns false when the source ends first.
bool Reader::ws_refill() {
    if (source_ == nullptr) return false;
    while (read_more()) {
        skip_ws();
        if (pos_ < size_) return true;
    }
    return false;
}

void Reader::fail_at(size_t consumed, std::string_view message) const {
    if (consumed > size_) consumed = size_;
    size_t line = 1 + lines_before_, line_start = line_start_before_;
    for (const char* p = data_; p < data_ + consumed;) {
        const void* nl = std::memchr(p, '\n', static_cast<size_t>(data_ + consumed - p));
        if (nl == nullptr) break;
        ++line;
        p = static_cast<const char*>(nl) + 1;
        line_start = base_ + static_cast<size_t>(p - data_);
    }
    std::string text(message);
    text += " at line ";
    text += std::to_string(line);
    text += " column ";
    text += std::to_string(base_ + consumed - line_start);
    throw ParseError(text);
}

void Reader::finish() {
    skip_ws();
    // Any byte after the document's value other than white space is an error pointing at that
    // byte.
    if (pos_ < size_ || ws_refill()) fail_at(pos_ + 1, "trailing characters");
}

// ---- objects and arrays ---------------------------------------------------

void Reader::begin_object(std::string_view expected) {
    int c = peek();
    // A negative peek is the end of input.
    if (c < 0) eof_value();
    if (c != '{') invalid_type(expected);
    ++pos_;
    enter();
}

// Shared by objects and arrays: `first` is true until the first item is found. On the closing byte
// it consumes it and returns false; otherwise it returns true with pos_ on the next item, the
// comma between items consumed. Cases needing more input go to the refilled variants, which read
// more and resume.
bool Reader::next_item(bool& first, char close, const char* eof_message, const char* separator_message) {
    skip_ws();
    if (pos_ >= size_) return next_item_refilled(first, close, eof_message, separator_message);
    char c = data_[pos_];
    if (c == close) {
        ++pos_;
        leave();
        return false;
    }
    // A first item needs no comma; a leading comma is left for the item's own reader to refuse.
    if (first) {
        first = false;
        return true;
    }
    if (c != ',') fail_at(pos_ + 1, separator_message);
    ++pos_;
    skip_ws();
    if (pos_ >= size_) return after_comma_refilled(close);
    // A comma followed by the closing byte, as in [1,], is refused.
    if (data_[pos_] == close) fail_at(pos_ + 1, "trailing comma");
    return true;
}

bool Reader::next_item_refilled(bool& first, char close, const char* eof_message, const char* separator_message) {
    // An end of input inside the container gives the caller's message for it.
    if (!ws_refill()) fail(eof_message);
    return next_item(first, close, eof_message, separator_message);
}

bool Reader::after_comma_refilled(char close) {
    // After a comma a value must follow, so an end of input here goes to eof_value.
    if (!ws_refill()) eof_value();
    if (data_[pos_] == close) fail_at(pos_ + 1, "trailing comma");
    return true;
}

bool Reader::next_key(bool& first, std::string_view& key, size_t keep) {
    if (!next_item(first, '}', "EOF while parsing an object", "expected `,` or `}`")) return false;
    if (data_[pos_] != '"') fail_at(pos_ + 1, "key must be a string");
    // keep bounds the bytes of the key that are kept; a longer key comes back cut to keep bytes.
    key = parse_string(key_scratch_, keep);
    // The buffer may move on before the key is used.
    if (source_ != nullptr && key.data() != key_scratch_.data()) key = key_scratch_.assign(key);
    return true;
}

bool Reader::skip_key(bool& first) {
    if (!next_item(first, '}', "EOF while parsing an object", "expected `,` or `}`")) return false;
    if (data_[pos_] != '"') fail_at(pos_ + 1, "key must be a string");
    // With keep 0 the key is checked and passed over, and nothing is kept.
    parse_string(key_scratch_, /*keep=*/0);
    return true;
}

void Reader::expect_colon() {
    skip_ws();
    if (pos_ >= size_) return expect_colon_refilled();
    if (data_[pos_] != ':') fail_at(pos_ + 1, "expected `:`");
    ++pos_;
}

void Reader::expect_colon_refilled() {
    if (!ws_refill()) fail("EOF while parsing an object");
    expect_colon();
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

// For an array whose caller reads a fixed number of elements: after the last one it must close. A
// comma there is an error too, named a trailing comma when ] follows and trailing characters
// otherwise, so an array with more elements than were read is refused.
void Reader::end_array() {
    skip_ws();
    if (pos_ >= size_ && !ws_refill()) fail("EOF while parsing a list");
    char c = data_[pos_];
    if (c == ']') {
        ++pos_;
        leave();
        return;
    }
    if (c != ',') fail_at(pos_ + 1, "expected `,` or `]`");
    ++pos_;
    skip_ws();
    if ((pos_ < size_ || ws_refill()) && data_[pos_] == ']') fail_at(pos_ + 1, "trailing comma");
    fail_at(pos_ + 1, "trailing characters");
}

// ---- strings ----------------------------------------------------------------

void Reader::check_utf8_sequence() {
    std::string_view rest(data_ + pos_, size_ - pos_);
    size_t i = 0;
    char32_t c = text::decode_utf8(rest, i);
    // The decoder's replacement character stands both for invalid bytes and for a real U+FFFD;
    // only a three-byte sequence beginning 0xEF that decodes to it is taken as the real character.
    bool real_replacement = i == 3 && static_cast<unsigned char>(rest[0]) == 0xEF;
    if (c == text::kReplacement && !real_replacement) fail_at(pos_ + 1, "invalid unicode code point");
    // i is the length of the sequence, so pos_ moves past all of it.
    pos_ += i;
}

void Reader::parse_string_escape(std::string& scratch) {
    ++pos_;  // the backslash
    if (pos_ >= size_ && !refill()) fail("EOF while parsing a string");
    char e = data_[pos_++];
    if (char d = kUnescape.c[static_cast<unsigned char>(e)]) {
        scratch += d;
        return;
    }
    if (e != 'u') fail("invalid escape");
    auto hex4 = [&]() -> char32_t {
        char32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            if (pos_ >= size_ && !refill()) fail("EOF while parsing a string");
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
            if (pos_ >= size_ && !refill()) fail("EOF while parsing a string");
            if (data_[pos_] != expect) fail("lone surrogate in hex escape");
            ++pos_;
        }
        char32_t low = hex4();
        if (low < 0xDC00 || low > 0xDFFF) fail("lone surrogate in hex escape");
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    text::append_utf8(scratch, cp);
}

// Returns the string as a view into the buffer when nothing forced a copy, else a view of scratch;
// keep caps the bytes returned, and keep 0 returns an empty view after checking the whole string.
// With keep above 0, copying starts at the first escape or refill, and from then every run of
// plain bytes is appended to scratch, because the buffer may move or escapes need decoding.
std::string_view Reader::parse_string(std::string& scratch, size_t keep) {
    // First index at or after p that needs attention.
    auto scan = [&](size_t p) {
        const char* q = check_utf8_ ? detail::find_special<true>(data_ + p, data_ + size_)
                                    : detail::find_special<false>(data_ + p, data_ + size_);
        return static_cast<size_t>(q - data_);
    };

    ++pos_;  // opening quote
    size_t start = pos_;
    bool copying = false;
    // The scratch takes what fits in `keep` bytes.
    auto add = [&](const char* from, size_t n) { scratch.append(from, std::min(n, keep - scratch.size())); };
    // Before the buffer moves on, a kept string moves to the scratch.
    auto spill = [&] {
        if (keep > 0 && !copying) {
            scratch.assign(data_ + start, std::min(pos_ - start, keep));
            copying = true;
        }
    };
    for (;;) {
        size_t p = scan(pos_);
        if (copying) add(data_ + pos_, p - pos_);
        pos_ = p;
        if (pos_ >= size_) {
            // At the end of the buffer a streaming reader keeps the part read so far and asks for
            // more; an in-memory text, or a source that has ended, leaves the string unclosed.
            if (source_ != nullptr) {
                spill();
                if (refill()) continue;
            }
            fail_at(size_, "EOF while parsing a string");
        }
        unsigned char c = static_cast<unsigned char>(data_[pos_]);
        if (c == '"') {
            // Unless copied, the view points into the buffer and lasts only until the next refill.
            std::string_view result = copying    ? std::string_view(scratch)
                                      : keep > 0 ? std::string_view(data_ + start, std::min(pos_ - start, keep))
                                                 : std::string_view();
            ++pos_;
            return result;
        }
        if (c == '\\') {
            spill();
            // The one-letter escapes are decoded here, the rest by the escape
            // reader with its checks.
            if (pos_ + 1 < size_) {
                if (char d = kUnescape.c[static_cast<unsigned char>(data_[pos_ + 1])]) {
                    if (scratch.size() < keep) scratch += d;
                    pos_ += 2;
                    continue;
                }
            }
            parse_string_escape(scratch);
            // The escape reader appends without the cap, so the scratch is cut back to keep.
            if (scratch.size() > keep) scratch.resize(keep);
            continue;
        }
        if (c < 0x20) fail_at(pos_ + 1, "control character (\\u0000-\\u001F) found while parsing a string");
        // Near the end of a streaming buffer four bytes are asked for, so that a whole UTF-8
        // sequence is at hand; the string so far is kept first, as before any refill.
        if (size_ - pos_ < 4 && source_ != nullptr) {
            spill();
            ensure(4);  // the longest UTF-8 sequence
        }
        size_t seq = pos_;
        check_utf8_sequence();
        // A copy takes the checked sequence as it stands in the input.
        if (copying) add(data_ + seq, pos_ - seq);
    }
}

std::string Reader::read_string(std::string_view expected) {
    // SIZE_MAX keeps the whole string.
    return std::string(read_string_start(SIZE_MAX, expected));
}

std::string_view Reader::read_string_start(size_t keep, std::string_view expected) {
    int c = peek();
    if (c < 0) eof_value();
    if (c != '"') invalid_type(expected);
    return parse_string(value_scratch_, keep);
}

// ---- literals and numbers -------------------------------------------------

void Reader::parse_literal(std::string_view word) {
    // Byte by byte, refilling between bytes, so a literal split between two reads still matches; a
    // byte after the word is left for the next step to judge.
    for (char w : word) {
        if (pos_ >= size_ && !refill()) fail_at(size_, "EOF while parsing a value");
        if (data_[pos_] != w) fail_at(pos_ + 1, "invalid literal");
        ++pos_;
    }
}

bool Reader::read_null() {
    // Consumes nothing unless a null is there, so the caller can read the value as its own type;
    // at the end of input peek is negative and this returns false.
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
    // invalid_type names the value found and ends in an error.
    invalid_type(expected);
}

double Reader::big_to_double(const Number& n, size_t end) const {
    double v = 0.0;
    auto r = std::from_chars(n.text.data(), n.text.data() + n.text.size(), v);
    if (r.ec == std::errc()) return v;
    // Out of range: the value rounds to infinity (an error) or to zero. Its
    // decimal exponent tells which; it lies beyond 308 or below -323 here.
    // (No strtod: it reads the decimal point of the process's locale.)
    if ((n.reduced ? n.reduced->power() : decimal_exponent(n.text)) > 0) fail_at(end, "number out of range");
    // 1e400 has decimal exponent 400 and fails; 1e-400 has -400 and reads as 0.0, and -1e-400 as
    // -0.0.
    return n.text[0] == '-' ? -0.0 : 0.0;
}

// At the end of the buffer within a number of a streaming reader: the
// literal so far, from `start` (the first of its pieces when `first`), is
// kept in number_, and more text is read.
bool Reader::number_refill(size_t start, bool first) {
    // The piece from start to pos_ is saved before read_more drops it from the buffer.
    if (first) number_.clear();
    number_.append(std::string_view(data_ + start, pos_ - start));
    return read_more();
}

Reader::Number Reader::parse_number() {
    return source_ != nullptr ? parse_number_streaming() : parse_number_in<false>();
}

Reader::Number Reader::parse_number_streaming() { return parse_number_in<true>(); }

template <bool Streaming>
Reader::Number Reader::parse_number_in() {
    // Checks the JSON number grammar: an optional minus, 0 or digits not beginning with 0, then an
    // optional fraction and exponent, each needing at least one digit. start marks where the
    // unsaved part of the literal begins.
    size_t start = pos_;
    bool spilled = false;  // the literal begins in number_
    // A byte is there at pos_.
    auto more = [&] {
        if (pos_ < size_) return true;
        if constexpr (Streaming) {
            // At a streaming buffer end the part read so far goes to number_ and start moves to
            // the refilled front, so the literal becomes number_ plus what follows.
            bool got = number_refill(start, !spilled);
            spilled = true;
            start = pos_;
            return got;
        }
        return false;
    };
    bool negative = false;
    if (data_[pos_] == '-') {
        negative = true;
        ++pos_;
    }
    auto need_digit = [&] {
        if (!more()) fail_at(size_, "EOF while parsing a value");
        if (!is_digit(data_[pos_])) fail_at(pos_ + 1, "invalid number");
    };
    need_digit();
    if (data_[pos_] == '0') {
        ++pos_;
        // A digit after a leading zero, as in 01, is refused.
        if (more() && is_digit(data_[pos_])) fail_at(pos_ + 1, "invalid number");
    } else {
        while (more() && is_digit(data_[pos_])) ++pos_;
    }
    bool is_float = false;
    if (more() && data_[pos_] == '.') {
        ++pos_;
        need_digit();
        while (more() && is_digit(data_[pos_])) ++pos_;
        is_float = true;
    }
    if (more() && (data_[pos_] == 'e' || data_[pos_] == 'E')) {
        ++pos_;
        if (more() && (data_[pos_] == '+' || data_[pos_] == '-')) ++pos_;
        need_digit();
        while (more() && is_digit(data_[pos_])) ++pos_;
        is_float = true;
    }
    Number n{};
    n.text = std::string_view(data_ + start, pos_ - start);
    // A literal longer than kNumberCap, or one split by a refill, is held in number_; n.reduced is
    // set only when number_ had to shorten it.
    if (spilled || n.text.size() > NumberText::kNumberCap) {
        if (!spilled) number_.clear();
        number_.append(n.text);
        n.text = number_.text();
        if (number_.reduced()) n.reduced = &number_;
    }
    if (is_float) {
        n.kind = Number::Float;
        n.f = big_to_double(n, pos_);
        return n;
    }
    if (n.reduced != nullptr) {
        n.kind = Number::BigInteger;  // thousands of digits
        return n;
    }
    uint64_t value = 0;
    bool overflow = false;
    // Overflow is caught before it happens: value * 10 + d fits exactly when value <= (UINT64_MAX
    // - d) / 10. With value 1844674407370955161, d = 5 fits, giving UINT64_MAX, and d = 6 does
    // not.
    for (size_t i = negative ? 1 : 0; i < n.text.size(); ++i) {
        uint64_t d = static_cast<uint64_t>(n.text[i] - '0');
        if (value > (UINT64_MAX - d) / 10) {
            overflow = true;
            break;
        }
        value = value * 10 + d;
    }
    // A negative value may reach 2^63, as -9223372036854775808 is the least int64; beyond it, or
    // past UINT64_MAX, the literal stays a BigInteger.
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
    // A float is shown as format_double writes it, an integer as it was written, or through its
    // NumberText when reduced.
    if (n.kind == Number::Float) return "floating point `" + format_double(n.f) + "`";
    return "integer `" + (n.reduced ? n.reduced->quoted() : std::string(n.text)) + "`";
}

void Reader::invalid_value(const Number& n, std::string_view expected) const {
    std::string m = "invalid ";
    // A float for an integer field is a wrong type; an integer out of range or of the wrong sign
    // is a wrong value.
    m += n.kind == Number::Float ? "type: " : "value: ";
    m += describe_number(n);
    m += ", expected ";
    m += expected;
    fail(m);
}

Reader::Number Reader::number_or_invalid(std::string_view expected) {
    int c = peek();
    if (c < 0) eof_value();
    // A value that cannot begin a number is named by invalid_type.
    if (c != '-' && !is_digit(static_cast<char>(c))) invalid_type(expected);
    return parse_number();
}

uint64_t Reader::read_u64(std::string_view expected) {
    Number n = number_or_invalid(expected);
    // Only Unsigned passes: negatives, -0, big integers and floats are refused.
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
    // The negation is done unsigned: u = 2^63 gives 2^63, which converts to the least int64.
    if (n.kind == Number::Negative) return static_cast<int64_t>(0 - n.u);
    invalid_value(n, expected);
}

double Reader::read_f64(std::string_view expected) {
    Number n = number_or_invalid(expected);
    switch (n.kind) {
        // Integers above 2^53 round to the nearest double.
        case Number::Unsigned: return static_cast<double>(n.u);
        // -0 gives -0.0.
        case Number::Negative: return -static_cast<double>(n.u);
        // pos_ is just past the literal, where an out-of-range error points.
        case Number::BigInteger: return big_to_double(n, pos_);
        case Number::Float: break;
    }
    return n.f;
}

// Each optional read takes null as none and otherwise reads the value as the plain read does.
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
            parse_string(value_scratch_, /*keep=*/0);
            return;
        case '{': {
            ++pos_;
            enter();
            bool first = true;
            // Members and elements go through the same steps as typed reads, so a skipped value is
            // checked just as strictly.
            while (skip_key(first)) {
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

// Reads the start of the value found to name it in the message: a literal, number or string is
// consumed whole, a map or sequence only up to its bracket.
void Reader::invalid_type(std::string_view expected) {
    int c = peek();
    if (c < 0) eof_value();
    std::string what;
    switch (c) {
        case 'n': parse_literal("null"); what = "null"; break;
        case 't': parse_literal("true"); what = "boolean `true`"; break;
        case 'f': parse_literal("false"); what = "boolean `false`"; break;
        case '"': {
            // kQuoteCap + 1 bytes let quoted_part see that the string is longer than the cap and
            // mark the cut.
            std::string_view s = parse_string(value_scratch_, kQuoteCap + 1);
            what = "string ";
            append_string(what, quoted_part(s));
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

MemberScanner::State MemberScanner::feed(std::string_view text, size_t base) {
    // Scans text whose first byte lies at offset base in the whole input, from pos_ on; the state
    // kept between calls (inside a string, depth, start of the open member) lets an object arrive
    // in pieces. Each piece must start at or before pos_; one ending before it, or a scanner
    // already done or failed, returns the state unchanged. A member's span runs from its key's
    // opening quote to the comma or brace that ends it.
    if (state_ != State::Scanning || pos_ >= base + text.size()) return state_;
    const char* begin = text.data();
    const char* end = begin + text.size();
    const char* p = begin + (pos_ - base);
    auto offset = [&](const char* q) { return base + static_cast<size_t>(q - begin); };
    while (p < end) {
        if (in_string_) {
            // find_special passes over the plain bytes of the string.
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
        // Outside a member, between the "{" or a "," and the next key, only
        // white space, a key or the "}" may stand (a "," there fails below):
        // a value there (an object or array too) would otherwise lie outside
        // every member's span and go unread.
        if (depth_ == 1 && member_ == SIZE_MAX && c != '"' && c != '}' && c != ',' && c != ' ' && c != '\n' &&
            c != '\t' && c != '\r')
            return fail();  // a member that does not begin with a key
        // Scanning begins on the '{' itself: at depth 0 any other byte, white space too, fails.
        if (depth_ == 0 && c != '{') return fail();  // not at an object
        if (c == '"') {
            // A member's span begins at its key's opening quote.
            if (depth_ == 1 && member_ == SIZE_MAX) member_ = offset(p);
            in_string_ = true;
        } else if (c == '{' || c == '[') {
            if (++depth_ > kNestingBudget) return fail();
        } else if (c == '}' || c == ']') {
            if (--depth_ < 0) return fail();
            if (depth_ == 0) {
                if (c != '}') return fail();
                size_t at = offset(p);
                // The last member ends at the closing brace; {} gives no spans, and {"a":1,}
                // fails.
                if (member_ != SIZE_MAX)
                    found_.spans.emplace_back(member_, at);
                else if (!found_.spans.empty())
                    return fail();  // a comma right before the "}"
                found_.close = at;
                pos_ = at + 1;
                return state_ = State::Done;
            }
        } else if (c == ',' && depth_ == 1) {
            // A comma with no member before it, as in {, or ,,, fails.
            if (member_ == SIZE_MAX) return fail();
            found_.spans.emplace_back(member_, offset(p));
            member_ = SIZE_MAX;
        }
        ++p;
    }
    // The next feed resumes here, at a byte not yet scanned.
    pos_ = offset(p);
    return state_;
}

// All of the text in one feed: {"a":1,"b":[2]} at offset 0 gives spans [1, 6) and [7, 14) and
// close 14; text that ends before the object closes gives none.
std::optional<ObjectMembers> scan_object_members(std::string_view text, size_t open) {
    MemberScanner scanner(open);
    if (scanner.feed(text) != MemberScanner::State::Done) return std::nullopt;
    return scanner.members();
}

}  // namespace corvane::json
