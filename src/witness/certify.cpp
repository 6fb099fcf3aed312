// Claim certification: the context is cut into evidence windows, the best
// windows for a claim are combined, and a fixed ladder of checks (quotation,
// slot agreement, a comparative-question rule, number agreement) yields the
// label, the risk and the proof path.
#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/intern_table.h"
#include "base/number_format.h"
#include "base/strings.h"
#include "base/term_search.h"
#include "base/text.h"
#include "witness/witness.h"

namespace corvane::witness {

namespace {

constexpr size_t kWindowBytes = 900;
constexpr size_t kKeptWindows = 4;
constexpr size_t kRelationExcerpt = 180;
constexpr size_t kAdequacyExcerpt = 200;
constexpr size_t kNearSpan = 260;

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Shortest decimal text that reads back to v, never with an exponent, and
// without a fractional part when v is whole ("1", "0.82").
std::string plain_number(double v) {
    if (!std::isfinite(v)) return format_double(v);
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

// The lowered terms of a claim, with their count (empty terms included),
// and the distinct ones with their occurrences: a term repeated in the claim
// is searched once and counts as often as it occurs.
struct Terms {
    std::vector<std::string> lowered;
    DistinctCounter distinct;
};

Terms lower_terms(const std::vector<std::string>& terms) {
    Terms t{{}, DistinctCounter(terms.size())};
    t.lowered.reserve(terms.size());
    for (const std::string& s : terms) t.distinct.add(t.lowered.emplace_back(text::to_lower(s)));
    return t;
}

// How many of the terms (repeats counted) a lower-case text holds, by one
// search per distinct term.
uint64_t hits_in(const Terms& terms, std::string_view lowered) {
    const DistinctCounter& distinct = terms.distinct;
    uint64_t hits = 0;
    for (uint32_t j = 0; j < distinct.size(); ++j)
        if (!distinct.at(j).empty() && has_bytes(lowered, distinct.at(j))) hits += distinct.count(j);
    return hits;
}

// The share of the terms that `hits` of them make.
double share_of(uint64_t hits, const Terms& terms) {
    return terms.lowered.empty() ? 0.0 : static_cast<double>(hits) / static_cast<double>(terms.lowered.size());
}

// The share of the terms the text holds.
double coverage_lowered(const Terms& terms, std::string_view lowered_text) {
    return share_of(hits_in(terms, lowered_text), terms);
}

struct ClaimTerms {
    Terms ents, nums;
    WordBag cw;
};

ClaimTerms claim_terms(std::string_view claim) {
    return ClaimTerms{lower_terms(extract_entities(claim)), lower_terms(extract_numbers(claim)), content_words(claim)};
}

struct Score {
    double fe = 0.0, fn = 0.0, ov = 0.0, score = 0.0;
};

// The window score from the number of entity terms, number terms and claim
// words found in a piece of evidence.
Score score_from_counts(const ClaimTerms& c, detail::TermHits hits, size_t word_hits) {
    Score s;
    bool has_e = !c.ents.lowered.empty(), has_n = !c.nums.lowered.empty();
    s.fe = share_of(hits.entities, c.ents);
    s.fn = share_of(hits.numbers, c.nums);
    s.ov = c.cw.empty() ? 0.0 : static_cast<double>(word_hits) / static_cast<double>(c.cw.size());
    double raw;
    if (has_e && has_n)
        raw = (0.45 * s.fe + 0.35 * s.fn + 0.2 * s.ov) / 1.0;
    else if (has_e)
        raw = (0.45 * s.fe + 0.2 * s.ov) / 0.65;
    else if (has_n)
        raw = (0.35 * s.fn + 0.2 * s.ov) / 0.55;
    else
        raw = s.ov;
    s.score = std::clamp(raw, 0.0, 1.0);
    return s;
}

// The claim terms a lower-case text holds, by one search per term.
detail::TermHits plain_hits(const ClaimTerms& c, std::string_view lowered) {
    return {hits_in(c.ents, lowered), hits_in(c.nums, lowered)};
}

// Per window: the claim terms it holds, from one search of each distinct
// term over all windows joined.
std::vector<detail::TermHits> window_hits_one_by_one(const ContextIndex& idx, const ClaimTerms& c) {
    const size_t n = idx.windows.size();
    std::vector<detail::TermHits> hits(n);
    std::vector<uint32_t> last_term(n, UINT32_MAX);
    uint32_t term_no = 0;
    auto count_terms = [&](const Terms& list, uint64_t detail::TermHits::*field) {
        const DistinctCounter& distinct = list.distinct;
        for (uint32_t j = 0; j < distinct.size(); ++j) {
            const std::string_view term = distinct.at(j);
            const uint32_t me = term_no++;
            if (term.empty()) continue;
            for (size_t p = find_bytes(idx.joined, term); p != std::string::npos;
                 p = find_bytes(idx.joined, term, p + 1)) {
                size_t k = static_cast<size_t>(std::upper_bound(idx.window_starts.begin(), idx.window_starts.end(), p) -
                                               idx.window_starts.begin()) - 1;
                if (p + term.size() > idx.window_starts[k] + idx.windows[k].lowered.size()) continue;
                if (last_term[k] == me) continue;
                last_term[k] = me;
                hits[k].*field += distinct.count(j);
            }
        }
    };
    count_terms(c.ents, &detail::TermHits::entities);
    count_terms(c.nums, &detail::TermHits::numbers);
    return hits;
}

// The claim's distinct entity and number terms searched together: the
// terms a lower-case text holds, and those each window holds, from one pass
// of an automaton however many terms the claim has, or one search per term
// when they are few.
class ClaimTermSearch {
public:
    explicit ClaimTermSearch(const ClaimTerms& c, size_t one_by_one = TermSearch::kOneByOne)
        : c_(c), search_(distinct_terms(c), one_by_one) {}

    detail::TermHits hits(std::string_view lowered) {
        search_.find_in(lowered, found_);
        detail::TermHits h;
        const uint32_t n_ents = static_cast<uint32_t>(c_.ents.distinct.size());
        for (const TermSearch::Found& f : found_) {
            if (f.term < n_ents)
                h.entities += c_.ents.distinct.count(f.term);
            else
                h.numbers += c_.nums.distinct.count(f.term - n_ents);
        }
        return h;
    }

    std::vector<detail::TermHits> window_hits(const ContextIndex& idx) {
        if (search_.one_by_one()) return window_hits_one_by_one(idx, c_);
        std::vector<detail::TermHits> out;
        out.reserve(idx.windows.size());
        for (const ContextIndex::Window& w : idx.windows) out.push_back(hits(w.lowered));
        return out;
    }

private:
    // Entities first, then numbers.
    static std::vector<std::string_view> distinct_terms(const ClaimTerms& c) {
        std::vector<std::string_view> out;
        out.reserve(c.ents.distinct.size() + c.nums.distinct.size());
        for (const Terms* list : {&c.ents, &c.nums})
            for (uint32_t j = 0; j < list->distinct.size(); ++j) out.push_back(list->distinct.at(j));
        return out;
    }

    const ClaimTerms& c_;
    TermSearch search_;
    std::vector<TermSearch::Found> found_;
};

// The score of one piece of evidence, searched directly: the plain form of
// the per-window counting in certify_claim.
Score window_score(const ClaimTerms& c, std::string_view lowered, const WordBag& words) {
    return score_from_counts(c, plain_hits(c, lowered), c.cw.overlap(words));
}

// numbers_near with the text's lower-case copy made already. Occurrences
// are found in the copy and mapped back, so the windows are measured in the
// text itself even where lower-casing changes a character's length.
std::vector<int32_t> numbers_near_in(std::string_view text, const text::LoweredText& lowered,
                                     std::string_view term_lowered, size_t span) {
    std::vector<int32_t> out;
    if (term_lowered.empty()) return out;
    const std::string& hay = lowered.lowered();
    size_t from = 0;
    for (size_t f; (f = find_bytes(hay, term_lowered, from)) != std::string_view::npos;
         from = f + term_lowered.size()) {
        size_t start = lowered.source_start(f), end = lowered.source_end(f + term_lowered.size());
        size_t a = start > span ? start - span : 0;
        size_t b = std::min(end + span, text.size());
        // A bound inside a character moves inward to the next boundary.
        while (a < b && is_continuation(text[a])) ++a;
        while (b > a && b < text.size() && is_continuation(text[b])) --b;
        std::string_view window = text.substr(a, b - a);
        for (std::string_view m : find_all(PatternId::Number, window))
            if (auto v = number_token_value(m)) out.push_back(*v);
        uint32_t present = detail::number_words_present(window);
        for (int32_t k = 0; k <= 12; ++k)
            if (present & (1u << k)) out.push_back(k);
    }
    return out;
}

double quote_support_normalized(std::string_view normalized_context, std::string_view claim_text) {
    std::string n = normalize_text(claim_text);
    if (n.empty()) return 0.0;
    if (!has_bytes(normalized_context, n)) return 0.0;
    return n.size() <= 80 ? 0.82 : 0.95;
}

// slot_support from the claim terms the lower-case context holds and the
// context's words.
double slot_support_from(const ClaimTerms& c, detail::TermHits context_hits, const WordBag& context_words,
                         double adequacy) {
    double b = c.cw.empty() ? 0.0 : 0.2 * static_cast<double>(c.cw.overlap(context_words)) / static_cast<double>(c.cw.size());
    if (!c.nums.lowered.empty() && share_of(context_hits.numbers, c.nums) < 1.0) return 0.0;
    if (!c.ents.lowered.empty() && share_of(context_hits.entities, c.ents) < 0.65) return 0.0;
    return std::min(0.35 * adequacy + 0.25 + b, 0.74);
}

std::string_view trim_option(std::string_view s) {
    for (;;) {
        size_t before = s.size();
        s = text::trim(s);
        while (!s.empty() && std::string_view(".?\"'").find(s.front()) != std::string_view::npos) s.remove_prefix(1);
        while (!s.empty() && std::string_view(".?\"'").find(s.back()) != std::string_view::npos) s.remove_suffix(1);
        if (s.size() == before) return s;
    }
}

enum class Relation { Neutral, Entailment, Contradiction };

struct RelationResult {
    Relation kind = Relation::Neutral;
    double strength = 0.0;
};

// "Which came first, X or Y?": the option the context's numbers favour.
std::optional<RelationResult> comparative_rule(const ContextIndex& idx, std::string_view claim_lowered) {
    std::string_view t = text::trim(idx.question);
    while (!t.empty() && t.back() == '?') t.remove_suffix(1);
    if (size_t comma = t.rfind(','); comma != std::string_view::npos) t = t.substr(comma + 1);
    for (std::string_view marker : {" first ", " more ", " older ", " earlier ", " larger ", " higher "}) {
        size_t at = find_ascii_nocase(t, marker);
        if (at != std::string_view::npos) {
            t = t.substr(at + marker.size());
            break;
        }
    }
    std::vector<std::string_view> options;
    size_t from = 0;
    for (;;) {
        size_t at = t.find(" or ", from);
        std::string_view piece = trim_option(t.substr(from, at == std::string_view::npos ? t.npos : at - from));
        if (piece.size() >= 2) options.push_back(piece);
        if (at == std::string_view::npos) break;
        from = at + 4;
    }
    if (options.size() != 2) return std::nullopt;
    std::string o1 = text::to_lower(options[0]), o2 = text::to_lower(options[1]);
    std::vector<int32_t> n1 = numbers_near_in(idx.before_question, *idx.before_question_lowered, o1, kNearSpan);
    std::vector<int32_t> n2 = numbers_near_in(idx.before_question, *idx.before_question_lowered, o2, kNearSpan);
    if (n1.empty() || n2.empty()) return std::nullopt;
    std::string q = text::to_lower(idx.question);
    const std::string* expected;
    if (contains_any(q, {"first", "earlier", "older", "started", "founded"})) {
        expected = *std::min_element(n1.begin(), n1.end()) > *std::min_element(n2.begin(), n2.end()) ? &o2 : &o1;
    } else if (contains_any(q, {"more", "most", "larger", "higher"})) {
        expected = *std::max_element(n1.begin(), n1.end()) < *std::max_element(n2.begin(), n2.end()) ? &o2 : &o1;
    } else {
        return std::nullopt;
    }
    if (contains(claim_lowered, *expected)) return RelationResult{Relation::Entailment, 0.76};
    if ((o1 != *expected && contains(claim_lowered, o1)) || (o2 != *expected && contains(claim_lowered, o2)))
        return RelationResult{Relation::Contradiction, 0.78};
    return std::nullopt;
}

double max_strength(const std::vector<ProofStep>& steps) {
    double m = 0.0;
    for (const ProofStep& s : steps) m = std::max(m, s.strength);
    return m;
}

}  // namespace

namespace {

// sentence_windows; `cut` tells whether a sentence was cut into pieces.
std::vector<std::string> windows_of(std::string_view text, size_t max_bytes, bool& cut) {
    std::vector<std::string> out;
    cut = false;
    for (const Sentence& s : split_sentences(text)) {
        if (s.text.size() <= max_bytes) {
            out.emplace_back(s.text);
            continue;
        }
        cut = true;
        size_t start = 0;
        while (start < s.text.size()) {
            size_t end = std::min(start + max_bytes, s.text.size());
            while (end < s.text.size() && is_continuation(s.text[end])) ++end;
            if (end == start) end = s.text.size();  // max_bytes of 0
            std::string_view piece = text::trim(s.text.substr(start, end - start));
            if (!piece.empty()) out.emplace_back(piece);
            start = end;
        }
    }
    if (out.empty()) {
        std::string_view head = first_chars(text, max_bytes);
        if (!head.empty()) out.emplace_back(head);
    }
    return out;
}

}  // namespace

std::vector<std::string> sentence_windows(std::string_view text, size_t max_bytes) {
    bool cut;
    return windows_of(text, max_bytes, cut);
}

double coverage_fraction(const std::vector<std::string>& terms, std::string_view lowered_text) {
    return coverage_lowered(lower_terms(terms), lowered_text);
}

std::vector<int32_t> numbers_near(std::string_view text, std::string_view term, size_t span) {
    return numbers_near_in(text, text::LoweredText(text), text::to_lower(term), span);
}

double quote_support(std::string_view context, std::string_view claim_text) {
    return quote_support_normalized(normalize_text(context), claim_text);
}

double slot_support(std::string_view context, std::string_view claim_text, double adequacy) {
    ClaimTerms c = claim_terms(claim_text);
    return slot_support_from(c, plain_hits(c, text::to_lower(context)), content_words(context), adequacy);
}

namespace detail {
std::vector<TermHits> window_term_hits(const ContextIndex& idx, const std::vector<std::string>& entities,
                                       const std::vector<std::string>& numbers) {
    ClaimTerms c{lower_terms(entities), lower_terms(numbers), {}};
    return ClaimTermSearch(c, 0).window_hits(idx);
}
}  // namespace detail

namespace reference {
std::vector<detail::TermHits> window_term_hits(const ContextIndex& idx, const std::vector<std::string>& entities,
                                               const std::vector<std::string>& numbers) {
    return window_hits_one_by_one(idx, ClaimTerms{lower_terms(entities), lower_terms(numbers), {}});
}
}  // namespace reference

ContextIndex index_context(std::string_view context) {
    ContextIndex idx;
    idx.context = context;
    bool cut = false;
    for (std::string& w : windows_of(context, kWindowBytes, cut)) {
        ContextIndex::Window win;
        win.lowered = text::to_lower(w);
        win.words = content_words(w);
        win.text = std::move(w);
        idx.windows.push_back(std::move(win));
    }
    for (uint32_t k = 0; k < idx.windows.size(); ++k) {
        const ContextIndex::Window& w = idx.windows[k];
        if (k > 0) idx.joined += '\n';
        idx.window_starts.push_back(idx.joined.size());
        idx.joined += w.lowered;
        for (const std::string& word : w.words.words()) idx.postings.emplace_back(word, k);
    }
    std::sort(idx.postings.begin(), idx.postings.end());
    idx.lowered = text::to_lower(context);
    idx.normalized = normalize_text(context);
    if (cut) {
        idx.words = content_words(context);
    } else {
        // Windows are the context's sentences, trimmed of white space, so
        // every word boundary of a window is one of the context too: the
        // context's words are those of its windows, read off the postings.
        std::vector<std::string> words;
        for (size_t i = 0; i < idx.postings.size(); ++i)
            if (i == 0 || idx.postings[i].first != idx.postings[i - 1].first) words.emplace_back(idx.postings[i].first);
        idx.words = WordBag::from_sorted_unique(std::move(words));
    }
    idx.question = question_from_context(context);
    if (!idx.question.empty()) {
        idx.before_question = context.substr(0, find_ascii_nocase(context, "question:"));
        idx.before_question_lowered.emplace(idx.before_question);
    }
    return idx;
}

Certificate certify_claim(const Claim& claim, std::string_view context, const WitnessThresholds& thresholds) {
    return certify_claim(claim, index_context(context), thresholds);
}

Certificate certify_claim(const Claim& claim, const ContextIndex& idx, const WitnessThresholds& thresholds) {
    return certify_indexed(claim, idx, thresholds, false);
}

namespace reference {
Certificate certify_claim(const Claim& claim, std::string_view context, const WitnessThresholds& thresholds) {
    return certify_indexed(claim, index_context(context), thresholds, true);
}
}  // namespace reference

Certificate certify_indexed(const Claim& claim, const ContextIndex& idx, const WitnessThresholds& thresholds,
                            bool plain) {
    const std::string& ct = claim.text;
    ClaimTerms terms = claim_terms(ct);

    // Score every window; keep the best four (rank, score, length descending;
    // context order among equals).
    struct Scored {
        size_t index;
        double rank;
        Score s;
    };
    std::vector<Scored> scored;
    scored.reserve(idx.windows.size());
    // The claim terms a lower-case text holds: by one search per term over
    // it (plain), or by the claim's term search.
    std::optional<ClaimTermSearch> search;
    if (!plain) search.emplace(terms);
    auto hits = [&](std::string_view lowered) { return plain ? plain_hits(terms, lowered) : search->hits(lowered); };
    if (plain) {
        for (size_t i = 0; i < idx.windows.size(); ++i) {
            Score s = window_score(terms, idx.windows[i].lowered, idx.windows[i].words);
            scored.push_back({i, 3 * s.fe + 2 * s.fn + s.ov + s.score, s});
        }
    } else {
        // Per window: the claim terms it contains, and how many claim words
        // it holds, from the word postings.
        const size_t n = idx.windows.size();
        std::vector<detail::TermHits> term_hits = search->window_hits(idx);
        std::vector<uint32_t> word_hits(n, 0);
        for (const std::string& w : terms.cw.words()) {
            auto it = std::lower_bound(idx.postings.begin(), idx.postings.end(), std::pair<std::string_view, uint32_t>(w, 0));
            for (; it != idx.postings.end() && it->first == w; ++it) ++word_hits[it->second];
        }
        for (size_t i = 0; i < n; ++i) {
            Score s = score_from_counts(terms, term_hits[i], word_hits[i]);
            scored.push_back({i, 3 * s.fe + 2 * s.fn + s.ov + s.score, s});
        }
    }
    auto better = [&](const Scored& a, const Scored& b) {
        if (a.rank != b.rank) return a.rank > b.rank;
        if (a.s.score != b.s.score) return a.s.score > b.s.score;
        size_t la = idx.windows[a.index].text.size(), lb = idx.windows[b.index].text.size();
        if (la != lb) return la > lb;
        return a.index < b.index;
    };
    size_t keep = std::min(kKeptWindows, scored.size());
    std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(keep), scored.end(), better);
    scored.resize(keep);

    std::string evidence;
    std::string evidence_lowered;
    WordBag union_words;
    for (size_t k = 0; k < scored.size(); ++k) {
        const ContextIndex::Window& w = idx.windows[scored[k].index];
        if (k > 0) evidence += '\n';
        evidence += w.text;
        union_words = union_words.merged(w.words);
    }
    evidence_lowered = text::to_lower(evidence);
    double combined = score_from_counts(terms, hits(evidence_lowered), terms.cw.overlap(union_words)).score;
    double a = combined;
    for (const Scored& s : scored) a = std::max(a, s.s.score);
    std::string_view first_window = scored.empty() ? std::string_view() : idx.windows[scored[0].index].text;

    std::vector<ProofStep> support, contradiction;
    const bool no_question = idx.question.empty();
    double qs = 0.0, ss = 0.0;
    if (no_question) {
        qs = quote_support_normalized(idx.normalized, ct);
        if (qs > 0) support.push_back({"quote_support", "quote_strength=" + plain_number(qs), qs});
        ss = slot_support_from(terms, hits(idx.lowered), idx.words, a);
        if (ss > 0) support.push_back({"slot_support", "adequacy=" + plain_number(a), ss});
    }

    RelationResult rel;
    if (!no_question) {
        if (contains(text::to_lower(idx.question), " or "))
            if (auto r = comparative_rule(idx, text::to_lower(ct))) rel = *r;
    } else if (qs >= 0.82) {
        rel = {Relation::Entailment, std::min(qs, 0.85)};
    } else {
        std::vector<std::string> cn, en;
        for (std::string& n : extract_numbers(ct))
            if (!n.empty()) cn.push_back(std::move(n));
        if (a >= 0.72 && !cn.empty()) {
            for (std::string& n : extract_numbers(evidence))
                if (!n.empty()) en.push_back(std::move(n));
        }
        if (a >= 0.72 && !cn.empty() && !en.empty()) {
            // The evidence's numbers as a set: both sides may hold many.
            WordBag evidence_numbers(std::move(en));
            bool missing = false;
            for (const std::string& n : cn)
                if (!evidence_numbers.contains(n)) missing = true;
            rel = missing ? RelationResult{Relation::Contradiction, 0.66} : RelationResult{Relation::Entailment, 0.68};
        } else if (a >= 0.88 && ss >= 0.7) {
            rel = {Relation::Entailment, 0.66};
        }
    }
    if (rel.kind == Relation::Entailment)
        support.push_back({"local_entailment", std::string(first_chars(evidence, kRelationExcerpt)), rel.strength});
    else if (rel.kind == Relation::Contradiction)
        contradiction.push_back(
            {"local_contradiction", std::string(first_chars(evidence, kRelationExcerpt)), rel.strength});

    double sup = max_strength(support), con = max_strength(contradiction);
    Certificate cert;
    if (con >= thresholds.contradiction_threshold) {
        cert.label = "contradicted";
        cert.risk = 0.92;
        cert.proof_path = std::move(contradiction);
        cert.proof_path.insert(cert.proof_path.end(), support.begin(), support.end());
    } else if (sup >= thresholds.support_threshold) {
        cert.label = "grounded";
        cert.risk = round_to(std::max((1.0 - sup) * 0.35, 0.05), 4);
        cert.proof_path = std::move(support);
    } else if (a >= thresholds.adequacy_threshold) {
        support.push_back({"evidence_adequacy", std::string(first_chars(first_window, kAdequacyExcerpt)), a});
        cert.label = "unsupported";
        cert.risk = 0.8;
        cert.proof_path = std::move(support);
    } else {
        cert.label = "unknown";
        cert.risk = 0.55;
        cert.proof_path = {{"weak_evidence", std::string(first_chars(first_window, kAdequacyExcerpt)), a}};
    }
    cert.claim_id = claim.id;
    cert.claim_text = ct;
    cert.support_strength = round_to(sup, 4);
    cert.contradiction_strength = round_to(con, 4);
    cert.evidence_adequacy = round_to(a, 4);
    return cert;
}

}  // namespace corvane::witness
