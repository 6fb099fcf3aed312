// The code tokenizer of BM25, path terms, and the one-pass analysis of a
// fragment into its terms.
#include "base/intern_table.h"
#include "base/no_destroy.h"
#include "base/text.h"
#include "base/word_set.h"
#include "signals/bm25.h"

namespace corvane::bm25 {

namespace {

constexpr std::string_view kCodeStopwords[] = {
    "if", "as", "or", "in", "is", "fn",
    "def", "for", "try", "and", "not", "del", "let", "mut", "pub", "use", "mod", "ref", "var", "new", "int", "str",
    "the", "are", "but", "was", "all", "any", "can", "had", "her", "his", "how", "its", "may", "our", "out", "too",
    "who", "has",
    "from", "self", "none", "true", "else", "elif", "with", "pass", "enum", "impl", "move", "type", "this", "null",
    "void", "bool", "have", "that", "then", "than", "does", "done",
    "class", "false", "while", "break", "yield", "raise", "trait", "where", "match", "async", "await", "crate",
    "super", "const", "these", "those",
    "import", "return", "except", "lambda", "assert", "global", "struct", "unsafe", "static",
    "finally",
    "continue", "nonlocal",
};
static_assert(std::size(kCodeStopwords) == 90);

constexpr std::string_view kPathNoise[] = {
    "py", "rs", "ts", "js", "md", "txt", "yml", "cfg", "src", "lib", "json", "yaml", "toml", "file",
};

bool is_path_noise(std::string_view word) {
    static const NoDestroy<WordSet> noise(kPathNoise);
    return noise->contains(word);
}

bool ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool ascii_lower(char c) { return c >= 'a' && c <= 'z'; }

// Calls f(begin, end) for the byte range of each piece of an identifier:
// the parts between underscores, split before an uppercase character whose
// predecessor is not uppercase or whose successor is lowercase.
template <class F>
void for_each_piece_range(std::string_view text, F&& f) {
    struct Char {
        size_t at;
        bool upper, lower;
    };
    std::vector<Char> chars;  // used for parts outside ASCII only
    size_t part_start = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != '_') continue;
        std::string_view part = text.substr(part_start, i - part_start);
        size_t offset = part_start;
        part_start = i + 1;
        if (part.empty()) continue;
        size_t start = 0;
        if (text::is_ascii(part)) {
            for (size_t k = 1; k < part.size(); ++k) {
                if (!ascii_upper(part[k])) continue;
                if (!ascii_upper(part[k - 1]) || (k + 1 < part.size() && ascii_lower(part[k + 1]))) {
                    f(offset + start, offset + k);
                    start = k;
                }
            }
        } else {
            chars.clear();
            for (size_t k = 0; k < part.size();) {
                size_t at = k;
                char32_t c = text::decode_utf8(part, k);
                chars.push_back({at, text::is_uppercase(c), text::is_lowercase(c)});
            }
            for (size_t k = 1; k < chars.size(); ++k) {
                if (!chars[k].upper) continue;
                if (!chars[k - 1].upper || (k + 1 < chars.size() && chars[k + 1].lower)) {
                    f(offset + start, offset + chars[k].at);
                    start = chars[k].at;
                }
            }
        }
        f(offset + start, offset + part.size());
    }
}

// A run of identifier characters as the tokenizer sees it: the run
// lowercased, whether that is a code stop word, and its lowercased pieces.
// The views stay valid until the next split.
class RunSplitter {
public:
    std::string_view lower;
    bool stop = false;
    std::vector<std::string_view> pieces;

    void split(std::string_view run) {
        pieces.clear();
        if (!text::is_ascii(run)) {
            lower_ = text::to_lower(run);
            lower = lower_;
            stop = is_code_stopword(lower);
            piece_texts_.clear();
            split_identifier(run, piece_texts_);
            pieces.assign(piece_texts_.begin(), piece_texts_.end());
            return;
        }
        bool plain = true;  // no capital and no "_": the run is its own one piece
        for (char c : run) plain = plain && c != '_' && !ascii_upper(c);
        if (plain) {
            lower = run;
            pieces.push_back(run);
        } else {
            // ASCII lowercasing keeps byte positions: the pieces are ranges
            // of the lowercased run.
            lower_.assign(run);
            for (char& c : lower_)
                if (ascii_upper(c)) c = static_cast<char>(c + 32);
            lower = lower_;
            for_each_piece_range(run,
                                 [&](size_t begin, size_t end) { pieces.push_back(lower.substr(begin, end - begin)); });
        }
        stop = is_code_stopword(lower);
    }

    // Calls f(token) for the run's code tokens: the lowercased run unless it
    // is a stop word, then its pieces when it splits into two or more.
    template <class F>
    void for_each_token(F&& f) const {
        if (stop) return;
        f(lower);
        if (pieces.size() < 2) return;
        for (std::string_view p : pieces)
            if (p.size() >= 2 && !is_code_stopword(p)) f(p);
    }

private:
    std::string lower_;
    std::vector<std::string> piece_texts_;
};

// Calls f(piece) for each path piece kept by the path tokenizer.
template <class F>
void for_each_path_token(std::string_view source, F&& f) {
    size_t start = 0;
    for (size_t i = 0; i <= source.size(); ++i) {
        if (i < source.size()) {
            char c = source[i];
            if (c != '/' && c != '\\' && c != '.' && c != '-' && c != '_') continue;
        }
        std::string_view piece = source.substr(start, i - start);
        start = i + 1;
        if (piece.size() < 2) continue;
        std::string lower = text::to_lower(piece);
        if (!is_path_noise(lower)) f(std::move(lower));
    }
}

}  // namespace

bool is_code_stopword(std::string_view word) {
    static const NoDestroy<WordSet> stopwords(kCodeStopwords);
    return stopwords->contains(word);
}

void split_identifier(std::string_view text, std::vector<std::string>& out) {
    for_each_piece_range(text, [&](size_t begin, size_t end) {
        out.push_back(text::to_lower(text.substr(begin, end - begin)));
    });
}

std::vector<std::string> split_identifier(std::string_view text) {
    std::vector<std::string> out;
    split_identifier(text, out);
    return out;
}

std::vector<std::string> tokenize_code(std::string_view text) {
    std::vector<std::string> out;
    RunSplitter splitter;
    text::for_each_ident_run(text, [&](std::string_view run) {
        if (run.size() < 2) return;
        splitter.split(run);
        splitter.for_each_token([&](std::string_view token) { out.emplace_back(token); });
    });
    return out;
}

std::vector<std::string> path_tokens(std::string_view source) {
    std::vector<std::string> out;
    for_each_path_token(source, [&](std::string token) { out.push_back(std::move(token)); });
    return out;
}

std::optional<std::string> path_stem(std::string_view source) {
    size_t slash = source.find_last_of("/\\");
    std::string_view name = slash == std::string_view::npos ? source : source.substr(slash + 1);
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return text::to_lower(name.substr(0, dot));
}

FragmentTerms analyze_fragment(std::string_view content, std::string_view source, IdentifierTest is_identifier) {
    FragmentTerms out;
    std::vector<FragmentTerms::Term>& terms = out.terms;
    InternTable term_ids(content.size() / 16);
    auto term = [&](std::string_view s) {
        uint32_t id = term_ids.intern(s);
        if (id == terms.size()) terms.emplace_back();
        return id;
    };

    // One walk over the runs gives both the code tokens and the identifier
    // pieces (the pieces of the runs that are identifiers). A run is worked
    // out at its first occurrence; its repeats replay the tokens it counts.
    InternTable run_ids(content.size() / 16);
    std::vector<uint32_t> run_tokens;  // term ids counted by each distinct run
    std::vector<size_t> run_ends;      // end of each run's ids in run_tokens
    RunSplitter splitter;
    text::for_each_ident_run(content, [&](std::string_view run) {
        if (run.size() < 2) return;
        uint32_t r = run_ids.intern(run);
        if (r == run_ends.size()) {
            splitter.split(run);
            splitter.for_each_token([&](std::string_view token) { run_tokens.push_back(term(token)); });
            if (is_identifier(run))
                for (std::string_view p : splitter.pieces) terms[term(p)].identifier_piece = true;
            run_ends.push_back(run_tokens.size());
        }
        for (size_t k = r == 0 ? 0 : run_ends[r - 1]; k < run_ends[r]; ++k) {
            uint32_t& tf = terms[run_tokens[k]].tf;
            if (tf != UINT32_MAX) ++tf;
            ++out.length;
        }
    });

    const std::vector<size_t>& ends = term_ids.ends();
    for (size_t i = 0; i < terms.size(); ++i) {
        terms[i].begin = i == 0 ? 0 : ends[i - 1];
        terms[i].size = static_cast<uint32_t>(ends[i] - terms[i].begin);
    }
    out.text = term_ids.text();
    // The analysis is kept for the fragment's life: no room to spare.
    terms.shrink_to_fit();
    out.lower_path = text::to_lower(source);
    out.path_tokens = path_tokens(source);
    out.path_tokens.shrink_to_fit();
    out.stem = path_stem(source);
    return out;
}

}  // namespace corvane::bm25
