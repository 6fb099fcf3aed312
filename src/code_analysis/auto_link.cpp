// Linking a new fragment into the graph. The content's language is never
// known: every pattern is tried on every line.
#include <algorithm>
#include <optional>
#include <unordered_map>

#include "code_analysis/depgraph.h"
#include "code_analysis/line_rules.h"

namespace corvane {

namespace {

using namespace depgraph::detail;
using depgraph::extract_fn_name_from_line;
using depgraph::extract_struct_name_from_line;
using depgraph::is_keyword;

// Edge weights per kind.
constexpr double kImportStrength = 1.0;
constexpr double kTypeReferenceStrength = 0.9;
constexpr double kFunctionCallStrength = 0.7;
constexpr double kCrossLanguageStrength = 0.95;

std::string_view remove_prefix_once(std::string_view s, std::string_view p) {
    return s.starts_with(p) ? s.substr(p.size()) : s;
}

// The word that follows the first word equal to one of `markers` and having a
// successor; empty when there is none.
std::string_view word_after(std::string_view l, std::initializer_list<std::string_view> markers) {
    std::string_view found;
    bool take_next = false, done = false;
    text::for_each_white_space_piece(l, [&](std::string_view w) {
        if (done) return;
        if (take_next) {
            found = w;
            done = true;
            return;
        }
        for (std::string_view m : markers)
            if (w == m) take_next = true;
    });
    return found;
}

bool starts_with_alphabetic_or_underscore(std::string_view s) {
    if (s.empty()) return false;
    size_t i = 0;
    char32_t c = text::decode_utf8(s, i);
    return c == '_' || text::is_alphabetic(c);
}

std::string_view unless_keyword(std::string_view name) { return is_keyword(name) ? std::string_view{} : name; }

// The name a trimmed line defines, or an empty view. The first rule whose
// condition holds decides; the rules for const/let, type and modifier lines
// pass a line they cannot use on to the rules after them.
std::string_view defined_name(std::string_view l) {
    if (starts_with_any(l, {"def ", "class "})) return strip_trailing(up_to_first_of(word_at(l, 1), "("), ":");

    if (starts_with_any(l, {"fn ", "pub fn ", "struct ", "pub struct ", "enum ", "trait "}))
        return strip_trailing(up_to_first_of(word_at(l, word_at(l, 0) == "pub" ? 2 : 1), "("), ":{<");

    if (starts_with_any(l, {"function ", "export function ", "export default function ", "async function ",
                            "export async function "}))
        return strip_trailing_non_ident(up_to_first_of(word_after(l, {"function"}), "("));

    if (starts_with_any(l, {"const ", "let ", "export const ", "export let ", "export default "}) &&
        contains_any(l, {"=>", "= function", "= async function", "= ("})) {
        std::string_view rest = l;
        for (std::string_view p : {"export ", "default ", "const ", "let "}) rest = strip_prefix(rest, p);
        std::string_view name = text::trim(up_to_first_of(rest, " :="));
        return starts_with_alphabetic_or_underscore(name) ? name : std::string_view{};
    }

    if (starts_with_any(l, {"interface ", "export interface "}))
        return text::trim(up_to_first_of(remove_prefix_once(remove_prefix_once(l, "export "), "interface "), " {<"));

    if (starts_with_any(l, {"type ", "export type "}) && contains(l, "="))
        return text::trim(up_to_first_of(remove_prefix_once(remove_prefix_once(l, "export "), "type "), " =<"));

    if (starts_with_any(l, {"export enum ", "const enum ", "export const enum "})) {
        std::string_view rest = l;
        for (std::string_view p : {"export ", "const ", "enum "}) rest = remove_prefix_once(rest, p);
        return text::trim(up_to_first_of(rest, " {"));
    }

    if (l.starts_with("func ")) {
        if (l.starts_with("func (")) {
            std::string_view rest;
            return after_first(l, ") ", rest) ? text::trim(up_to_first_of(rest, "(")) : std::string_view{};
        }
        return text::trim(up_to_first_of(remove_prefix_once(l, "func "), "("));
    }

    if (l.starts_with("type ")) return word_count(l) >= 3 ? word_at(l, 1) : std::string_view{};

    bool declares_type = contains_any(l, {"class ", "interface "});
    if (declares_type && starts_with_any(l, {"public ", "private ", "protected ", "abstract ", "final ",
                                             "data class ", "sealed ", "open "}))
        return up_to_first_of(word_after(l, {"class", "interface"}), "{<(:");

    if (starts_with_any(l, {"public ", "private ", "protected ", "static ", "override ", "suspend "}) &&
        contains(l, "(") && !declares_type)
        return unless_keyword(text::trim(last_word(l.substr(0, l.find('(')))));

    if (l.starts_with("namespace ") || (l.starts_with("typedef ") && contains(l, "struct")))
        return unless_keyword(up_to_first_of(word_at(l, 1), "{;:"));

    if (l.starts_with("module ")) return up_to_first_of(word_at(l, 1), ";<:");

    return {};
}

// The last word before the first "(" of a line, trimmed.
std::string_view last_word_before_paren(std::string_view l) {
    return text::trim(last_word(l.substr(0, std::min(l.find('('), l.size()))));
}

// Calls emit(name, kind) for every name the lines export through a bridge,
// in the order found: line by line, the ten tests in turn on each line.
template <class Emit>
void for_each_export(const std::vector<std::string_view>& lines, Emit&& emit) {
    auto emit_some = [&](const std::optional<std::string>& name, std::string_view kind) {
        if (name && !name->empty()) emit(std::string_view(*name), kind);
    };
    auto emit_view = [&](std::string_view name, std::string_view kind) {
        if (!name.empty()) emit(name, kind);
    };
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string_view l = lines[i];
        const std::string_view* next = i + 1 < lines.size() ? &lines[i + 1] : nullptr;
        // The name on an attribute's own line, or else on the line after it.
        auto attributed = [&](auto extract) {
            std::optional<std::string> name = extract(l);
            if (!name && next) name = extract(*next);
            return name;
        };
        if (contains_any(l, {"#[pyfunction]", "#[pyo3(name"}))
            emit_some(attributed(extract_fn_name_from_line), "pyo3");
        if (contains_any(l, {"#[pyclass]", "#[pyclass("}))
            emit_some(attributed(extract_struct_name_from_line), "pyo3");
        if (contains(l, "#[pymethods]") && next && next->starts_with("impl ")) {
            // The methods of the impl block, up to the brace that closes it.
            long depth = 0;
            for (size_t k = i + 2; k < lines.size(); ++k) {
                std::string_view m = lines[k];
                depth += static_cast<long>(std::count(m.begin(), m.end(), '{')) -
                         static_cast<long>(std::count(m.begin(), m.end(), '}'));
                if (depth < 0) break;
                if (starts_with_any(m, {"fn ", "pub fn "}) && contains(m, "("))
                    emit_some(extract_fn_name_from_line(m), "pyo3");
            }
        }
        if (contains(l, "JNIEXPORT") && contains(l, "Java_")) {
            std::string_view run = l.substr(l.find("Java_"));
            size_t end = 0;
            while (end < run.size()) {
                size_t j = end;
                if (!text::is_ident_char(text::decode_utf8(run, j))) break;
                end = j;
            }
            emit_view(last_part_after(run.substr(0, end), "_"), "jni");
        }
        if (contains(l, "native ") && contains(l, "(")) {
            std::string_view name = last_word_before_paren(l);
            if (name != "native") emit_view(name, "jni");
        }
        if (l.starts_with("//export ")) emit_view(text::trim(l.substr(9)), "cgo");
        if (contains_any(l, {"#[wasm_bindgen]", "#[wasm_bindgen("}))
            emit_some(attributed(extract_fn_name_from_line), "wasm");
        if (contains_any(l, {"#[napi]", "#[napi("})) emit_some(attributed(extract_fn_name_from_line), "napi");
        if (contains(l, "extern \"C\"") && contains(l, "fn ") && contains(l, "("))
            emit_some(extract_fn_name_from_line(l), "c_ffi");
        if (contains(l, "__attribute__") && contains(l, "visibility") && contains(l, "("))
            emit_view(last_word_before_paren(l), "c_ffi");
    }
}

}  // namespace

void DepGraph::auto_link(std::string_view fragment_id, std::string_view content) {
    std::optional<uint32_t> self;
    auto link = [&](uint32_t target, DepType type, double strength) {
        if (!self) self = ids_.intern(fragment_id);
        add_edge(Edge{*self, target, type, strength});
    };

    // Reference edges, against the symbols known before this call. The kind
    // depends only on the identifier, so each distinct one is resolved once;
    // the type-position test runs on an index of the content built once.
    if (!symbol_table_.empty()) {
        struct Resolution {
            uint32_t target = 0;
            DepType type = DepType::FunctionCall;
            double strength = kFunctionCallStrength;
            bool linked = false;
            std::string lower;  // the lowercased symbol awaiting the type test
        };
        StringSet imports = extract_import_targets(content);
        std::unordered_map<std::string_view, Resolution> memo;
        std::vector<const Resolution*> mentions;
        std::vector<Resolution*> pending;
        size_t longest = 0;
        depgraph::for_each_identifier(content, [&](std::string_view ident) {
            auto [it, fresh] = memo.try_emplace(ident);
            Resolution& r = it->second;
            if (fresh) {
                auto sym = symbol_table_.find(ident);
                if (sym == symbol_table_.end() || sym->second == fragment_id) return;
                r.linked = true;
                r.target = ids_.intern(sym->second);
                if (imports.find(ident) != imports.end()) {
                    r.type = DepType::Import;
                    r.strength = kImportStrength;
                } else {
                    r.lower = text::to_lower(ident);
                    longest = std::max(longest, r.lower.size());
                    pending.push_back(&r);
                }
            }
            if (r.linked) mentions.push_back(&r);
        });
        if (!pending.empty()) {
            std::string lower_content = text::to_lower(content);
            depgraph::detail::TypePositionIndex index(lower_content, longest);
            for (Resolution* r : pending)
                if (index.contains(r->lower)) {
                    r->type = DepType::TypeReference;
                    r->strength = kTypeReferenceStrength;
                }
        }
        for (const Resolution* r : mentions) link(r->target, r->type, r->strength);
    }

    std::vector<std::string_view> lines = trimmed_lines(content);

    // Definitions: at most one name per line; a later definition of a name
    // replaces an earlier owner.
    for (std::string_view l : lines) {
        std::string_view name = defined_name(l);
        if (!name.empty()) register_symbol(name, fragment_id);
    }

    // Bridge exports count as exports and as symbols.
    for_each_export(lines, [&](std::string_view name, std::string_view kind) {
        CrossLangExport& e = cross_lang_exports_[std::string(name)];
        e.fragment_id.assign(fragment_id);
        e.kind.assign(kind);
        register_symbol(name, fragment_id);
    });

    // Cross-language edges to the other fragments exporting a mentioned name.
    if (!cross_lang_exports_.empty()) {
        std::unordered_map<std::string_view, std::optional<uint32_t>> memo;
        depgraph::for_each_identifier(content, [&](std::string_view ident) {
            auto [it, fresh] = memo.try_emplace(ident);
            if (fresh) {
                auto e = cross_lang_exports_.find(ident);
                if (e != cross_lang_exports_.end() && e->second.fragment_id != fragment_id)
                    it->second = ids_.intern(e->second.fragment_id);
            }
            if (it->second) link(*it->second, DepType::CrossLanguageFFI, kCrossLanguageStrength);
        });
    }
}

}  // namespace corvane
