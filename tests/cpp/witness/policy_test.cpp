/*
 * Tests the policy step that follows claim certification. It covers which certificates are
 * suppressed per profile and how mode and profile strings are normalised or inferred from the
 * answer. It also covers what audit, off, strict and annotate modes do to the answer text, plus
 * the JSON writers for claims and payloads. analyze runs the whole pipeline with default
 * thresholds; tests that need one exact label change a single threshold and name the profile.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "witness/witness.h"

namespace corvane::witness {
namespace {

// The default profile "auto" makes the profile depend on the answer itself.
WitnessPayload analyze(std::string_view context, std::string_view answer, std::string_view mode,
                       std::string_view profile = "auto") {
    return analyze_with_policy(context, answer, mode, profile, WitnessThresholds{});
}

// Sets only the label and risk, which is all should_suppress reads in these cases.
Certificate cert(std::string label, double risk) {
    Certificate c;
    c.label = std::move(label);
    c.risk = risk;
    return c;
}

// The qa, rag, code and benchmark_qa profiles suppress every label except grounded. Chat and
// dialogue keep the unsupported claim at 0.8 and the unknown one at 0.55 but suppress the
// contradicted one and the unknown one at 0.75. Summary keeps only the unknown one at 0.55.
TEST(WitnessPolicy, SuppressionRule) {
    struct Case {
        const char* label;
        double risk;
        bool qa, chat, summary;
    } cases[] = {
        {"contradicted", 0.92, true, true, true},
        {"unsupported", 0.8, true, false, true},
        {"unknown", 0.55, true, false, false},
        {"unknown", 0.75, true, true, true},
        {"grounded", 0.05, false, false, false},
    };
    for (const Case& c : cases) {
        Certificate x = cert(c.label, c.risk);
        for (const char* p : {"qa", "rag", "code", "benchmark_qa"}) EXPECT_EQ(should_suppress(x, p), c.qa) << c.label;
        for (const char* p : {"chat", "dialogue"}) EXPECT_EQ(should_suppress(x, p), c.chat) << c.label;
        EXPECT_EQ(should_suppress(x, "summary"), c.summary) << c.label;
    }
}

// The mode is trimmed and lower-cased but not mapped, so "strict-mode" is kept as given. Profile
// names take aliases and case or hyphen forms, and unknown or empty names become rag.
TEST(WitnessPolicy, ModeAndProfileNormalisation) {
    EXPECT_EQ(analyze("", "", " Strict ").policy.mode, "strict");
    EXPECT_EQ(analyze("", "", "strict-mode").policy.mode, "strict-mode");
    // At 900 bytes, plain prose and an answer with two bullet lines stay rag. Adding a third
    // bullet line, still 900 bytes after the cut to 896, gives summary, as do 901 bytes of prose.
    // Bullets with no text give rag.
    std::string prose(900, 'a');
    std::string two_bullets = "- a\n  - b\n" + std::string(890, 'a');
    struct Case {
        std::string profile, answer, resolved;
    } cases[] = {
        {"Benchmark-QA", "", "benchmark_qa"},
        {" Summarization ", "", "summary"},
        {"CHAT", "", "chat"},
        {"auto", "text", "rag"},
        {"", "text", "rag"},
        {"xyz", "text", "rag"},
        {"auto", "see ```x```", "code"},
        {"auto", "a Function here", "code"},
        {"auto", prose, "rag"},
        {"auto", prose + "a", "summary"},
        {"auto", two_bullets, "rag"},
        {"auto", "- c\n" + two_bullets.substr(0, 896), "summary"},
        {"auto", "-\n- \n", "rag"},
    };
    for (const Case& c : cases) EXPECT_EQ(resolve_profile(c.profile, c.answer), c.resolved) << c.profile;
}

// "12" is contained in "120": a claim of 12 entries is adequate but contradicted by its numbers.
const char* kContext = "Redis stores session data. The cache holds 120 entries. Workers poll every 5 seconds.";

// Audit leaves all three output fields unchanged. It counts unsupported, contradicted and unknown
// claims as flagged but neither suppresses nor warns. summary_score is one minus the mean risk
// over all certificates.
TEST(WitnessPolicy, AuditLeavesTheAnswer) {
    const std::string answer = "The cache holds 40 entries. Workers poll every 5 seconds. Mongo keeps the logs.";
    WitnessPayload p = analyze(kContext, answer, "audit");
    const WitnessResult& r = p.witness;
    EXPECT_EQ(r.output, answer);
    EXPECT_EQ(p.policy.output, answer);
    EXPECT_EQ(p.output, answer);
    EXPECT_FALSE(p.policy.changed);
    EXPECT_EQ(p.policy.flagged_count, r.n_unsupported + r.n_contradicted + r.n_unknown);
    EXPECT_GT(p.policy.flagged_count, 0u);
    EXPECT_EQ(p.policy.suppressed_count + p.policy.warned_count, 0u);
    EXPECT_EQ(r.certificates.size(), r.n_grounded + p.policy.flagged_count);
    double sum = 0;
    for (const Certificate& c : r.certificates) sum += c.risk;
    EXPECT_DOUBLE_EQ(r.summary_score, 1 - sum / r.certificates.size());
    EXPECT_GE(r.latency_ms, 0.0);
    // "off" and the unrecognised mode "loud" also leave the answer unchanged.
    EXPECT_FALSE(analyze(kContext, answer, "off").policy.changed);
    EXPECT_FALSE(analyze(kContext, answer, "loud").policy.changed);
}

// With no certificates, summary_score is 1.0, where the mean-risk formula of the audit test has no
// value.
TEST(WitnessPolicy, EmptyAnswer) {
    for (const char* mode : {"audit", "strict", "annotate", "off"}) {
        WitnessPayload p = analyze("ctx", "", mode);
        EXPECT_TRUE(p.witness.certificates.empty());
        EXPECT_EQ(p.witness.summary_score, 1.0);
        EXPECT_EQ(p.policy.output, "");
        EXPECT_FALSE(p.policy.changed);
    }
}

TEST(WitnessPolicy, StrictCutsAndNotices) {
    // Nothing flagged: runs of blank lines stay.
    const std::string grounded = "Workers poll every 5 seconds.\n\n\n\nRedis stores session data.";
    EXPECT_EQ(analyze(kContext, grounded, "strict").policy.output, grounded);

    // A contradicted claim is cut; the rest is joined by a line feed.
    const std::string answer = "Redis stores session data. The cache holds 12 entries. Workers poll every 5 seconds.";
    // The lowered threshold yields exactly one contradicted claim, the 12-against-120 one, which
    // the assert pins.
    WitnessThresholds t;
    t.contradiction_threshold = 0.6;
    WitnessPayload p = analyze_with_policy(kContext, answer, "strict", "rag", t);
    ASSERT_EQ(p.witness.n_contradicted, 1u);
    EXPECT_EQ(p.policy.output,
              "Redis stores session data.\nWorkers poll every 5 seconds.\n\n"
              "[Corvane WITNESS suppressed 1 unsupported factual claim(s).]");
    EXPECT_TRUE(p.policy.changed);
    EXPECT_EQ(p.policy.suppressed_count, 1u);
    EXPECT_EQ(p.policy.warned_count, 0u);

    // Everything cut: the whole-answer notice.
    WitnessPayload all = analyze("", "Mongo keeps 9 logs.", "strict", "qa");
    EXPECT_EQ(all.policy.output, "Corvane WITNESS suppressed this answer because its factual claims lacked support.");
    EXPECT_EQ(all.policy.suppressed_count, 1u);

    // A bullet whose claim is cut leaves no lone bullet sign.
    WitnessPayload bullets = analyze("", "intro line here\n- Mongo keeps 9 logs\n\n\n- tail", "strict", "qa");
    EXPECT_EQ(bullets.policy.output,
              "intro line here\n- tail\n\n[Corvane WITNESS suppressed 1 unsupported factual claim(s).]");
}

// In chat, strict mode warns instead of cutting. It appends the label and claim after the answer,
// which loses its trailing spaces and line feed. The lowered adequacy_threshold yields the single
// unsupported claim the assert pins.
TEST(WitnessPolicy, StrictWarnsInChat) {
    WitnessThresholds t;
    t.adequacy_threshold = 0.1;
    const std::string answer = "Postgres caches query plans  \n";
    WitnessPayload p = analyze_with_policy("The database caches query plans for an hour.", answer, "strict", "chat", t);
    ASSERT_EQ(p.witness.n_unsupported, 1u);
    EXPECT_EQ(p.policy.output,
              "Postgres caches query plans\n\n[Corvane WITNESS warning: some factual claims could not be fully "
              "verified:\n- unsupported: Postgres caches query plans]");
    EXPECT_EQ(p.policy.warned_count, 1u);
    EXPECT_EQ(p.policy.suppressed_count, 0u);
    EXPECT_TRUE(p.policy.changed);
}

TEST(WitnessPolicy, StrictFallsBackToSentences) {
    // The claim text differs from the answer (table cells joined anew), so the
    // sentence sharing its words is cut instead.
    WitnessPayload p = analyze("", "it went fine.\n|Mongo|9 logs|", "strict", "qa");
    ASSERT_EQ(p.policy.suppressed_count, 1u);
    EXPECT_EQ(p.policy.output, "it went fine.\n\n[Corvane WITNESS suppressed 1 unsupported factual claim(s).]");
}

// Eight lines name ServerB to ServerI, each flagged unknown. The notice lists the first six in
// certificate order, then "... 2 more", and the answer's trailing blank lines are cut to none
// before the notice.
TEST(WitnessPolicy, AnnotateListsSixAndMore) {
    std::string answer;
    for (int i = 1; i <= 8; ++i) answer += "Server" + std::string(1, char('A' + i)) + " runs " + std::to_string(i) + " jobs.\n";
    WitnessPayload p = analyze("", answer + "\n", "annotate");
    ASSERT_EQ(p.policy.flagged_count, 8u);
    std::string expected = answer.substr(0, answer.size() - 1) + "\n\n[Corvane WITNESS] Verification warnings:";
    for (int i = 0; i < 6; ++i)
        expected += "\n- unknown: " + p.witness.certificates[i].claim_text;
    expected += "\n- ... 2 more";
    EXPECT_EQ(p.policy.output, expected);
    EXPECT_EQ(p.policy.warned_count, 8u);
    EXPECT_TRUE(p.policy.changed);
}

// Claim JSON escapes the quote, backslash, tab and line feed but passes UTF-8 bytes through
// unchanged.
TEST(WitnessJson, Writers) {
    std::string empty;
    write_claim_list(empty, {});
    EXPECT_EQ(empty, "[]");

    std::string claims;
    write_claim_list(claims, {Claim{0, "say \"hi\" \\ \t\n caf\xC3\xA9", 1, 20, "proposition"}});
    EXPECT_EQ(claims, "[{\"id\":0,\"text\":\"say \\\"hi\\\" \\\\ \\t\\n caf\xC3\xA9\",\"start\":1,\"end\":20,"
                      "\"kind\":\"proposition\"}]");

    std::string payload;
    write_witness_payload(payload, analyze("", "", "audit", "auto"));
    size_t latency = payload.find("\"latency_ms\":");
    ASSERT_NE(latency, std::string::npos);
    // Removes the latency value, from after the 13 characters of the "latency_ms" key to the
    // closing brace, because it differs on each run.
    payload.erase(latency + 13, payload.find('}', latency) - latency - 13);
    EXPECT_EQ(payload,
              R"({"witness":{"output":"","certificates":[],"summary_score":1.0,"n_grounded":0,"n_unsupported":0,)"
              R"("n_contradicted":0,"n_unknown":0,"latency_ms":},"policy":{"output":"","changed":false,)"
              R"("mode":"audit","profile":"rag","flagged_count":0,"suppressed_count":0,"warned_count":0},"output":""})");

    // A hand-built certificate shows the same number forms as the feature writer: 1.0, 1e-6, 1e+20
    // and null for NaN. claim_id and proof_path keep their default 0 and empty list.
    WitnessPayload one;
    Certificate c;
    c.claim_text = "x";
    c.label = "unknown";
    c.support_strength = 1;
    c.contradiction_strength = 0.000001;
    c.evidence_adequacy = 1e20;
    c.risk = NAN;
    one.witness.certificates.push_back(c);
    std::string text;
    write_witness_payload(text, one);
    EXPECT_NE(text.find(R"("certificates":[{"claim_id":0,"claim_text":"x","label":"unknown","support_strength":1.0,)"
                        R"("contradiction_strength":1e-6,"evidence_adequacy":1e+20,"risk":null,"proof_path":[]}])"),
              std::string::npos);
}

}  // namespace
}  // namespace corvane::witness
