// The fragment map reader on any input, as bytes (UTF-8 checked) and as
// text. Read in pieces on the worker pool it gives what it gives member by
// member. A map that reads writes and reads back as itself, with its records
// in the object form and in the array form.
#include <map>

#include "fuzz_support.h"
#include "signals/fragment.h"

namespace {

using namespace corvane;

FragmentMap read(json::Reader& rd) { return read_fragment_map(rd); }

// The map read in pieces on the pool, from any size: the same map or the
// same error as member by member.
std::string outcome(std::string_view input, bool bytes, FragmentMap (*reader)(json::Reader&)) {
    try {
        json::Reader rd(input, bytes);
        FragmentMap map = reader(rd);
        rd.finish();
        std::map<std::string, std::string> ordered;
        for (const auto& entry : map)
            ordered[entry.first] = fuzz::written([&](json::Writer& w) { write_context_fragment(w, entry.second); });
        std::string out;
        for (const auto& [id, f] : ordered) out += id + "\n" + f + "\n";
        return out;
    } catch (const json::ParseError& e) {
        return e.what();
    }
}

FragmentMap read_in_pieces(json::Reader& rd) { return read_fragment_map_pieces_from(rd, 0); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (bool bytes : {false, true}) {
        if (!bytes && !text::is_valid_utf8(fuzz::as_text(data, size))) continue;
        FUZZ_CHECK(outcome(fuzz::as_text(data, size), bytes, read_in_pieces) ==
                       outcome(fuzz::as_text(data, size), bytes, read_fragment_map_reference),
                   fuzz::as_text(data, size));
    }
    std::optional<FragmentMap> map = fuzz::read_input<FragmentMap>(data, size, read);
    if (!map) return 0;

    // The map's own order decides the order of the text, so only the maps are
    // compared.
    std::string objects = fuzz::written([&](json::Writer& w) { write_fragment_map(w, *map); });
    fuzz::check_reads_back(objects, *map, read);
    std::string arrays = fuzz::written([&](json::Writer& w) {
        w.begin_object();
        for (const auto& entry : *map) {
            w.key(entry.first);
            w.raw(fuzz::object_to_array(
                fuzz::written([&](json::Writer& r) { write_context_fragment(r, entry.second); })));
        }
        w.end_object();
    });
    fuzz::check_reads_back(arrays, *map, read);
    return 0;
}
