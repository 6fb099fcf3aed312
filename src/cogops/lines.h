// Line splitting shared by the vault's readers of belief files, sources,
// diffs and skill files.
#pragma once

#include <string_view>

namespace corvane::cogops {

// Calls f(line) for each line: a line feed ends a line, one carriage return
// before it is dropped, a last line without a line feed counts (whole, a
// carriage return at its end included), and a last empty line is not a line.
template <class F>
void for_each_line(std::string_view s, F&& f) {
    while (!s.empty()) {
        size_t nl = s.find('\n');
        std::string_view line = s.substr(0, nl);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        f(line);
        if (nl == std::string_view::npos) break;
        s.remove_prefix(nl + 1);
    }
}

}  // namespace corvane::cogops
