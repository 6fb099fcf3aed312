/*
 * Scans a text for [[target]] pairs and collects each distinct trimmed, non-empty target once, in
 * order of first appearance.
 */
#include "cogops/wiki_links.h"

#include <unordered_set>

#include "base/text.h"

namespace corvane::cogops {

std::vector<std::string> extract_wiki_links(std::string_view text) {
    std::vector<std::string> out;
    if (text.size() < 4) return out;
    std::unordered_set<std::string_view> seen;
    size_t i = 0;
    for (;;) {
        size_t next = i + 1;
        if (text[i] == '[' && i + 1 < text.size() && text[i + 1] == '[') {
            size_t start = i + 2;
            size_t p = text.find("]]", start);
            if (p == std::string_view::npos) return out;
            std::string_view target = text::trim(text.substr(start, p - start));
            // The set holds views into text itself, so each target is copied into the result only
            // on its first sighting.
            if (!target.empty() && seen.insert(target).second) out.emplace_back(target);
            next = p + 2;
        }
        // The scan ends once fewer than 4 bytes remain from next: with a 10-byte text, next 7
        // leaves 3 bytes and stops.
        if (next + 3 >= text.size()) return out;
        i = next;
    }
}

}  // namespace corvane::cogops
