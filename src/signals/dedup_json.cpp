/*
 * Converts a DedupIndex to and from a JSON object of seven fields, through a RecordSpec table
 * whose reader and writer lambdas work on the index's members directly. Buckets are written as one
 * object per band, mapping each decimal band value to the ids in its chained list. They are read
 * back by interning each id and appending it again. Fingerprints and content hashes become
 * id-to-u64 maps of the entries that hold a value. read starts from an empty bucket list, fills
 * the index through the table, then checks the band count and band width.
 */
#include <charconv>

#include "base/json_record.h"
#include "signals/dedup.h"

namespace corvane::dedup {

using json::Presence;
using json::Reader;
using json::Writer;

struct DedupIndexJson {
    using D = DedupIndex;

    static void write_buckets(Writer& w, const D& d) {
        w.begin_array();
        for (const auto& band : d.buckets_) {
            w.begin_object();
            for (const auto& [value, list] : band) {
                // JSON keys are strings, so the u64 band value is written in decimal; read_buckets
                // parses it back with from_chars.
                w.key(std::to_string(value));
                w.begin_array();
                // Follows the bucket's node chain from head until kNil; each node names an entry,
                // whose id string is written rather than its internal index.
                for (uint32_t k = list.head; k != D::kNil; k = d.nodes_[k].next)
                    w.string(d.entries_[d.nodes_[k].id].id);
                w.end_array();
            }
            w.end_object();
        }
        w.end_array();
    }

    // Band maps are read whole first (a repeated band value keeps its later
    // list), then filed in order.
    static void read_buckets(Reader& rd, D& d) {
        std::vector<std::unordered_map<uint64_t, std::vector<std::string>>> bands;
        json::read_sequence(rd, [&](Reader& r) {
            auto& band = bands.emplace_back();
            json::read_map(r, [&](std::string key, Reader& rv) {
                uint64_t value = 0;
                auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), value);
                // Rejects an empty key, a parse error such as "-1" or a value too large for u64,
                // and trailing text: for "12x" parsing stops at 'x', so end falls short of the
                // key's end.
                if (key.empty() || ec != std::errc() || end != key.data() + key.size()) {
                    std::string m = "invalid value: string ";
                    json::append_string(m, json::quoted_part(key));
                    rv.fail(m + ", expected u64");
                }
                std::vector<std::string> ids;
                json::read_sequence(rv, [&](Reader& re) { ids.push_back(re.read_string()); });
                band[value] = std::move(ids);
            });
        });
        // One bucket map per band map read, so buckets_.size() afterwards is the JSON's band
        // count, which read compares with num_bands.
        d.buckets_.assign(bands.size(), {});
        for (size_t b = 0; b < bands.size(); ++b)
            for (const auto& [value, ids] : bands[b])
                for (const std::string& id : ids) d.append(b, value, d.intern(id, nullptr), nullptr);
    }

    // The pointer to member picks fingerprint or content_hash, letting one writer serve both maps;
    // entries without a value for that field are left out.
    static void write_map(Writer& w, const D& d, std::optional<uint64_t> D::Entry::*field) {
        w.begin_object();
        for (const D::Entry& e : d.entries_) {
            if (!(e.*field)) continue;
            w.key(e.id);
            w.u64(*(e.*field));
        }
        w.end_object();
    }

    static void read_fingerprints(Reader& rd, D& d) {
        // Interning creates the entry when the id did not appear in any bucket.
        json::read_map(rd, [&](std::string id, Reader& r) { d.set_fingerprint(d.intern(id, nullptr), r.read_u64()); });
    }

    static void read_content_hashes(Reader& rd, D& d) {
        json::read_map(rd, [&](std::string id, Reader& r) { d.set_content_hash(d.intern(id, nullptr), r.read_u64(), nullptr); });
    }

    // Fields are written in this order; only content_hashes is Defaulted, so a record without it
    // still reads.
    static const json::RecordSpec<D, 7>& fields() {
        static constexpr json::RecordSpec<D, 7> kFields{
            "DedupIndex",
            {{
                {"hamming_threshold", Presence::Required,
                 [](Reader& r, D& d) { d.hamming_threshold_ = r.read_u32(); },
                 [](Writer& w, const D& d) { w.u64(d.hamming_threshold_); }},
                {"num_bands", Presence::Required, [](Reader& r, D& d) { d.num_bands_ = r.read_u64(); },
                 [](Writer& w, const D& d) { w.u64(d.num_bands_); }},
                {"bits_per_band", Presence::Required, [](Reader& r, D& d) { d.bits_per_band_ = r.read_u64(); },
                 [](Writer& w, const D& d) { w.u64(d.bits_per_band_); }},
                {"buckets", Presence::Required, &read_buckets, &write_buckets},
                {"fingerprints", Presence::Required, &read_fingerprints,
                 [](Writer& w, const D& d) { write_map(w, d, &D::Entry::fingerprint); }},
                {"content_hashes", Presence::Defaulted, &read_content_hashes,
                 [](Writer& w, const D& d) { write_map(w, d, &D::Entry::content_hash); }},
                {"duplicates_detected", Presence::Required,
                 [](Reader& r, D& d) { d.duplicates_detected_ = r.read_u64(); },
                 [](Writer& w, const D& d) { w.u64(d.duplicates_detected_); }},
            }}};
        return kFields;
    }

    static D read(Reader& rd) {
        D d(0);
        // Clearing ensures that the bucket count checked below comes only from the band maps read.
        d.buckets_.clear();
        json::read_record_into(rd, fields(), d);
        // Extra band maps are allowed, too few are not: num_bands 4 with 3 maps fails, num_bands 2
        // with 3 passes.
        if (d.num_bands_ > d.buckets_.size())
            rd.fail("invalid value: integer `" + std::to_string(d.num_bands_) + "`, expected at most " +
                    std::to_string(d.buckets_.size()) + " bands, one per band map");
        // A width of 0 or of 64 and above fails.
        if (d.bits_per_band_ == 0 || d.bits_per_band_ >= 64)
            rd.fail("invalid value: integer `" + std::to_string(d.bits_per_band_) +
                    "`, expected a band width from 1 to 63 bits");
        return d;
    }
};

void write_dedup_index(Writer& w, const DedupIndex& index) {
    json::write_record(w, index, DedupIndexJson::fields());
}

DedupIndex read_dedup_index(Reader& rd) { return DedupIndexJson::read(rd); }

}  // namespace corvane::dedup
