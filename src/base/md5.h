// MD5 (RFC 1321). The token hash of the fingerprints runs one digest per
// shingle, a few dozen bytes each, so the common case (at most 55 bytes, one
// block) is hashed straight from a stack block without a streaming context.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace corvane::md5 {

using Digest = std::array<uint8_t, 16>;

Digest digest(std::string_view data);

// The first 8 bytes of the digest read as a little-endian integer (digest
// byte 0 is the least significant byte).
uint64_t digest_low64(std::string_view data);

// Number of 64-byte blocks MD5 compresses for a message of `length` bytes
// (the message, the 0x80 byte and the 8-byte bit length, rounded up).
constexpr size_t block_count(size_t length) { return (length + 8) / 64 + 1; }

constexpr size_t kBatchSize = 16;

// digest_low64 of `count` (at most kBatchSize) messages that all take the
// same number of blocks, hashed side by side in vector lanes: one MD5 block
// is a long chain of dependent steps, and independent messages fill the
// idle execution units.
void digest_low64_batch(const std::string_view* messages, size_t count, uint64_t* out);

namespace detail {
// The batch in 4-lane vectors only: what processors without AVX2 run.
void digest_low64_batch_lanes4(const std::string_view* messages, size_t count, uint64_t* out);
// The 8-lane AVX2 form, forced (it runs in digest_low64_batch where the
// processor has AVX2 but not AVX-512); false, with nothing written, where it
// has not.
bool digest_low64_batch_avx2(const std::string_view* messages, size_t count, uint64_t* out);
// The 16-lane AVX-512 form, forced (it runs in digest_low64_batch where the
// processor has AVX-512); false, with nothing written, where it has not.
bool digest_low64_batch_avx512(const std::string_view* messages, size_t count, uint64_t* out);
}  // namespace detail

}  // namespace corvane::md5
