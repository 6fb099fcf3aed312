// The code tokenizer of BM25, path terms, and the one-pass analysis of a
// fragment into its terms.
#include "base/intern_table.h"
#include "base/text.h"
#include "base/word_set.h"
#include "code_analysis/depgraph.h"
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
    static const WordSet noise(kPathNoise);
    return noise.contains(word);
}

bool ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool ascii_lower(char c) { return c >= 'a' && c <= 'z'; }

// An ASCII run without "_" and capitals is its own single lowercase piece.
bool is_plain_lower_ascii(std::string_view run) {
    for (char c : run)
        if (c == '_' || ascii_upper(c) || static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// Splits one underscore-free part at its case boundaries: before an
// uppercase character whose predecessor is not uppercase, or whose successor
// is lowercase.
void split_case_part(std::string_view part, std::vector<std::string>& out) {
    if (text::is_ascii(part)) {
        size_t start = 0;
        for (size_t i = 1; i < part.size(); ++i) {
            if (!ascii_upper(part[i])) continue;
            if (!ascii_upper(part[i - 1]) || (i + 1 < part.size() && ascii_lower(part[i + 1]))) {
                out.push_back(text::to_lower(part.substr(start, i - start)));
                start = i;
            }
        }
        out.push_back(text::to_lower(part.substr(start)));
        return;
    }
    struct Char {
        size_t at;
        bool upper, lower;
    };
    std::vector<Char> chars;
    for (size_t i = 0; i < part.size();) {
        size_t at = i;
        char32_t c = text::decode_utf8(part, i);
        chars.push_back({at, text::is_uppercase(c), text::is_lowercase(c)});
    }
    size_t start = 0;
    for (size_t k = 1; k < chars.size(); ++k) {
        if (!chars[k].upper) continue;
        if (!chars[k - 1].upper || (k + 1 < chars.size() && chars[k + 1].lower)) {
            out.push_back(text::to_lower(part.substr(start, chars[k].at - start)));
            start = chars[k].at;
        }
    }
    out.push_back(text::to_lower(part.substr(start)));
}

// Calls f(token) for each code token of a text, in order.
template <class F>
void for_each_code_token(std::string_view text, F&& f) {
    std::vector<std::string> pieces;
    text::for_each_ident_run(text, [&](std::string_view run) {
        if (run.size() < 2) return;
        std::string lower = text::to_lower(run);
        if (is_code_stopword(lower)) return;
        f(std::string_view(lower));
        if (is_plain_lower_ascii(run)) return;
        pieces.clear();
        split_identifier(run, pieces);
        if (pieces.size() < 2) return;
        for (const std::string& p : pieces)
            if (p.size() >= 2 && !is_code_stopword(p)) f(std::string_view(p));
    });
}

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
    static const WordSet stopwords(kCodeStopwords);
    return stopwords.contains(word);
}

void split_identifier(std::string_view text, std::vector<std::string>& out) {
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
        if (i < text.size() && text[i] != '_') continue;
        if (i > start) split_case_part(text.substr(start, i - start), out);
        start = i + 1;
    }
}

std::vector<std::string> split_identifier(std::string_view text) {
    std::vector<std::string> out;
    split_identifier(text, out);
    return out;
}

std::vector<std::string> tokenize_code(std::string_view text) {
    std::vector<std::string> out;
    for_each_code_token(text, [&](std::string_view token) { out.emplace_back(token); });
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

FragmentTerms analyze_fragment(std::string_view content, std::string_view source) {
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
    std::vector<std::string> pieces;
    text::for_each_ident_run(content, [&](std::string_view run) {
        if (run.size() < 2) return;
        uint32_t r = run_ids.intern(run);
        if (r == run_ends.size()) {
            bool identifier = !depgraph::is_keyword(run);
            if (is_plain_lower_ascii(run)) {
                bool stop = is_code_stopword(run);
                if (!stop || identifier) {
                    uint32_t id = term(run);
                    if (!stop) run_tokens.push_back(id);
                    if (identifier) terms[id].identifier_piece = true;
                }
            } else {
                std::string lower = text::to_lower(run);
                bool stop = is_code_stopword(lower);
                if (!stop || identifier) {
                    pieces.clear();
                    split_identifier(run, pieces);
                    if (!stop) {
                        run_tokens.push_back(term(lower));
                        if (pieces.size() >= 2)
                            for (const std::string& p : pieces)
                                if (p.size() >= 2 && !is_code_stopword(p)) run_tokens.push_back(term(p));
                    }
                    if (identifier)
                        for (const std::string& p : pieces) terms[term(p)].identifier_piece = true;
                }
            }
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
    out.lower_path = text::to_lower(source);
    out.path_tokens = path_tokens(source);
    out.stem = path_stem(source);
    return out;
}

}  // namespace corvane::bm25
