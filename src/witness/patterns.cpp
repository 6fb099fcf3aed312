// The process-wide pattern set: six PCRE2 patterns in UTF mode with Unicode
// properties, compiled once on first use and JIT-compiled where the library
// can. The classes behind \b, \d and \s are spelled out, so matches do not
// depend on how a given library version defines them: each word boundary as
// look-arounds over one fixed word class (letters, decimal digits, connector
// punctuation, combining marks), a digit as a decimal digit (Nd), white
// space as the White_Space characters (which some versions' \s exceeds:
// U+180E, no longer white space, still matches there).
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <vector>

#include "base/text.h"
#include "base/thread_cache.h"
#include <string>

#include "witness/witness.h"

namespace corvane::witness {

struct Pattern {
    pcre2_code* code = nullptr;
};

namespace {

#define WORD_CLASS "[\\p{L}\\p{Nd}\\p{Pc}\\p{M}]"
#define DIGIT_CLASS "\\p{Nd}"
// White_Space: tab to carriage return, space, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
#define SPACE_CLASS \
    "[\\t-\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}\\x{3000}]"
#define BOUNDARY "(?:(?<=" WORD_CLASS ")(?!" WORD_CLASS ")|(?<!" WORD_CLASS ")(?=" WORD_CLASS "))"
// A leading \b before a letter L: after L, no word character precedes it.
// Written after the letter so that the pattern starts with a plain class,
// which lets the library skip quickly to the places where a match can start.
#define STARTS_WORD(L) L "(?<!" WORD_CLASS L ")"

struct Source {
    const char* written;   // the pattern as documented
    const char* compiled;  // with \b, \d and \s spelled out
    const char* assertion;
};

const std::array<Source, 6> kSources = {{
    {"\"([^\"]{2,90})\"", "\"([^\"]{2,90})\"", "valid quote regex"},
    {"\\$?\\d[\\d,]*(?:\\.\\d+)?%?",
     "\\$?" DIGIT_CLASS "[" DIGIT_CLASS ",]*(?:\\." DIGIT_CLASS "+)?%?", "valid number regex"},
    {"\\b[A-Za-z][A-Za-z0-9_-]{3,}\\b", STARTS_WORD("[A-Za-z]") "[A-Za-z0-9_-]{3,}" BOUNDARY, "valid word regex"},
    {"[A-Za-z][A-Za-z0-9_'-]+", "[A-Za-z][A-Za-z0-9_'-]+", "valid gate word regex"},
    {"\\b[A-Z][A-Z0-9]{1,}\\b", STARTS_WORD("[A-Z]") "[A-Z0-9]{1,}" BOUNDARY, "valid caps regex"},
    {"\\b[A-Z][a-zA-Z0-9]*(?:\\s+[A-Z][a-zA-Z0-9]*){0,4}\\b",
     STARTS_WORD("[A-Z]") "[a-zA-Z0-9]*(?:" SPACE_CLASS "+[A-Z][a-zA-Z0-9]*){0,4}" BOUNDARY, "valid entity regex"},
}};

Pattern compile(const Source& s) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    // MATCH_INVALID_UTF: ill-formed bytes never match, and matching such a
    // text is not an error, so any byte string can be searched.
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(s.compiled), PCRE2_ZERO_TERMINATED,
                                     PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
    if (code == nullptr) {
        if (error == PCRE2_ERROR_HEAP_FAILED) throw std::bad_alloc();
        throw std::logic_error(s.assertion);
    }
    // Without JIT support, or where the system refuses executable memory,
    // the interpreter matches the same way. Memory that runs out (ENOMEM from
    // malloc or mmap) fails the call instead: the set is built once, and
    // would match slower for the rest of the process.
    errno = 0;
    if (pcre2_jit_compile(code, PCRE2_JIT_COMPLETE) == PCRE2_ERROR_NOMEMORY && errno == ENOMEM) {
        pcre2_code_free(code);
        throw std::bad_alloc();
    }
    return Pattern{code};
}

// Compiles every source of a set; all or none.
template <size_t N>
std::array<Pattern, N> compile_all(const std::array<Source, N>& sources) {
    std::array<Pattern, N> p;
    try {
        for (size_t i = 0; i < N; ++i) p[i] = compile(sources[i]);
    } catch (...) {
        for (Pattern& done : p) pcre2_code_free(done.code);
        throw;
    }
    return p;
}

// A match that failed: running out of memory (the library's heap limit
// included) is std::bad_alloc, anything else an internal fault.
[[noreturn]] void match_failed(const char* what, int rc) {
    if (rc == PCRE2_ERROR_NOMEMORY || rc == PCRE2_ERROR_HEAPLIMIT) throw std::bad_alloc();
    throw std::runtime_error(std::string(what) + " failed with code " + std::to_string(rc));
}

// Match data large enough for every pattern of the set.
struct MatchData {
    MatchData() {
        if (data == nullptr) throw std::bad_alloc();
    }
    ~MatchData() { pcre2_match_data_free(data); }
    MatchData(const MatchData&) = delete;
    MatchData& operator=(const MatchData&) = delete;
    pcre2_match_data* data = pcre2_match_data_create(4, nullptr);
};

// The classes behind \b and \d, for the hand-written scanners: one
// character matched against the same class text the patterns use, so the
// scanners and the patterns agree on every character.
const std::array<Source, 2> kClasses = {{
    {WORD_CLASS, WORD_CLASS, "valid word class"},
    {"\\d", DIGIT_CLASS, "valid digit class"},
}};

}  // namespace

bool in_class(CharClass which, char32_t c) {
    static const std::array<Pattern, kClasses.size()> classes = compile_all(kClasses);
    // Answers per character, cached per thread for the Basic Multilingual Plane.
    constexpr char32_t kCached = 0x10000;
    constinit thread_local ThreadCache<std::vector<uint8_t>> t_cache;
    std::vector<uint8_t>& cache = t_cache.get();  // bit 0: known, bit 1: in the class; per class
    const size_t k = static_cast<size_t>(which);
    if (c < kCached) {
        if (cache.empty()) cache.assign(kClasses.size() * kCached, 0);
        uint8_t v = cache[k * kCached + c];
        if (v & 1) return v & 2;
    }
    std::string bytes;
    text::append_utf8(bytes, c);
    constinit thread_local ThreadCache<MatchData> t_md;
    int rc = pcre2_match(classes[k].code, reinterpret_cast<PCRE2_SPTR>(bytes.data()), bytes.size(), 0,
                         PCRE2_ANCHORED, t_md.get().data, nullptr);
    if (rc < 0 && rc != PCRE2_ERROR_NOMATCH) match_failed("class match", rc);
    bool in = rc >= 0;
    if (c < kCached) cache[k * kCached + c] = static_cast<uint8_t>(1 | (in ? 2 : 0));
    return in;
}

const Pattern& pattern(PatternId id) {
    // Function-local statics: the first caller compiles, others wait; when
    // it runs out of memory, the next caller tries again.
    static const std::array<Pattern, kSources.size()> patterns = compile_all(kSources);
    return patterns[static_cast<size_t>(id)];
}

std::string_view pattern_source(PatternId id) { return kSources[static_cast<size_t>(id)].written; }

void for_each_match(const Pattern& p, std::string_view text,
                    const std::function<void(size_t, size_t, size_t, size_t)>& f) {
    constinit thread_local ThreadCache<MatchData> t_md;
    pcre2_match_data* const md = t_md.get().data;
    const auto* subject = reinterpret_cast<PCRE2_SPTR>(text.data());
    size_t at = 0;
    while (at <= text.size()) {
        int rc = pcre2_match(p.code, subject, text.size(), at, 0, md, nullptr);
        if (rc < 0) {
            if (rc == PCRE2_ERROR_NOMATCH) return;
            match_failed("pattern match", rc);
        }
        PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md);
        size_t s = ov[0], e = ov[1];
        size_t gs = std::string_view::npos, ge = std::string_view::npos;
        if (rc >= 2 && ov[2] != PCRE2_UNSET) {
            gs = ov[2];
            ge = ov[3];
        }
        f(s, e, gs, ge);
        // No pattern of the set matches the empty text; guard all the same.
        at = e > s ? e : e + 1;
    }
}

namespace detail {
void compile_and_free(const char* source, const char* assertion) {
    pcre2_code_free(compile(Source{source, source, assertion}).code);
}
}  // namespace detail

namespace reference {
std::vector<Range> match_ranges(PatternId id, std::string_view text) {
    std::vector<Range> out;
    for_each_match(pattern(id), text, [&](size_t s, size_t e, size_t, size_t) { out.emplace_back(s, e); });
    return out;
}
}  // namespace reference

std::vector<std::string_view> find_all(PatternId id, std::string_view text) {
    std::vector<std::string_view> out;
    for (auto [s, e] : match_ranges(id, text)) out.push_back(text.substr(s, e - s));
    return out;
}

}  // namespace corvane::witness
