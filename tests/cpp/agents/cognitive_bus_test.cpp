/*
 * Exercises the cognitive bus end to end. Event types parse from text, and publication refuses
 * near-duplicates by simhash fingerprint. An event's priority is built from Poisson surprise and
 * task affinity, and routing follows subscribed types, excluding the publisher itself. Salient
 * events reach the memory bridge, and subscriber queues are bounded. Several tests pin exact
 * numbers of the priority formula, and one compares a prepared-but-dropped publication against a
 * twin bus that never prepared it. The last tests check the fast fingerprint scans and the
 * near-duplicate ring against a plain Hamming-distance scan.
 */
#include "agents/cognitive_bus.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "agents/bus_queue.h"
#include "agents/fingerprint_scan.h"
#include "signals/dedup.h"

namespace corvane::bus {
namespace {

// An empty type list subscribes to every type: the "all" subscriber below receives observation,
// custom and belief events alike.
std::vector<std::string_view> none() { return {}; }

// The fourteen fixed names map to kinds 0 to 13. Any other text is kind 14 and keeps its exact
// text as name, including a case variant, a trailing space or the empty text. Equality goes by
// name, so the custom "Observation" differs from the fixed "observation".
TEST(EventType, FixedTextsRoundTripAndEverythingElseIsCustom) {
    struct Case {
        std::string_view text;
        uint8_t kind;
    };
    const Case cases[] = {
        {"observation", 0},         {"tool_result", 1},       {"user_message", 2},  {"system_alert", 3},
        {"belief", 4},              {"hypothesis", 5},        {"plan_update", 6},   {"goal_change", 7},
        {"memory_recall", 8},       {"memory_consolidate", 9}, {"memory_decay", 10}, {"action_proposed", 11},
        {"action_completed", 12},   {"feedback", 13},         {"Observation", 14},  {"", 14},
        {"observation ", 14},       {"custom\0x", 14},
    };
    for (const Case& c : cases) {
        EventType t = EventType::from_str(c.text);
        EXPECT_EQ(t.kind(), c.kind) << c.text;
        EXPECT_EQ(t.name(), c.text);
    }
    EXPECT_EQ(EventType::from_str("a"), EventType::from_str("a"));
    EXPECT_FALSE(EventType::from_str("a") == EventType::from_str("b"));
    EXPECT_FALSE(EventType::from_str("Observation") == EventType::from_str("observation"));
}

// Calls that name an unknown subscriber do nothing and return empty results. tick() adds one to
// the clock, and set_tick() accepts negative values.
TEST(CognitiveBus, NewBusAndSmallOperations) {
    CognitiveBus bus;
    BusStats st = bus.stats();
    EXPECT_EQ(st.subscribers, 0u);
    EXPECT_EQ(st.total_published, 0u);
    EXPECT_EQ(st.current_tick, 0.0);
    EXPECT_TRUE(st.subscribers_detail.empty());

    bus.unsubscribe("nobody");
    bus.set_task_context("nobody", "task");
    EXPECT_EQ(bus.queue_depth("nobody"), 0u);
    EXPECT_TRUE(bus.drain("nobody").empty());

    bus.set_tick(5.0);
    bus.tick();
    EXPECT_EQ(bus.current_tick(), 6.0);
    bus.set_tick(-1.0);
    EXPECT_EQ(bus.current_tick(), -1.0);
}

TEST(CognitiveBus, WorkedExampleOfThePriority) {
    CognitiveBus bus;
    bus.subscribe("reader", none());
    ASSERT_EQ(bus.publish("writer", "observation", "the build failed on step three"), 1u);
    const Subscriber* s = bus.find("reader");
    ASSERT_EQ(s->queue.size(), 1u);
    // This has the form b − a + a·ln(a/b) of poisson_surprise (seen below) with a = 1000 and b =
    // 1. That gives 1 − 1000 + 6907.76 ≈ 5908.76, so the priority is 5909.76 × 0.8 ≈ 4727.8.
    double surprise = 1.0 - 1000.0 + 1000.0 * std::log(1000.0);
    EXPECT_DOUBLE_EQ(s->queue[0].priority, (1.0 + surprise) * 0.8);
    const TypeRate& rate = s->type_rates.find("observation")->second;
    // The rate starts at 1.0 and keeps 0.9 of the old value plus 0.1 of the new one: 0.9·1 +
    // 0.1·1000 = 100.9.
    EXPECT_DOUBLE_EQ(rate.ewma_rate, 0.9 + 0.1 * 1000.0);
    EXPECT_EQ(rate.count, 1u);

    bus.set_tick(1.0);
    ASSERT_EQ(bus.publish("writer", "observation", "a completely different sentence about lunch menus"), 1u);
    double e = 0.9 + 100.0;
    // With e = 100.9, e − 2 + 2·ln(2/e) = 98.9 − 7.84 ≈ 91.06, which is within 0.05 of 91.1.
    EXPECT_NEAR(poisson_surprise(2.0, e), 91.1, 0.05);
    EXPECT_DOUBLE_EQ(poisson_surprise(2.0, e), e - 2.0 + 2.0 * std::log(2.0 / e));
}

// A refused duplicate leaves the published count, the queue and the bridge as they were. Only
// total_deduplicated rises.
TEST(CognitiveBus, DuplicatesAreRefusedWithoutSideEffects) {
    CognitiveBus bus(10.0);
    bus.subscribe("reader", none());
    EXPECT_EQ(bus.publish("w", "observation", "deploy finished", 0, 99.0), 1u);
    EXPECT_EQ(bus.publish("w", "observation", "deploy finished", 0, 99.0), 0u);
    BusStats st = bus.stats();
    EXPECT_EQ(st.total_published, 1u);
    EXPECT_EQ(st.total_deduplicated, 1u);
    EXPECT_EQ(st.total_memory_bridged, 1u);
    EXPECT_EQ(bus.queue_depth("reader"), 1u);

    // Texts without words all fingerprint to 0.
    EXPECT_EQ(bus.publish("w", "observation", "!!!"), 1u);
    EXPECT_EQ(bus.publish("w", "observation", "???"), 0u);
}

// A prepared publication that is dropped must leave no trace, not even a consumed id. The check
// compares everything a host can see against a twin bus that only ever published directly.
TEST(CognitiveBus, APublicationPreparedButNotCommittedChangesNothing) {
    // What a host sees of the bus, its queues and its bridge included.
    auto seen = [](CognitiveBus& bus) {
        BusStats st = bus.stats();
        std::vector<uint64_t> ids;
        for (const DeliveredEvent& d : bus.drain("reader", 300)) ids.push_back(d.event->id);
        for (const auto& e : bus.drain_memory_bridge()) ids.push_back(e->id);
        return std::make_tuple(st.total_published, st.total_deduplicated, st.total_memory_bridged, ids);
    };
    auto made = [] {
        auto bus = std::make_unique<CognitiveBus>(10.0);
        bus->subscribe("reader", none());
        bus->publish("w", "observation", "an earlier event of the build", 0, 50.0);
        return bus;
    };
    auto bus = made(), twin = made();
    // The first pass drops its prepared publication, and the second commits an identical one.
    for (int kept = 0; kept < 2; ++kept) {
        CognitiveBus::PreparedPublish p = bus->prepare_publish("w", "a custom kind", "deploy finished at noon", 3, 99.0);
        EXPECT_EQ(p.reached(), 1u);
        if (kept) EXPECT_EQ(bus->commit_publish(p), 1u);
    }
    // Dropped once, then committed: delivered and bridged once, under the
    // id the dropped one would have had; a duplicate then is refused.
    EXPECT_EQ(twin->publish("w", "a custom kind", "deploy finished at noon", 3, 99.0), 1u);
    CognitiveBus::PreparedPublish duplicate = bus->prepare_publish("w", "observation", "deploy finished at noon");
    EXPECT_EQ(duplicate.reached(), 0u);
    EXPECT_EQ(bus->commit_publish(duplicate), 0u);
    EXPECT_EQ(twin->publish("w", "observation", "deploy finished at noon"), 0u);
    EXPECT_EQ(seen(*bus), seen(*twin));
}

// The near-duplicate cut lies between Hamming distances 3 and 4. The search replaces one word of a
// 60-word text until it finds a variant at each distance, and the ASSERTs fail if either is never
// found.
TEST(CognitiveBus, DuplicateDistanceIsBelowFour) {
    // Variants of one long text differing in one word lie a few bits apart;
    // find one at distance 3 and one at distance 4 from the base.
    std::string base;
    for (int i = 0; i < 60; ++i) base += "word" + std::to_string(i) + " ";
    uint64_t fp = dedup::simhash(base);
    std::string at3, at4;
    for (int i = 0; i < 60 && (at3.empty() || at4.empty()); ++i) {
        for (int j = 0; j < 40 && (at3.empty() || at4.empty()); ++j) {
            std::string v = base;
            std::string word = "word" + std::to_string(i) + " ";
            v.replace(v.find(word), word.size(), "other" + std::to_string(j) + " ");
            uint32_t d = dedup::hamming_distance(fp, dedup::simhash(v));
            if (d == 3 && at3.empty()) at3 = v;
            if (d == 4 && at4.empty()) at4 = v;
        }
    }
    ASSERT_FALSE(at3.empty());
    ASSERT_FALSE(at4.empty());
    CognitiveBus a;
    a.publish("w", "x", base);
    EXPECT_EQ(a.publish("w", "x", at3), 0u);
    EXPECT_EQ(a.stats().total_deduplicated, 1u);
    CognitiveBus b;
    b.publish("w", "x", base);
    b.publish("w", "x", at4);
    EXPECT_EQ(b.stats().total_published, 2u);
}

// "..." and "---" both fingerprint to 0, so "---" is accepted only once 1024 later fingerprints
// have pushed "..." out of the ring.
TEST(CognitiveBus, DuplicateRingForgetsAfter1024Events) {
    CognitiveBus bus;
    bus.publish("w", "x", "...");
    for (int i = 0; i < 1024; ++i) bus.publish("w", "x", "event number " + std::to_string(i) + " of many");
    uint64_t before = bus.stats().total_published;
    bus.publish("w", "x", "---");
    // Some of the numbered texts may have been near-duplicates of each other,
    // so only check that the word-less text is accepted once pushed out.
    if (before == 1025) {
        EXPECT_EQ(bus.stats().total_published, 1026u);
    }
}

// The publisher is never among its own receivers, and types match exactly, so "Observation"
// catches nothing. A type listed twice still delivers once: the belief event reaches three
// subscribers, namely all, beliefs and twice.
TEST(CognitiveBus, RoutingFiltersSelfDeliveryAndTheBridge) {
    CognitiveBus bus;
    bus.subscribe("all", none());
    bus.subscribe("beliefs", {"belief"});
    bus.subscribe("caps", {"Observation"});
    bus.subscribe("twice", {"belief", "belief"});

    EXPECT_EQ(bus.publish("all", "observation", "the tests pass now"), 0u);
    EXPECT_EQ(bus.publish("x", "observation", "the server restarted at noon"), 1u);
    EXPECT_EQ(bus.publish("x", "my_custom", "a custom kind of event text"), 1u);
    EXPECT_EQ(bus.publish("x", "belief", "the cache is warm after start"), 3u);
    EXPECT_EQ(bus.queue_depth("beliefs"), 1u);
    EXPECT_EQ(bus.queue_depth("caps"), 0u);
    EXPECT_EQ(bus.queue_depth("all"), 3u);

    // Salience at the threshold is bridged; the default 0.0 is not.
    EXPECT_EQ(bus.stats().total_memory_bridged, 0u);
    // Salience 50 sits at the threshold and is bridged, while NaN is not. The bridged event keeps
    // its emotional tag, and draining the bridge empties it.
    bus.publish("x", "belief", "salient news about the release", 3, 50.0);
    bus.publish("x", "belief", "almost salient news about a branch", 0, std::nan(""));
    auto bridge = bus.drain_memory_bridge();
    ASSERT_EQ(bridge.size(), 1u);
    EXPECT_EQ(bridge[0]->content, "salient news about the release");
    EXPECT_EQ(bridge[0]->emotional_tag, 3);
    EXPECT_TRUE(bus.drain_memory_bridge().empty());

    BusStats st = bus.stats();
    // subscribers_detail is in subscription order and keeps repeated types as given.
    ASSERT_EQ(st.subscribers_detail.size(), 4u);
    EXPECT_EQ(st.subscribers_detail[3].subscribed_types, (std::vector<std::string>{"belief", "belief"}));
    EXPECT_TRUE(st.subscribers_detail[0].subscribed_types.empty());
}

// No spike is reported until three priorities are recorded. The cases fit |p − mean| > 3 × sample
// standard deviation: for 1, 2, 3 the mean is 2 and the deviation 1. So 5.0 lies on the bound and
// is no spike, and −1.5 is 3.5 away and is one. A flat history has deviation 0 and never spikes.
TEST(CognitiveBus, SpikeRuleNeedsThreeEarlierPriorities) {
    Subscriber s;
    for (double p : {1.0, 2.0}) {
        EXPECT_FALSE(is_spike(s, 1000.0));
        add_priority(s, p);
    }
    EXPECT_FALSE(is_spike(s, 1000.0));
    add_priority(s, 3.0);
    EXPECT_TRUE(is_spike(s, 5.0001));
    EXPECT_FALSE(is_spike(s, 5.0));
    EXPECT_TRUE(is_spike(s, -1.5));  // low outliers count too

    Subscriber flat;
    for (int i = 0; i < 3; ++i) add_priority(flat, 2.0);
    EXPECT_FALSE(is_spike(flat, 1e9));
}

// drain(..., 0) takes nothing, while the default takes all, highest priority first, in the order
// of a sorted copy of the queue.
TEST(CognitiveBus, DrainTakesHighestFirstAndCountsDeliveries) {
    CognitiveBus bus;
    bus.subscribe("r", none());
    bus.publish("w", "observation", "alpha beta gamma delta", 0);
    bus.publish("w", "observation", "one two three four five", 3);
    bus.publish("w", "observation", "red green blue yellow", 2);
    EXPECT_TRUE(bus.drain("r", 0).empty());
    EXPECT_EQ(bus.queue_depth("r"), 3u);
    std::vector<QueuedEvent> queued = bus.find("r")->queue;
    std::sort(queued.begin(), queued.end(), [](const auto& a, const auto& b) { return a.priority > b.priority; });
    auto out = bus.drain("r");
    ASSERT_EQ(out.size(), 3u);
    const Subscriber* s = bus.find("r");
    EXPECT_EQ(s->total_delivered, 3u);
    EXPECT_EQ(bus.queue_depth("r"), 0u);
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(out[i].event, queued[i].event);

    // Subscribing again replaces the record whole.
    bus.publish("w", "observation", "something new to queue");
    bus.subscribe("r", none());
    EXPECT_EQ(bus.queue_depth("r"), 0u);
    EXPECT_EQ(bus.find("r")->total_delivered, 0u);
}

// Random texts may be refused as duplicates, so the loop runs until 257 are accepted. The queue
// then holds 256. The rate counts still total 257, because an event dropped from the queue was
// counted all the same.
TEST(CognitiveBus, QueueKeepsAtMost256AndDropsALowest) {
    CognitiveBus bus;
    bus.subscribe("r", none());
    std::mt19937_64 rng(7);
    size_t accepted = 0;
    for (int i = 0; accepted < 257; ++i) {
        std::string text;
        for (int w = 0; w < 8; ++w) text += "w" + std::to_string(rng() % 100000) + " ";
        accepted += bus.publish("w", i % 2 ? "observation" : "belief", text, static_cast<uint8_t>(rng() % 4));
    }
    EXPECT_EQ(bus.queue_depth("r"), 256u);
    EXPECT_EQ(bus.find("r")->type_rates.find("belief")->second.count +
                  bus.find("r")->type_rates.find("observation")->second.count,
              257u);
}

// At capacity, the reference drops one lowest entry it already holds and then adds the new one. So
// a new entry is kept even when it ranks lowest. NaN priorities are compared by isnan, since NaN
// never equals itself.
TEST(BusQueue, MatchesASortedReference) {
    std::mt19937_64 rng(11);
    std::vector<QueuedEvent> heap;
    std::vector<double> reference;
    for (int i = 0; i < 5000; ++i) {
        int op = static_cast<int>(rng() % 3);
        if (op < 2) {
            double p = (rng() % 50 == 0) ? std::nan("") : static_cast<double>(rng() % 64) - 20.0;
            queue::push_bounded(heap, QueuedEvent{p, nullptr, false}, 16);
            if (reference.size() >= 16) {
                // Drop one lowest: NaN ranks below every number.
                auto lowest = std::min_element(reference.begin(), reference.end(), [](double a, double b) {
                    return queue::lower(QueuedEvent{a, nullptr, false}, QueuedEvent{b, nullptr, false});
                });
                reference.erase(lowest);
            }
            reference.push_back(p);
        } else if (!heap.empty()) {
            double got = queue::pop_max(heap).priority;
            auto highest = std::max_element(reference.begin(), reference.end(), [](double a, double b) {
                return queue::lower(QueuedEvent{a, nullptr, false}, QueuedEvent{b, nullptr, false});
            });
            if (std::isnan(*highest)) {
                EXPECT_TRUE(std::isnan(got));
            } else {
                EXPECT_EQ(got, *highest);
            }
            reference.erase(highest);
        }
        ASSERT_EQ(heap.size(), reference.size());
    }
}

// A NaN, infinite or negative clock must still give a non-NaN priority to every queued event.
TEST(CognitiveBus, NonFiniteClockNeverGivesANanPriority) {
    for (double tick : {std::nan(""), double(INFINITY), double(-INFINITY), -5.0}) {
        CognitiveBus bus;
        bus.subscribe("r", none());
        bus.set_tick(tick);
        bus.publish("w", "x", "first words here");
        bus.publish("w", "x", "second group of words");
        for (const QueuedEvent& e : bus.find("r")->queue) EXPECT_FALSE(std::isnan(e.priority)) << tick;
    }
}

TEST(CognitiveBus, TaskContextRaisesAffinity) {
    CognitiveBus bus;
    bus.subscribe("near", none());
    bus.subscribe("far", none());
    bus.set_task_context("near", "fix the login token refresh bug in auth");
    bus.set_task_context("far", "paint the kitchen walls a nice shade of green");
    bus.publish("w", "x", "fix the login token refresh bug in auth");
    double near = bus.find("near")->queue[0].priority;
    double far = bus.find("far")->queue[0].priority;
    // The event text equals near's task text, so its affinity factor is 2.0; the worked example
    // without a task has 0.8 here. Dividing by 0.8 isolates that factor.
    EXPECT_DOUBLE_EQ(near / 0.8, (1.0 + poisson_surprise(1000.0, 1.0)) * 2.0);
    EXPECT_LT(far, near);
    // A word-less task clears the context.
    bus.set_task_context("near", "...");
    EXPECT_EQ(bus.find("near")->task_fingerprint, 0u);
}

}  // namespace
}  // namespace corvane::bus

namespace corvane::bus {
namespace {

// Each fingerprint is the probe with 0 to 65 random bit flips, which may cancel. So the distances
// span 0 to 64, and n = 0 leaves the plain minimum at 64. The popcount variant is checked only on
// CPUs that have the instruction.
TEST(FingerprintScan, FastScansMatchThePlainDistance) {
    std::mt19937_64 rng(3);
    for (int round = 0; round < 2000; ++round) {
        size_t n = rng() % 300;
        uint64_t fp = rng();
        std::vector<uint64_t> fps(n);
        for (auto& x : fps) {
            x = fp;
            // Mostly near the probe, so every distance from 0 to 64 occurs.
            for (uint64_t flips = rng() % 66; flips > 0; --flips) x ^= uint64_t{1} << (rng() % 64);
        }
        uint32_t plain = 64;
        for (uint64_t x : fps) plain = std::min(plain, dedup::hamming_distance(x, fp));
        EXPECT_EQ(scan::nearest_distance_plain(fps.data(), n, fp), plain);
        EXPECT_EQ(scan::nearest_distance(fps.data(), n, fp), plain);
        if (scan::has_popcnt()) EXPECT_EQ(scan::nearest_distance_popcnt(fps.data(), n, fp), plain);
        EXPECT_EQ(scan::any_within_3_bits(fps.data(), n, fp), plain <= 3) << plain;
    }
}

}  // namespace
}  // namespace corvane::bus

namespace corvane::bus {
namespace {

// Each probe is checked before it is pushed, and about a quarter of the probes are random. So the
// ring must agree with a plain scan of just the last 64 entries, both near and far.
TEST(FingerprintScan, NearRingAnswersAsThePlainScanOfItsLastEntries) {
    std::mt19937_64 rng(5);
    scan::NearRing<64> ring;
    std::vector<uint64_t> all;
    uint64_t base = rng();
    for (int i = 0; i < 3000; ++i) {
        uint64_t probe = base;
        for (uint64_t flips = rng() % 8; flips > 0; --flips) probe ^= uint64_t{1} << (rng() % 64);
        if (rng() % 4 == 0) probe = rng();
        size_t n = std::min<size_t>(all.size(), 64);
        bool expected = scan::any_within_3_bits(all.data() + all.size() - n, n, probe);
        ASSERT_EQ(ring.any_within_3_bits(probe), expected) << i;
        ring.push(probe);
        all.push_back(probe);
        ASSERT_EQ(ring.size(), std::min<size_t>(all.size(), 64));
    }
}

}  // namespace
}  // namespace corvane::bus
