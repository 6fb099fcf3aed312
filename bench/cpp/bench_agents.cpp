// Publishes events from 8 agents subscribed to everything and drains every
// queue after each round of 64 events, printing the best time.
//   bench_agents EVENTS_FILE [REPEATS]
#include <cstdio>
#include <cstdlib>

#include "agents/cognitive_bus.h"
#include "bench_common.h"

using namespace corvane;

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_agents EVENTS_FILE [REPEATS]\n");
        return 2;
    }
    // A non-numeric REPEATS gives 0 from atoi, so the timed lambda never runs and best_seconds
    // returns its starting value of 1e300.
    int repeats = argc > 2 ? std::atoi(argv[2]) : 5;
    std::vector<std::string> events = bench::read_pieces(argv[1]);
    const char* agents[] = {"planner", "coder", "reviewer", "tester", "researcher", "critic", "writer", "memory"};
    size_t published = 0, delivered = 0;
    double seconds = bench::best_seconds(repeats, [&] {
        // A new bus on every repeat means each run starts from the same empty state rather than
        // from the previous run's queues.
        bus::CognitiveBus b;
        for (const char* a : agents) b.subscribe(a, {});
        // Resetting here makes the printed counts those of the last run alone, not sums over all
        // repeats.
        published = delivered = 0;
        for (size_t i = 0; i < events.size(); ++i) {
            // The tick advances once per round: events 0 to 63 get tick 0, and events 64 to 127
            // get tick 1.
            b.set_tick(static_cast<double>(i / 64));
            published += b.publish(agents[i % 8], "observation", events[i], static_cast<uint8_t>(i % 4),
                                   static_cast<double>(i % 100)) > 0;
            // A queue is drained after events 63, 127 and so on, and also after the final event.
            // With 100 events, drains happen at i = 63 and i = 99, so a partial last round is
            // still delivered.
            if (i % 64 == 63 || i + 1 == events.size()) {
                for (const char* a : agents) delivered += b.drain(a, 512).size();
            }
        }
    });
    std::printf("{\"seconds\": %.9f, \"events\": %zu, \"published\": %zu, \"delivered\": %zu}\n", seconds,
                events.size(), published, delivered);
    return 0;
}
