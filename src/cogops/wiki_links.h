// Wiki links in a belief text: the targets of [[target]] pairs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvane::cogops {

// The distinct targets between each "[[" and the next "]]", trimmed of
// Unicode white space, empty ones left out, in order of first appearance.
// A text shorter than 4 bytes has none; an unclosed link ends the scan.
std::vector<std::string> extract_wiki_links(std::string_view text);

}  // namespace corvane::cogops
