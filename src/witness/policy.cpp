// The verifier's top-level operation: claims, certificates and the summary
// score of an answer, then the policy (audit, annotate or strict) under the
// answer's profile.
#include <algorithm>
#include <chrono>

#include "base/strings.h"
#include "base/text.h"
#include "witness/witness.h"

namespace corvane::witness {

namespace {

// Profile names taken as given once resolve_profile has trimmed and lower-cased the input and
// turned hyphens into underscores, so " Benchmark-QA " resolves to "benchmark_qa".
constexpr std::string_view kCanonicalProfiles[] = {"qa", "rag", "code", "chat", "summary", "dialogue", "benchmark_qa"};
// The most claim lines append_claim_list writes: nine certificates give six lines and then "... 3
// more".
constexpr size_t kListedClaims = 6;

// Pieces between line feeds, a trailing carriage return removed; a line feed
// at the very end gives no extra empty line.
std::vector<std::string_view> lines_of(std::string_view s) {
    std::vector<std::string_view> lines;
    size_t from = 0;
    // Empty input yields no lines, while each line feed still closes a line, so "a\n\nb" gives
    // "a", "" and "b".
    while (from < s.size()) {
        size_t nl = s.find('\n', from);
        std::string_view line = s.substr(from, nl == std::string_view::npos ? s.npos : nl - from);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        from = nl + 1;
    }
    return lines;
}

void append_claim_line(std::string& out, const Certificate& c) {
    // The line feed comes first, so the list starts on a new line after whatever out already
    // holds.
    out += "\n- ";
    out += c.label;
    out += ": ";
    out += c.claim_text;
}

void append_claim_list(std::string& out, const std::vector<const Certificate*>& certs) {
    for (size_t i = 0; i < certs.size() && i < kListedClaims; ++i) append_claim_line(out, *certs[i]);
    if (certs.size() > kListedClaims) {
        out += "\n- ... ";
        out += std::to_string(certs.size() - kListedClaims);
        out += " more";
    }
}

// Removes [from, to) of out, joining what is left by one line feed.
void cut(std::string& out, size_t from, size_t to) {
    // White space on both sides of the removed span is dropped before joining, so cutting "B."
    // from "A. B. C." gives "A.\nC.". The final trim keeps a cut at either end from leaving a
    // stray line feed.
    std::string joined(text::trim_end(std::string_view(out).substr(0, from)));
    joined += '\n';
    joined += text::trim_start(std::string_view(out).substr(to));
    out.assign(text::trim(joined));
}

void cut_claim(std::string& out, const std::string& claim) {
    // Only the first exact occurrence is removed per call.
    size_t p = out.find(claim);
    if (p != std::string::npos) {
        cut(out, p, p + claim.size());
        return;
    }
    // This is the fallback when the claim is not found verbatim: a sentence is cut when it holds
    // at least 72% of the claim's content words. A claim with no content words cuts nothing, which
    // also keeps the share below from dividing by zero.
    WordBag w = content_words(claim);
    if (w.empty()) return;
    std::vector<Sentence> sentences = split_sentences(out);
    // Sentences are tried from last to first, so the latest qualifying one goes. With four claim
    // words, a sentence sharing three (0.75) is cut and one sharing two (0.5) is not.
    for (size_t k = sentences.size(); k-- > 0;) {
        const Sentence& s = sentences[k];
        double share = static_cast<double>(w.overlap(content_words(s.text))) / static_cast<double>(w.size());
        if (share >= 0.72) {
            // The end is clamped to the text's length before cutting.
            size_t end = std::min<size_t>(s.start + s.text.size(), out.size());
            cut(out, s.start, end);
            return;
        }
    }
}

// Trailing white space off every line, lone bullet signs dropped, runs of
// blank lines shrunk to one, the whole trimmed.
std::string tidy(std::string_view s) {
    std::string out;
    bool have_line = false, last_blank = false;
    for (std::string_view line : lines_of(s)) {
        line = text::trim_end(line);
        std::string_view rest = text::trim_start(line);
        if (rest == "-" || rest == "*") continue;
        bool blank = line.empty();
        // A blank line is written only when the line kept before it was not blank. Blank lines at
        // the very start pass this test but fall to the final trim.
        if (blank && have_line && last_blank) continue;
        if (have_line) out += '\n';
        out += line;
        have_line = true;
        last_blank = blank;
    }
    return std::string(text::trim(out));
}

std::string strict_rewrite(std::string_view answer, const std::vector<const Certificate*>& flagged,
                           std::string_view profile, uint64_t& n_suppressed, uint64_t& n_warned) {
    std::vector<const Certificate*> suppressed, warned;
    // Each flagged certificate goes to exactly one of the two lists, decided by should_suppress
    // under the resolved profile.
    for (const Certificate* c : flagged) (should_suppress(*c, profile) ? suppressed : warned).push_back(c);
    // The longest claims are cut first, so a shorter claim lying inside a longer one cannot break
    // the longer one's exact match. The stable sort keeps answer order among claims of equal
    // length.
    std::stable_sort(suppressed.begin(), suppressed.end(), [](const Certificate* a, const Certificate* b) {
        return a->claim_text.size() > b->claim_text.size();
    });
    std::string out(answer);
    for (const Certificate* c : suppressed) cut_claim(out, c->claim_text);
    out = tidy(out);
    if (!suppressed.empty()) {
        // When the cuts leave nothing, the whole answer is replaced by a fixed notice.
        if (text::trim(out).empty()) {
            out = "Corvane WITNESS suppressed this answer because its factual claims lacked support.";
        } else if (out != answer) {
            out += "\n\n[Corvane WITNESS suppressed ";
            out += std::to_string(suppressed.size());
            out += " unsupported factual claim(s).]";
        }
    }
    // Warnings are appended whether or not anything was suppressed.
    if (!warned.empty()) {
        out += "\n\n[Corvane WITNESS warning: some factual claims could not be fully verified:";
        append_claim_list(out, warned);
        out += "]";
    }
    n_suppressed = suppressed.size();
    n_warned = warned.size();
    return out;
}

}  // namespace

bool should_suppress(const Certificate& c, std::string_view profile) {
    // Grounded is never suppressed and contradicted always is. Unsupported is kept only in chat
    // and dialogue. Unknown in chat, dialogue and summary is cut only at risk 0.75 or more, and
    // elsewhere always, so an unknown with risk 0.6 is warned under "summary" but suppressed under
    // "qa". Any other label is kept.
    if (c.label == "grounded") return false;
    if (c.label == "contradicted") return true;
    bool conversational = profile == "chat" || profile == "dialogue";
    if (c.label == "unsupported") return !conversational;
    if (c.label == "unknown") return (conversational || profile == "summary") ? c.risk >= 0.75 : true;
    return false;
}

std::string resolve_profile(std::string_view profile, std::string_view answer) {
    std::string p = text::to_lower(text::trim(profile));
    std::replace(p.begin(), p.end(), '-', '_');
    for (std::string_view canonical : kCanonicalProfiles)
        if (p == canonical) return p;
    if (p == "summarization") return "summary";
    std::string lowered = text::to_lower(answer);
    // A name outside the canonical set and its alias is ignored, and the profile is guessed from
    // the answer instead: any of these substrings in the lower-cased text makes it "code".
    if (contains_any(lowered, {"```", ".py", ".rs", "function", "class "})) return "code";
    size_t bullets = 0;
    for (std::string_view line : lines_of(answer)) {
        std::string_view rest = text::trim_start(line);
        if (rest.size() >= 2 && rest.starts_with("- ")) ++bullets;
    }
    // Answers under 901 bytes with fewer than three "- " bullet lines count as "rag". A 500-byte
    // answer with four bullets, or any answer of 901 bytes or more, is "summary".
    if (answer.size() < 901 && bullets < 3) return "rag";
    return "summary";
}

WitnessPayload analyze_with_policy(std::string_view context, std::string_view answer, std::string_view mode,
                                   std::string_view profile, const WitnessThresholds& thresholds) {
    // Timing covers claim extraction, context indexing and certification, not the policy step
    // below.
    auto t0 = std::chrono::steady_clock::now();
    WitnessPayload payload;
    WitnessResult& r = payload.witness;
    r.output.assign(answer);
    std::vector<Claim> claims = extract_claims(answer);
    // With no claims the context is never indexed, no certificates exist and the score below is
    // 1.0.
    if (!claims.empty()) {
        r.certificates = certify_claims(claims, index_context(context), thresholds);
    }
    double risk_sum = 0.0;
    for (const Certificate& c : r.certificates) {
        risk_sum += c.risk;
        // Any label outside the three named ones counts as unknown.
        if (c.label == "grounded") ++r.n_grounded;
        else if (c.label == "unsupported") ++r.n_unsupported;
        else if (c.label == "contradicted") ++r.n_contradicted;
        else ++r.n_unknown;
    }
    // The score is one minus the mean risk, clamped to [0, 1]: risks 0.2 and 0.6 give 0.6.
    r.summary_score = r.certificates.empty()
                          ? 1.0
                          : std::clamp(1.0 - risk_sum / static_cast<double>(r.certificates.size()), 0.0, 1.0);
    auto elapsed = std::chrono::steady_clock::now() - t0;
    r.latency_ms = std::chrono::duration<double>(elapsed).count() * 1000.0;

    WitnessRewrite& w = payload.policy;
    w.mode = text::to_lower(text::trim(mode));
    w.profile = resolve_profile(profile, answer);
    std::vector<const Certificate*> flagged;
    // These are pointers into r.certificates, which this function does not change afterwards, so
    // they stay valid while used.
    for (const Certificate& c : r.certificates)
        if (c.label != "grounded") flagged.push_back(&c);
    w.flagged_count = flagged.size();
    w.output.assign(answer);
    // A mode other than audit, off, strict or annotate also leaves the answer as it is, with
    // changed at its default.
    if (w.mode == "audit" || w.mode == "off" || flagged.empty()) {
        // The answer as it is.
    } else if (w.mode == "strict") {
        w.output = strict_rewrite(answer, flagged, w.profile, w.suppressed_count, w.warned_count);
        w.changed = w.output != answer;
    } else if (w.mode == "annotate") {
        // Annotate lists every flagged claim, not only those strict would warn about, and always
        // marks the output changed.
        w.output.assign(text::trim_end(answer));
        w.output += "\n\n[Corvane WITNESS] Verification warnings:";
        append_claim_list(w.output, flagged);
        w.changed = true;
        w.warned_count = flagged.size();
    }
    payload.output = w.output;
    return payload;
}

}  // namespace corvane::witness
