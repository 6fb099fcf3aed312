// Belief operations, contradictions, query signals and routing.
#include <gtest/gtest.h>

#include <cmath>

#include "cogops/cogops.h"
#include "vault_fixture.h"

namespace corvane::cogops {
namespace {

namespace fs = std::filesystem;

TEST(Contradictions, PairsInOrder) {
    auto b = [](std::string_view entity, std::string_view status, double confidence) {
        BeliefArtifact a;
        a.entity = entity;
        a.status = status;
        a.confidence = confidence;
        return a;
    };
    // Same-entity pairs are checked in index order (0,2), (0,3), (2,3), (1,4). A pair can give
    // both a stale_vs_fresh and a confidence_divergence entry, stale first.
    std::vector<BeliefArtifact> list = {b("e", "stale", 0.9), b("f", "verified", 0.1), b("e", "verified", 0.3),
                                        b("e", "Verified", 0.95), b("f", "stale", 0.1)};
    auto found = detect_contradictions(list);
    // (0,2) gives both kinds. (0,3) gives neither, since "Verified" does not equal "verified" and
    // 0.9 against 0.95 is close.
    ASSERT_EQ(found.size(), 4u);
    EXPECT_EQ(found[0].type, "stale_vs_fresh");
    EXPECT_EQ(found[0].severity, "medium");
    EXPECT_EQ(found[0].description, "Same entity has both verified and stale beliefs");
    EXPECT_EQ(found[1].type, "confidence_divergence");
    EXPECT_EQ(found[1].description, "Confidence diverges: 0.90 vs 0.30");
    EXPECT_EQ(found[1].severity, "low");
    EXPECT_EQ(found[2].description, "Confidence diverges: 0.30 vs 0.95");  // pair (2,3); (1,3) differs by 0.05
    EXPECT_EQ(found[3].entity, "f");
    EXPECT_EQ(found[3].type, "stale_vs_fresh");
    // 0.9 and 0.5 differ by exactly 0.4: no divergence; 0.95 and 0.5 do.
    EXPECT_TRUE(detect_contradictions(std::vector{b("x", "a", 0.9), b("x", "a", 0.5)}).empty());
    EXPECT_EQ(detect_contradictions(std::vector{b("x", "a", 0.95), b("x", "a", 0.5)}).size(), 1u);
}

TEST(Counts, MeanConfidence) {
    std::vector<BeliefArtifact> list(3);
    list[0].confidence = 0.1;
    list[1].confidence = 0.2;
    list[2].confidence = 0.2225;
    // (0.1 + 0.2 + 0.2225) / 3 = 0.174166..., which comes back as 0.174, rounded to three
    // decimals.
    EXPECT_EQ(mean_confidence(list), 0.174);
    EXPECT_EQ(mean_confidence({}), 0.0);
    list[0].status = "verified", list[1].status = "stale", list[2].status = "Verified";
    // Status must match exactly, so "Verified" counts as neither verified nor stale.
    EXPECT_EQ(verified_count(list), 1u);
    EXPECT_EQ(stale_count(list), 1u);
}

TEST(QuerySignals, Table) {
    struct Case {
        std::string_view query, intent, risk, key;
    } cases[] = {
        {"", "general", "low", "unknown"},
        {"How does the cache work?", "architecture", "low", "cache"},
        {"Explain how auth works", "onboarding", "high", "auth"},
        {"What is the PR status?", "pr_brief", "low", "status?"},
        {"Explain the approach", "pr_brief", "low", "approach"},
        {"Show me the author list", "general", "high", "author"},
        {"Fix the database schema", "repair", "medium", "fix"},
        {"fix the cve", "audit", "low", "fix"},
        {"deploy the migration", "release", "medium", "deploy"},
        {"\u00c9CHEC du d\u00e9ploiement", "general", "low", "\u00e9chec"},
        {"how is it", "general", "low", "unknown"},
        {"\u00e9\u00e9 x", "general", "low", "\u00e9\u00e9"},
        {"  THE\u2003Cache\tLAYER ", "general", "low", "cache"},
        {"the latest auth.rs", "test_gap", "high", "latest"},
    };
    // Keywords are found as substrings: "author" raises risk as auth does, and "latest" holds
    // test. The key is the first word not skipped, lowercased even past ASCII, with punctuation
    // kept ("status?"). Words split on tabs and the em space too, and a query whose words are all
    // skipped gives "unknown".
    for (const Case& c : cases) {
        EXPECT_EQ(as_str(classify_intent(c.query)), c.intent) << c.query;
        EXPECT_EQ(as_str(assess_risk(c.query)), c.risk) << c.query;
        EXPECT_EQ(extract_entity_key(c.query), c.key) << c.query;
    }
}

TEST(SelectFlow, RulesInOrder) {
    using I = EpistemicIntent;
    using R = RiskLevel;
    struct Case {
        I intent;
        R risk;
        bool exists, fresh, verified, event;
        uint32_t miss, threshold;
        std::string_view flow, reasoning;
    } cases[] = {
        {I::General, R::Low, false, false, false, true, 9, 3, "change_driven", "Event trigger \u2192 Change-Driven pipeline"},
        {I::General, R::Low, true, true, true, false, 3, 3, "self_improvement", "Repeated miss (3/3) \u2192 Self-Improvement"},
        {I::General, R::Low, false, false, false, false, 0, 0, "self_improvement", "Repeated miss (0/0) \u2192 Self-Improvement"},
        {I::General, R::Low, false, false, false, false, 2, 3, "compile_on_demand", "No beliefs exist \u2192 Compile On Demand"},
        {I::General, R::Low, true, false, false, false, 0, 3, "verify_before_answer", "Beliefs exist but stale \u2192 Verify Before Answer"},
        {I::General, R::Low, true, true, false, false, 0, 3, "verify_before_answer", "Beliefs exist but unverified \u2192 Verify Before Answer"},
        {I::General, R::High, true, true, true, false, 0, 3, "verify_before_answer", "High-risk domain \u2192 Verify Before Answer"},
        {I::CodeGeneration, R::Low, true, true, true, false, 0, 3, "verify_before_answer", "Code generation \u2192 Verify Before Answer"},
        {I::General, R::Medium, true, true, true, false, 0, 3, "fast_answer", "Fresh + verified + low-risk \u2192 Fast Answer"},
        {I::General, R::Low, true, true, true, false, 4294967294u, 4294967295u, "fast_answer", "Fresh + verified + low-risk \u2192 Fast Answer"},
    };
    // Each row turns on one rule with the earlier ones off. The order is: an event, misses at or
    // above the threshold (0 of 0 counts), no beliefs, stale, unverified, high risk, code
    // generation. Medium risk still reaches fast_answer, and a miss count one below the threshold
    // does not trigger.
    for (const Case& c : cases) {
        FlowDecision d = select_flow(c.intent, c.risk, c.exists, c.fresh, c.verified, c.event, c.miss, c.threshold);
        EXPECT_EQ(as_str(d.flow), c.flow) << c.reasoning;
        EXPECT_EQ(d.reasoning, c.reasoning);
    }
}

TEST(BeliefFacts, MatchingAndConfidence) {
    auto b = [](std::string_view entity, std::string_view status, double confidence) {
        BeliefArtifact a;
        a.entity = entity;
        a.status = status;
        a.confidence = confidence;
        return a;
    };
    std::vector<BeliefArtifact> list = {b("semantic_cache", "stale", -1.0), b("CacheStore", "inferred", std::nan("")),
                                        b("other", "verified", 0.99), b("CACHE", "Stale", 0.2)};
    // Entity matching ignores case and finds the key anywhere in the name, so three of the four
    // match.
    auto m = matching_beliefs(list, "Cache");
    ASSERT_EQ(m.size(), 3u);
    BeliefFacts f = belief_facts(m);
    EXPECT_TRUE(f.exists);
    // Only an exact "stale" counts as stale, so with "Stale" and "inferred" among the matches they
    // read as fresh.
    EXPECT_TRUE(f.fresh);
    EXPECT_FALSE(f.verified);
    // The -1.0 and NaN confidences do not raise the result, which comes out as the 0.2 of CACHE.
    EXPECT_EQ(f.confidence, 0.2);
    f = belief_facts(matching_beliefs({b("x", "stale", -0.5)}, "x"));
    EXPECT_FALSE(f.fresh);
    // A lone negative confidence reads as 0.0, and a lone exact "stale" is not fresh.
    EXPECT_EQ(f.confidence, 0.0);
}

TEST_F(VaultTest, EngineConstructionPreparesTheVault) {
    // A relative vault path lands under the fixture root, and the beliefs folder is made at
    // construction. Settings are stored as passed, even a negative freshness window.
    CogOpsEngine engine("relative/vault", 7, -5.0, 0.25);
    EXPECT_TRUE(fs::is_directory(root / "relative" / "vault" / "beliefs"));
    EXPECT_EQ(engine.vault_path(), "relative/vault");
    EXPECT_EQ(engine.miss_threshold(), 7u);
    EXPECT_EQ(engine.freshness_hours(), -5.0);
    EXPECT_EQ(engine.min_confidence(), 0.25);
    EXPECT_TRUE(engine.miss_counts().empty());
    EXPECT_TRUE(engine.routing_stats().empty());
}

TEST_F(VaultTest, WriteStatusAndVerify) {
    CogOpsEngine engine(vault);
    VaultStatus empty = engine.vault_status();
    EXPECT_EQ(empty.total_beliefs, 0u);
    EXPECT_EQ(empty.mean_confidence, 0.0);
    std::vector<std::string_view> sources = {"a.py:1"};
    WriteBeliefResult w = engine.write_belief("mod::x", "Title", "Body", 7.5, "stale", sources);
    ASSERT_TRUE(w.written) << w.error;
    // The claim id is 24 characters. The file name joins the entity, with "::" turned into "_",
    // and the id's last 8 characters.
    EXPECT_EQ(w.claim_id.size(), 24u);
    EXPECT_TRUE(w.path.ends_with("/beliefs/mod_x_" + w.claim_id.substr(16) + ".md"));
    std::string text = slurp(w.path);
    // Confidence is written as given, with two decimals, even above 1.
    EXPECT_NE(text.find("\nconfidence: 7.50\n"), std::string::npos);
    // With manual writes, derived_from holds "manual", and the title heads the body after the
    // front matter.
    EXPECT_NE(text.find("derived_from:\n  - manual\n---\n\n# Title\n\nBody"), std::string::npos);
    engine.write_belief("mod::x", "T2", "B", 0.3, "verified", {});
    engine.write_belief("y", "T3", "B", 0.5, "inferred", {});
    engine.write_belief("z", "T4", "B", 0.6, "Verified", {});

    VaultStatus s = engine.vault_status();
    EXPECT_EQ(s.total_beliefs, 4u);
    EXPECT_EQ(s.verified, 1u);
    EXPECT_EQ(s.inferred, 1u);
    EXPECT_EQ(s.stale, 1u);
    // (7.5 + 0.3 + 0.5 + 0.6) / 4 = 2.225, and only the exact lowercase "verified" is counted.
    EXPECT_EQ(s.mean_confidence, 2.225);
    // One entry per belief, so mod::x is in it twice.
    EXPECT_EQ(s.entities.size(), 4u);

    VerifyReport v = engine.verify_beliefs();
    EXPECT_EQ(v.total_beliefs_checked, 4u);
    EXPECT_EQ(v.low_confidence_count, 1u);  // 0.5 equals the bound and is not low
    // Both come from the mod::x pair, stale 7.5 against verified 0.3: a status clash and a
    // divergence.
    ASSERT_EQ(v.contradictions.size(), 2u);
    EXPECT_EQ(v.contradictions[0].type, "stale_vs_fresh");
    EXPECT_EQ(v.contradictions[0].entity, "mod::x");
}

TEST_F(VaultTest, WriteFailureIsReported) {
    CogOpsEngine engine(vault);
    // A 300-character entity makes a file name the file system rejects; the write reports failure
    // with the system's error text.
    WriteBeliefResult w = engine.write_belief(std::string(300, 'e'), "T", "B", 0.5, "inferred", {});
    EXPECT_FALSE(w.written);
    EXPECT_EQ(w.error, "File name too long");
}

TEST_F(VaultTest, RouteCountsMissesAndFlows) {
    CogOpsEngine engine(vault);
    for (uint32_t i = 0; i < 3; ++i) {
        Routing r = engine.route("How does the cache work?", false, "");
        EXPECT_EQ(as_str(r.decision.flow), "compile_on_demand");
        // miss_count is the count before this call: 0, 1 and 2 over three routes with no belief
        // for the key "cache".
        EXPECT_EQ(r.miss_count, i);
    }
    engine.write_belief("cache_manager", "T", "B", 0.9, "verified", {});
    Routing r = engine.route("How does the cache work?", false, "");
    // The key "cache" now matches cache_manager, but its three misses meet the default threshold,
    // so self-improvement wins over the fresh verified belief.
    EXPECT_EQ(r.decision.reasoning, "Repeated miss (3/3) \u2192 Self-Improvement");
    EXPECT_TRUE(r.facts.verified);
    EXPECT_EQ(r.matching.size(), 1u);
    // An event type makes an event; misses stay as they were.
    r = engine.route("cache", false, "push");
    EXPECT_EQ(as_str(r.decision.flow), "change_driven");
    // Each of the four routes without an event counted a miss, including the one just after the
    // belief was written.
    EXPECT_EQ(engine.miss_counts().at("cache"), 4u);
    EXPECT_EQ(engine.routing_stats().at("compile_on_demand"), 3u);
    EXPECT_EQ(engine.routing_stats().at("self_improvement"), 1u);
    EXPECT_EQ(engine.routing_stats().at("change_driven"), 1u);
    // Another entity with a verified belief goes the fast way.
    engine.write_belief("store", "T", "B", 0.8, "verified", {});
    // The key "store" has no misses, and its belief is fresh and verified.
    EXPECT_EQ(as_str(engine.route("store layout", false, "").decision.flow), "fast_answer");
}

}  // namespace
}  // namespace corvane::cogops
