/*
 * Tests CausalContextGraph: how record_trace folds each trace into the base rate, the per-fragment
 * intervention estimates, the temporal links between consecutive traces and the causal mass. It
 * also covers the bonuses and top lists read from that state, the guards that keep every number
 * finite, the bounded trace ring, the pruning and decay of links, and the JSON writer and reader
 * with their error messages. Many tests plant fields directly to put the graph in a chosen state,
 * then call record_trace or decay_tick and check the derived values.
 */
#include "selection/causal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/number_format.h"
#include "json_testing.h"

namespace corvane {
namespace {

using Ids = std::vector<std::string>;

// After a first trace with outcome o, base_rate equals kGain * o, as the first-trace test and the
// fixed JSON text both show.
constexpr double kGain = 0.050000000000000044;

// A fresh graph has zeroed stats, and every query on it returns nothing.
TEST(CausalGraph, NewGraph) {
    CausalContextGraph g;
    EXPECT_EQ(g.stats(), CausalStats{});
    EXPECT_TRUE(g.gravity_bonuses(Ids{"a"}).empty());
    EXPECT_TRUE(g.temporal_bonuses(Ids{"a"}, Ids{"b"}).empty());
    EXPECT_TRUE(g.top_causal_fragments(5).empty());
    EXPECT_TRUE(g.top_temporal_chains(5).empty());
}

// With no explored ids, every appearance is observational. "a" listed twice is counted twice,
// summing 0.8 twice to 1.6. There is no earlier trace, so no link is made, and purely
// observational estimates leave causal_mass empty.
TEST(CausalGraph, FirstTraceObservational) {
    CausalContextGraph g;
    g.record_trace(4, 77, Ids{"a", "b", "a"}, Ids{}, 0.8);
    EXPECT_EQ(g.base_rate, kGain * 0.8);
    EXPECT_TRUE(g.temporal_links.empty());
    EXPECT_EQ(g.total_temporal_links, 0u);
    ASSERT_EQ(g.interventions.size(), 2u);
    const InterventionEstimate& a = g.interventions.at("a");
    EXPECT_EQ(a.total_count, 2u);  // an id given twice counts twice
    EXPECT_EQ(a.obs_count, 2u);
    EXPECT_DOUBLE_EQ(a.obs_outcome_sum, 1.6);
    EXPECT_EQ(a.last_updated, 4u);
    const InterventionEstimate& b = g.interventions.at("b");
    EXPECT_EQ(b.causal_effect, 0.0);
    EXPECT_EQ(b.confidence, 0.3 / (1.0 + std::sqrt(3.0)));
    EXPECT_TRUE(g.causal_mass.empty());
    EXPECT_EQ(g.traces.size(), 1u);
    EXPECT_EQ(g.traces[0], (CausalTrace{4, 77, Ids{"a", "b", "a"}, Ids{}, 0.8}));
}

// An id both selected and explored counts as interventional. An explored id that was not selected
// ("ghost") gets no estimate. After three equal traces, x's effect is its outcome 1.0 less the
// base rate, its bias is the negation, and its mass is effect times its confidence of 0.5. Only x
// gets a gravity bonus, 1 - exp(-2 * mass), because y was only observed and z was never seen.
TEST(CausalGraph, InterventionalAppearances) {
    CausalContextGraph g;
    for (uint32_t t = 1; t <= 3; ++t) g.record_trace(t, 0, Ids{"x", "y"}, Ids{"x", "ghost"}, 1.0);
    const InterventionEstimate& x = g.interventions.at("x");
    EXPECT_EQ(x.int_count, 3u);
    EXPECT_EQ(x.obs_count, 0u);
    EXPECT_EQ(x.confidence, 0.5);
    EXPECT_EQ(g.interventions.count("ghost"), 0u);
    EXPECT_EQ(g.total_interventional_updates, 3u);
    double b = g.base_rate;
    EXPECT_DOUBLE_EQ(x.causal_effect, 1.0 - b);
    EXPECT_DOUBLE_EQ(x.confounding_bias, b - 1.0);
    EXPECT_DOUBLE_EQ(g.causal_mass.at("x"), (1.0 - b) * 0.5);
    EXPECT_EQ(g.stats().interventional_fragments, 1u);
    auto gravity = g.gravity_bonuses(Ids{"x", "y", "z"});
    ASSERT_EQ(gravity.size(), 1u);
    EXPECT_DOUBLE_EQ(gravity.at("x"), 1.0 - std::exp(-2.0 * g.causal_mass.at("x")));

    // A large explored list takes the same path as a short one.
    CausalContextGraph h;
    // Forty-one explored ids with x last; the estimates must equal g's exactly, field for field.
    Ids explored;
    for (int i = 0; i < 40; ++i) explored.push_back("e" + std::to_string(i));
    explored.push_back("x");
    for (uint32_t t = 1; t <= 3; ++t) h.record_trace(t, 0, Ids{"x", "y"}, explored, 1.0);
    EXPECT_EQ(h.interventions, g.interventions);
}

// The first trace is kept. Each later call has either no selected ids or a non-finite outcome, and
// all of them must leave the graph equal to the snapshot.
TEST(CausalGraph, IgnoredCalls) {
    CausalContextGraph g;
    g.record_trace(1, 5, Ids{"a", "b"}, Ids{"a"}, 0.5);
    CausalContextGraph before = g;
    g.record_trace(2, 5, Ids{}, Ids{"a"}, 0.5);
    g.record_trace(2, 5, Ids{"a"}, Ids{}, std::nan(""));
    g.record_trace(2, 5, Ids{"a"}, Ids{}, std::numeric_limits<double>::infinity());
    g.record_trace(2, 5, Ids{"a"}, Ids{}, -std::numeric_limits<double>::infinity());
    EXPECT_EQ(g, before);
}

// Checks every double the graph holds: the base rate, the trace outcomes, the sums and derived
// values of each estimate and link, and the masses.
bool all_finite(const CausalContextGraph& g) {
    bool ok = std::isfinite(g.base_rate);
    for (const CausalTrace& t : g.traces) ok = ok && std::isfinite(t.outcome);
    for (const auto& [id, e] : g.interventions)
        for (double v : {e.obs_outcome_sum, e.int_outcome_sum, e.total_outcome_sum, e.causal_effect,
                         e.confounding_bias, e.confidence})
            ok = ok && std::isfinite(v);
    for (const auto& [source, inner] : g.temporal_links)
        for (const auto& [target, l] : inner)
            for (double v : {l.conditional_outcome_sum, l.temporal_effect, l.confidence}) ok = ok && std::isfinite(v);
    for (const auto& [id, m] : g.causal_mass) ok = ok && std::isfinite(m);
    return ok;
}

// Finite outcomes never make a number of the graph infinite: a trace that
// would take a sum or the base rate out of the finite range is left out
// whole, and derived values are held at the largest finite value.
CausalContextGraph read_graph(json::Reader& rd) { return read_causal_context_graph(rd); }
// Writes the graph as JSON through write_causal_context_graph.
std::string write_to_json(const CausalContextGraph& g) { return testing::to_json(g, write_causal_context_graph); }

// 1.7e308 is close enough to the largest double that two of them overflow. In the first case the
// second and third traces would double a's sum, so only the first is kept. In the second case -big
// brings the sum back to 0 first, so all three are kept. In the third case one trace naming "a"
// twice already doubles the sum, so it is dropped.
TEST(CausalGraph, NumbersStayFinite) {
    const double big = 1.7e308;
    struct Case {
        const char* name;
        std::vector<std::pair<Ids, double>> traces;  // selected ids (none explored), outcome
        uint64_t kept;                               // traces recorded
    } cases[] = {
        {"the same id, three huge outcomes", {{{"a"}, big}, {{"a"}, big}, {{"a"}, big}}, 1},
        {"opposite outcomes cancel", {{{"a"}, big}, {{"a"}, -big}, {{"a"}, big}}, 3},
        {"an id named twice", {{{"a", "a"}, big}}, 0},
        // b's own sum cancels (after c), the link a -> b's does not.
        {"a link's sum", {{{"a"}, 1.0}, {{"b"}, big}, {{"c"}, 1.0}, {{"b"}, -big}, {{"a"}, 1.0}, {{"b"}, big}}, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CausalContextGraph g;
        uint32_t turn = 0;
        for (const auto& [ids, outcome] : c.traces) {
            // Taken before each trace: when total_traces does not advance, the trace must have
            // left the graph entirely as it was.
            CausalContextGraph before = g;
            g.record_trace(++turn, 0, ids, Ids{}, outcome);
            if (g.total_traces == before.total_traces) EXPECT_EQ(g, before);  // left out whole
            EXPECT_TRUE(all_finite(g));
        }
        EXPECT_EQ(g.total_traces, c.kept);
    }

    // Extreme values read from a state: the derived values are held.
    CausalContextGraph g;
    // Planted state: "a" has only an interventional sum of big, "t" has only an observational one,
    // and the link a -> t holds a conditional sum of -big, against a base rate of -big. The
    // differences these give pass the finite range, and the checks below show them held at plus or
    // minus the largest double. The state must also survive a round trip through JSON.
    g.base_rate = -big;
    g.interventions["a"] = {0.0, 0, big, 1, big, 1, 0.0, 0.0, 0.0, 0};
    g.interventions["t"] = {big, 3, 0.0, 0, big, 3, 0.0, 0.0, 0.0, 0};
    g.temporal_links["a"]["t"] = {1, -big, 0.0, 0.0, 0};
    g.total_temporal_links = 1;
    g.decay_tick(1);
    EXPECT_EQ(g.temporal_links.at("a").at("t").temporal_effect, -std::numeric_limits<double>::max());
    EXPECT_TRUE(all_finite(g));
    g.record_trace(2, 0, Ids{"t"}, Ids{}, 0.5);
    EXPECT_EQ(g.interventions.at("a").causal_effect, std::numeric_limits<double>::max());
    EXPECT_TRUE(all_finite(g));
    EXPECT_EQ(testing::read_json(write_to_json(g), read_graph), g);
}

// The link counter read from a state may hold anything: pruning walks the
// links there are and counts them afresh; a new link never wraps it to 0.
TEST(CausalGraph, LinkCounterFromOutside) {
    // Values from just above 5000 up to the top of the range, including UINT64_MAX - 1, where the
    // links added by the next trace would reach or pass UINT64_MAX.
    for (uint64_t counter : {uint64_t{5001}, uint64_t{1000000000000}, UINT64_MAX - 1, UINT64_MAX}) {
        SCOPED_TRACE(counter);
        CausalContextGraph g;
        g.record_trace(1, 0, Ids{"a", "b"}, Ids{}, 1.0);
        g.record_trace(2, 0, Ids{"b", "c"}, Ids{}, 1.0);
        g.total_temporal_links = counter;
        g.record_trace(3, 0, Ids{"c", "a"}, Ids{}, 1.0);  // updates b->c, adds b->a, c->a
        // The counter less 4500 exceeds the links held: all of them go.
        EXPECT_EQ(g.total_temporal_links, 0u);
        EXPECT_TRUE(g.temporal_links.empty());
        // The trace before held c and a, so b gets the links c -> b and a -> b, counted up from 0
        // to 2.
        g.record_trace(4, 0, Ids{"b"}, Ids{}, 1.0);
        EXPECT_EQ(g.total_temporal_links, 2u);
    }
}

// Each id of the previous trace links to each id of the next, except to itself: a -> b, a -> c and
// b -> c make 3, and b -> b is skipped. A link seen once has confidence 1/3, and the decay test
// gives sqrt(2) / (sqrt(2) + 2) for two sightings, which fits sqrt(n) / (sqrt(n) + 2).
TEST(CausalGraph, TemporalLinksBetweenConsecutiveTraces) {
    CausalContextGraph g;
    g.record_trace(1, 0, Ids{"a", "b"}, Ids{}, 1.0);
    g.record_trace(2, 0, Ids{"b", "c"}, Ids{}, 0.5);
    EXPECT_EQ(g.total_temporal_links, 3u);
    EXPECT_EQ(g.total_temporal_updates, 3u);
    EXPECT_EQ(g.temporal_links.at("a").size(), 2u);
    EXPECT_EQ(g.temporal_links.at("b").size(), 1u);
    EXPECT_EQ(g.temporal_links.at("b").count("b"), 0u);
    const TemporalLinkEntry& ab = g.temporal_links.at("a").at("b");
    EXPECT_EQ(ab.co_occurrences, 1u);
    EXPECT_EQ(ab.last_updated, 2u);
    EXPECT_EQ(ab.confidence, 1.0 / 3.0);
    // Target b appeared twice (outcomes 1.0 and 0.5), once with the link:
    // baseline is the other appearance's mean.
    EXPECT_DOUBLE_EQ(ab.temporal_effect, 0.5 - 1.0);
    // c has one appearance, with the link: the baseline is the base rate.
    EXPECT_DOUBLE_EQ(g.temporal_links.at("a").at("c").temporal_effect, 0.5 - g.base_rate);

    // A link seen once never gives a temporal bonus.
    EXPECT_TRUE(g.temporal_bonuses(Ids{"b", "c"}, Ids{"a"}).empty());
    // Repeated ids update a link once per pair of positions.
    g.record_trace(3, 0, Ids{"d", "d"}, Ids{}, 1.0);
    // The trace before held b and c, so d, d adds b -> d and c -> d, each updated once per d. That
    // brings b -> d to 2 sightings and the total to 3 + 2 = 5 links.
    EXPECT_EQ(g.temporal_links.at("b").at("d").co_occurrences, 2u);
    EXPECT_EQ(g.total_temporal_links, 5u);
}

TEST(CausalGraph, TemporalBonuses) {
    CausalContextGraph g;
    // The fields are, in order: sightings, conditional sum, effect, confidence and last update.
    g.temporal_links["r"]["t"] = {2, 0.0, 0.1, 0.5, 0};
    g.temporal_links["r2"]["t"] = {3, 0.0, -0.2, 0.3, 0};
    g.temporal_links["r"]["u"] = {1, 0.0, 1.0, 1.0 / 3.0, 0};   // seen once
    g.temporal_links["r"]["v"] = {5, 0.0, 0.004, 0.9, 0};       // too small
    g.temporal_links["r"]["w"] = {5, 0.0, 0.3, 0.2, 0};         // confidence not above 0.2
    auto bonus = g.temporal_bonuses(Ids{"t", "u", "v", "w", "none"}, Ids{"r", "r2", "r", "absent"});
    ASSERT_EQ(bonus.size(), 1u);
    // t's bonus is the confidence-weighted mean of its qualifying links, with r counted once per
    // listing: (0.1*0.5 - 0.2*0.3 + 0.1*0.5) / (0.5 + 0.3 + 0.5). The links to u, v and w fail a
    // threshold, and "absent" has no links.
    EXPECT_DOUBLE_EQ(bonus.at("t"), (0.05 - 0.06 + 0.05) / 1.3);
    EXPECT_TRUE(g.temporal_bonuses(Ids{}, Ids{"r"}).empty());
    EXPECT_TRUE(g.temporal_bonuses(Ids{"t"}, Ids{}).empty());
    // Negative bonuses pass too.
    EXPECT_DOUBLE_EQ(g.temporal_bonuses(Ids{"t"}, Ids{"r2"}).at("t"), -0.2);
}

TEST(CausalGraph, GravityThresholdsAndTopLists) {
    CausalContextGraph g;
    g.causal_mass["x"] = 0.005;
    g.causal_mass["y"] = 0.5;
    // A mass of 0.005 gives no bonus. y, named twice, gets one entry: 1 - exp(-2 * 0.5).
    auto bonus = g.gravity_bonuses(Ids{"x", "y", "y"});
    ASSERT_EQ(bonus.size(), 1u);
    EXPECT_DOUBLE_EQ(bonus.at("y"), 1.0 - std::exp(-1.0));

    g.interventions["a"].causal_effect = 0.2;
    g.interventions["a"].confidence = 0.5;
    g.interventions["b"].causal_effect = -0.7;
    g.interventions["b"].confidence = 0.2;
    g.interventions["c"].causal_effect = 9.0;
    g.interventions["c"].confidence = 0.1;  // not above 0.1
    EXPECT_TRUE(g.top_causal_fragments(0).empty());
    // Only confidence above 0.1 passes. The order follows the size of the effect, not its sign, so
    // b at -0.7 comes before a at 0.2.
    auto top = g.top_causal_fragments(10);
    ASSERT_EQ(top.size(), 2u);
    EXPECT_EQ(top[0].fragment_id, "b");
    EXPECT_EQ(top[1], (CausalFragmentEffect{"a", 0.2, 0.0, 0.5}));
    EXPECT_EQ(g.top_causal_fragments(1).size(), 1u);

    g.temporal_links["s"]["t"] = {2, 0.0, 0.01, 0.4, 0};
    g.temporal_links["s"]["u"] = {2, 0.0, -0.5, 0.4, 0};
    g.temporal_links["u"]["t"] = {2, 0.0, 0.9, 0.15, 0};    // confidence not above 0.15
    g.temporal_links["u"]["s"] = {2, 0.0, 0.005, 0.9, 0};   // effect not above 0.005
    // A chain needs confidence above 0.15 and an effect above 0.005 in size. s -> u at -0.5 ranks
    // above s -> t at 0.01.
    auto chains = g.top_temporal_chains(10);
    ASSERT_EQ(chains.size(), 2u);
    EXPECT_EQ(chains[0], (TemporalChain{"s", "u", -0.5, 0.4}));
    EXPECT_EQ(chains[1].target_id, "t");
    EXPECT_TRUE(g.top_temporal_chains(0).empty());

    // The two masses average to (0.005 + 0.5) / 2 = 0.2525. Only 0.5 counts as a gravity source.
    // The three estimates a, b and c count as tracked.
    CausalStats s = g.stats();
    EXPECT_EQ(s.gravity_sources, 1u);
    EXPECT_DOUBLE_EQ(s.mean_causal_mass, 0.2525);
    EXPECT_EQ(s.tracked_fragments, 3u);
}

TEST(CausalGraph, RingOf200Traces) {
    CausalContextGraph g;
    // 201 traces fill a ring of 200, so the trace of turn 0 is dropped.
    for (uint32_t t = 0; t < 201; ++t) g.record_trace(t, t, Ids{"f" + std::to_string(t % 7)}, Ids{}, 0.1);
    CausalStats s = g.stats();
    EXPECT_EQ(s.total_traces, 201u);
    EXPECT_EQ(s.stored_traces, 200u);
    EXPECT_EQ(g.traces.front().turn, 1u);
    EXPECT_EQ(g.traces.back().turn, 200u);
    // A graph read with more traces keeps its count: one dropped, one added.
    for (int i = 0; i < 5; ++i) g.traces.push_back(g.traces.back());
    g.record_trace(300, 0, Ids{"a"}, Ids{}, 0.1);
    EXPECT_EQ(g.traces.size(), 205u);
}

TEST(CausalGraph, PruningCutsTo4500) {
    CausalContextGraph g;
    // 5000 links from 50 sources to 100 targets; the 501 links of the
    // sources s0..s5 (first 501 in that order) were last updated at turn 0,
    // the rest at turn 90.
    int n = 0;
    for (int s = 0; s < 50; ++s) {
        for (int t = 0; t < 100; ++t, ++n) {
            TemporalLinkEntry e;
            e.co_occurrences = 1;
            e.last_updated = n < 501 ? 0 : 90;
            g.temporal_links["s" + std::to_string(s)]["t" + std::to_string(t)] = e;
        }
    }
    g.total_temporal_links = 5000;
    // The planted trace holds s49, so the next trace adds s49 -> new, making 5001 links. Cutting
    // to 4500 removes exactly the 501 links last updated at turn 0.
    g.traces.push_back(CausalTrace{99, 0, Ids{"s49"}, Ids{}, 0.0});
    g.record_trace(100, 0, Ids{"new"}, Ids{}, 1.0);
    EXPECT_EQ(g.total_temporal_links, 4500u);
    size_t count = 0, old = 0;
    for (const auto& [s, inner] : g.temporal_links) {
        EXPECT_FALSE(inner.empty());
        for (const auto& [t, e] : inner) {
            ++count;
            old += e.last_updated == 0;
        }
    }
    EXPECT_EQ(count, 4500u);
    EXPECT_EQ(old, 0u);
    // s0..s4 lost every link and are gone; s5 kept the links after its first.
    for (int s = 0; s < 5; ++s) EXPECT_EQ(g.temporal_links.count("s" + std::to_string(s)), 0u);
    EXPECT_EQ(g.temporal_links.at("s5").size(), 99u);
    EXPECT_EQ(g.temporal_links.at("s49").count("new"), 1u);
}

TEST(CausalGraph, DecayTick) {
    CausalContextGraph g;
    // Within a, the link updated at turn 50 is dropped at turn 100 and the one at 51 is kept. The
    // link dated 500, ahead of the current turn, stays. c loses its only link, and both c and the
    // empty source are removed from the map.
    g.temporal_links["a"]["old"] = {2, 1.0, 0.0, 0.0, 50};
    g.temporal_links["a"]["young"] = {2, 1.0, 0.0, 0.0, 51};
    g.temporal_links["b"]["future"] = {2, 1.0, 0.0, 0.0, 500};
    g.temporal_links["c"]["gone"] = {2, 1.0, 0.0, 0.0, 0};
    g.temporal_links["empty"];
    g.total_temporal_links = 3;  // a stale counter stops at 0
    g.decay_tick(100);
    // The counter is lowered by the 2 links removed, 3 to 1, rather than recounted from the 2
    // links left.
    EXPECT_EQ(g.total_temporal_links, 1u);
    EXPECT_EQ(g.temporal_links.size(), 2u);
    EXPECT_EQ(g.temporal_links.at("a").count("young"), 1u);
    EXPECT_EQ(g.temporal_links.at("a").count("old"), 0u);
    // Derived values brought up to date: no estimates, so the base rate 0.
    EXPECT_EQ(g.temporal_links.at("a").at("young").temporal_effect, 0.5);
    EXPECT_EQ(g.temporal_links.at("a").at("young").confidence, std::sqrt(2.0) / (std::sqrt(2.0) + 2.0));
    // Nothing is removed by these ticks, so the counter stays at whatever it holds, even with no
    // links at all.
    g.decay_tick(100);
    g.temporal_links.clear();
    g.total_temporal_links = 2;
    g.decay_tick(0);
    EXPECT_EQ(g.total_temporal_links, 2u);
}

// Shorthands for the reader and writer used with the JSON test helpers.
CausalContextGraph read(json::Reader& rd) { return read_causal_context_graph(rd); }
std::string write(const CausalContextGraph& g) { return testing::to_json(g, write_causal_context_graph); }

TEST(CausalJson, FormAndRoundTrip) {
    // The empty graph fixes the field order of the object form. The round trip below must give an
    // equal graph and a rewritten text of the same length.
    EXPECT_EQ(write(CausalContextGraph{}),
              "{\"traces\":[],\"interventions\":{},\"temporal_links\":{},\"total_temporal_links\":0,"
              "\"causal_mass\":{},\"base_rate\":0.0,\"total_traces\":0,\"total_interventional_updates\":0,"
              "\"total_temporal_updates\":0}");

    CausalContextGraph g;
    g.record_trace(1, UINT64_MAX, Ids{"a", "b"}, Ids{"a"}, 0.7);
    g.record_trace(2, 3, Ids{"b", "c"}, Ids{"c"}, -1.0 / 3.0);
    g.record_trace(3, 4, Ids{"a", "c"}, Ids{}, 0.25);
    std::string text = write(g);
    CausalContextGraph back = testing::read_json(text, read);
    EXPECT_EQ(back, g);
    EXPECT_EQ(write(back).size(), text.size());

    // One entry per map: the text is fixed.
    CausalContextGraph one;
    // f1 is both selected and explored, so the trace is one interventional appearance: its effect
    // is 1 - kGain, its bias kGain - 1, and its mass the effect times its confidence. A query hash
    // above the signed 64-bit range is written as an unsigned integer.
    one.record_trace(7, 12345678901234567890u, Ids{"f1"}, Ids{"f1"}, 1.0);
    std::string t1 = write(one);
    const double conf = 1.0 / (1.0 + std::sqrt(3.0));
    EXPECT_EQ(t1,
              "{\"traces\":[{\"turn\":7,\"query_hash\":12345678901234567890,\"selected_ids\":[\"f1\"],"
              "\"explored_ids\":[\"f1\"],\"outcome\":1.0}],\"interventions\":{\"f1\":{\"obs_outcome_sum\":0.0,"
              "\"obs_count\":0,\"int_outcome_sum\":1.0,\"int_count\":1,\"total_outcome_sum\":1.0,\"total_count\":1,"
              "\"causal_effect\":" +
                  format_double(1.0 - kGain) + ",\"confounding_bias\":" + format_double(kGain - 1.0) +
                  ",\"confidence\":" + format_double(conf) +
                  ",\"last_updated\":7}},\"temporal_links\":{},\"total_temporal_links\":0,\"causal_mass\":{\"f1\":" +
                  format_double((1.0 - kGain) * conf) +
                  "},\"base_rate\":0.050000000000000044,\"total_traces\":1,\"total_interventional_updates\":1,"
                  "\"total_temporal_updates\":0}");
    EXPECT_EQ(write(testing::read_json(t1, read)), t1);
}

TEST(CausalJson, ReaderForms) {
    const std::string tail =
        "\"interventions\":{},\"temporal_links\":{},\"total_temporal_links\":0,\"causal_mass\":{},"
        "\"base_rate\":1,\"total_traces\":0,\"total_interventional_updates\":0,\"total_temporal_updates\":0}";
    // A trace as an array of five values reads as the object; integer
    // outcome reads as a float; an unknown key is skipped.
    CausalContextGraph a = testing::read_json("{\"traces\":[[3,9,[\"a\"],[],1]],\"extra\":{\"x\":[1]}," + tail, read);
    CausalContextGraph b = testing::read_json(
        "{\"traces\":[{\"outcome\":1.0,\"turn\":3,\"query_hash\":9,\"selected_ids\":[\"a\"],\"explored_ids\":[]}]," +
            tail,
        read);
    EXPECT_EQ(a, b);
    EXPECT_EQ(a.traces[0].outcome, 1.0);
    EXPECT_EQ(a.base_rate, 1.0);

    // The graph is used as read: counters and derived values are not checked.
    CausalContextGraph c = testing::read_json(
        "[[],{\"f\":[1,2,3,4,5,6,7,8,9,10],\"f\":[0,0,0,0,0,0,0,0,0,1]},{\"s\":{\"t\":[1,2,3,4,5]},\"s\":{}},99,"
        "{\"m\":0.5,\"m\":0.25},0.5,1,2,3]",
        read);
    EXPECT_EQ(c.interventions.at("f").last_updated, 1u);  // the later member wins
    EXPECT_EQ(c.interventions.at("f").obs_count, 0u);
    EXPECT_TRUE(c.temporal_links.at("s").empty());
    EXPECT_EQ(c.total_temporal_links, 99u);
    EXPECT_EQ(c.causal_mass.at("m"), 0.25);
    EXPECT_EQ(c.total_temporal_updates, 3u);

    // A non-finite value is written as null, which the reader refuses.
    CausalContextGraph inf;
    // An infinite base rate is written as null, and reading that text back fails.
    inf.base_rate = std::numeric_limits<double>::infinity();
    std::string text = write(inf);
    EXPECT_NE(text.find("\"base_rate\":null"), std::string::npos);
    EXPECT_EQ(testing::json_error(text, read).rfind("invalid type: null, expected f64", 0), 0u);
}

TEST(CausalJson, ReaderErrors) {
    // Lacks the last field and the closing brace, and serves as the base of the first cases.
    const std::string full =
        "{\"traces\":[],\"interventions\":{},\"temporal_links\":{},\"total_temporal_links\":0,\"causal_mass\":{},"
        "\"base_rate\":0,\"total_traces\":0,\"total_interventional_updates\":0";
    struct Case {
        std::string text;
        std::string message;
    } cases[] = {
        {full + "}", "missing field `total_temporal_updates` at line 1 column 158"},
        {"{\"interventions\":{},\"temporal_links\":{},\"total_temporal_links\":0,\"causal_mass\":{}}",
         "missing field `traces` at line 1 column 82"},
        {full + ",\"total_temporal_updates\":0,\"traces\":[]}", "duplicate field `traces` at line 1 column 193"},
        {"[[],{},{},0,{},0,0,0]", "invalid length 8, expected struct CausalContextGraph with 9 elements at line 1 column 21"},
        {"[[],{},{},0,{},0,0,0,0,0]", "trailing characters at line 1 column 24"},
        {"null", "invalid type: null, expected struct CausalContextGraph at line 1 column 4"},
        {"[[[1,2,[],[]]]]", "invalid length 4, expected struct CausalTrace with 5 elements at line 1 column 13"},
        {"[[[-1,2,[],[],0]]]", "invalid value: integer `-1`, expected u32 at line 1 column 5"},
        {"[[[1.5,2,[],[],0]]]", "invalid type: floating point `1.5`, expected u32 at line 1 column 6"},
        {"[[[1,18446744073709551616,[],[],0]]]",
         "invalid value: integer `18446744073709551616`, expected u64 at line 1 column 25"},
        {"[[[1,2,{},[],0]]]", "invalid type: map, expected a sequence at line 1 column 8"},
        {"[[[1,2,[3],[],0]]]", "invalid type: integer `3`, expected a string at line 1 column 9"},
        {"[[[1,2,[],[],null]]]", "invalid type: null, expected f64 at line 1 column 17"},
        {"[[7]]", "invalid type: integer `7`, expected struct CausalTrace at line 1 column 3"},
        {"[[],[]]", "invalid type: sequence, expected a map at line 1 column 5"},
        {"[[],{\"f\":[1,-1,1,1,1,1,1,1,1,1]}]", "invalid value: integer `-1`, expected u32 at line 1 column 14"},
        {"[[],{\"f\":[1,1.0,1,1,1,1,1,1,1,1]}]", "invalid type: floating point `1.0`, expected u32 at line 1 column 15"},
        {"[[],{\"f\":[1,1,1]}]", "invalid length 3, expected struct InterventionEstimate with 10 elements at line 1 column 16"},
        {"[[],{\"f\":\"x\"}]", "invalid type: string \"x\", expected struct InterventionEstimate at line 1 column 12"},
        {"[[],{},{\"s\":[]}]", "invalid type: sequence, expected a map at line 1 column 13"},
        {"[[],{},{\"s\":{\"t\":[1,1,1,1]}}]",
         "invalid length 4, expected struct TemporalLinkEntry with 5 elements at line 1 column 26"},
        {"[[],{},{\"s\":{\"t\":true}}]", "invalid type: boolean `true`, expected struct TemporalLinkEntry at line 1 column 21"},
        {"[[],{},{},0,{\"m\":null}]", "invalid type: null, expected f64 at line 1 column 21"},
        {"[[],{},{},0,[]]", "invalid type: sequence, expected a map at line 1 column 13"},
        {"{\"traces\":[", "EOF while parsing a list at line 1 column 11"},
    };
    // Each message names what was wrong and where, as a line and column in the text.
    for (const Case& c : cases) EXPECT_EQ(testing::json_error(c.text, read), c.message) << c.text;
}

}  // namespace
}  // namespace corvane
