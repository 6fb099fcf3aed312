"""The event bus: 8 agents, each subscribed to everything, publish 100,000
events in all (lines of the standard library's sources) and every queue is
drained after each round of 64 events. Events per second, from Python and in
the C++ driver (fingerprint, duplicate test, scoring and queueing included),
against blinker signals delivering the same events to the same 8 receivers,
each appending what it gets to a list."""

import os

import blinker

from corvane_core import CognitiveBus

from common import Table, best_seconds, read_text, run_driver, stdlib_py_files, write_pieces

EVENTS = 100_000
AGENTS = ["planner", "coder", "reviewer", "tester", "researcher", "critic", "writer", "memory"]


def event_texts():
    """Distinct source lines of at least five words."""
    seen, texts = set(), []
    for path in stdlib_py_files():
        for line in read_text(path).splitlines():
            line = line.strip()
            if len(line.split()) >= 5 and line not in seen:
                seen.add(line)
                texts.append(line)
                if len(texts) == EVENTS:
                    return texts
    return texts


def run_bus(texts):
    bus = CognitiveBus()
    for a in AGENTS:
        bus.subscribe(a, [])
    delivered = 0
    for i, text in enumerate(texts):
        bus.set_tick(float(i // 64))
        bus.publish(AGENTS[i % 8], "observation", text, i % 4, float(i % 100))
        if i % 64 == 63 or i + 1 == len(texts):
            for a in AGENTS:
                delivered += len(bus.drain(a, 512))
    return bus.stats()["total_published"], delivered


def run_blinker(texts):
    signal = blinker.Signal()
    inboxes = {a: [] for a in AGENTS}
    receivers = []
    for a in AGENTS:
        def receive(sender, agent=a, **event):
            if sender != agent:
                inboxes[agent].append(event)
        receivers.append(receive)
        signal.connect(receive)
    delivered = 0
    for i, text in enumerate(texts):
        signal.send(AGENTS[i % 8], event_type="observation", content=text, emotional_tag=i % 4,
                    salience=float(i % 100))
        if i % 64 == 63 or i + 1 == len(texts):
            for box in inboxes.values():
                delivered += len(box)
                box.clear()
    return len(texts), delivered


def main():
    texts = event_texts()
    path = write_pieces(texts)
    try:
        native = run_driver("bench_agents", path, 5)
    finally:
        os.unlink(path)
    ours_py = best_seconds(lambda: run_bus(texts), repeats=3)
    peer_py = best_seconds(lambda: run_blinker(texts), repeats=3)
    published, delivered = run_bus(texts)
    _, peer_delivered = run_blinker(texts)
    n = len(texts)

    t = Table(f"event bus, 8 agents, {n:,} events ({published:,} accepted, {delivered:,} deliveries; "
              f"blinker {peer_delivered:,} deliveries)")
    t.add("publish + drain, C++ driver", f"{n / native['seconds']:,.0f} events/s", "-", "-",
          f"{native['seconds'] * 1e3:,.0f} ms for all, best of 5")
    t.add("deliveries, C++ driver", f"{native['delivered'] / native['seconds']:,.0f} deliveries/s", "-", "-",
          "copies queued and drained, 7 per accepted event")
    t.add("publish + drain, from Python", f"{n / ours_py:,.0f} events/s", f"blinker {n / peer_py:,.0f} events/s",
          f"{peer_py / ours_py:.2f}x", "best of 3")
    t.print()
    print("ratio: peer time / our time (goal: at least 1,000,000 events/s in the C++ driver, "
          "faster than blinker from Python)")


if __name__ == "__main__":
    main()
