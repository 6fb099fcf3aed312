// Byte-exact substring, prefix and suffix tests shared by the rule sets and
// keyword lists (each takes a braced list or an array of words), and the
// filling of text patterns.
#pragma once

#include <initializer_list>
#include <span>
#include <string>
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

// The pattern with each "{}" replaced by the next argument, in order; the
// texts of reports and recommendations are written this way.
inline std::string fill(std::string_view pattern, std::initializer_list<std::string_view> args) {
    std::string out;
    out.reserve(pattern.size() + 64);
    auto arg = args.begin();
    for (;;) {
        size_t at = pattern.find("{}");
        if (at == std::string_view::npos || arg == args.end()) break;
        out.append(pattern.substr(0, at));
        out.append(*arg++);
        pattern.remove_prefix(at + 2);
    }
    out.append(pattern);
    return out;
}

}  // namespace corvane
