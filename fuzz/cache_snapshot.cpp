// The response cache's snapshot reader on any input. A failed import gives
// "Cache deserialization failed: " and a well-formed reader message, and
// leaves the cache as it was. A snapshot that imports exports again as one
// that imports to the same state, also in its array form; the imported
// cache then serves lookups, stores, invalidations and collection, and its
// eviction victim agrees with the plain all-pairs computation.
#include <algorithm>

#include "cache/cache.h"
#include "fuzz_support.h"

namespace {

using namespace corvane;
using namespace corvane::cache;

// A cache holding a few entries and learned state, the target of imports.
EgscCache seeded_cache() {
    EgscCache c;
    std::vector<std::string> ids{"f1", "f2"};
    c.store_with_budget("fix the login bug", ids, {}, "R1", 10, 1, 100);
    c.store_with_budget("explain the parser", std::span<const std::string>(ids.data(), 1), {}, "R2", 20, 2, 100);
    c.lookup_with_budget("fix the login bug", ids, 100);
    c.record_feedback_with_budget("fix the login bug", ids, 100, true);
    return c;
}

// The snapshot text with its thresholds in ascending region order, so that
// two texts of the same state compare equal.
std::string normalised(std::string_view text) {
    CacheSnapshot s = read_cache_snapshot(text);
    std::sort(s.adaptive_thresholds.begin(), s.adaptive_thresholds.end());
    return fuzz::written([&](json::Writer& w) { write_cache_snapshot(w, s); });
}

void exercise(EgscCache& c) {
    std::vector<std::string> ids{"f1", "f2"};
    for (const char* q : {"fix the login bug", "Fix the login bug!", "something else"}) {
        c.lookup_with_budget(q, ids, 100);
        c.record_feedback_with_budget(q, ids, 100, false);
    }
    FUZZ_CHECK(c.find_victim() == c.find_victim_reference(), "victim after import");
    std::vector<FragmentWeight> weights{{0.5, 10}, {0.25, 30}};
    c.store_with_budget("a new question", ids, weights, "R", 40, c.current_turn(), 100);
    c.invalidate_weighted(StringSet{"f1"}, StringMap<uint32_t>{{"f1", 0}, {"f7", 9}});
    FUZZ_CHECK(c.find_victim() == c.find_victim_reference(), "victim after invalidation");
    c.gc(0.15);
    FUZZ_CHECK(c.find_victim() == c.find_victim_reference(), "victim after gc");
    c.stats();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input = fuzz::as_text(data, size);
    if (!text::is_valid_utf8(input)) return 0;  // the engine hands over text

    // The reader's verdict with its message checked.
    bool readable = true;
    try {
        read_cache_snapshot(input);
    } catch (const json::ParseError& e) {
        fuzz::check_parse_error(e, input);
        readable = false;
    }

    EgscCache target = seeded_cache();
    std::string before = target.export_cache();
    Outcome<uint64_t> n = target.import_cache(input);
    FUZZ_CHECK(bool(n) == readable, input);
    if (!n) {
        FUZZ_CHECK(n.error.starts_with("Cache deserialization failed: "), n.error);
        FUZZ_CHECK(target.export_cache() == before, "a failed import changed the cache");
        return 0;
    }
    FUZZ_CHECK(target.len() <= *n.value, input);

    std::string out = target.export_cache();
    // Non-finite numbers are written as null, which no reader takes.
    bool finite = true;
    try {
        read_cache_snapshot(out);
    } catch (const json::ParseError&) {
        finite = false;
        FUZZ_CHECK(out.find("null") != std::string::npos, out);
    }
    if (finite) {
        std::string first = normalised(out);
        for (const std::string& form : {out, fuzz::object_to_array(out)}) {
            EgscCache again;
            Outcome<uint64_t> m = again.import_cache(form);
            FUZZ_CHECK(bool(m), m.error);
            FUZZ_CHECK(*m.value == target.len(), form);
            FUZZ_CHECK(normalised(again.export_cache()) == first, form);
        }
    }
    exercise(target);
    return 0;
}
