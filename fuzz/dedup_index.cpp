// The near-duplicate index: its JSON reader on any input, then inserts and
// removes driven by the input, checked step by step against a plain model of
// the record (band maps of id lists, fingerprint and content-hash maps).
//
// Input: an index in JSON (empty for a new index with threshold 3), then
// operations, each after a NUL byte: one byte (bit 0: remove instead of
// insert; the rest picks one of 8 ids) and the text to insert.
#include <algorithm>
#include <map>
#include <vector>

#include "base/json_record.h"
#include "fuzz_support.h"
#include "signals/dedup.h"

namespace {

using namespace corvane;
using dedup::DedupIndex;

// The record as plain maps: what the index must hold.
struct Model {
    uint64_t hamming_threshold = 0, num_bands = 0, bits_per_band = 0, duplicates_detected = 0;
    std::vector<std::map<uint64_t, std::vector<std::string>>> buckets;
    std::map<std::string, uint64_t> fingerprints, content_hashes;

    bool operator==(const Model&) const = default;

    uint64_t band_value(uint64_t fp, uint64_t band) const {
        uint64_t shift = band * bits_per_band;
        return shift >= 64 ? 0 : (fp >> shift) & ((uint64_t{1} << bits_per_band) - 1);
    }
};

// Reads a map of ids to integers, refusing a repeated key (the writer never
// writes one).
std::map<std::string, uint64_t> read_u64_map(json::Reader& rd, std::string_view text) {
    std::map<std::string, uint64_t> out;
    json::read_map(rd, [&](std::string key, json::Reader& r) {
        FUZZ_CHECK(out.emplace(std::move(key), r.read_u64()).second, text);
    });
    return out;
}

// The model of what the writer wrote: the object form, keys in order.
Model model_of(std::string_view text) {
    json::Reader rd(text, true);
    Model m;
    rd.begin_object("DedupIndex");
    bool first = true;
    std::string_view key;
    const std::string_view keys[] = {"hamming_threshold", "num_bands", "bits_per_band", "buckets",
                                     "fingerprints", "content_hashes", "duplicates_detected"};
    for (std::string_view expected : keys) {
        FUZZ_CHECK(rd.next_key(first, key) && key == expected, text);
        rd.expect_colon();
        if (expected == "hamming_threshold") m.hamming_threshold = rd.read_u64();
        if (expected == "num_bands") m.num_bands = rd.read_u64();
        if (expected == "bits_per_band") m.bits_per_band = rd.read_u64();
        if (expected == "duplicates_detected") m.duplicates_detected = rd.read_u64();
        if (expected == "fingerprints") m.fingerprints = read_u64_map(rd, text);
        if (expected == "content_hashes") m.content_hashes = read_u64_map(rd, text);
        if (expected == "buckets") {
            json::read_sequence(rd, [&](json::Reader& r) {
                auto& band = m.buckets.emplace_back();
                json::read_map(r, [&](std::string value, json::Reader& rv) {
                    std::vector<std::string> ids;
                    json::read_sequence(rv, [&](json::Reader& re) { ids.push_back(re.read_string()); });
                    // Only lists with ids are kept, under a plain decimal key.
                    FUZZ_CHECK(!ids.empty() && value == std::to_string(std::stoull(value)), text);
                    FUZZ_CHECK(band.emplace(std::stoull(value), std::move(ids)).second, text);
                });
            });
        }
    }
    FUZZ_CHECK(!rd.next_key(first, key), text);
    rd.finish();
    return m;
}

std::string written(const DedupIndex& d) {
    return fuzz::written([&](json::Writer& w) { dedup::write_dedup_index(w, d); });
}

// The index holds what the model says, through its accessors and its JSON
// form, and that form reads back as the same record.
void check_holds(const DedupIndex& d, const Model& m) {
    std::string text = written(d);
    FUZZ_CHECK(model_of(text) == m, text);
    FUZZ_CHECK(d.size() == m.fingerprints.size(), text);
    FUZZ_CHECK(d.band_map_count() == m.buckets.size(), text);
    for (size_t b = 0; b < m.buckets.size(); ++b) {
        FUZZ_CHECK(d.bucket_count(b) == m.buckets[b].size(), text);
        for (const auto& [value, ids] : m.buckets[b]) {
            std::vector<std::string_view> got = d.bucket(b, value);
            FUZZ_CHECK(std::equal(got.begin(), got.end(), ids.begin(), ids.end()), text);
        }
    }
    for (const auto& [id, fp] : m.fingerprints) FUZZ_CHECK(d.fingerprint(id) == fp, text);
    for (const auto& [id, ch] : m.content_hashes) FUZZ_CHECK(d.stored_content_hash(id) == ch, text);

    json::Reader rd(text, true);
    DedupIndex back = dedup::read_dedup_index(rd);
    rd.finish();
    FUZZ_CHECK(model_of(written(back)) == m, text);
}

void insert(DedupIndex& d, Model& m, const std::string& id, std::string_view text) {
    uint64_t fp = dedup::simhash(text);
    uint64_t ch = dedup::content_hash(text);
    std::vector<uint64_t> bands = d.extract_bands(fp);
    FUZZ_CHECK(bands.size() == m.num_bands, text);
    for (uint64_t b = 0; b < m.num_bands; ++b) FUZZ_CHECK(bands[b] == m.band_value(fp, b), text);

    // The ids the insert may report: same content hash, fingerprint within
    // the threshold, filed under one of the new fingerprint's band values.
    auto is_duplicate = [&](const std::string& other) {
        auto f = m.fingerprints.find(other);
        auto c = m.content_hashes.find(other);
        if (other == id || f == m.fingerprints.end() || c == m.content_hashes.end() || c->second != ch) return false;
        if (dedup::hamming_distance(f->second, fp) > m.hamming_threshold) return false;
        for (uint64_t b = 0; b < m.num_bands; ++b) {
            auto list = m.buckets[b].find(bands[b]);
            if (list != m.buckets[b].end() &&
                std::find(list->second.begin(), list->second.end(), other) != list->second.end())
                return true;
        }
        return false;
    };
    std::optional<std::string> found = d.insert(id, text);
    if (found) {
        FUZZ_CHECK(is_duplicate(*found), text);
        ++m.duplicates_detected;
        return;
    }
    for (const auto& [other, _] : m.fingerprints) FUZZ_CHECK(!is_duplicate(other), text);
    m.fingerprints[id] = fp;
    m.content_hashes[id] = ch;
    for (uint64_t b = 0; b < m.num_bands; ++b) m.buckets[b][bands[b]].push_back(id);
}

void remove(DedupIndex& d, Model& m, const std::string& id) {
    d.remove(id);
    auto f = m.fingerprints.find(id);
    if (f == m.fingerprints.end()) return;
    for (uint64_t b = 0; b < m.num_bands; ++b) {
        auto list = m.buckets[b].find(m.band_value(f->second, b));
        if (list == m.buckets[b].end()) continue;
        std::erase(list->second, id);
        if (list->second.empty()) m.buckets[b].erase(list);
    }
    m.fingerprints.erase(f);
    m.content_hashes.erase(id);
}

DedupIndex read(json::Reader& rd) { return dedup::read_dedup_index(rd); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string_view> parts = fuzz::split_at(fuzz::as_text(data, size), '\0');
    std::string_view state = parts[0];

    std::optional<DedupIndex> d;
    if (state.empty()) {
        d.emplace(3);
    } else {
        fuzz::Outcome<bool> outcome = fuzz::read_both_ways<bool>(state, [&](json::Reader& rd) {
            d.emplace(read(rd));
            return true;
        });
        if (!std::holds_alternative<bool>(outcome)) return 0;
    }
    Model m = model_of(written(*d));
    check_holds(*d, m);

    size_t ops = 0;
    for (size_t k = 1; k < parts.size() && ops < 64; ++k, ++ops) {
        std::string_view op = parts[k];
        unsigned char b = op.empty() ? 0 : static_cast<unsigned char>(op[0]);
        std::string id = "f" + std::to_string((b >> 1) % 8);
        if (b & 1)
            remove(*d, m, id);
        else
            insert(*d, m, id, op.empty() ? op : op.substr(1));
    }
    if (ops > 0) check_holds(*d, m);
    return 0;
}
