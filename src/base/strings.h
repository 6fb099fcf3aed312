// Byte-exact substring, prefix and suffix tests shared by the rule sets and
// keyword lists; each takes a braced list or an array of words.
#pragma once

#include <initializer_list>
#include <span>
#include <string_view>

namespace corvane {

inline bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }
inline bool contains(std::string_view s, char c) { return s.find(c) != std::string_view::npos; }

inline bool contains_any(std::string_view s, std::span<const std::string_view> parts) {
    for (std::string_view p : parts)
        if (contains(s, p)) return true;
    return false;
}
inline bool contains_any(std::string_view s, std::initializer_list<std::string_view> parts) {
    return contains_any(s, std::span(parts.begin(), parts.size()));
}

inline bool starts_with_any(std::string_view s, std::span<const std::string_view> prefixes) {
    for (std::string_view p : prefixes)
        if (s.starts_with(p)) return true;
    return false;
}
inline bool starts_with_any(std::string_view s, std::initializer_list<std::string_view> prefixes) {
    return starts_with_any(s, std::span(prefixes.begin(), prefixes.size()));
}

inline bool ends_with_any(std::string_view s, std::span<const std::string_view> suffixes) {
    for (std::string_view p : suffixes)
        if (s.ends_with(p)) return true;
    return false;
}
inline bool ends_with_any(std::string_view s, std::initializer_list<std::string_view> suffixes) {
    return ends_with_any(s, std::span(suffixes.begin(), suffixes.size()));
}

}  // namespace corvane
