// Shared text functions of the verifier: word sets, normalised keys, sentence
// splitting and the question stated in a context.
#include <algorithm>
#include <cstring>

#include "base/no_destroy.h"
#include "base/text.h"
#include "base/word_set.h"
#include "witness/witness.h"

namespace corvane::witness {

namespace {

// Lower-case words that content_words drops after lower-casing each match, so "About" is dropped
// as well.
const std::string_view kStopwords[] = {
    "about",  "after",   "again",  "against", "also",   "although", "among",    "another", "before", "being",
    "between", "both",   "could",  "does",    "doing",  "done",     "each",     "either",  "every",  "first",
    "from",   "have",    "into",   "just",    "last",   "like",     "made",     "make",    "many",   "more",
    "most",   "much",    "only",   "other",   "over",   "should",   "some",     "such",    "than",   "that",
    "their",  "them",    "then",   "there",   "these",  "they",     "this",     "those",   "very",   "were",
    "what",   "when",    "where",  "which",   "while",  "with",     "would",    "yes",     "sure",   "okay",
    "actually", "believe", "call", "use",     "run",    "read",     "write",    "return",  "update", "create",
    "delete",
};

// Lower-case question words answered by is_question_starter.
const std::string_view kStarters[] = {"who", "what", "when",  "where", "why", "how",   "which",
                                      "whose", "is", "are",   "was",   "were", "do",   "does",
                                      "did",  "can", "could", "should", "would"};

const WordSet& stopword_set() {
    // As a function-local static, the set is built on the first call, and the language has one
    // thread build it while others wait.
    static const NoDestroy<WordSet> set(kStopwords);
    return *set;
}
const WordSet& starter_set() {
    static const NoDestroy<WordSet> set(kStarters);
    return *set;
}

// Only A to Z change. Every other byte, including each byte of a UTF-8 sequence, passes unchanged,
// so multibyte characters stay intact.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

}  // namespace

bool is_stopword(std::string_view w) { return stopword_set().contains(w); }
bool is_question_starter(std::string_view w) { return starter_set().contains(w); }
size_t stopword_count() { return stopword_set().size(); }
size_t question_starter_count() { return starter_set().size(); }

// ---- WordBag ----------------------------------------------------------------

WordBag::WordBag(std::vector<std::string> words) : words_(std::move(words)) {
    // The words are sorted and deduplicated here, so contains can use lower_bound and overlap can
    // merge: {"b", "a", "b"} becomes {"a", "b"}.
    std::sort(words_.begin(), words_.end());
    words_.erase(std::unique(words_.begin(), words_.end()), words_.end());
}

bool WordBag::contains(std::string_view w) const {
    // The comparator takes a string_view, so a lookup builds no std::string.
    auto it = std::lower_bound(words_.begin(), words_.end(), w,
                               [](const std::string& a, std::string_view b) { return std::string_view(a) < b; });
    return it != words_.end() && *it == w;
}

size_t WordBag::overlap(const WordBag& other) const {
    const std::vector<std::string>& small = size() <= other.size() ? words_ : other.words_;
    const std::vector<std::string>& large = size() <= other.size() ? other.words_ : words_;
    size_t n = 0;
    // The lookup path runs when the smaller bag is under a sixteenth of the larger. Five words
    // against 100 take it (80 < 100); five against 80 do not and fall to the merge below.
    if (small.size() * 16 < large.size()) {
        // Each word of the much smaller bag looked up in what is left of the
        // larger one: a claim's few words against a whole context's cost
        // next to nothing.
        auto from = large.begin();
        for (const std::string& w : small) {
            // Both lists are sorted, so each search starts where the last one stopped, and
            // reaching the end means no later word can match.
            from = std::lower_bound(from, large.end(), w);
            if (from == large.end()) break;
            if (*from == w) {
                ++n;
                ++from;
            }
        }
        return n;
    }
    auto a = words_.begin(), b = other.words_.begin();
    // This is a linear merge of two sorted lists that counts each word found in both once.
    while (a != words_.end() && b != other.words_.end()) {
        int c = a->compare(*b);
        if (c == 0) {
            ++n;
            ++a;
            ++b;
        } else if (c < 0) {
            ++a;
        } else {
            ++b;
        }
    }
    return n;
}

WordBag WordBag::merged(const WordBag& other) const {
    WordBag out;
    out.words_.reserve(words_.size() + other.words_.size());
    // A union of two sorted, duplicate-free lists is itself sorted and duplicate-free, so the
    // bag's invariant holds without sorting again.
    std::set_union(words_.begin(), words_.end(), other.words_.begin(), other.words_.end(),
                   std::back_inserter(out.words_));
    return out;
}

// ---- words ------------------------------------------------------------------

std::vector<std::string> word_tokens(std::string_view text) {
    std::vector<std::string> out;
    for (auto [s, e] : match_ranges(PatternId::GateWord, text)) {
        std::string w(text.substr(s, e - s));
        for (char& c : w) c = ascii_lower(c);  // the pattern matches ASCII only
        out.push_back(std::move(w));
    }
    return out;
}

WordBag content_words(std::string_view text) {
    std::vector<Range> ranges = match_ranges(PatternId::Word, text);
    // Lower-cased matches side by side in one buffer, then sorted as views:
    // no string is built until the repeats are gone.
    std::string pool;
    pool.reserve(text.size());
    std::vector<Range> spans;
    spans.reserve(ranges.size());
    for (auto [s, e] : ranges) {
        size_t at = pool.size();
        for (size_t i = s; i < e; ++i) pool += ascii_lower(text[i]);  // the pattern matches ASCII only
        // The stopword test sees the lower-cased text, and a stopword is rolled back out of the
        // pool at once.
        if (is_stopword(std::string_view(pool).substr(at))) {
            pool.resize(at);
            continue;
        }
        spans.emplace_back(at, pool.size() - at);
    }
    std::vector<std::string_view> views;
    views.reserve(spans.size());
    for (auto [at, len] : spans) views.push_back(std::string_view(pool).substr(at, len));
    std::sort(views.begin(), views.end());
    views.erase(std::unique(views.begin(), views.end()), views.end());
    std::vector<std::string> words(views.begin(), views.end());
    // The views are already sorted and deduplicated, so the bag is built without sorting again.
    return WordBag::from_sorted_unique(std::move(words));
}

// The text is lower-cased, letters, digits and the marks % ' - . _ are kept, and each run of other
// characters becomes one space: "Hello, World!" becomes "hello world".
std::string normalize_text(std::string_view text) {
    std::string lowered = text::to_lower(text);
    std::string out;
    out.reserve(lowered.size());
    bool pending_space = false;
    size_t i = 0;
    while (i < lowered.size()) {
        size_t start = i;
        unsigned char b = static_cast<unsigned char>(lowered[i]);
        if (b < 0x80) {
            // ASCII: letters, digits and the kept punctuation.
            ++i;
            bool keep = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '%' ||
                        b == '\'' || b == '-' || b == '.' || b == '_';
            if (!keep) {
                pending_space = true;
                continue;
            }
            // A pending space is written only between kept characters, so the result never starts
            // or ends with a space.
            if (pending_space && !out.empty()) out += ' ';
            pending_space = false;
            out += static_cast<char>(b);
            continue;
        }
        // decode_utf8 advances i past the character, and a kept character is copied as its
        // original bytes from start to i.
        char32_t c = text::decode_utf8(lowered, i);
        bool keep = text::is_alphanumeric(c) || c == '%' || c == '\'' || c == '-' || c == '.' || c == '_';
        if (!keep) {
            pending_space = true;
            continue;
        }
        if (pending_space && !out.empty()) out += ' ';
        pending_space = false;
        out.append(lowered, start, i - start);
    }
    return out;
}

// ---- sentences ----------------------------------------------------------------

std::vector<Sentence> split_sentences(std::string_view text) {
    std::vector<Sentence> out;
    // The lambda records the trimmed sentence and the offset of its first non-space byte in text:
    // "Hi.  Yo" gives "Hi." at 0 and "Yo" at 5.
    auto emit = [&](size_t a, size_t b) {
        if (a >= b || a >= text.size()) return;
        std::string_view seg = text.substr(a, b - a);
        std::string_view front = text::trim_start(seg);
        std::string_view t = text::trim_end(front);
        if (t.empty()) return;
        out.push_back(Sentence{a + (seg.size() - front.size()), t});
    };
    size_t start = 0, cut = 0, i = 0;
    bool after_terminator = false;
    while (i < text.size()) {
        size_t at = i;
        char32_t c = text::decode_utf8(text, i);
        // A line feed ends a sentence even without a terminator.
        if (c == '\n') {
            emit(start, at);
            start = at + 1;
            after_terminator = false;
        } else if (after_terminator && text::is_white_space(c)) {
            emit(start, cut);
            start = i;
            after_terminator = false;
        } else if (c == '.' || c == '!' || c == '?') {
            after_terminator = true;
            cut = at + 1;
        } else {
            after_terminator = false;
        }
    }
    emit(start, text.size());
    return out;
}

size_t find_ascii_nocase(std::string_view hay, std::string_view needle, size_t from) {
    // An empty needle matches at from when from lies within hay.
    if (needle.empty()) return from <= hay.size() ? from : std::string_view::npos;
    if (hay.size() < needle.size()) return std::string_view::npos;
    const char first = ascii_lower(needle[0]);
    const bool letter = first >= 'a' && first <= 'z';
    const size_t last = hay.size() - needle.size();
    for (size_t i = from; i <= last; ++i) {
        // Jump to the next byte that can start a match.
        const char* p = static_cast<const char*>(std::memchr(hay.data() + i, first, last - i + 1));
        // For a letter, the upper-case form of the first byte is searched as well, and whichever
        // comes first is taken.
        if (letter) {
            const char* q = static_cast<const char*>(std::memchr(hay.data() + i, first - 32, last - i + 1));
            if (p == nullptr || (q != nullptr && q < p)) p = q;
        }
        if (p == nullptr) return std::string_view::npos;
        i = static_cast<size_t>(p - hay.data());
        size_t k = 1;
        while (k < needle.size() && ascii_lower(hay[i + k]) == ascii_lower(needle[k])) ++k;
        if (k == needle.size()) return i;
    }
    return std::string_view::npos;
}

size_t find_bytes(std::string_view hay, std::string_view needle, size_t from) {
    if (from > hay.size()) return std::string_view::npos;
    if (needle.empty()) return from;
    // memmem is a GNU and BSD extension, not standard C. The empty needle never reaches it, since
    // that case returns from above.
    const void* at = memmem(hay.data() + from, hay.size() - from, needle.data(), needle.size());
    return at == nullptr ? std::string_view::npos : static_cast<size_t>(static_cast<const char*>(at) - hay.data());
}

std::string_view question_from_context(std::string_view context) {
    // This finds the first "question:" in any letter case and returns everything after its nine
    // bytes to the end of the context, trimmed, so "Question: Who won? " gives "Who won?".
    size_t at = find_ascii_nocase(context, "question:");
    if (at == std::string_view::npos) return {};
    return text::trim(context.substr(at + 9));
}

std::string_view first_chars(std::string_view s, size_t n) {
    size_t i = 0;
    // n counts characters, not bytes: "héllo" with n = 2 gives "hé", which is three bytes.
    for (size_t k = 0; k < n && i < s.size(); ++k) text::decode_utf8(s, i);
    return s.substr(0, i);
}

}  // namespace corvane::witness
