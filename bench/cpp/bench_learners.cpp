// One learning step of the four learners, as the engine's feedback runs it
// after a selection of 50 fragments from a store of 10,000: pair resonance
// records the outcome and gives every stored fragment its bonus against the
// selection (the resonance gradient), both weight optimizers take their
// gradients (with the eigen-decomposition of the 4-dimensional covariance
// for the gradient temperature), the causal graph records the trace and the
// persona of the query records the result. Between steps a turn passes
// (resonance decay, causal decay, persona tick) and the next query is
// assigned to a persona; those are timed apart.
//
// Selections come from a hot set of fragments with a skewed choice, as
// repeated work on one code base gives; the learners are warmed up first so
// that the causal ring is full and the pair map has reached its steady size.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <time.h>

#include "bench_common.h"
#include "selection/causal.h"
#include "selection/prism.h"
#include "selection/query_persona.h"
#include "selection/resonance.h"

using namespace corvane;

namespace {

constexpr size_t kStore = 10000;
constexpr size_t kSelected = 50;
constexpr size_t kHot = 600;

struct Learners {
    PrismOptimizer4 prism4;
    PrismOptimizer5 prism5 = from_4d(PrismOptimizer4{});
    ResonanceMatrix resonance;
    CausalContextGraph causal;
    QueryPersonaManifold personas{{0.30, 0.25, 0.25, 0.20}};
};

struct Step {
    std::vector<std::string> selected;
    std::vector<std::string> explored;
    QueryFeatures query{};
    double reward = 0.0;
    std::array<double, 4> gradient{};
};

struct Workload {
    std::vector<std::string> store;
    std::vector<Step> steps;
};

Workload make_workload(size_t count, uint64_t seed) {
    Workload w;
    char id[32];
    for (size_t i = 0; i < kStore; ++i) {
        std::snprintf(id, sizeof id, "f89025cc1_%06zx", i + 1);
        w.store.emplace_back(id);
    }
    std::mt19937_64 rng(seed);
    // Hot fragments: a skewed choice over the first kHot ids of a shuffled store.
    std::vector<size_t> order(kStore);
    for (size_t i = 0; i < kStore; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    std::exponential_distribution<double> skew(4.0 / kHot);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::normal_distribution<double> normal(0.0, 0.1);
    for (size_t s = 0; s < count; ++s) {
        Step step;
        std::vector<size_t> picked;
        while (picked.size() < kSelected) {
            size_t k = static_cast<size_t>(skew(rng));
            size_t index = k < kHot ? order[k] : order[kHot + rng() % (kStore - kHot)];
            if (std::find(picked.begin(), picked.end(), index) == picked.end()) picked.push_back(index);
        }
        for (size_t i : picked) step.selected.push_back(w.store[i]);
        step.explored = {step.selected[kSelected - 1], step.selected[kSelected - 2]};
        int topic = static_cast<int>(rng() % 5);
        for (size_t i = 0; i < 12; ++i) step.query[i] = static_cast<float>(1.0 / (i + 1 + topic));
        step.query[12] = static_cast<float>(unit(rng));
        step.query[13] = static_cast<float>(topic) / 5.0f;
        step.reward = unit(rng) < 0.6 ? 1.0 : 0.0;
        for (double& g : step.gradient) g = normal(rng);
        w.steps.push_back(std::move(step));
    }
    return w;
}

// Seconds spent in each part of the learning step.
struct Parts {
    double resonance_record = 0, resonance_bonus = 0, prism = 0, causal = 0, personas = 0, bonus_call = 0;
};

// CPU time of this thread: the machine may be shared, and every learner runs
// on the caller's thread.
double cpu_now() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double since(double& t) {
    double now = cpu_now();
    double s = now - t;
    t = now;
    return s;
}

// The learning step. Returns a value derived from the results so that no
// work is optimized away.
double learn(Learners& l, const Workload& w, const Step& step, uint32_t turn, double baseline,
             const std::string& archetype, Parts& parts) {
    double t = cpu_now();
    double advantage = step.reward - baseline;
    l.resonance.record_outcome(step.selected, turn, advantage);
    parts.resonance_record += since(t);

    // Resonance component: mean bonus of the stored fragments against the
    // selection, weighted by the advantage.
    StringMap<double> bonuses = l.resonance.resonance_bonuses(step.selected);
    parts.bonus_call += since(t);
    double sum = 0.0;
    for (const std::string& id : w.store) {
        auto it = bonuses.find(id);
        if (it != bonuses.end()) sum += it->second;
    }
    double resonance_gradient = advantage * sum / static_cast<double>(w.store.size());
    parts.resonance_bonus += since(t);

    auto eigen = l.prism4.covariance.jacobi_eigendecomposition();
    double temperature = *std::max_element(eigen.values.begin(), eigen.values.end());
    auto step4 = l.prism4.compute_update(step.gradient);
    std::array<double, 5> g5{step.gradient[0], step.gradient[1], step.gradient[2], step.gradient[3],
                             resonance_gradient};
    auto step5 = l.prism5.compute_update(g5);
    parts.prism += since(t);

    l.causal.record_trace(turn, turn * 2654435761u, step.selected, step.explored, advantage);
    parts.causal += since(t);
    l.personas.record_result(archetype, step.gradient, advantage > 0.0);
    parts.personas += since(t);
    return temperature + step4[0] + step5[4];
}

void advance(Learners& l, uint32_t turn) {
    l.resonance.decay();
    l.causal.decay_tick(turn);
    l.personas.lifecycle_tick();
}

}  // namespace

int main(int argc, char** argv) {
    size_t warmup = argc > 1 ? static_cast<size_t>(std::atol(argv[1])) : 400;
    size_t measured = argc > 2 ? static_cast<size_t>(std::atol(argv[2])) : 200;
    Workload w = make_workload(warmup + measured, 42);
    Learners l;
    double baseline = 0.5, sink = 0.0;
    std::vector<double> learn_s, advance_s, assign_s;
    Parts parts;
    for (size_t i = 0; i < w.steps.size(); ++i) {
        const Step& step = w.steps[i];
        uint32_t turn = static_cast<uint32_t>(i + 1);

        double t0 = cpu_now();
        PersonaAssignment a = l.personas.assign(step.query);
        double t1 = cpu_now();
        Parts step_parts;
        sink += learn(l, w, step, turn, baseline, a.archetype_id, step_parts);
        double t2 = cpu_now();
        advance(l, turn);
        double t3 = cpu_now();
        baseline = 0.9 * baseline + 0.1 * step.reward;
        if (i >= warmup) {
            assign_s.push_back(t1 - t0);
            parts.resonance_record += step_parts.resonance_record;
            parts.resonance_bonus += step_parts.resonance_bonus;
            parts.prism += step_parts.prism;
            parts.causal += step_parts.causal;
            parts.personas += step_parts.personas;
            parts.bonus_call += step_parts.bonus_call;
            learn_s.push_back(t2 - t1);
            advance_s.push_back(t3 - t2);
        }
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    auto mean = [](const std::vector<double>& v) {
        double s = 0.0;
        for (double x : v) s += x;
        return s / static_cast<double>(v.size());
    };
    CausalStats cs = l.causal.stats();
    double n = static_cast<double>(measured);
    std::printf("{\"steps\":%zu,\"store\":%zu,\"selected\":%zu,\"learn_median_s\":%.9f,\"learn_mean_s\":%.9f,"
                "\"advance_median_s\":%.9f,\"assign_median_s\":%.9f,\"pairs\":%zu,\"links\":%llu,"
                "\"tracked\":%llu,\"archetypes\":%zu,\"resonance_record_s\":%.9f,\"resonance_bonus_s\":%.9f,"
                "\"bonus_call_s\":%.9f,\"bonus_entries\":%zu,\"prism_s\":%.9f,\"causal_s\":%.9f,\"personas_s\":%.9f,\"sink\":%g}\n",
                measured, kStore, kSelected, median(learn_s), mean(learn_s), median(advance_s), median(assign_s),
                l.resonance.size(), static_cast<unsigned long long>(cs.temporal_links),
                static_cast<unsigned long long>(cs.tracked_fragments), l.personas.archetypes.size(),
                parts.resonance_record / n, parts.resonance_bonus / n, parts.bonus_call / n,
                l.resonance.resonance_bonuses(w.steps.back().selected).size(), parts.prism / n, parts.causal / n,
                parts.personas / n, sink);
    return 0;
}
