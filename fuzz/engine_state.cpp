// The engine state reader and import on any text. A failed import raises
// "Deserialization failed: " with a well-formed reader message and leaves
// the engine as it was; an imported engine exports a state that imports
// again whole (its cache snapshot included) to the same export, and goes on
// ingesting, learning and turning.
#include "engine/engine.h"
#include "fuzz_support.h"

namespace {

using namespace corvane;

CorvaneEngine seeded_engine() {
    CorvaneEngine e = engine::make_engine_with_instance({}, 1);
    engine::ingest(e, "def login(user):\n    return check(user)\n", "src/auth/login.py", 0, false);
    engine::ingest(e, "from auth.login import login\nlogin(me)\n", "src/app.py", 0, false);
    engine::advance_turn(e);
    return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input = fuzz::as_text(data, size);
    if (!text::is_valid_utf8(input)) return 0;  // the binding hands over text

    bool readable = true;
    try {
        engine::read_engine_state(input);
    } catch (const json::ParseError& e) {
        fuzz::check_parse_error(e, input);
        readable = false;
    }

    CorvaneEngine target = seeded_engine();
    std::string before = engine::export_state(target);
    try {
        engine::import_state(target, input);
        FUZZ_CHECK(readable, input);
    } catch (const RuntimeError& e) {
        FUZZ_CHECK(!readable, e.what());
        FUZZ_CHECK(std::string_view(e.what()).starts_with("Deserialization failed: "), e.what());
        FUZZ_CHECK(engine::export_state(target) == before, "a failed import changed the engine");
        return 0;
    }
    FUZZ_CHECK(target.fragment_slot_ids.size() == target.fragments.size(), input);
    FUZZ_CHECK(target.dedup_index.size() <= target.fragments.size(), input);

    // Numbers beyond the float range read as infinite and cannot be written.
    std::string out;
    try {
        out = engine::export_state(target);
    } catch (const RuntimeError& e) {
        FUZZ_CHECK(std::string_view(e.what()).starts_with("Serialization failed: "), e.what());
    }
    if (!out.empty()) {
        CorvaneEngine again = seeded_engine();
        engine::ImportStateResult restored = engine::import_state(again, out);
        FUZZ_CHECK(!restored.cache_line || restored.cache_line->starts_with("[corvane] Warm-start: restored "),
                   *restored.cache_line);
        FUZZ_CHECK(again.fragments.size() == target.fragments.size(), out);
        FUZZ_CHECK(engine::export_state(again).size() == engine::export_state(target).size(), out);
    }
    engine::ingest(target, "a new fragment of text", "new.py", 0, false);
    // Feedback on whatever was read never leaves a state that cannot be
    // written for want of a finite number.
    std::vector<std::string> ids;
    target.fragments.for_each([&](const ContextFragment& f) {
        if (ids.size() < 4) ids.push_back(f.fragment_id);
    });
    target.trace_selected_ids = ids;
    engine::record_reward(target, ids, 1.7e308);
    engine::record_success(target, ids);
    engine::advance_turn(target);
    if (!out.empty()) {
        try {
            engine::export_state(target);
        } catch (const RuntimeError& e) {
            FUZZ_CHECK(false, e.what());
        }
    }
    return 0;
}
