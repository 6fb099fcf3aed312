"""Learners: one full learning step of the four learners (pair resonance with
the bonus of every stored fragment, the two weight optimizers, the causal
graph, the query persona) after a selection of 50 fragments from a store of
10,000, in steady state (full causal ring, pair map at its working size).
Goal: under 1 ms per step. The peer is the same step written in Python with
NumPy (numpy.linalg.eigh for the optimizers, dicts for pairs and links),
run on the same kind of workload."""

import math
import random
import time

import numpy as np

from common import Table, run_driver

WARMUP, MEASURED = 400, 200
STORE, SELECTED, HOT = 10000, 50, 600


class PeerLearners:
    """The learning step in Python and NumPy."""

    def __init__(self):
        self.cov4 = np.eye(4) * 1e-4
        self.cov5 = np.eye(5) * 1e-4
        self.pcov = np.eye(4) * 1e-4
        self.pairs = {}
        self.partners = {}
        self.interventions = {}
        self.links = {}
        self.traces = []
        self.base_rate = 0.0

    @staticmethod
    def prism(cov, g):
        cov *= 0.95
        cov += 0.05 * np.outer(g, g)
        values, vectors = np.linalg.eigh(cov)
        y = (vectors.T @ g) / np.sqrt(np.abs(values) + 1e-6)
        return 0.01 * (vectors @ y)

    def resonance(self, ids, turn, reward):
        for i in range(len(ids)):
            for j in range(i + 1, len(ids)):
                key = (ids[i], ids[j]) if ids[i] <= ids[j] else (ids[j], ids[i])
                e = self.pairs.get(key)
                if e is None:
                    e = self.pairs[key] = [0.0, turn, 0]
                    self.partners.setdefault(key[0], []).append(key)
                    self.partners.setdefault(key[1], []).append(key)
                e[0] += 0.1 * reward
                e[1] = turn
                e[2] += 1
        sums = {}
        for s in ids:
            for key in self.partners.get(s, ()):
                e = self.pairs[key]
                other = key[1] if key[0] == s else key[0]
                h = 1.0 - 1.0 / (e[2] + 1)
                x = sums.setdefault(other, [0.0, 0.0])
                x[0] += e[0] * h
                x[1] += h
        return {k: x[0] / x[1] for k, x in sums.items() if x[1] >= 1e-10}

    def causal(self, turn, selected, explored, outcome):
        for f in selected:
            e = self.interventions.setdefault(f, [0.0, 0, 0.0, 0, 0.0, 0.0, 0.0])
            if f in explored:
                e[2] += outcome
                e[3] += 1
            else:
                e[0] += outcome
                e[1] += 1
        if self.traces:
            for s in self.traces[-1][0]:
                inner = self.links.setdefault(s, {})
                for t in selected:
                    if t != s:
                        link = inner.setdefault(t, [0, 0.0, turn])
                        link[0] += 1
                        link[1] += outcome
                        link[2] = turn
        count = sum(len(v) for v in self.links.values())
        if count > 5000:
            aged = sorted(((turn - l[2], s, t) for s, v in self.links.items() for t, l in v.items()),
                          key=lambda a: -a[0])
            for _, s, t in aged[: count - 4500]:
                del self.links[s][t]
                if not self.links[s]:
                    del self.links[s]
        self.traces = self.traces[-199:] + [(list(selected), list(explored), outcome)]
        self.base_rate = 0.95 * self.base_rate + (1 - 0.95) * outcome
        b = self.base_rate
        for e in self.interventions.values():
            im = e[2] / e[3] if e[3] else b
            om = e[0] / e[1] if e[1] else b
            e[4], e[5] = im - b, om - im
            n = e[3] or e[1]
            e[6] = math.sqrt(n) / (math.sqrt(n) + math.sqrt(3)) * (1 if e[3] else 0.3)
        for v in self.links.values():
            for link in v.values():
                link.append(link[1] / link[0] - b)
                del link[3:]
        return {f: max(e[4], 0) * e[6] for f, e in self.interventions.items() if max(e[4], 0) * e[6] > 0.001}

    def decay(self):
        dead = []
        for key, e in self.pairs.items():
            e[0] *= 0.98
            if abs(e[0]) <= 0.001:
                dead.append(key)
        for key in dead:
            del self.pairs[key]
            for side in set(key):
                self.partners[side].remove(key)


def peer_seconds():
    rng = random.Random(42)
    store = [f"f89025cc1_{i + 1:06x}" for i in range(STORE)]
    order = list(range(STORE))
    rng.shuffle(order)
    learners = PeerLearners()
    times = []
    for step in range(WARMUP // 2 + MEASURED // 4):
        picked = []
        while len(picked) < SELECTED:
            k = int(rng.expovariate(4.0 / HOT))
            index = order[k] if k < HOT else order[HOT + rng.randrange(STORE - HOT)]
            if index not in picked:
                picked.append(index)
        ids = [store[i] for i in picked]
        reward = 1.0 if rng.random() < 0.6 else 0.0
        g = np.array([rng.gauss(0, 0.1) for _ in range(4)])
        t0 = time.process_time()
        bonuses = learners.resonance(ids, step + 1, reward - 0.5)
        total = sum(bonuses.get(f, 0.0) for f in store)
        PeerLearners.prism(learners.cov4, g)
        PeerLearners.prism(learners.cov5, np.append(g, total / STORE))
        learners.causal(step + 1, ids, ids[-2:], reward - 0.5)
        PeerLearners.prism(learners.pcov, g)
        t1 = time.process_time()
        learners.decay()
        if step >= WARMUP // 2:
            times.append(t1 - t0)
    times.sort()
    return times[len(times) // 2]


def main():
    ours = run_driver("bench_learners", WARMUP, MEASURED)
    peer = peer_seconds()
    learn = ours["learn_median_s"]
    t = Table(f"learners, one learning step after selecting {ours['selected']} of {ours['store']:,} fragments "
              f"(steady state: {ours['pairs']:,} pairs, {ours['links']:,} links, {ours['tracked']:,} tracked; "
              f"median CPU time of {ours['steps']} steps)")
    t.add("learning step, all four", f"{learn * 1e3:.3f} ms", f"Python+NumPy {peer * 1e3:.2f} ms",
          f"{peer / learn:.1f}x", f"goal < 1 ms: {'met' if learn < 1e-3 else 'missed'}")
    t.add("  resonance record_outcome", f"{ours['resonance_record_s'] * 1e3:.3f} ms", "", "", "1,225 pairs")
    t.add("  resonance bonuses, whole store", f"{ours['resonance_bonus_s'] * 1e3:.3f} ms", "", "",
          f"{ours['bonus_entries']} ids with a bonus")
    t.add("  weight optimizers (4d, 5d)", f"{ours['prism_s'] * 1e6:.1f} us", "", "", "with one extra 4x4 decomposition")
    t.add("  causal record_trace", f"{ours['causal_s'] * 1e3:.3f} ms", "", "", "2,450 link updates, prune to 4,500")
    t.add("  persona record_result", f"{ours['personas_s'] * 1e6:.1f} us", "", "", "")
    t.add("turn advance (decays, persona tick)", f"{ours['advance_median_s'] * 1e3:.3f} ms", "", "",
          "every pair and link visited")
    t.add("persona assign", f"{ours['assign_median_s'] * 1e3:.3f} ms", "", "", "16-value query vector")
    t.print()
    print("ratio: peer time / our time (above 1: ours is faster); times are CPU time of the calling thread")


if __name__ == "__main__":
    main()
