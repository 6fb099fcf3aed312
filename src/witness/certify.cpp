// Claim certification: the context is cut into evidence windows, the best
// windows for a claim are combined, and a fixed ladder of checks (quotation,
// slot agreement, a comparative-question rule, number agreement) yields the
// label, the risk and the proof path.
#include <algorithm>
#include <charconv>
#include <cmath>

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
// Up to this many bytes read (terms times text), a search is made term by
// term rather than by an automaton, whose building would cost more.
constexpr size_t kOneByOneBytes = size_t{1} << 20;

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Shortest decimal text that reads back to v, never with an exponent, and
// without a fractional part when v is whole ("1", "0.82").
std::string plain_number(double v) {
    if (!std::isfinite(v)) return format_double(v);
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

using detail::ClaimTerms;
using detail::TermHits;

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

// quote_support of a claim whose normalised text is n, given whether the
// normalised context contains it.
double quote_strength(std::string_view n, bool quoted) {
    if (n.empty() || !quoted) return 0.0;
    return n.size() <= 80 ? 0.82 : 0.95;
}

double quote_support_normalized(std::string_view normalized_context, std::string_view claim_text) {
    std::string n = normalize_text(claim_text);
    return quote_strength(n, has_bytes(normalized_context, n));
}

// slot_support from the claim terms the lower-case context holds and the
// context's words.
double slot_support_from(const ClaimTerms& c, TermHits context_hits, const WordBag& context_words, double adequacy) {
    double b = c.cw.empty() ? 0.0 : 0.2 * static_cast<double>(c.cw.overlap(context_words)) / static_cast<double>(c.cw.size());
    if (!c.nums.lowered.empty() && c.nums.share(context_hits.numbers) < 1.0) return 0.0;
    if (!c.ents.lowered.empty() && c.ents.share(context_hits.entities) < 0.65) return 0.0;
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

// "Which came first, X or Y?": the two options and the one the numbers near
// them in the context before the question favour; nothing when the question
// has not two options, either has no number near it, or the question asks
// for neither the earliest nor the largest.
std::optional<ContextIndex::Comparative> comparative_of(std::string_view context, std::string_view question,
                                                        const std::string& question_lowered) {
    std::string_view t = text::trim(question);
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
    ContextIndex::Comparative cmp{{text::to_lower(options[0]), text::to_lower(options[1])}, 0};
    std::string_view before = context.substr(0, find_ascii_nocase(context, "question:"));
    text::LoweredText before_lowered(before);
    std::vector<int32_t> n1 = numbers_near_in(before, before_lowered, cmp.options[0], kNearSpan);
    std::vector<int32_t> n2 = numbers_near_in(before, before_lowered, cmp.options[1], kNearSpan);
    if (n1.empty() || n2.empty()) return std::nullopt;
    const std::string& q = question_lowered;
    if (contains_any(q, {"first", "earlier", "older", "started", "founded"})) {
        cmp.expected = *std::min_element(n1.begin(), n1.end()) > *std::min_element(n2.begin(), n2.end()) ? 1 : 0;
    } else if (contains_any(q, {"more", "most", "larger", "higher"})) {
        cmp.expected = *std::max_element(n1.begin(), n1.end()) < *std::max_element(n2.begin(), n2.end()) ? 1 : 0;
    } else {
        return std::nullopt;
    }
    return cmp;
}

// The relation of a claim to the option a comparative question expects.
std::optional<RelationResult> comparative_relation(const ContextIndex::Comparative& cmp, std::string_view claim_lowered) {
    const std::string& expected = cmp.options[cmp.expected];
    if (contains(claim_lowered, expected)) return RelationResult{Relation::Entailment, 0.76};
    for (const std::string& option : cmp.options)
        if (option != expected && contains(claim_lowered, option)) return RelationResult{Relation::Contradiction, 0.78};
    return std::nullopt;
}

double max_strength(const std::vector<ProofStep>& steps) {
    double m = 0.0;
    for (const ProofStep& s : steps) m = std::max(m, s.strength);
    return m;
}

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

// The ladder of checks on one claim, from what its terms found in the
// context: its best windows, the terms the whole context holds, and its
// quote support. evidence_hits(lowered) gives the claim terms the lower-case
// evidence text holds.
template <class EvidenceHits>
Certificate certify_from(const Claim& claim, const ClaimTerms& terms, const ContextIndex& idx,
                         const detail::ClaimEvidence& found, double qs, const WitnessThresholds& thresholds,
                         EvidenceHits&& evidence_hits) {
    const std::string& ct = claim.text;
    std::string evidence;
    WordBag union_words;
    for (size_t k = 0; k < found.kept.size(); ++k) {
        const ContextIndex::Window& w = idx.windows[found.kept[k].window];
        if (k > 0) evidence += '\n';
        evidence += w.text;
        union_words = union_words.merged(w.words);
    }
    std::string evidence_lowered = text::to_lower(evidence);
    double a = detail::score_evidence(terms, evidence_hits(evidence_lowered), terms.cw.overlap(union_words)).score;
    for (const detail::KeptWindow& w : found.kept) a = std::max(a, w.score.score);
    std::string_view first_window = found.kept.empty() ? std::string_view() : idx.windows[found.kept[0].window].text;

    std::vector<ProofStep> support, contradiction;
    const bool no_question = idx.question.empty();
    double ss = 0.0;
    if (no_question) {
        if (qs > 0) support.push_back({"quote_support", "quote_strength=" + plain_number(qs), qs});
        ss = slot_support_from(terms, found.in_context, idx.words, a);
        if (ss > 0) support.push_back({"slot_support", "adequacy=" + plain_number(a), ss});
    }

    RelationResult rel;
    if (!no_question) {
        if (idx.comparative)
            if (auto r = comparative_relation(*idx.comparative, text::to_lower(ct))) rel = *r;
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

}  // namespace

std::vector<std::string> sentence_windows(std::string_view text, size_t max_bytes) {
    bool cut;
    return windows_of(text, max_bytes, cut);
}

std::vector<int32_t> numbers_near(std::string_view text, std::string_view term, size_t span) {
    return numbers_near_in(text, text::LoweredText(text), text::to_lower(term), span);
}

double quote_support(std::string_view context, std::string_view claim_text) {
    return quote_support_normalized(normalize_text(context), claim_text);
}

double slot_support(std::string_view context, std::string_view claim_text, double adequacy) {
    ClaimTerms c = detail::claim_terms(claim_text);
    return slot_support_from(c, detail::count_terms(c, text::to_lower(context)), content_words(context), adequacy);
}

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
    idx.by_length.resize(idx.windows.size());
    for (uint32_t k = 0; k < idx.by_length.size(); ++k) idx.by_length[k] = k;
    std::stable_sort(idx.by_length.begin(), idx.by_length.end(), [&](uint32_t a, uint32_t b) {
        return idx.windows[a].text.size() > idx.windows[b].text.size();
    });
    idx.lowered = text::to_lower(context);
    idx.normalized = normalize_text(context);
    if (cut) {
        idx.words = content_words(context);
    } else {
        // Windows are the context's sentences, trimmed of white space, so
        // every word boundary of a window is one of the context too: the
        // context's words are those of its windows.
        std::vector<std::string_view> all;
        for (const ContextIndex::Window& w : idx.windows) all.insert(all.end(), w.words.words().begin(), w.words.words().end());
        std::sort(all.begin(), all.end());
        all.erase(std::unique(all.begin(), all.end()), all.end());
        idx.words = WordBag::from_sorted_unique(std::vector<std::string>(all.begin(), all.end()));
    }
    idx.question = question_from_context(context);
    if (!idx.question.empty()) {
        idx.question_lowered = text::to_lower(idx.question);
        if (contains(idx.question_lowered, " or "))
            idx.comparative = comparative_of(context, idx.question, idx.question_lowered);
    }
    return idx;
}

std::vector<Certificate> certify_claims(std::span<const Claim> claims, const ContextIndex& idx,
                                        const WitnessThresholds& thresholds) {
    std::vector<ClaimTerms> terms;
    terms.reserve(claims.size());
    for (const Claim& c : claims) terms.push_back(detail::claim_terms(c.text));
    detail::ClaimItems items(terms);
    std::vector<detail::ClaimEvidence> found = detail::claim_evidence(idx, items, kKeptWindows);

    // Quote support, without a question: which claims' normalised texts the
    // normalised context contains, found by one automaton for all of them
    // (or one search each when that reads little).
    std::vector<double> qs(claims.size(), 0.0);
    if (idx.question.empty()) {
        std::vector<std::string> normalized;
        normalized.reserve(claims.size());
        for (const Claim& c : claims) normalized.push_back(normalize_text(c.text));
        std::vector<std::string_view> views(normalized.begin(), normalized.end());
        std::vector<TermSearch::Found> quoted;
        const bool few = views.size() * idx.normalized.size() <= kOneByOneBytes;
        TermSearch(views, few ? views.size() : TermSearch::kOneByOne).find_in(idx.normalized, quoted);
        for (const TermSearch::Found& q : quoted) qs[q.term] = quote_strength(normalized[q.term], true);
    }

    std::vector<Certificate> out;
    out.reserve(claims.size());
    for (uint32_t i = 0; i < claims.size(); ++i) {
        // The evidence (at most four windows) is searched term by term, which
        // beats a walk of the large automaton of all claims' terms, unless
        // the claim has so many terms that the walk reads less.
        const ClaimTerms& t = terms[i];
        auto evidence_hits = [&](std::string_view lowered) {
            size_t n_terms = t.ents.distinct.size() + t.nums.distinct.size();
            return n_terms * lowered.size() <= kOneByOneBytes ? detail::count_terms(t, lowered)
                                                               : items.hits(i, lowered);
        };
        out.push_back(certify_from(claims[i], t, idx, found[i], qs[i], thresholds, evidence_hits));
    }
    return out;
}

Certificate certify_claim(const Claim& claim, std::string_view context, const WitnessThresholds& thresholds) {
    return std::move(certify_claims(std::span(&claim, 1), index_context(context), thresholds).front());
}

namespace reference {
Certificate certify_claim(const Claim& claim, std::string_view context, const WitnessThresholds& thresholds) {
    ContextIndex idx = index_context(context);
    ClaimTerms terms = detail::claim_terms(claim.text);
    detail::ClaimEvidence found = std::move(reference::claim_evidence(idx, std::span(&terms, 1), kKeptWindows).front());
    double qs = quote_support_normalized(idx.normalized, claim.text);
    return certify_from(claim, terms, idx, found, qs, thresholds,
                        [&](std::string_view lowered) { return detail::count_terms(terms, lowered); });
}
}  // namespace reference

}  // namespace corvane::witness
