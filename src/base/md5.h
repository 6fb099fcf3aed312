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

}  // namespace corvane::md5
