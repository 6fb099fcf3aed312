"""The event bus between agents and the multi-agent budget allocator, as Python sees them."""

import inspect
import math
import threading

import pytest

from corvane_core import CognitiveBus, NkbeAllocator


def test_new_bus_stats():
    assert CognitiveBus().stats() == {
        "subscribers": 0, "total_published": 0, "total_deduplicated": 0, "total_spikes": 0,
        "total_memory_bridged": 0, "current_tick": 0.0, "subscribers_detail": {}}


def test_signatures_and_docstrings():
    assert str(inspect.signature(CognitiveBus)) == "(memory_salience_threshold=50.0)"
    assert CognitiveBus.__doc__.splitlines()[0] == (
        "The Cognitive Bus — inter-agent event routing with ISA prioritization.")
    assert str(inspect.signature(CognitiveBus.publish)) == (
        "(self, /, source_agent, event_type, content, emotional_tag=0, salience=0.0)")
    assert str(inspect.signature(CognitiveBus.drain)) == "(self, /, agent_id, limit=10)"
    assert str(inspect.signature(NkbeAllocator)) == (
        "(global_budget=128000, tau=0.1, epsilon=0.0001, max_iter=30, nash_iterations=5, learning_rate=0.01)")
    assert NkbeAllocator.__doc__.splitlines()[0] == "NKBE Allocator — multi-agent token budget allocation."
    summaries = {
        CognitiveBus.subscribe: "Register an agent as a subscriber.",
        CognitiveBus.unsubscribe: "Unsubscribe an agent.",
        CognitiveBus.tick: "Advance the bus clock by one tick.",
        CognitiveBus.drain_memory_bridge: "Drain events flagged for mnevo memory bridging.",
        NkbeAllocator.allocate: "Run NKBE allocation. Returns per-agent budgets as a Python dict.",
        NkbeAllocator.reinforce: "REINFORCE gradient: update agent weights based on outcomes.",
    }
    for method, summary in summaries.items():
        assert method.__doc__.splitlines()[0] == summary


def test_publish_drain_and_bridge_dicts():
    bus = CognitiveBus()
    bus.subscribe("reader", [])
    bus.subscribe("publisher", [])
    assert bus.publish("publisher", "my kind", "the deploy finished cleanly", 3, 50) == 1
    assert bus.publish("publisher", "my kind", "the deploy finished cleanly", 3, 99.0) == 0
    assert bus.queue_depth("publisher") == 0
    [event] = bus.drain("reader")
    assert event == {"id": 1, "source_agent": "publisher", "event_type": "my kind",
                     "content": "the deploy finished cleanly", "timestamp": 0.0, "emotional_tag": 3,
                     "salience": 50.0, "is_spike": False}
    assert list(event) == ["id", "source_agent", "event_type", "content", "timestamp", "emotional_tag",
                           "salience", "is_spike"]
    assert bus.drain_memory_bridge() == [{"content": "the deploy finished cleanly", "source": "publisher",
                                          "salience": 50.0, "emotional_tag": 3, "event_type": "my kind"}]
    assert bus.drain_memory_bridge() == []
    stats = bus.stats()
    assert (stats["total_published"], stats["total_deduplicated"], stats["total_memory_bridged"]) == (1, 1, 1)
    assert stats["subscribers_detail"]["reader"] == {"queue_depth": 0, "total_delivered": 1,
                                                     "subscribed_types": []}


def test_drain_order_limits_and_resubscription():
    bus = CognitiveBus()
    bus.subscribe("r", ["belief", "belief"])
    for i, text in enumerate(["alpha beta gamma", "one two three four", "red green blue yellow"]):
        bus.set_tick(float(i))
        bus.publish("w", "belief", text, i)
    assert bus.drain("r", 0) == [] and bus.drain("nobody") == []
    events = bus.drain("r")
    assert len(events) == 3 and bus.queue_depth("r") == 0
    assert bus.stats()["subscribers_detail"]["r"] == {"queue_depth": 0, "total_delivered": 3,
                                                      "subscribed_types": ["belief", "belief"]}
    bus.publish("w", "belief", "one more thing to say")
    bus.subscribe("r", [])
    assert bus.queue_depth("r") == 0
    assert bus.unsubscribe("r") is None and bus.unsubscribe("r") is None
    assert bus.set_task_context("nobody", "x") is None


def test_clock():
    bus = CognitiveBus()
    bus.set_tick(5)
    bus.tick()
    assert bus.stats()["current_tick"] == 6.0
    bus.set_tick(-1.0)
    assert bus.stats()["current_tick"] == -1.0


def test_allocator_worked_example_and_stats():
    a = NkbeAllocator(1000)
    assert a.allocate() == {} and a.stats()["total_allocations"] == 0
    a.register_agent("a", 1.0, 0)
    a.register_agent("b", 1.0, 0)
    assert a.allocate() == {"a": {"budget": 500, "weight": 1.0, "utility": 0.5},
                            "b": {"budget": 500, "weight": 1.0, "utility": 0.5}}
    stats = a.stats()
    assert list(stats) == ["total_allocations", "agent_count", "global_budget", "last_lambda_star",
                           "last_dual_gap", "tau"]
    assert stats["last_lambda_star"] == 5.0
    assert stats["last_dual_gap"] == pytest.approx(5000 - math.log(500))


def test_allocator_minima_names_and_fragments():
    a = NkbeAllocator()
    a.register_agent("x", 1.0, 100000)
    a.register_agent("x", 2.0, 100000)
    # Both agents of one name are allocated; the dict keeps the later one.
    assert a.allocate() == {"x": {"budget": 100000, "weight": 2.0, "utility": 0.0}}
    assert a.add_fragment("nobody", "f", 0.5, 10) is False
    assert a.add_fragment("x", "f", 1.7, 0) is True


def test_reinforce():
    a = NkbeAllocator()
    a.register_agent("a", 1.0, 0)
    a.register_agent("b", 0.0, 0)
    for text in ["{}", "not json", "[1]", '{"a": "x"}']:
        assert a.reinforce(text) is False
    assert a.reinforce('{"a": 1.0}') is True
    assert a.allocate()["a"]["weight"] == 1.0
    assert a.reinforce('{"a": 2, "b": 0}') is True
    weights = {k: v["weight"] for k, v in a.allocate().items()}
    assert weights == {"a": pytest.approx(1.01), "b": 0.1}


def test_calls_from_several_threads_keep_the_bus_consistent():
    bus = CognitiveBus()
    for agent in range(4):
        bus.subscribe(f"agent{agent}", [])
    errors = []

    def work(agent):
        try:
            for i in range(300):
                bus.publish(f"agent{agent}", "observation", f"agent {agent} says message {i} about item {i * 7}")
                if i % 10 == 0:
                    bus.drain(f"agent{agent}", 5)
                bus.stats()
        except Exception as e:  # pragma: no cover - the test fails on any
            errors.append(e)

    threads = [threading.Thread(target=work, args=(a,)) for a in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    stats = bus.stats()
    assert stats["total_published"] + stats["total_deduplicated"] == 1200
