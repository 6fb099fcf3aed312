// The type-position test of linking: does a marker of a type annotation,
// return type, generic argument or isinstance check come right before the
// symbol anywhere in the lowercased content?
#include <algorithm>

#include "code_analysis/depgraph.h"

namespace corvane::depgraph::detail {

namespace {

constexpr std::string_view kMarkers[] = {": ", "-> ", "<", "isinstance(_, "};

}  // namespace

bool in_type_position_reference(std::string_view lower_content, std::string_view lower_symbol) {
    for (std::string_view marker : kMarkers) {
        std::string needle(marker);
        needle += lower_symbol;
        if (lower_content.find(needle) != std::string_view::npos) return true;
    }
    return false;
}

TypePositionIndex::TypePositionIndex(std::string_view lower_content, size_t max_symbol_bytes) {
    for (std::string_view marker : kMarkers) {
        for (size_t at = lower_content.find(marker); at != std::string_view::npos;
             at = lower_content.find(marker, at + 1)) {
            follows_.push_back(lower_content.substr(at + marker.size(), max_symbol_bytes));
        }
    }
    std::sort(follows_.begin(), follows_.end());
    follows_.erase(std::unique(follows_.begin(), follows_.end()), follows_.end());
}

// The texts that start with the symbol form one run of the sorted list, which
// begins at the first text not below the symbol. Each text is cut to the
// longest symbol asked for, which keeps every prefix test exact.
bool TypePositionIndex::contains(std::string_view lower_symbol) const {
    auto it = std::lower_bound(follows_.begin(), follows_.end(), lower_symbol);
    return it != follows_.end() && it->starts_with(lower_symbol);
}

}  // namespace corvane::depgraph::detail
