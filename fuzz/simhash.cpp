// SimHash and the token hash on any bytes. The fast fingerprint equals the
// plain reference one and, like the content hash, does not depend on how the
// words are spaced; the token hash is the low 8 bytes of the MD5 digest, and
// the batched digests equal the single ones.
#include <map>
#include <vector>

#include "base/md5.h"
#include "fuzz_support.h"
#include "signals/dedup.h"

namespace {

using namespace corvane;

uint64_t low64(const md5::Digest& d) {
    uint64_t v = 0;
    for (int k = 0; k < 8; ++k) v |= static_cast<uint64_t>(d[k]) << (8 * k);
    return v;
}

// The same text with every ASCII space widened to other white space.
std::string respaced(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c == ' ')
            out += "\t \n\xE2\x80\x83";  // U+2003 EM SPACE
        else
            out += c;
    }
    return out;
}

// The batched digests of the input's pieces, grouped by block count, against
// the single digest of each.
void check_batches(std::string_view s) {
    std::map<size_t, std::vector<std::string_view>> by_blocks;
    for (std::string_view piece : fuzz::split_at(s, ' ')) by_blocks[md5::block_count(piece.size())].push_back(piece);
    for (const auto& [blocks, pieces] : by_blocks) {
        for (size_t at = 0; at < pieces.size(); at += md5::kBatchSize) {
            size_t count = std::min(md5::kBatchSize, pieces.size() - at);
            uint64_t batch[md5::kBatchSize], lanes4[md5::kBatchSize];
            md5::digest_low64_batch(pieces.data() + at, count, batch);
            md5::detail::digest_low64_batch_lanes4(pieces.data() + at, count, lanes4);
            for (size_t k = 0; k < count; ++k) {
                uint64_t single = md5::digest_low64(pieces[at + k]);
                FUZZ_CHECK(batch[k] == single && lanes4[k] == single, pieces[at + k]);
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view s = fuzz::as_text(data, size);

    uint64_t fp = dedup::simhash(s);
    FUZZ_CHECK(fp == dedup::simhash_reference(s), s);
    uint64_t h = dedup::hash_token(s);
    FUZZ_CHECK(h == low64(md5::digest(s)) && h == md5::digest_low64(s), s);
    check_batches(s);

    // Only the words count: spacing them differently changes neither hash.
    std::string wide = respaced(s);
    FUZZ_CHECK(dedup::simhash(wide) == fp, s);
    uint64_t ch = dedup::content_hash(s);
    FUZZ_CHECK(dedup::content_hash(wide) == ch, s);
    std::string joined;
    for (std::string_view piece : text::split_white_space(s)) {
        if (!joined.empty()) joined += ' ';
        joined += piece;
    }
    FUZZ_CHECK(ch == dedup::hash_token(joined), s);
    return 0;
}
