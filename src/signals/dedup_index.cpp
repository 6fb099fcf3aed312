#include <algorithm>

#include "signals/dedup.h"

namespace corvane::dedup {

namespace {

// An element of `pool` to reuse: a freed one, or a new one at the end.
template <class T>
uint32_t allocate(std::vector<T>& pool, std::vector<uint32_t>& free) {
    if (!free.empty()) {
        uint32_t k = free.back();
        free.pop_back();
        return k;
    }
    pool.emplace_back();
    return static_cast<uint32_t>(pool.size() - 1);
}

}  // namespace

DedupIndex::DedupIndex(uint32_t hamming_threshold)
    : hamming_threshold_(hamming_threshold), buckets_(kNumBands) {}

uint64_t DedupIndex::band_value(uint64_t fingerprint, uint64_t band) const {
    // Widths are 1 to 63 bits (the reader refuses others); bands that start
    // past bit 63 read no bits.
    uint64_t shift = band * bits_per_band_;
    if (shift >= 64) return 0;
    return (fingerprint >> shift) & ((uint64_t{1} << bits_per_band_) - 1);
}

std::vector<uint64_t> DedupIndex::extract_bands(uint64_t fingerprint) const {
    std::vector<uint64_t> bands(num_bands_);
    for (uint64_t i = 0; i < num_bands_; ++i) bands[i] = band_value(fingerprint, i);
    return bands;
}

// ---- ids --------------------------------------------------------------------

std::optional<DedupIndex::Handle> DedupIndex::find(std::string_view id) const {
    auto it = ids_.find(id);
    if (it == ids_.end()) return std::nullopt;
    return it->second;
}

DedupIndex::Handle DedupIndex::intern(std::string_view id) {
    if (auto h = find(id)) return *h;
    Handle h = allocate(entries_, free_entries_);
    Entry& e = entries_[h];
    e.id = std::string(id);
    e.used = true;
    ids_.emplace(e.id, h);
    return h;
}

void DedupIndex::release_if_unused(Handle h) {
    Entry& e = entries_[h];
    if (e.fingerprint || e.content_hash || !e.nodes.empty()) return;
    ids_.erase(e.id);
    e = Entry{};
    free_entries_.push_back(h);
}

void DedupIndex::set_fingerprint(Handle h, std::optional<uint64_t> fp) {
    Entry& e = entries_[h];
    if (e.fingerprint.has_value() != fp.has_value()) {
        if (fp)
            ++indexed_;
        else
            --indexed_;
    }
    e.fingerprint = fp;
}

void DedupIndex::set_content_hash(Handle h, std::optional<uint64_t> ch) {
    Entry& e = entries_[h];
    if (e.content_hash == ch) return;
    if (e.content_hash) {
        auto it = by_content_.find(*e.content_hash);
        std::vector<Handle>& holders = it->second;
        auto pos = std::find(holders.begin(), holders.end(), h);
        *pos = holders.back();
        holders.pop_back();
        if (holders.empty()) by_content_.erase(it);
    }
    if (ch) by_content_[*ch].push_back(h);
    e.content_hash = ch;
}

std::optional<uint64_t> DedupIndex::fingerprint(std::string_view fragment_id) const {
    auto h = find(fragment_id);
    return h ? entries_[*h].fingerprint : std::nullopt;
}

std::optional<uint64_t> DedupIndex::stored_content_hash(std::string_view fragment_id) const {
    auto h = find(fragment_id);
    return h ? entries_[*h].content_hash : std::nullopt;
}

// ---- bucket lists -------------------------------------------------------------

void DedupIndex::append(size_t band, uint64_t value, Handle h) {
    uint32_t k = allocate(nodes_, free_nodes_);
    List& list = buckets_[band][value];
    nodes_[k] = Node{h, static_cast<uint32_t>(band), value, list.tail, kNil};
    if (list.tail == kNil)
        list.head = k;
    else
        nodes_[list.tail].next = k;
    list.tail = k;
    entries_[h].nodes.push_back(k);
}

void DedupIndex::unlink(uint32_t k) {
    const Node& nd = nodes_[k];
    auto& band = buckets_[nd.band];
    auto it = band.find(nd.value);
    List& list = it->second;
    if (nd.prev == kNil)
        list.head = nd.next;
    else
        nodes_[nd.prev].next = nd.next;
    if (nd.next == kNil)
        list.tail = nd.prev;
    else
        nodes_[nd.next].prev = nd.prev;
    if (list.head == kNil) band.erase(it);
    free_nodes_.push_back(k);
}

std::vector<std::string_view> DedupIndex::bucket(size_t band, uint64_t value) const {
    std::vector<std::string_view> ids;
    auto it = buckets_[band].find(value);
    if (it == buckets_[band].end()) return ids;
    for (uint32_t k = it->second.head; k != kNil; k = nodes_[k].next) ids.push_back(entries_[nodes_[k].id].id);
    return ids;
}

bool DedupIndex::filed_under(const Entry& e, const std::vector<uint64_t>& bands) const {
    for (uint32_t k : e.nodes) {
        const Node& nd = nodes_[k];
        if (nd.band < num_bands_ && nd.value == bands[nd.band]) return true;
    }
    return false;
}

// ---- insert and remove ----------------------------------------------------------

std::optional<std::string> DedupIndex::insert(std::string_view fragment_id, std::string_view text) {
    return insert_hashed(fragment_id, simhash(text), content_hash(text));
}

std::optional<std::string> DedupIndex::insert_hashed(std::string_view fragment_id, uint64_t fp, uint64_t ch) {
    std::vector<uint64_t> bands = extract_bands(fp);
    std::optional<Handle> self = find(fragment_id);

    // A duplicate has the same content hash, so only the ids holding that
    // hash can be one; of those, a candidate shares a bucket with the new
    // fingerprint. Any duplicate may be reported.
    if (auto it = by_content_.find(ch); it != by_content_.end()) {
        for (Handle c : it->second) {
            if (c == self) continue;
            const Entry& e = entries_[c];
            if (!e.fingerprint || hamming_distance(*e.fingerprint, fp) > hamming_threshold_) continue;
            if (!filed_under(e, bands)) continue;
            ++duplicates_detected_;
            return e.id;
        }
    }

    Handle h = self ? *self : intern(fragment_id);
    set_fingerprint(h, fp);
    set_content_hash(h, ch);
    for (uint64_t i = 0; i < num_bands_; ++i) append(i, bands[i], h);
    return std::nullopt;
}

void DedupIndex::remove(std::string_view fragment_id) {
    std::optional<Handle> h = find(fragment_id);
    if (!h || !entries_[*h].fingerprint) return;
    std::vector<uint64_t> bands = extract_bands(*entries_[*h].fingerprint);
    set_fingerprint(*h, std::nullopt);
    set_content_hash(*h, std::nullopt);
    // Every occurrence under the current fingerprint's band values goes;
    // occurrences under former fingerprints stay.
    std::vector<uint32_t>& nodes = entries_[*h].nodes;
    auto kept = std::remove_if(nodes.begin(), nodes.end(), [&](uint32_t k) {
        const Node& nd = nodes_[k];
        if (nd.band >= num_bands_ || nd.value != bands[nd.band]) return false;
        unlink(k);
        return true;
    });
    nodes.erase(kept, nodes.end());
    release_if_unused(*h);
}

}  // namespace corvane::dedup
