// Publication: duplicate suppression, the memory bridge, and one scored copy
// per interested subscriber.
#include <cmath>

#include "agents/bus_queue.h"
#include "agents/cognitive_bus.h"
#include "agents/fingerprint_scan.h"
#include "base/vector_room.h"
#include "signals/dedup.h"

namespace corvane::bus {

namespace {

// The larger of two values where a NaN loses to a number, so that a NaN
// clock never reaches a rate.
inline double at_least(double v, double floor) { return std::fmax(v, floor); }

// Counts the fraction of the 64 fingerprint bits that agree: identical fingerprints give 1.0, and
// fingerprints 16 bits apart give 0.75.
inline double similarity(uint64_t a, uint64_t b) { return 1.0 - dedup::hamming_distance(a, b) / 64.0; }

}  // namespace

// For r = 2 and e = 1 this gives 1 - 2 + 2·ln 2 ≈ 0.386, and r == e gives 0. The fmax clamps
// rounding below zero and turns a NaN into 0. deliver keeps both rates at least 0.001, so the
// logarithm always has a positive argument.
double poisson_surprise(double r, double e) { return std::fmax(e - r + r * std::log(r / e), 0.0); }

// Any tag other than 2 or 3, including the default 0, weighs 1.0.
double emotional_weight(uint8_t tag) {
    if (tag == 3) return 3.0;
    if (tag == 2) return 1.5;
    return 1.0;
}

bool is_spike(const Subscriber& s, double priority) {
    if (s.priority_count < 3) return false;
    // Welford's m2 divided by n - 1 is the sample variance. Earlier priorities of 1, 1, 1 give a
    // variance of 0, so they can never flag a spike.
    double variance = s.priority_m2 / static_cast<double>(s.priority_count - 1);
    // With mean 1 and variance 0.01 (deviation 0.1), a priority of 1.31 is a spike and 1.29 is
    // not.
    return variance > 0.0 && std::fabs(priority - s.priority_mean) > 3.0 * std::sqrt(variance);
}

void add_priority(Subscriber& s, double priority) {
    ++s.priority_count;
    // delta must use the mean from before the update, and the second factor the mean from after
    // it. Example: a first priority of 2 gives count 1, mean 2 and m2 += 2·0.
    double delta = priority - s.priority_mean;
    s.priority_mean += delta / static_cast<double>(s.priority_count);
    s.priority_m2 += delta * (priority - s.priority_mean);
}

bool CognitiveBus::is_duplicate(uint64_t fingerprint) const {
    static_assert(kDuplicateDistance == 4, "the scan tests for at most 3 differing bits");
    // Only fingerprints pushed by commit_publish are in the ring, so a publication that was
    // prepared but never committed suppresses nothing.
    return recent_fingerprints_.any_within_3_bits(fingerprint);
}

size_t CognitiveBus::publish(std::string_view source_agent, std::string_view event_type, std::string_view content,
                             uint8_t emotional_tag, double salience) {
    return commit_publish(prepare_publish(source_agent, event_type, content, emotional_tag, salience));
}

CognitiveBus::PreparedPublish CognitiveBus::prepare_publish(std::string_view source_agent,
                                                            std::string_view event_type, std::string_view content,
                                                            uint8_t emotional_tag, double salience) {
    PreparedPublish p;
    p.fingerprint = dedup::simhash(content);
    // A duplicate carries no event and no receivers; commit_publish only counts it.
    if (is_duplicate(p.fingerprint)) {
        p.duplicate = true;
        return p;
    }
    auto event = std::make_shared<BusEvent>();
    // The id counter moves only in commit_publish, so a dropped preparation uses up no id.
    event->id = next_event_id_ + 1;
    event->source_agent = std::string(source_agent);
    event->event_type = EventType::from_str(event_type);
    event->content = std::string(content);
    event->timestamp = current_tick_;
    event->emotional_tag = emotional_tag;
    event->salience = salience;
    event->fingerprint = p.fingerprint;
    // Uses the same threshold test that commit_publish repeats before its push_back.
    if (salience >= memory_salience_threshold_) make_room(memory_bridge_);
    std::string_view name = event->event_type.name();
    p.receivers.reserve(subscribers_.size());
    for (auto& s : subscribers_) {
        // A source agent never receives its own event.
        if (s->agent_id == source_agent || !s->wants(event->event_type)) continue;
        // A record made here holds what an absent one stands for, so that a
        // publication that fails later leaves the subscriber as it was.
        if (s->type_rates.find(name) == s->type_rates.end()) s->type_rates.emplace(std::string(name), TypeRate{});
        // A full queue loses an entry before it takes the new one.
        if (s->queue.size() < Subscriber::kQueueCapacity) make_room(s->queue);
        // These are raw pointers into subscribers_, so any subscribe or unsubscribe before
        // commit_publish leaves them dangling.
        p.receivers.push_back(s.get());
    }
    p.event = std::move(event);
    return p;
}

size_t CognitiveBus::commit_publish(const PreparedPublish& p) noexcept {
    if (p.duplicate) {
        ++total_deduplicated_;
        return 0;
    }
    // The fingerprint counts for later duplicate checks only from this point.
    recent_fingerprints_.push(p.fingerprint);
    ++next_event_id_;
    ++total_published_;
    if (p.event->salience >= memory_salience_threshold_) {
        memory_bridge_.push_back(p.event);  // room made by prepare_publish
        ++total_memory_bridged_;
    }
    double weight = emotional_weight(p.event->emotional_tag);
    for (Subscriber* s : p.receivers) deliver(*s, p.event, weight);
    return p.reached();
}

void CognitiveBus::deliver(Subscriber& s, const std::shared_ptr<const BusEvent>& event, double weight) noexcept {
    const double now = current_tick_;
    // The entry always exists because prepare_publish created it for every receiver.
    TypeRate& rate = s.type_rates.find(event->event_type.name())->second;  // made by prepare_publish
    // The values from before the update are kept for the surprise: e0 is the previous rate and t0
    // the previous arrival.
    const uint64_t n = rate.count;
    const double e0 = rate.ewma_rate;
    const double t0 = rate.last_tick;

    // A subscriber with no history gets 0.8. Otherwise, with nearest distance d, novelty is
    // 0.8·tanh((d/64)/0.8). For example, d = 32 gives about 0.44, d = 0 gives 0, and even d = 64
    // gives only about 0.68.
    double novelty = 0.8;
    if (!s.recent_fingerprints.empty()) {
        uint32_t nearest =
            scan::nearest_distance(s.recent_fingerprints.data(), s.recent_fingerprints.size(), event->fingerprint);
        double most_similar = 1.0 - nearest / 64.0;
        novelty = 0.8 * std::tanh((1.0 - most_similar) / 0.8);
    }
    // A task fingerprint of 0 means no task was set. Otherwise affinity runs from 0.2 to 2.0; a
    // similarity of 0.75 gives 1.55.
    double affinity = s.task_fingerprint == 0 ? 1.0 : 0.2 + 1.8 * similarity(event->fingerprint, s.task_fingerprint);

    const double count = static_cast<double>(n) + 1.0;
    double dt = at_least(now - rate.last_tick, 0.001);
    // count_at_update always equals the count left by the last update, so this value is 1/dt. For
    // example, events at ticks 3 and 5 give 0.5, which moves a rate of 1.0 to 0.95.
    double instantaneous = (count - static_cast<double>(rate.count_at_update)) / dt;
    rate.ewma_rate = at_least(0.9 * rate.ewma_rate + 0.1 * instantaneous, 0.001);
    rate.count_at_update = n + 1;
    rate.last_tick = now;
    rate.count = n + 1;

    // The total count of this type divided by the time since its last arrival. A third event two
    // ticks after the second gives 1.5, and against e0 = 1 that is a surprise of about 0.108.
    double r = at_least(count / at_least(now - t0, 0.001), 0.001);
    double surprise = poisson_surprise(r, at_least(e0, 0.001));
    double priority = (((1.0 + surprise) * novelty) * affinity) * weight;

    // The test runs before add_priority, so the new value cannot widen its own threshold.
    bool spike = is_spike(s, priority);
    add_priority(s, priority);
    // Counted once per copy, so one event can add several spikes.
    if (spike) ++total_spikes_;
    s.recent_fingerprints.push(event->fingerprint);
    queue::push_bounded(s.queue, QueuedEvent{priority, event, spike}, Subscriber::kQueueCapacity);
}

}  // namespace corvane::bus
