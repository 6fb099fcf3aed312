// The allocator's reward-map reader and both agent classes driven by
// arbitrary input. The reward map is read as text: a map that reads gives
// finite or infinite numbers only, never an exception; reinforce answers as
// the reader does and keeps every weight within [0.01, 10]. Then operations
// decoded from the input run on a bus and an allocator: no crash, queues
// bounded at 256, priorities never NaN, counters consistent.
//
// Input: a reward map, then a NUL byte, then operations: one byte each
// (op = byte % 8) followed by a text up to the next 0xFF byte.
#include <cmath>

#include "agents/cognitive_bus.h"
#include "agents/nkbe.h"
#include "fuzz_support.h"

namespace {

using namespace corvane;

void check_allocator(const nkbe::NkbeAllocator& a, std::string_view input) {
    for (const auto& agent : a.agents()) {
        FUZZ_CHECK(agent.weight >= 0.01 && agent.weight <= 10.0, input);
        for (const auto& f : agent.fragments) FUZZ_CHECK(f.token_cost >= 1, input);
    }
}

void check_bus(const bus::CognitiveBus& b, std::string_view input) {
    bus::BusStats st = b.stats();
    for (const auto& d : st.subscribers_detail) {
        FUZZ_CHECK(d.queue_depth <= bus::Subscriber::kQueueCapacity, input);
        for (const auto& e : b.find(d.agent_id)->queue) FUZZ_CHECK(!std::isnan(e.priority), input);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input = fuzz::as_text(data, size);
    size_t nul = input.find('\0');
    std::string_view rewards = input.substr(0, nul);
    std::string_view ops = nul == std::string_view::npos ? std::string_view() : input.substr(nul + 1);

    bool valid_utf8 = text::is_valid_utf8(rewards);
    nkbe::NkbeAllocator a(1000, 0.1, 1e-4, 30, 5, 0.5);
    a.register_agent("a", 1.0, 10);
    a.register_agent("b", 0.5, 0);
    if (valid_utf8) {
        auto parsed = nkbe::parse_rewards(rewards);
        bool answered = a.reinforce(rewards);
        FUZZ_CHECK(answered == (parsed && !parsed->empty()), rewards);
        if (parsed)
            for (const auto& [name, v] : *parsed) FUZZ_CHECK(!std::isnan(v), rewards);
        check_allocator(a, rewards);
    }

    bus::CognitiveBus b(5.0);
    double tick = 0.0;
    for (std::string_view piece : fuzz::split_at(ops, '\xff')) {
        if (piece.empty()) continue;
        uint8_t op = static_cast<uint8_t>(piece[0]);
        std::string_view text = piece.substr(1);
        std::string agent(text.substr(0, 2));
        switch (op % 8) {
            case 0: b.subscribe(agent, {text.substr(0, 1)}); break;
            case 1: b.subscribe(agent, {}); break;
            case 2: b.publish(agent, text.substr(0, 1), text, op, static_cast<double>(op) / 10.0); break;
            case 3: b.drain(agent, op % 5); break;
            case 4: b.set_task_context(agent, text); break;
            case 5: b.set_tick(tick += static_cast<double>(op) - 100.0); break;
            case 6: b.unsubscribe(agent); break;
            case 7:
                a.register_agent(agent, static_cast<double>(op) / 50.0, op * 10u);
                a.add_fragment(agent, text, static_cast<double>(op) / 200.0, op);
                a.allocate();
                check_allocator(a, input);
                break;
        }
    }
    check_bus(b, input);
    bus::BusStats st = b.stats();
    FUZZ_CHECK(b.drain_memory_bridge().size() == st.total_memory_bridged, input);
    return 0;
}
