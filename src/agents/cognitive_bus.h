// The event bus between agents: per-subscriber priority queues scored by
// novelty, task affinity, emotional tag and arrival surprise, near-duplicate
// suppression by SimHash, spike flags and a side queue of salient events that
// the host hands to its memory component.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agents/fingerprint_scan.h"
#include "base/string_map.h"

namespace corvane::bus {

// One of fourteen fixed kinds, or Custom carrying any other text.
class EventType {
public:
    static constexpr uint8_t kCustom = 14;

    // Exact, case-sensitive match against the fixed texts; anything else is
    // Custom with that text.
    static EventType from_str(std::string_view text);

    std::string_view name() const;
    uint8_t kind() const { return kind_; }
    bool operator==(const EventType& o) const {
        return kind_ == o.kind_ && (kind_ != kCustom || custom_ == o.custom_);
    }

private:
    uint8_t kind_ = 0;
    std::string custom_;  // only for Custom
};

struct BusEvent {
    uint64_t id = 0;
    std::string source_agent;
    EventType event_type;
    std::string content;
    double timestamp = 0.0;
    uint8_t emotional_tag = 0;
    double salience = 0.0;
    uint64_t fingerprint = 0;
};

// A subscriber's copy of an event. The published event never changes after
// publication, so the copies share it; only the spike flag is per copy.
struct QueuedEvent {
    double priority = 0.0;
    std::shared_ptr<const BusEvent> event;
    bool is_spike = false;
};

// A fixed-capacity ring of fingerprints, the oldest dropped first.
template <size_t N>
class FingerprintRing {
public:
    void push(uint64_t fp) {
        slots_[next_] = fp;
        next_ = (next_ + 1) % N;
        if (size_ < N) ++size_;
    }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // The stored fingerprints, in no particular order.
    const uint64_t* data() const { return slots_.data(); }

private:
    std::array<uint64_t, N> slots_{};
    size_t next_ = 0;
    size_t size_ = 0;
};

// Arrival statistics of one event type for one subscriber, with its count.
struct TypeRate {
    double ewma_rate = 1.0;
    uint64_t count_at_update = 0;
    double last_tick = 0.0;
    uint64_t count = 0;  // events of this type queued for the subscriber
};

struct Subscriber {
    static constexpr size_t kQueueCapacity = 256;
    static constexpr size_t kRingCapacity = 128;

    std::string agent_id;
    std::vector<EventType> filter;  // empty: every kind
    std::vector<QueuedEvent> queue;  // a binary max-heap on priority
    FingerprintRing<kRingCapacity> recent_fingerprints;
    StringMap<TypeRate> type_rates;  // keyed by the type's name
    uint64_t task_fingerprint = 0;
    uint64_t priority_count = 0;
    double priority_mean = 0.0;
    double priority_m2 = 0.0;
    uint64_t total_delivered = 0;

    bool wants(const EventType& t) const;
};

struct SubscriberStats {
    std::string agent_id;
    uint64_t queue_depth = 0;
    uint64_t total_delivered = 0;
    std::vector<std::string> subscribed_types;
};

struct BusStats {
    uint64_t subscribers = 0;
    uint64_t total_published = 0;
    uint64_t total_deduplicated = 0;
    uint64_t total_spikes = 0;
    uint64_t total_memory_bridged = 0;
    double current_tick = 0.0;
    std::vector<SubscriberStats> subscribers_detail;
};

// A drained event as the host sees it.
struct DeliveredEvent {
    std::shared_ptr<const BusEvent> event;
    bool is_spike = false;
};

class CognitiveBus {
public:
    static constexpr size_t kRecentCapacity = 1024;
    static constexpr uint32_t kDuplicateDistance = 4;  // below this: a duplicate

    explicit CognitiveBus(double memory_salience_threshold = 50.0)
        : memory_salience_threshold_(memory_salience_threshold) {}

    void subscribe(std::string_view agent_id, const std::vector<std::string_view>& event_types);
    void unsubscribe(std::string_view agent_id);
    void set_task_context(std::string_view agent_id, std::string_view task_text);
    void tick() { current_tick_ += 1.0; }
    void set_tick(double tick) { current_tick_ = tick; }
    double current_tick() const { return current_tick_; }
    size_t queue_depth(std::string_view agent_id) const;

    // Returns the number of subscribers that received a copy; 0 for a
    // refused duplicate.
    size_t publish(std::string_view source_agent, std::string_view event_type, std::string_view content,
                   uint8_t emotional_tag = 0, double salience = 0.0);

    // A publication in two parts, so that a caller can build its answer
    // before the bus changes: prepare_publish does all that can fail (the
    // event, room in the memory bridge and in each receiver's queue, each
    // receiver's rate record for the type, made with the values an absent
    // one stands for) and tells the answer; commit_publish then changes the
    // bus and cannot fail. The bus must not change between the two.
    struct PreparedPublish {
        uint64_t fingerprint = 0;
        bool duplicate = false;
        std::shared_ptr<const BusEvent> event;  // none for a duplicate
        std::vector<Subscriber*> receivers;
        size_t reached() const { return receivers.size(); }
    };
    PreparedPublish prepare_publish(std::string_view source_agent, std::string_view event_type,
                                    std::string_view content, uint8_t emotional_tag = 0, double salience = 0.0);
    size_t commit_publish(const PreparedPublish& prepared) noexcept;

    // Up to `limit` events of the subscriber, highest priority first.
    std::vector<DeliveredEvent> drain(std::string_view agent_id, size_t limit = 10);

    // A drain in two parts, as a publication: prepare_drain takes the events
    // off a copy of the queue, changing nothing; commit_drain puts what is
    // left in place and cannot fail. The bus must not change between the two.
    struct PreparedDrain {
        Subscriber* subscriber = nullptr;  // none: no such subscriber
        std::vector<DeliveredEvent> events;
        std::vector<QueuedEvent> rest;
    };
    PreparedDrain prepare_drain(std::string_view agent_id, size_t limit = 10);
    void commit_drain(PreparedDrain& prepared) noexcept;

    // The whole memory bridge, in publication order, leaving it empty.
    std::vector<std::shared_ptr<const BusEvent>> drain_memory_bridge();
    // The memory bridge as it stands, and its emptying, for a caller that
    // builds its answer before the bridge changes.
    const std::vector<std::shared_ptr<const BusEvent>>& memory_bridge() const { return memory_bridge_; }
    void clear_memory_bridge() noexcept { memory_bridge_.clear(); }
    BusStats stats() const;

    const Subscriber* find(std::string_view agent_id) const;

private:
    Subscriber* find_mut(std::string_view agent_id);
    bool is_duplicate(uint64_t fingerprint) const;
    void deliver(Subscriber& s, const std::shared_ptr<const BusEvent>& event, double emotional_weight) noexcept;

    double memory_salience_threshold_;
    scan::NearRing<kRecentCapacity> recent_fingerprints_;
    std::vector<std::shared_ptr<const BusEvent>> memory_bridge_;
    // Subscribers in subscription order, with an index by agent id.
    std::vector<std::unique_ptr<Subscriber>> subscribers_;
    StringMap<size_t> index_;
    uint64_t next_event_id_ = 0;
    double current_tick_ = 0.0;
    uint64_t total_published_ = 0;
    uint64_t total_deduplicated_ = 0;
    uint64_t total_spikes_ = 0;
    uint64_t total_memory_bridged_ = 0;
};

// Spike test of a new priority against the subscriber's earlier ones: with
// three or more of them and a positive variance, an outlier beyond three
// standard deviations either way.
bool is_spike(const Subscriber& s, double priority);
// Welford update of the subscriber's priority statistics.
void add_priority(Subscriber& s, double priority);

// The arrival surprise of the priority: the Poisson divergence of rate r from
// rate e, never below 0.
double poisson_surprise(double r, double e);

// Emotional weight of a tag: 3.0 critical, 1.5 negative, 1.0 otherwise.
double emotional_weight(uint8_t tag);

}  // namespace corvane::bus
