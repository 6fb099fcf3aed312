// The fragment map reader on any input, as bytes (UTF-8 checked) and as
// text. A map that reads writes and reads back as itself, with its records
// in the object form and in the array form.
#include "fuzz_support.h"
#include "signals/fragment.h"

namespace {

using namespace corvane;

FragmentMap read(json::Reader& rd) { return read_fragment_map(rd); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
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
