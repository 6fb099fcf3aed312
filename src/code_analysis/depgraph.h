// Dependency analysis between fragments: identifier extraction, the keyword
// set and declared-name extraction.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::depgraph {

// Membership in the built-in set of 199 programming-language keywords and
// built-in names; exact, case-sensitive byte equality.
bool is_keyword(std::string_view word);

// The maximal runs of identifier characters of a text, in order, repeats
// kept, without keywords and without tokens shorter than 2 bytes.
std::vector<std::string> extract_identifiers(std::string_view text);

// Calls f(token) for each identifier of extract_identifiers, without
// allocating a list; the view is valid during the call only.
template <class F>
void for_each_identifier(std::string_view text, F&& f);

// The name declared after the first "fn " of the trimmed line.
std::optional<std::string> extract_fn_name_from_line(std::string_view line);
// The name after the first of "struct ", "class ", "enum " that yields one.
std::optional<std::string> extract_struct_name_from_line(std::string_view line);

}  // namespace corvane::depgraph

#include "code_analysis/identifiers_inl.h"
