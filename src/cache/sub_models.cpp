// The cache's small learners: the cost table, the admission gate's update,
// the hit predictor, the frequency sketch and the shift detector.
#include <algorithm>
#include <cmath>

#include "base/text.h"
#include "cache/cache.h"

namespace corvane::cache {

namespace {

// A row matches when the lowercased model name contains any one of its pieces; cost_per_token is
// then the price per token for that model.
struct PriceRow {
    std::initializer_list<std::string_view> pieces;
    double cost_per_token;
};

// Tested in order, the first contained piece decides: every longer or
// versioned name comes before the shorter name it contains.
const PriceRow kPrices[] = {
    {{"gpt-4o-mini"}, 0.0000006},
    {{"gpt-4o"}, 0.000015},
    {{"gpt-4-turbo", "gpt-4-1"}, 0.00003},
    {{"gpt-4"}, 0.00006},
    {{"gpt-3.5"}, 0.0000015},
    {{"o1-mini", "o3-mini"}, 0.000012},
    {{"o1", "o3"}, 0.00006},
    {{"claude-3-5-sonnet", "claude-3.5-sonnet"}, 0.000015},
    {{"claude-3-opus", "claude-3.5-opus"}, 0.000075},
    {{"claude-3-haiku", "claude-3.5-haiku"}, 0.000005},
    {{"claude"}, 0.000015},
    {{"gemini-1.5-pro", "gemini-2"}, 0.00001},
    {{"gemini-1.5-flash", "gemini-flash"}, 0.0000003},
    {{"gemini"}, 0.000005},
    {{"deepseek"}, 0.0000028},
    {{"llama"}, 0.000001},
    {{"mistral-large"}, 0.000012},
    {{"mistral", "mixtral"}, 0.000002},
};

}  // namespace

// Lowercases the name, then walks kPrices in order and stops at the first contained piece. For
// example, "GPT-4o-mini-2024" becomes "gpt-4o-mini-2024", which matches the first row and gets
// 0.0000006, even though "gpt-4o" would also match a later row.
CostModel CostModel::for_model(std::string_view model_name) {
    CostModel model;
    std::string name = text::to_lower(model_name);
    for (const PriceRow& row : kPrices) {
        for (std::string_view piece : row.pieces) {
            if (name.find(piece) != std::string::npos) {
                model.cost_per_token = row.cost_per_token;
                return model;
            }
        }
    }
    // No piece matched, so the model keeps its default cost_per_token.
    return model;
}

// Counts the outcome into alpha_succ or beta_fail and updates hit_ema. Every update_interval steps
// it moves alpha by the slope of hit_ema against alpha times lr. When alpha has not moved by more
// than 1e-6, it probes by 0.1 instead, with the sign chosen by the parity of the step count before
// this call.
void ThompsonGate::update(bool success) {
    AdaptiveAlpha& a = adaptive_alpha;
    uint32_t before = a.steps;
    a.steps += 1;
    if (success)
        alpha_succ += 1.0;
    else
        beta_fail += 1.0;
    // With weight 0.05 on the newest outcome, starting from 0.5 a hit gives 0.525 and a miss gives
    // 0.475.
    a.hit_ema = success ? 0.95 * a.hit_ema + 0.05 : 0.95 * a.hit_ema;
    if (a.steps >= a.update_interval) {
        double d;
        if (std::fabs(a.alpha - a.prev_alpha) > 0.000001)
            d = (a.hit_ema - a.prev_hit_ema) / (a.alpha - a.prev_alpha) * a.lr;
        else
            d = before % 2 == 1 ? 0.1 : -0.1;
        double old = a.alpha;
        a.prev_alpha = old;
        a.prev_hit_ema = a.hit_ema;
        a.steps = 0;
        // Keeps alpha within 0.5 to 8.0. The previous alpha and hit_ema are kept so the next
        // interval can measure a slope against them.
        a.alpha = std::fmin(std::fmax(old + d, 0.5), 8.0);
    }
    // Once the total passes 500, both counts shrink by 5%, which keeps their ratio and lets newer
    // outcomes weigh more; for example, 400 and 101 become 380 and 95.95.
    if (alpha_succ + beta_fail > 500.0) {
        alpha_succ *= 0.95;
        beta_fail *= 0.95;
    }
}

// Logistic regression over the four features, with weights[4] as the bias. The prediction is
// clamped to 0.01 to 0.99, and the step shrinks as updates grow: at 10000 updates it is lr / 2.
// With p = 0.5 and a hit, g is 0.125 times the step.
void HitPredictor::update(const std::array<double, 4>& x, bool hit) {
    uint64_t n = updates + 1;
    double z = weights[4];
    for (size_t i = 0; i < 4; ++i) z += weights[i] * x[i];
    double p = 1.0 / (1.0 + std::exp(-z));
    p = std::fmin(std::fmax(p, 0.01), 0.99);
    double step = lr / (1.0 + 0.0001 * static_cast<double>(n));
    double y = hit ? 1.0 : 0.0;
    double g = step * p * (y - p) * (1.0 - p);
    // The step is applied to a copy, so a rejected step leaves both weights and updates unchanged.
    std::array<double, 5> next = weights;
    for (size_t i = 0; i < 4; ++i) next[i] += x[i] * g;
    next[4] += g;
    // A step that would take a weight out of the finite range (a huge
    // learning rate) is left out whole.
    for (double w : next)
        if (!std::isfinite(w)) return;
    updates = n;
    weights = next;
}

// Each row's counter saturates at 255. Once total reaches halve_threshold, every counter is
// halved, so old counts fade.
void FrequencySketch::increment(uint64_t key) {
    for (size_t r = 0; r < kRows; ++r) {
        uint8_t& c = counters[r][cell(r, key)];
        if (c < 255) ++c;
    }
    total += 1;
    if (total >= halve_threshold) halve();
}

// The minimum over the rows is used because collisions can only raise a counter; the start value
// 255 equals the cap.
uint8_t FrequencySketch::estimate(uint64_t key) const {
    uint8_t m = 255;
    for (size_t r = 0; r < kRows; ++r) m = std::min(m, counters[r][cell(r, key)]);
    return m;
}

void FrequencySketch::halve() {
    for (auto& row : counters)
        for (uint8_t& c : row) c = static_cast<uint8_t>(c >> 1);
    // Halving total as well means the next halving comes after half as many increments; with a
    // threshold of 1000, total drops to 500 and 500 more increments trigger it again.
    total >>= 1;
}

void FrequencySketch::reset() {
    for (auto& row : counters) row.fill(0);
    total = 0;
}

// A one-sided CUSUM on drops in the hit rate. Each miss adds the previous hit_ema less allowance,
// and each hit subtracts allowance plus one less hit_ema, with a floor at zero. During the
// 200-observation cooldown after a detection, hit_ema still updates but nothing is reported.
ShiftDetector::Shift ShiftDetector::observe(bool hit) {
    double x = hit ? 1.0 : 0.0;
    observations_since_reset += 1;
    double h = hit_ema;
    hit_ema = 0.97 * h + 0.03 * x;
    if (cooldown > 0) {
        cooldown -= 1;
        return Shift::None;
    }
    cusum_neg = std::fmax(cusum_neg + (h - x - allowance), 0.0);
    if (!(cusum_neg > threshold)) return Shift::None;
    cusum_neg = 0.0;
    shifts_detected += 1;
    cooldown = 200;
    uint32_t n = observations_since_reset;
    // A third shift within 500 observations of the window start is Hard and opens a new window;
    // for example, shifts at 100, 250 and 400 give Soft, Soft, Hard.
    if (n <= 500 && shifts_detected >= 3) {
        observations_since_reset = 0;
        total_resets += 1;
        return Shift::Hard;
    }
    // Once the window is older than 500, counting restarts with this shift as the first one.
    if (n > 500) {
        observations_since_reset = 0;
        shifts_detected = 1;
    }
    return Shift::Soft;
}

}  // namespace corvane::cache
