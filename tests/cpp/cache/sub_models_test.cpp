/*
 * Checks the cache's small scoring models against hand-traced numbers: the model-name price table,
 * a frequency sketch with rows of byte counters that saturate and are halved, a ThompsonGate whose
 * alpha is tuned first by a probe and then by secant steps, a logistic hit predictor, and a
 * one-sided CUSUM shift detector. Each test builds a model with its defaults and sometimes sets
 * its public fields by hand to reach an edge case. It then drives the model through update,
 * increment or observe and compares the fields with values worked out by hand.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "cache/cache.h"

namespace corvane::cache {
namespace {

// Cases run top to bottom through for_model, and several names match more than one rule, so each
// expected price shows which rule the lookup reaches first. An empty or unmatched name falls back
// to 0.000015.
TEST(CostModel, PriceTableInOrder) {
    struct Case {
        const char* name;
        double cost;
    } cases[] = {
        {"GPT-4O-MINI-2024", 0.0000006},  // lowercased first
        {"gpt-4o", 0.000015},            // not the gpt-4 price
        {"gpt-4o-2024-08-06", 0.000015},
        {"gpt-4-turbo-preview", 0.00003},
        {"gpt-4-1106", 0.00003},
        {"gpt-4", 0.00006},
        {"gpt-3.5-turbo", 0.0000015},
        {"o1-mini", 0.000012},
        {"o3-mini-high", 0.000012},
        {"o1-preview", 0.00006},
        {"o3", 0.00006},
        {"claude-3-5-sonnet-o1", 0.00006},  // row 7 comes before the Claude rows
        {"claude-3-5-sonnet-20241022", 0.000015},
        {"claude-3.5-sonnet", 0.000015},
        {"claude-3-opus", 0.000075},
        {"claude-3.5-haiku", 0.000005},
        {"claude-2.1", 0.000015},
        {"gemini-1.5-pro", 0.00001},
        {"gemini-2.0-flash", 0.00001},  // "gemini-2" before the flash row
        {"gemini-1.5-flash", 0.0000003},
        {"gemini-flash", 0.0000003},
        {"gemini-pro", 0.000005},
        {"deepseek-chat", 0.0000028},
        {"CodeLlama-34b", 0.000001},
        {"mistral-large-latest", 0.000012},
        {"mistral-small", 0.000002},
        {"mixtral-8x7b", 0.000002},
        {"", 0.000015},
        {"some-unknown-model", 0.000015},
    };
    for (const Case& c : cases) {
        CostModel m = CostModel::for_model(c.name);
        // The comparison is exact, so each price must come out bit for bit equal to the literal in
        // the table above.
        EXPECT_EQ(m.cost_per_token, c.cost) << c.name;
        // Only the price depends on the name; latency and memory cost are the same in every case.
        EXPECT_EQ(m.latency_saved_ms, 2000.0);
        EXPECT_EQ(m.memory_cost_per_entry, 0.001);
    }
}

TEST(FrequencySketch, SaturatesAndHalves) {
    FrequencySketch s;
    const uint64_t key = 0x1234567890abcdefULL;
    // After 255 increments every row's cell for the key is full. The other 1792 increments still
    // raise total, leaving it one below the 2048 threshold.
    for (int i = 0; i < 2047; ++i) s.increment(key);
    EXPECT_EQ(s.estimate(key), 255);  // a cell at 255 stays there
    EXPECT_EQ(s.total, 2047u);
    s.increment(key);  // the 2048th since the last halving
    // Reaching halve_threshold halves every counter and the total: 255 >> 1 is 127, and 2048
    // becomes 1024.
    EXPECT_EQ(s.total, 1024u);
    EXPECT_EQ(s.estimate(key), 127);
    // Each row's own cell is read here, so the halving has to reach all kRows rows, not just the
    // one estimate reports.
    for (size_t r = 0; r < FrequencySketch::kRows; ++r)
        EXPECT_EQ(s.counters[r][FrequencySketch::cell(r, key)], 127);

    s.reset();
    EXPECT_EQ(s.total, 0u);
    EXPECT_EQ(s.estimate(key), 0);
    // reset clears the counts and the total but leaves the threshold at its 2048 default.
    EXPECT_EQ(s.halve_threshold, 2048u);
}

TEST(FrequencySketch, CellIsTopByteOfProduct) {
    // Row r files key k at the top 8 bits of k x M_r (mod 2^64).
    EXPECT_EQ(FrequencySketch::cell(0, 1), 0x9eu);
    EXPECT_EQ(FrequencySketch::cell(3, 1), 0x94u);
    // Row 1's multiplier is spelled out here; doubling it wraps modulo 2^64 in uint64 arithmetic
    // before the shift keeps the top 8 bits.
    EXPECT_EQ(FrequencySketch::cell(1, 2), (0x517cc1b727220a95ULL * 2) >> 56);
}

TEST(ThompsonGate, AlphaProbeAndSecantStep) {
    ThompsonGate g;
    // Forty-nine hits leave alpha alone because adaptation waits for update_interval updates,
    // which is 50 by default.
    for (int i = 0; i < 49; ++i) g.update(true);
    EXPECT_EQ(g.adaptive_alpha.alpha, 2.0);
    g.update(true);  // the 50th: equal orders, so the probe of +0.1
    EXPECT_DOUBLE_EQ(g.adaptive_alpha.alpha, 2.1);
    // The probe stores the point it left, alpha 2.0 and its hit EMA, so the next adaptation has
    // two points for a secant.
    EXPECT_EQ(g.adaptive_alpha.prev_alpha, 2.0);
    EXPECT_EQ(g.adaptive_alpha.steps, 0u);
    double ema50 = g.adaptive_alpha.hit_ema;
    EXPECT_EQ(g.adaptive_alpha.prev_hit_ema, ema50);
    // hit_ema starts at 0 and moves 5% toward 1 on each hit, so after 50 hits it is 1 - 0.95^50,
    // about 0.923.
    EXPECT_NEAR(ema50, 1.0 - std::pow(0.95, 50), 1e-12);

    for (int i = 0; i < 50; ++i) g.update(false);
    double ema100 = g.adaptive_alpha.hit_ema;
    // Secant step: the change in hit EMA divided by the change in alpha, times 0.05. Fifty misses
    // drop the EMA to about 0.071, so d is about (0.071 - 0.923) / 0.1 * 0.05 = -0.43 and alpha
    // lands near 1.67, above the 0.5 floor.
    double d = (ema100 - ema50) / (2.1 - 2.0) * 0.05;
    EXPECT_NEAR(g.adaptive_alpha.alpha, std::fmax(2.1 + d, 0.5), 1e-12);
    // Both prior counts end at 52, which fits a start of 2 plus one per hit or per miss
    // respectively.
    EXPECT_EQ(g.alpha_succ, 52.0);
    EXPECT_EQ(g.beta_fail, 52.0);

    // With an even count before the step the probe goes down.
    ThompsonGate even;
    // With one more update per interval the first adaptation falls on the 51st update, and the
    // probe goes the other way.
    even.adaptive_alpha.update_interval = 51;
    for (int i = 0; i < 51; ++i) even.update(true);
    EXPECT_DOUBLE_EQ(even.adaptive_alpha.alpha, 1.9);
}

TEST(ThompsonGate, AlphaStaysInRange) {
    ThompsonGate g;
    // The fields are set so that this single update triggers an adaptation from a stored earlier
    // point, a secant step and not a probe.
    g.adaptive_alpha.alpha = 7.95;
    g.adaptive_alpha.prev_alpha = 7.9;
    g.adaptive_alpha.prev_hit_ema = 0.0;
    g.adaptive_alpha.hit_ema = 0.9;
    g.adaptive_alpha.steps = 49;
    g.update(true);
    // hit_ema becomes 0.95 * 0.9 + 0.05 = 0.905, so d = (0.905 - 0) / 0.05 * 0.05 = 0.905. Adding
    // it to 7.95 passes the cap, so alpha stops at 8.0.
    EXPECT_EQ(g.adaptive_alpha.alpha, 8.0);

    g.adaptive_alpha.alpha = 0.55;
    g.adaptive_alpha.prev_alpha = 0.5;
    g.adaptive_alpha.prev_hit_ema = 1.0;
    g.adaptive_alpha.steps = 49;
    // The miss takes hit_ema from 0.905 to about 0.860, so d = (0.860 - 1.0) / 0.05 * 0.05 =
    // -0.14. That would drop 0.55 to 0.41, and alpha is held at the 0.5 floor.
    g.update(false);
    EXPECT_EQ(g.adaptive_alpha.alpha, 0.5);
}

TEST(ThompsonGate, PriorDecaysAbove500) {
    ThompsonGate g;
    g.alpha_succ = 400;
    g.beta_fail = 100;
    g.update(true);  // 501
    // Once the two counts sum to more than 500 after the increment, both are scaled by 0.95, and
    // the hit is added before the scaling.
    EXPECT_DOUBLE_EQ(g.alpha_succ, 401 * 0.95);
    EXPECT_DOUBLE_EQ(g.beta_fail, 100 * 0.95);

    ThompsonGate h;
    h.alpha_succ = 399;
    h.beta_fail = 100;
    h.update(true);  // exactly 500: not scaled
    EXPECT_EQ(h.alpha_succ, 400.0);
    EXPECT_EQ(h.beta_fail, 100.0);
}

TEST(HitPredictor, OneStepAndClampedProbability) {
    HitPredictor p;
    // With all features zero only the bias, weights[4], sets the prediction, which is
    // sigmoid(0.3).
    p.update({0.0, 0.0, 0.0, 0.0}, true);
    double prob = 1.0 / (1.0 + std::exp(-0.3));
    // The expected step is rate times prob times the error (1 - prob) times (1 - prob), with the
    // rate 0.01 divided by 1.0001 on this first update.
    double g = 0.01 / 1.0001 * prob * (1.0 - prob) * (1.0 - prob);
    EXPECT_EQ(p.updates, 1u);
    EXPECT_DOUBLE_EQ(p.weights[4], 0.3 + g);
    EXPECT_EQ(p.weights[0], 0.1);  // zero features do not move

    HitPredictor q;
    q.weights = {1e6, 0, 0, 0, 0};
    // A weight of 1e6 would give a probability of 1, but the expected value uses 0.99. The
    // prediction is therefore clamped before the step, and the miss still moves the weight by step
    // * 0.99 * (0 - 0.99) * 0.01.
    q.update({1.0, 0.0, 0.0, 0.0}, false);
    double step = 0.01 / 1.0001;
    EXPECT_DOUBLE_EQ(q.weights[0], 1e6 + step * 0.99 * (0.0 - 0.99) * 0.01);
}

// Feeds misses until the detector reports a shift; returns it.
ShiftDetector::Shift miss_until_shift(ShiftDetector& d) {
    // Gives up after 1000 misses and returns None, so a detector that never fires fails the
    // caller's check instead of looping forever.
    for (int i = 0; i < 1000; ++i) {
        ShiftDetector::Shift s = d.observe(false);
        if (s != ShiftDetector::Shift::None) return s;
    }
    return ShiftDetector::Shift::None;
}

TEST(ShiftDetector, SoftThenHardShifts) {
    using Shift = ShiftDetector::Shift;
    ShiftDetector d;
    // The first shift is Soft: it clears the sum and starts a 200-observation cooldown.
    EXPECT_EQ(miss_until_shift(d), Shift::Soft);
    EXPECT_EQ(d.shifts_detected, 1u);
    EXPECT_EQ(d.cooldown, 200u);
    EXPECT_EQ(d.cusum_neg, 0.0);
    // No detection while the cooldown runs.
    for (int i = 0; i < 200; ++i) EXPECT_EQ(d.observe(true), Shift::None);
    // The cooldown counts down by one per observation and reaches 0 after exactly 200 of them.
    EXPECT_EQ(d.cooldown, 0u);
    EXPECT_EQ(miss_until_shift(d), Shift::Soft);
    for (int i = 0; i < 200; ++i) d.observe(true);
    // The third shift counts as Hard only while the count since the last reset is still within
    // 500.
    ASSERT_LE(d.observations_since_reset, 500u);
    EXPECT_EQ(miss_until_shift(d), Shift::Hard);  // the third within 500 observations
    EXPECT_EQ(d.total_resets, 1u);
    // A hard shift clears observations_since_reset, while shifts_detected keeps its count of 3.
    EXPECT_EQ(d.observations_since_reset, 0u);
    EXPECT_EQ(d.shifts_detected, 3u);
}

TEST(ShiftDetector, LateShiftIsSoftAndRestartsCount) {
    ShiftDetector d;
    // Past the 500-observation window a shift is Soft whatever the earlier count, and the count
    // restarts at 1 without a reset.
    d.shifts_detected = 5;
    d.observations_since_reset = 600;
    EXPECT_EQ(miss_until_shift(d), ShiftDetector::Shift::Soft);
    EXPECT_EQ(d.shifts_detected, 1u);
    EXPECT_EQ(d.observations_since_reset, 0u);
    EXPECT_EQ(d.total_resets, 0u);
}

TEST(ShiftDetector, HitsOnlyLowerTheSum) {
    ShiftDetector d;
    d.cusum_neg = 2.0;
    d.observe(true);
    // With hit_ema at its starting 0.5, a hit moves the sum by 0.5 - 1.0 - 0.05, a fall of 0.55,
    // and the EMA moves 3% toward 1.
    EXPECT_DOUBLE_EQ(d.cusum_neg, 2.0 + 0.5 - 1.0 - 0.05);
    EXPECT_DOUBLE_EQ(d.hit_ema, 0.97 * 0.5 + 0.03);
}

}  // namespace
}  // namespace corvane::cache
