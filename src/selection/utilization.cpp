// Utilization scoring of a response against the fragments it was given.
#include "selection/utilization.h"

#include "base/number_format.h"
#include "base/text.h"
#include "code_analysis/depgraph.h"

namespace corvane::utilization {

namespace {

// The word without the characters other than letters, digits and "_" at
// either end.
std::string_view trim_to_word(std::string_view w) {
    // Skips leading characters that are not letters, digits or "_", one whole UTF-8 character at a
    // time: decode_utf8 moves j past the character it reads, so start lands on the next
    // character's first byte.
    size_t start = 0;
    while (start < w.size()) {
        size_t j = start;
        if (text::is_ident_char(text::decode_utf8(w, j))) break;
        start = j;
    }
    // Walks back from the end by whole characters: last_char_start gives the offset of the final
    // character of w[start, end), and end drops to it while it is not an identifier character, so
    // "(foo)," yields "foo" and "--" yields an empty view.
    size_t end = w.size();
    while (end > start) {
        size_t last = start + text::last_char_start(w.substr(start, end - start)), j = last;
        if (text::is_ident_char(text::decode_utf8(w, j))) break;
        end = last;
    }
    return w.substr(start, end - start);
}

// Share of mine's strings also found in theirs, measured against the fragment's own set: 4
// fragment trigrams with 1 in the response give 0.25. An empty set scores 0 rather than dividing
// by zero.
double share(const StringSet& mine, const StringSet& theirs) {
    if (mine.empty()) return 0.0;
    size_t found = 0;
    for (const std::string& x : mine) found += theirs.contains(x);
    return static_cast<double>(found) / static_cast<double>(mine.size());
}

}  // namespace

StringSet trigrams(std::string_view text) {
    std::vector<std::string> words;
    std::string lower;
    // t views the reused lower buffer, so each word is copied into words before the next piece
    // overwrites it.
    text::for_each_white_space_piece(text, [&](std::string_view w) {
        text::to_lower_into(w, lower);
        std::string_view t = trim_to_word(lower);
        if (!t.empty()) words.emplace_back(t);
    });
    StringSet out;
    // The test i + 2 < size avoids unsigned underflow below three words; five words give three
    // trigrams.
    for (size_t i = 0; i + 2 < words.size(); ++i) {
        std::string key;
        key.reserve(words[i].size() + words[i + 1].size() + words[i + 2].size() + 2);
        key += words[i];
        key += ' ';
        key += words[i + 1];
        key += ' ';
        key += words[i + 2];
        out.insert(std::move(key));
    }
    return out;
}

StringSet identifier_set(std::string_view text) {
    StringSet out;
    depgraph::for_each_identifier(text, [&](std::string_view id) {
        if (!out.contains(id)) out.emplace(id);
    });
    return out;
}

UtilizationReport score_utilization(std::span<const ContextFragment* const> fragments, std::string_view response) {
    UtilizationReport r;
    // Returning here keeps the mean below from dividing by zero; every count and score stays 0.
    if (fragments.empty()) {
        r.summary = "No fragments were injected.";
        return r;
    }
    StringSet response_trigrams = trigrams(response);
    StringSet response_identifiers = identifier_set(response);
    double rounded_sum = 0.0;
    for (const ContextFragment* f : fragments) {
        FragmentUtilization u;
        u.fragment_id = f->fragment_id;
        u.source = f->source;
        double t = share(trigrams(f->content), response_trigrams);
        double i = share(identifier_set(f->content), response_identifiers);
        // Identifiers weigh more than wording: t = 0.5 and i = 0.1 give 0.2 + 0.06 = 0.26, above
        // the 0.1 threshold, so the fragment counts as used.
        double combined = 0.4 * t + 0.6 * i;
        u.trigram_overlap = round_to(t, 3);
        u.identifier_overlap = round_to(i, 3);
        u.combined_score = round_to(combined, 3);
        // The threshold is tested on the unrounded score, so 0.1004 counts as used though its
        // stored score rounds to 0.1.
        u.was_used = combined > 0.1;
        r.fragments_used += u.was_used;
        // The session figure averages the already rounded scores, then rounds that mean again.
        rounded_sum += u.combined_score;
        r.per_fragment.push_back(std::move(u));
    }
    r.fragments_injected = r.per_fragment.size();
    // Cannot underflow: each fragment adds at most one to fragments_used.
    r.fragments_ignored = r.fragments_injected - r.fragments_used;
    r.session_utilization = round_to(rounded_sum / static_cast<double>(r.fragments_injected), 3);
    r.summary = "Corvane injected " + std::to_string(r.fragments_injected) + " fragments, LLM used " +
                std::to_string(r.fragments_used) + ", ignored " + std::to_string(r.fragments_ignored) +
                ", context efficiency: " + format_fixed(r.session_utilization * 100.0, 0) + "%.";
    return r;
}

// Builds pointers into the caller's fragments, which stay alive for the whole call, and delegates.
UtilizationReport score_utilization(std::span<const ContextFragment> fragments, std::string_view response) {
    std::vector<const ContextFragment*> refs;
    refs.reserve(fragments.size());
    for (const ContextFragment& f : fragments) refs.push_back(&f);
    return score_utilization(std::span<const ContextFragment* const>(refs), response);
}

// The fields are written in declaration order; per_fragment keeps the input order.
void write_utilization_report(json::Writer& w, const UtilizationReport& r) {
    w.begin_object();
    w.key("fragments_injected");
    w.u64(r.fragments_injected);
    w.key("fragments_used");
    w.u64(r.fragments_used);
    w.key("fragments_ignored");
    w.u64(r.fragments_ignored);
    w.key("session_utilization");
    w.f64(r.session_utilization);
    w.key("per_fragment");
    w.begin_array();
    for (const FragmentUtilization& u : r.per_fragment) {
        w.begin_object();
        w.key("fragment_id");
        w.string(u.fragment_id);
        w.key("source");
        w.string(u.source);
        w.key("trigram_overlap");
        w.f64(u.trigram_overlap);
        w.key("identifier_overlap");
        w.f64(u.identifier_overlap);
        w.key("combined_score");
        w.f64(u.combined_score);
        w.key("was_used");
        w.boolean(u.was_used);
        w.end_object();
    }
    w.end_array();
    w.key("summary");
    w.string(r.summary);
    w.end_object();
}

std::string utilization_report_json(const UtilizationReport& r) {
    std::string out;
    json::Writer w(out);
    write_utilization_report(w, r);
    return out;
}

}  // namespace corvane::utilization
