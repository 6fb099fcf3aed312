/*
 * Implements the UTF-8 helpers declared in text.h: encoding, validation, ASCII tests, ICU-backed
 * character classes, case mapping, trimming and splitting. Non-ASCII case mapping goes through
 * change_case. It cuts long texts with piece_length and hands each piece to map_case, which runs
 * ICU with this thread's root case map and grows its buffer until the result fits. LoweredText
 * runs the same lowercase mapping through ICU's Edits and keeps only the edits that change byte
 * length. Its source_start and source_end then walk that sorted list to turn offsets in the copy
 * back into offsets in the text.
 */
#include "base/text.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/edits.h>
#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <new>

#include "base/thread_cache.h"

namespace corvane::text {

// Picks the byte count from the value's range, e.g. U+00E9 gives 0xC0|(0xE9>>6) = C3 and
// 0x80|(0xE9&0x3F) = A9.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

size_t valid_utf8_prefix(std::string_view s) {
    size_t i = 0, n = s.size();
    while (i < n) {
        // Eight ASCII bytes at a time.
        while (i + 8 <= n) {
            uint64_t w;
            __builtin_memcpy(&w, s.data() + i, 8);
            // Any byte with its top bit set makes the word non-ASCII, so the scan falls back to
            // one character at a time from i.
            if (w & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i >= n) break;
        if (static_cast<unsigned char>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        size_t j = i;
        // An ill-formed sequence decodes to U+FFFD, and i, the start of that sequence, is then the
        // end of the valid prefix.
        if (decode_utf8(s, j) == kReplacement) {
            // U+FFFD itself is valid (EF BF BD); anything else that decodes to it is not.
            if (!(j == i + 3 && static_cast<unsigned char>(s[i]) == 0xEF)) return i;
        }
        i = j;
    }
    return n;
}

bool is_ascii(std::string_view s) {
    size_t i = 0, n = s.size();
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        __builtin_memcpy(&w, s.data() + i, 8);
        if (w & 0x8080808080808080ULL) return false;
    }
    for (; i < n; ++i)
        if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
    return true;
}

namespace detail {
bool is_white_space_nonascii(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }
bool is_alphabetic_nonascii(char32_t c) { return u_isUAlphabetic(static_cast<UChar32>(c)); }
bool is_numeric_nonascii(char32_t c) {
    int8_t t = u_charType(static_cast<UChar32>(c));
    return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}
bool is_uppercase_nonascii(char32_t c) { return u_isUUppercase(static_cast<UChar32>(c)); }
bool is_lowercase_nonascii(char32_t c) { return u_isULowercase(static_cast<UChar32>(c)); }
}  // namespace detail

namespace {

// A case map opened on the root locale ("").
struct RootCaseMap {
    // Every failure to open becomes std::bad_alloc, so the ThreadCache that makes this object
    // keeps nothing and tries again on the next use.
    RootCaseMap() {
        UErrorCode err = U_ZERO_ERROR;
        map = ucasemap_open("", 0, &err);
        if (U_FAILURE(err) || map == nullptr) {
            ucasemap_close(map);
            throw std::bad_alloc();
        }
    }
    ~RootCaseMap() { ucasemap_close(map); }
    RootCaseMap(const RootCaseMap&) = delete;
    RootCaseMap& operator=(const RootCaseMap&) = delete;
    UCaseMap* map;
};

// One case map per thread.
const UCaseMap* root_case_map() {
    // The map is made on the thread's first case mapping and closed when the thread exits.
    constinit thread_local ThreadCache<RootCaseMap> map;
    return map.get().map;
}

using Utf8CaseFn = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

std::string map_case(std::string_view s, Utf8CaseFn fn) {
    std::string out;
    // Full mappings grow a text by at most a factor of three.
    out.resize(s.size() + s.size() / 2 + 16);
    // For a 10-byte text the first try offers 10 + 5 + 16 = 31 bytes.
    for (;;) {
        UErrorCode err = U_ZERO_ERROR;
        int32_t len = fn(root_case_map(), out.data(), static_cast<int32_t>(out.size()), s.data(),
                         static_cast<int32_t>(s.size()), &err);
        // On overflow ICU reports the length it needs in len, so the second pass gets a buffer
        // that fits.
        if (err == U_BUFFER_OVERFLOW_ERROR) {
            out.resize(static_cast<size_t>(len));
            continue;
        }
        // Out of memory is an error; a text the library refuses otherwise
        // stays as it is.
        if (err == U_MEMORY_ALLOCATION_ERROR) throw std::bad_alloc();
        if (U_FAILURE(err)) return std::string(s);
        // Trims the buffer down to the bytes ICU wrote.
        out.resize(static_cast<size_t>(len));
        return out;
    }
}

// The same set as is_white_space below 0x80.
inline bool is_ascii_white_space(char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

// Length of the next piece of at most about `piece` bytes: up to the last
// ASCII white space in it (context rules such as the final sigma look no
// further), else up to a character boundary.
size_t piece_length(std::string_view s, size_t piece) {
    if (s.size() <= piece) return s.size();
    // Cuts just after the last white space byte at or before the limit, so a piece ends between
    // words.
    for (size_t i = piece; i > 0; --i)
        if (is_ascii_white_space(s[i - 1])) return i;
    // With no white space, steps past at most three continuation bytes so the cut does not fall
    // inside a character; with piece 4 and "abcé…" (é = C3 A9 at bytes 3 and 4), the cut moves
    // from 4 to 5.
    size_t cut = piece;
    while (cut < s.size() && cut - piece < 3 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) ++cut;
    return cut;
}

// ICU takes 32-bit lengths and a mapping can triple a text, so pieces stay
// far below 2 GiB.
constexpr size_t kCasePiece = size_t{1} << 28;

}  // namespace

namespace detail {

std::string change_case(std::string_view s, bool upper, size_t piece) {
    Utf8CaseFn fn = upper ? &ucasemap_utf8ToUpper : &ucasemap_utf8ToLower;
    // A text that fits in one piece is mapped in a single call, with no copying of pieces.
    if (s.size() <= piece) return map_case(s, fn);
    std::string out;
    out.reserve(s.size());
    while (!s.empty()) {
        size_t n = piece_length(s, piece);
        out += map_case(s.substr(0, n), fn);
        s.remove_prefix(n);
    }
    return out;
}

}  // namespace detail

// The test (byte - 'A') as unsigned char < 26 holds only for 'A'..'Z', and the bool shifted by 5
// adds 32. 'Q' (0x51) gives 16 < 26 and becomes 0x71 'q'. '0' (0x30) wraps to 0xEF and stays as it
// is, as do bytes from 0x80.
void ascii_lower_in_place(char* p, size_t n) {
    // Branch-free over locals (a store through a char pointer could otherwise
    // change what a caller's size reads), so that the loop is vectorised.
    auto* o = reinterpret_cast<unsigned char*>(p);
    for (size_t i = 0; i < n; ++i)
        o[i] = static_cast<unsigned char>(o[i] + ((static_cast<unsigned char>(o[i] - 'A') < 26u) << 5));
}

void to_lower_into(std::string_view s, std::string& out) {
    // ASCII text has only the simple mapping, so the whole library path is skipped.
    if (is_ascii(s)) {
        out.assign(s);
        ascii_lower_in_place(out.data(), out.size());
        return;
    }
    out = detail::change_case(s, false, kCasePiece);
}

std::string to_lower(std::string_view s) {
    std::string out;
    to_lower_into(s, out);
    return out;
}

std::string to_upper(std::string_view s) {
    // ASCII path: subtracting 32 turns 'a'..'z' into 'A'..'Z'.
    if (is_ascii(s)) {
        std::string out(s);
        for (char& ch : out)
            if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 32);
        return out;
    }
    return detail::change_case(s, true, kCasePiece);
}

LoweredText::LoweredText(std::string_view source) : LoweredText(source, kCasePiece) {}

LoweredText::LoweredText(std::string_view source, size_t piece) {
    // ASCII text keeps every byte length, so changes_ stays empty and both offset maps return d
    // unchanged.
    if (is_ascii(source)) {
        lowered_.assign(source);
        for (char& ch : lowered_)
            if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch + 32);
        return;
    }
    lowered_.reserve(source.size());
    size_t src_base = 0;
    while (!source.empty()) {
        size_t n = piece_length(source, piece);
        // Edits counts offsets from the start of each piece; src_base and dst_base shift them to
        // whole-text offsets.
        const size_t dst_base = lowered_.size();
        std::string piece;
        icu::StringByteSink<std::string> sink(&piece);
        icu::Edits edits;
        UErrorCode err = U_ZERO_ERROR;
        // Root locale and no options, the same mapping that to_lower makes, so lowered_ equals
        // to_lower(source).
        icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(source.data(), static_cast<int32_t>(n)), sink, &edits,
                                  err);
        if (err == U_MEMORY_ALLOCATION_ERROR) throw std::bad_alloc();
        // The piece is copied as it is and adds no change, so its offsets map one to one.
        if (U_FAILURE(err)) {
            // As to_lower: a text the library refuses stays as it is.
            lowered_.append(source.substr(0, n));
        } else {
            lowered_ += piece;
            icu::Edits::Iterator it = edits.getFineIterator();
            while (it.next(err)) {
                // An edit of equal lengths keeps later offsets aligned and needs no entry. The
                // Kelvin sign (3 bytes) becoming "k" (1 byte) is stored as src_len 3, dst_len 1.
                if (!it.hasChange() || it.oldLength() == it.newLength()) continue;
                changes_.push_back({src_base + static_cast<size_t>(it.sourceIndex()),
                                    dst_base + static_cast<size_t>(it.destinationIndex()),
                                    static_cast<size_t>(it.oldLength()), static_cast<size_t>(it.newLength())});
            }
        }
        src_base += n;
        source.remove_prefix(n);
    }
}

// upper_bound finds the first change with dst > d, so the one before it is the last that begins at
// or before d.
size_t LoweredText::source_start(size_t d) const {
    // The last change that begins at or before d.
    auto it = std::upper_bound(changes_.begin(), changes_.end(), d,
                               [](size_t v, const Change& c) { return v < c.dst; });
    // With no change at or before d, the copy and the source still coincide.
    if (it == changes_.begin()) return d;
    const Change& c = *--it;
    // Take source "aK" with the Kelvin sign at bytes 1..3 and copy "ak", a change {1, 1, 3, 1}.
    // Then d = 1 lies inside it and gives 1, and d = 2 gives 1 + 3 + 0 = 4, the source's length.
    if (d < c.dst + c.dst_len) return c.src;
    return c.src + c.src_len + (d - c.dst - c.dst_len);
}

// lower_bound finds the first change with dst >= d, so the one before it begins strictly before d.
size_t LoweredText::source_end(size_t d) const {
    // The last change that begins before d.
    auto it = std::lower_bound(changes_.begin(), changes_.end(), d,
                               [](const Change& c, size_t v) { return c.dst < v; });
    if (it == changes_.begin()) return d;
    const Change& c = *--it;
    // Here byte d - 1 lies inside the change, so the end is that character's source end. In the
    // "aK" example, d = 2 gives 4, while d = 1 finds no earlier change and gives 1.
    if (d <= c.dst + c.dst_len) return c.src + c.src_len;
    return c.src + c.src_len + (d - c.dst - c.dst_len);
}

// Goes through to_upper so the full mapping applies, e.g. "ß" gives "SS".
std::string to_upper_char(char32_t c) {
    std::string one;
    append_utf8(one, c);
    return to_upper(one);
}

std::string_view trim_start(std::string_view s) {
    size_t i = 0;
    // Indentation: eight spaces at a time, up to the first other byte.
    constexpr uint64_t kSpaces = 0x2020202020202020ull;
    while (i + 8 <= s.size()) {
        uint64_t w;
        std::memcpy(&w, s.data() + i, 8);
        // On a little-endian machine the lowest nonzero byte of x is the first non-space, e.g.
        // three spaces then "x" give countr_zero in 24..31, /8 = 3. Elsewhere i stays at the
        // word's start for the loop below.
        if (uint64_t x = w ^ kSpaces; x != 0) {
            if constexpr (std::endian::native == std::endian::little) i += static_cast<size_t>(std::countr_zero(x)) / 8;
            break;
        }
        i += 8;
    }
    while (i < s.size()) {
        if (unsigned char b = static_cast<unsigned char>(s[i]); b < 0x80) {
            if (!is_white_space(b)) break;
            ++i;
            continue;
        }
        size_t j = i;
        // An ill-formed byte decodes to U+FFFD, which is not white space, so trimming stops there.
        if (!is_white_space(decode_utf8(s, j))) break;
        i = j;
    }
    return s.substr(i);
}

size_t last_char_start(std::string_view s) {
    // Steps back over at most three continuation bytes to a possible lead byte.
    size_t end = s.size(), start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    size_t j = start;
    decode_utf8(s, j);
    // The last byte stands alone unless decoding from start ends exactly at the end. For "a\xA9"
    // start reaches 0, decoding 'a' stops at 1, not 2, so the result is 1.
    return j == end ? start : end - 1;
}

std::string_view trim_end(std::string_view s) {
    size_t end = s.size();
    while (end > 0) {
        // An ASCII byte is a whole character.
        if (unsigned char b = static_cast<unsigned char>(s[end - 1]); b < 0x80) {
            if (!is_white_space(b)) break;
            --end;
            continue;
        }
        std::string_view head = s.substr(0, end);
        // A non-ASCII last byte may be mid-character, so the character's start is found first and
        // then decoded.
        size_t start = last_char_start(head), j = start;
        if (!is_white_space(decode_utf8(head, j))) break;
        end = start;
    }
    return s.substr(0, end);
}

// trim_start first, so trim_end only sees what is left after the leading white space.
std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

// The views point into s, which has to outlive them.
std::vector<std::string_view> split_white_space(std::string_view s) {
    std::vector<std::string_view> parts;
    for_each_white_space_piece(s, [&](std::string_view p) { parts.push_back(p); });
    return parts;
}

namespace reference {

std::vector<std::string_view> split_white_space(std::string_view s) {
    std::vector<std::string_view> parts;
    size_t i = 0, start = 0;
    bool in_piece = false;
    while (i < s.size()) {
        size_t next = i;
        // An ill-formed byte decodes to U+FFFD, which is not white space, so it stays inside a
        // piece.
        bool space = is_white_space(decode_utf8(s, next));
        // A piece ends at the first white space after it and is pushed then; the loop afterwards
        // pushes a piece that runs to the end.
        if (space && in_piece) parts.push_back(s.substr(start, i - start));
        if (!space && !in_piece) start = i;
        in_piece = !space;
        i = next;
    }
    if (in_piece) parts.push_back(s.substr(start));
    return parts;
}

}  // namespace reference
}  // namespace corvane::text
