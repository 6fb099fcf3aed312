// The bus's data model, subscriptions, clock, draining and statistics.
#include <algorithm>
#include <utility>

#include "agents/bus_queue.h"
#include "agents/cognitive_bus.h"
#include "signals/dedup.h"

namespace corvane::bus {

namespace {

// The position of each name is its kind number, both for from_str and for name(). The fourteen
// entries fill every kind below kCustom.
constexpr std::string_view kTypeNames[EventType::kCustom] = {
    "observation", "tool_result",   "user_message",       "system_alert", "belief",
    "hypothesis",  "plan_update",   "goal_change",        "memory_recall", "memory_consolidate",
    "memory_decay", "action_proposed", "action_completed", "feedback",
};

}  // namespace

// A linear, case-sensitive scan. The empty string matches no fixed name, so it becomes Custom with
// empty text.
EventType EventType::from_str(std::string_view text) {
    EventType t;
    for (uint8_t k = 0; k < kCustom; ++k) {
        if (kTypeNames[k] == text) {
            t.kind_ = k;
            return t;
        }
    }
    t.kind_ = kCustom;
    t.custom_ = std::string(text);
    return t;
}

// For Custom the view points into custom_ and lives only as long as this EventType.
std::string_view EventType::name() const { return kind_ == kCustom ? std::string_view(custom_) : kTypeNames[kind_]; }

bool Subscriber::wants(const EventType& t) const {
    // EventType equality compares custom text, so a filter entry for Custom "x" accepts only "x".
    return filter.empty() || std::find(filter.begin(), filter.end(), t) != filter.end();
}

const Subscriber* CognitiveBus::find(std::string_view agent_id) const {
    auto it = index_.find(agent_id);
    return it == index_.end() ? nullptr : subscribers_[it->second].get();
}

Subscriber* CognitiveBus::find_mut(std::string_view agent_id) {
    // Reuses the const lookup; the cast only removes the const that was added for that call.
    return const_cast<Subscriber*>(static_cast<const CognitiveBus*>(this)->find(agent_id));
}

void CognitiveBus::subscribe(std::string_view agent_id, const std::vector<std::string_view>& event_types) {
    auto s = std::make_unique<Subscriber>();
    s->agent_id = std::string(agent_id);
    s->filter.reserve(event_types.size());
    for (std::string_view t : event_types) s->filter.push_back(EventType::from_str(t));
    // Reserving the full capacity lets the queue reach kQueueCapacity entries without
    // reallocating.
    s->queue.reserve(Subscriber::kQueueCapacity);
    // A second subscription of the same agent replaces the first whole.
    if (auto it = index_.find(agent_id); it != index_.end()) {
        // The agent keeps its position, but its queue, rates, task fingerprint and priority
        // statistics all start again.
        subscribers_[it->second] = std::move(s);
        return;
    }
    // The new subscriber's position is the vector's size before the push.
    index_.emplace(std::string(agent_id), subscribers_.size());
    subscribers_.push_back(std::move(s));
}

void CognitiveBus::unsubscribe(std::string_view agent_id) {
    auto it = index_.find(agent_id);
    if (it == index_.end()) return;
    size_t at = it->second;
    index_.erase(it);
    subscribers_.erase(subscribers_.begin() + static_cast<std::ptrdiff_t>(at));
    // The erase shifted each later subscriber down by one. For example, removing position 1 from
    // a, b, c moves c's index from 2 to 1.
    for (auto& [id, i] : index_) {
        if (i > at) --i;
    }
}

void CognitiveBus::set_task_context(std::string_view agent_id, std::string_view task_text) {
    // An unknown agent is ignored. A task text that hashes to 0 leaves the subscriber counted as
    // having no task in deliver.
    if (Subscriber* s = find_mut(agent_id)) s->task_fingerprint = dedup::simhash(task_text);
}

size_t CognitiveBus::queue_depth(std::string_view agent_id) const {
    const Subscriber* s = find(agent_id);
    // An unknown agent reports 0, the same as an empty queue.
    return s == nullptr ? 0 : s->queue.size();
}

std::vector<DeliveredEvent> CognitiveBus::drain(std::string_view agent_id, size_t limit) {
    PreparedDrain p = prepare_drain(agent_id, limit);
    commit_drain(p);
    return std::move(p.events);
}

CognitiveBus::PreparedDrain CognitiveBus::prepare_drain(std::string_view agent_id, size_t limit) {
    PreparedDrain p;
    p.subscriber = find_mut(agent_id);
    if (p.subscriber == nullptr) return p;
    // The pops run on a copy of up to kQueueCapacity entries, so the live queue stays untouched
    // until commit_drain.
    p.rest = p.subscriber->queue;
    size_t n = std::min(limit, p.rest.size());
    p.events.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        QueuedEvent e = queue::pop_max(p.rest);
        p.events.push_back(DeliveredEvent{std::move(e.event), e.is_spike});
    }
    return p;
}

void CognitiveBus::commit_drain(PreparedDrain& p) noexcept {
    if (p.subscriber == nullptr) return;
    // The remainder takes the queue's place and the old queue goes into p.rest; a limit of 0 swaps
    // in an identical copy.
    p.subscriber->queue.swap(p.rest);
    // Counts events taken out by drains, not copies received at publication.
    p.subscriber->total_delivered += p.events.size();
}

std::vector<std::shared_ptr<const BusEvent>> CognitiveBus::drain_memory_bridge() {
    // The replacement vector starts with no capacity, so the next salient publication allocates
    // again.
    return std::exchange(memory_bridge_, {});
}

BusStats CognitiveBus::stats() const {
    BusStats st;
    st.subscribers = subscribers_.size();
    st.total_published = total_published_;
    st.total_deduplicated = total_deduplicated_;
    st.total_spikes = total_spikes_;
    st.total_memory_bridged = total_memory_bridged_;
    st.current_tick = current_tick_;
    st.subscribers_detail.reserve(subscribers_.size());
    // Subscribers are listed in subscription order, each with its filter names as text.
    for (const auto& s : subscribers_) {
        SubscriberStats d;
        d.agent_id = s->agent_id;
        d.queue_depth = s->queue.size();
        d.total_delivered = s->total_delivered;
        d.subscribed_types.reserve(s->filter.size());
        for (const EventType& t : s->filter) d.subscribed_types.emplace_back(t.name());
        st.subscribers_detail.push_back(std::move(d));
    }
    return st;
}

}  // namespace corvane::bus
