// The index file's content (gzip or plain) on any bytes. A failure is an
// IOError of the decompressor or a well-formed reader message, and leaves
// the engine as it was; content read while it is decompressed gives what it
// gives decompressed whole; a loaded engine keeps its indexes consistent,
// writes an index that reads back, and goes on ingesting and turning.
#include "engine/engine.h"
#include "fuzz_support.h"

namespace {

using namespace corvane;

CorvaneEngine seeded_engine() {
    CorvaneEngine e = engine::make_engine_with_instance({}, 1);
    engine::ingest(e, "def login(user):\n    return check(user)\n", "src/auth/login.py", 0, false);
    engine::ingest(e, "the quick brown fox jumps over the lazy dog", "notes.md", 0, false);
    return e;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(fuzz::as_text(data, size));

    std::optional<std::string> content;
    try {
        content = engine::decode_index_file(input);
    } catch (const IOError& e) {
        FUZZ_CHECK(std::string_view(e.what()).starts_with("gzip decompression failed: "), e.what());
    }
    bool readable = false;
    if (content) {
        try {
            engine::read_index_snapshot(*content);
            readable = true;
        } catch (const json::ParseError& e) {
            fuzz::check_parse_error(e, *content);
        }
    }

    // Content read while it is decompressed (from any size) gives the same
    // outcome as content decompressed whole and then read.
    auto load = [&](CorvaneEngine& e, size_t stream_from) {
        try {
            return std::to_string(engine::load_index_content(e, input, stream_from)) + engine::export_state(e);
        } catch (const Error& err) {
            return std::to_string(static_cast<int>(err.kind())) + err.what();
        }
    };
    CorvaneEngine streamed = seeded_engine();
    CorvaneEngine target = seeded_engine();
    std::string before = engine::export_state(target);
    std::string streamed_outcome = load(streamed, 0);
    try {
        uint64_t n = engine::load_index_content(target, input, SIZE_MAX);
        FUZZ_CHECK(readable, input);
        FUZZ_CHECK(n == target.fragments.size(), input);
        FUZZ_CHECK(streamed_outcome == std::to_string(n) + engine::export_state(target), input);
    } catch (const Error& e) {
        FUZZ_CHECK(!readable, e.what());
        FUZZ_CHECK(engine::export_state(target) == before, "a failed load changed the engine");
        FUZZ_CHECK(streamed_outcome == std::to_string(static_cast<int>(e.kind())) + e.what(), input);
        return 0;
    }
    FUZZ_CHECK(target.fragment_slot_ids.size() == target.fragments.size(), input);
    for (const std::string& id : target.fragment_slot_ids) FUZZ_CHECK(target.fragments.contains(id), id);

    std::string out;
    try {
        out = engine::index_snapshot_json(target);
    } catch (const IOError&) {
        // Numbers beyond the float range read as infinite and cannot be written.
    }
    if (!out.empty()) {
        engine::IndexSnapshot back = engine::read_index_snapshot(out);
        FUZZ_CHECK(back.fragments.size() == target.fragments.size(), out);
        FUZZ_CHECK(back.fragment_slot_ids == target.fragment_slot_ids, out);
    }
    engine::ingest(target, "a new fragment of text", "new.py", 0, false);
    engine::advance_turn(target);
    return 0;
}
