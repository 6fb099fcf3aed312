// Whether the test program (and the programs built with it) has
// AddressSanitizer built in, for tests whose setting the sanitizer's
// runtime changes.
#pragma once

namespace corvane::testing {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

}  // namespace corvane::testing
