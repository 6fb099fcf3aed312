// Near-sameness of texts: 64-bit SimHash fingerprints over word shingles,
// their Hamming distance, the token hash, and the near-duplicate index that
// the engine consults at ingest.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/kept_order.h"

namespace corvane::dedup {

// The first 8 bytes of the MD5 digest of the text's bytes, little-endian.
// The text is hashed as it is.
uint64_t hash_token(std::string_view text);

// The SimHash fingerprint: words are the white-space-separated pieces with
// characters other than alphanumerics and "_" stripped from both ends (empty
// ones dropped); shingles are runs of three words joined by single spaces,
// or the single words of a text of one or two words; each shingle,
// lowercased, votes once per bit with its token hash, and a bit is set when
// more votes have it than not. A text without words gives 0.
uint64_t simhash(std::string_view text);

// The same fingerprint computed step by step in the plainest way: the test
// oracle of the fast simhash.
uint64_t simhash_reference(std::string_view text);

// Number of differing bits, 0 to 64.
constexpr uint32_t hamming_distance(uint64_t a, uint64_t b) {
    return static_cast<uint32_t>(std::popcount(a ^ b));
}

// Token hash of the text's white-space-separated pieces joined by single
// spaces: equal exactly when two texts differ at most in white space.
uint64_t content_hash(std::string_view text);
// content_hash of a text given as its white-space pieces (split_white_space).
uint64_t content_hash_of_pieces(std::span<const std::string_view> pieces);

// Finds indexed fragments that hold the same text (up to white space) as a
// new one. Fingerprints are filed in banded buckets; a candidate sharing a
// bucket is a duplicate when its content hash is equal and its fingerprint
// lies within the Hamming threshold.
//
// The record's fields (threshold, band layout, band maps of id lists in
// insertion order, fingerprint and content-hash maps, duplicate count) are
// kept with interned ids and linked bucket lists, so that a bucket shared by
// many fragments (every word-less text has fingerprint 0) costs nothing to
// test against and its entries are removed one by one in constant time.
class DedupIndex {
public:
    static constexpr uint64_t kNumBands = 4;
    static constexpr uint64_t kBitsPerBand = 16;

    // An empty index: 4 bands of 16 bits, 4 empty band maps.
    explicit DedupIndex(uint32_t hamming_threshold);

    class Undo;
    struct Step;  // of an undo record

    // The id of an indexed fragment that `text` duplicates (nothing is
    // added then), or none once the fragment is indexed under its id.
    std::optional<std::string> insert(std::string_view fragment_id, std::string_view text);
    // insert() with the text's fingerprint (simhash) and content hash
    // (content_hash) computed beforehand, e.g. on another thread. A failure
    // (of memory) changes nothing; with an undo record the change is kept
    // there, and a failure takes back everything the record holds.
    std::optional<std::string> insert_hashed(std::string_view fragment_id, uint64_t fingerprint,
                                             uint64_t content_hash, Undo* undo = nullptr);
    // Forgets the id and removes it from the bucket lists of its current
    // fingerprint; an id that is not indexed is ignored. Undo records as for
    // insert_hashed.
    void remove(std::string_view fragment_id, Undo* undo = nullptr);

    // The parts of insert_hashed, for a caller that decides between them
    // before changing anything. The indexed fragment that a text of these
    // hashes duplicates, or none; the view lasts until the index changes.
    std::optional<std::string_view> find_duplicate(std::string_view fragment_id, uint64_t fingerprint,
                                                   uint64_t content_hash) const;
    // Counts one duplicate found.
    void count_duplicate() noexcept { ++duplicates_detected_; }
    // Room for the removal of `ids` indexed ids: those removals, without an
    // undo record, cannot fail.
    void make_room_for_removals(size_t ids);
    // Indexes the id under the hashes without looking for a duplicate.
    void add(std::string_view fragment_id, uint64_t fingerprint, uint64_t content_hash, Undo* undo = nullptr);

    // Puts back what the changes recorded in undo had changed, the band
    // maps' order included; the record is emptied.
    void undo(Undo& undo) noexcept;
    // Lets the recorded changes stand; the record is emptied.
    void finish(Undo& undo) noexcept;

    // The num_bands band values of a fingerprint, band 0 (lowest bits) first.
    std::vector<uint64_t> extract_bands(uint64_t fingerprint) const;

    // Number of indexed fragments.
    size_t size() const { return indexed_; }
    uint32_t hamming_threshold() const { return hamming_threshold_; }
    uint64_t num_bands() const { return num_bands_; }
    uint64_t bits_per_band() const { return bits_per_band_; }
    uint64_t duplicates_detected() const { return duplicates_detected_; }

    std::optional<uint64_t> fingerprint(std::string_view fragment_id) const;
    std::optional<uint64_t> stored_content_hash(std::string_view fragment_id) const;
    // Number of band maps, and the ids filed in band map `band` under
    // `value`, in insertion order (empty when the value has no list).
    size_t band_map_count() const { return buckets_.size(); }
    std::vector<std::string_view> bucket(size_t band, uint64_t value) const;
    // Number of band values that have a list in band map `band`.
    size_t bucket_count(size_t band) const { return buckets_[band].size(); }

private:
    friend struct DedupIndexJson;
    using Handle = uint32_t;
    static constexpr uint32_t kNil = UINT32_MAX;

    struct TransparentHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    using IdMap = std::unordered_map<std::string, Handle, TransparentHash, std::equal_to<>>;

    // One occurrence of an id in a bucket list.
    struct Node {
        Handle id;
        uint32_t band;
        uint64_t value;
        uint32_t prev, next;
    };
    struct List {
        uint32_t head = kNil, tail = kNil;
    };
    // Everything known of one id. The entry lives while the id is indexed,
    // has a content hash or is filed in some list.
    struct Entry {
        std::string id;
        bool used = false;
        std::optional<uint64_t> fingerprint;
        std::optional<uint64_t> content_hash;
        std::vector<uint32_t> nodes;  // its occurrences in the bucket lists
    };

    using BandMap = std::unordered_map<uint64_t, List>;
    using ContentMap = std::unordered_map<uint64_t, std::vector<Handle>>;

    uint64_t band_value(uint64_t fingerprint, uint64_t band) const;
    std::optional<Handle> find(std::string_view id) const;
    void set_fingerprint(Handle h, std::optional<uint64_t> fp);
    // Whether the entry is filed under one of the fingerprint's band values.
    bool filed_under(const Entry& e, uint64_t fingerprint) const;
    // The steps of add, remove and the JSON reader. With a record, each
    // step is noted there once it changed something, so that undo can take
    // it back; a step that fails changes nothing. Without one (a reader
    // filling an index of its own) nothing is noted.
    Handle intern(std::string_view id, Undo* u);
    void set_content_hash(Handle h, std::optional<uint64_t> ch, Undo* u);
    void append(size_t band, uint64_t value, Handle h, Undo* u);
    void unlink(uint32_t node, Undo* u);
    void point_neighbours(List& list, const Node& nd, uint32_t after_prev, uint32_t before_next);
    void release_if_unused(Handle h, Undo* u);
    void add_steps(std::string_view fragment_id, uint64_t fp, uint64_t ch, Undo& u);
    template <class Change>
    void recorded(Undo* given, Change&& change);
    void undo_step(Undo& u, const Step& step) noexcept;

    uint32_t hamming_threshold_;
    uint64_t num_bands_ = kNumBands;
    uint64_t bits_per_band_ = kBitsPerBand;
    uint64_t duplicates_detected_ = 0;
    size_t indexed_ = 0;

    IdMap ids_;
    std::vector<Entry> entries_;
    std::vector<Handle> free_entries_;
    std::vector<Node> nodes_;
    std::vector<uint32_t> free_nodes_;
    std::vector<BandMap> buckets_;
    // Content hash -> the ids that have it (usually one). This map and ids_
    // are only searched, never walked: their order is of no account.
    ContentMap by_content_;
};

// One step of a recorded change.
struct DedupIndex::Step {
    enum class Kind : uint8_t {
        EntryTaken,     // a new entry, from the free list (flag) or the end of the pool
        EntryChanged,   // an entry changed; as it was, last of `entries`
        EntryFreed,     // an entry handed to the free list
        IdAdded,        // the id of entry `at` filed in ids_
        IdErased,       // an id taken out of ids_; its map node last of `id_nodes`
        HolderAdded,    // entry `at` appended under content hash `value` (flag: the hash was new)
        HolderRemoved,  // entry `at` taken from place `place` under `value`, the last holder moved there
                        // (flag: the list emptied; its map node last of `content_nodes`)
        NodeTaken,      // bucket node `at`, from the free list (flag; as it was, last of `nodes`) or the
                        // end of the pool
        Linked,         // node `at` appended to its list (flag: the band value was new)
        Unlinked,       // node `at` taken out of its list and freed (flag: the list emptied; its map
                        // node last of `band_nodes`)
    };
    Kind kind;
    bool flag = false;
    uint32_t at = 0;
    uint32_t place = 0;
    uint64_t value = 0;
};

// What inserts and removals changed, step by step, kept so that a caller
// whose later steps fail can take them back. Band maps that a new value
// would rehash, or that lose a value, keep their order (KeptOrder); what a
// step gave up (an entry as it was, a map node) is kept until finish.
class DedupIndex::Undo {
public:
    Undo() = default;
    Undo(Undo&&) noexcept = default;
    Undo& operator=(Undo&&) noexcept = default;

private:
    friend class DedupIndex;
    bool active_ = false;
    size_t indexed_ = 0;
    uint64_t duplicates_detected_ = 0;
    std::vector<Step> steps_;
    std::vector<Entry> entries_;
    std::vector<Node> nodes_;  // freed nodes as they were when taken again: a step before may read them
    std::vector<IdMap::node_type> id_nodes_;
    std::vector<ContentMap::node_type> content_nodes_;
    std::vector<BandMap::node_type> band_nodes_;
    std::vector<KeptAt<BandMap>> kept_;
};

// JSON form: an object of the seven fields in declaration order
// ("hamming_threshold", "num_bands", "bits_per_band", "buckets",
// "fingerprints", "content_hashes", "duplicates_detected").
void write_dedup_index(json::Writer& w, const DedupIndex& index);
// Reads the object or the array form; "content_hashes" defaults to empty.
// Band layouts the algorithms cannot serve (more bands than band maps, a
// band width of 0 or of 64 bits and more) fail the read.
DedupIndex read_dedup_index(json::Reader& rd);

}  // namespace corvane::dedup
