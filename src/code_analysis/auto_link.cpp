// Linking a new fragment into the graph. The content's language is never
// known: every pattern is tried on every line.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <unordered_map>

#include "base/intern_table.h"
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

// The last word before the first "(" of a line, trimmed.
std::string_view last_word_before_paren(std::string_view l) {
    return text::trim(last_word(l.substr(0, std::min(l.find('('), l.size()))));
}

bool is_method_line(std::string_view m) { return starts_with_any(m, {"fn ", "pub fn "}) && contains(m, "("); }

// The method blocks of test c. The block of a "#[pymethods]" line at i runs
// from line i + 2 while the brace depth counted from there stays at 0 or
// above. Two blocks are nested or apart: a block starting inside another ends
// where that one ends or before. Reading every block in full therefore takes
// quadratic time on content whose blocks never close, while finding a name
// that is already an export again changes the outcome only when it is that
// name's last finding (the last kind wins; the first finding fixed its
// place). So a block is read in full only when it starts after all earlier
// blocks; a block inside another lists only the method lines it is the last
// block to hold. Linear in the number of lines.
class MethodBlocks {
public:
    explicit MethodBlocks(const std::vector<std::string_view>& lines) {
        const size_t n = lines.size();
        // depth[x]: the summed balance of lines 0 .. x-1. A block from s ends
        // at the first line k with depth[k + 1] < depth[s].
        std::vector<long> depth(n + 1, 0);
        for (size_t k = 0; k < n; ++k)
            depth[k + 1] = depth[k] + static_cast<long>(std::count(lines[k].begin(), lines[k].end(), '{')) -
                           static_cast<long>(std::count(lines[k].begin(), lines[k].end(), '}'));
        std::vector<size_t> lower(n + 1, n + 1);  // the next x with a smaller depth
        std::vector<size_t> stack;
        for (size_t x = n + 1; x-- > 0;) {
            while (!stack.empty() && depth[stack.back()] >= depth[x]) stack.pop_back();
            if (!stack.empty()) lower[x] = stack.back();
            stack.push_back(x);
        }

        size_t covered = 0;  // the end of the blocks so far
        for (size_t i = 0; i + 1 < n; ++i) {
            if (!contains(lines[i], "#[pymethods]") || !lines[i + 1].starts_with("impl ")) continue;
            Block b;
            b.start = i + 2;
            b.end = lower[b.start] - 1;
            b.nested = b.start < covered;
            covered = std::max(covered, b.end);
            by_line_.emplace(i, blocks_.size());
            blocks_.push_back(b);
        }
        // The last block holding each method line: the innermost open block.
        std::vector<size_t> open;
        size_t next = 0;
        for (size_t k = 0; k < n; ++k) {
            while (!open.empty() && blocks_[open.back()].end <= k) open.pop_back();
            while (next < blocks_.size() && blocks_[next].start <= k) {
                if (blocks_[next].end > k) open.push_back(next);
                ++next;
            }
            if (!open.empty() && blocks_[open.back()].nested && is_method_line(lines[k]))
                blocks_[open.back()].last_holder_of.push_back(k);
        }
    }

    // Calls f(k) for the method lines k to read for the "#[pymethods]" line i.
    template <class F>
    void for_each_method_line(const std::vector<std::string_view>& lines, size_t i, F&& f) const {
        auto it = by_line_.find(i);
        if (it == by_line_.end()) return;
        const Block& b = blocks_[it->second];
        if (b.nested) {
            for (size_t k : b.last_holder_of) f(k);
            return;
        }
        for (size_t k = b.start; k < b.end; ++k)
            if (is_method_line(lines[k])) f(k);
    }

private:
    struct Block {
        size_t start = 0, end = 0;  // its lines
        bool nested = false;        // starts inside an earlier block
        std::vector<size_t> last_holder_of;
    };
    std::vector<Block> blocks_;
    std::unordered_map<size_t, size_t> by_line_;  // "#[pymethods]" line -> block
};

// How test c reads the method blocks: each block in full (the plain reading
// of the rules), or through MethodBlocks.
enum class BlockReading { Plain, Indexed };

// Calls emit(name, kind) for every name the lines export through a bridge,
// in the order found: line by line, the ten tests in turn on each line. With
// BlockReading::Indexed, finds that cannot change the registered exports are
// left out (see MethodBlocks).
template <class Emit>
void for_each_export(const TripleFilter& in, const std::vector<std::string_view>& lines, BlockReading reading,
                     Emit&& emit) {
    // Which tests can hold on some line (see occurs()): each flag is implied
    // by the texts its tests look for.
    const bool py = in.occurs("#[py"), jni = in.occurs("JNIEXPORT"), native = in.occurs("native "),
               cgo = in.occurs("//export "), wasm = in.occurs("#[wasm_bindgen"), napi = in.occurs("#[napi"),
               c_extern = in.occurs("extern \"C\""), attribute = in.occurs("__attribute__");
    if (!(py || jni || native || cgo || wasm || napi || c_extern || attribute)) return;

    auto emit_some = [&](const std::optional<std::string>& name, std::string_view kind) {
        if (name && !name->empty()) emit(std::string_view(*name), kind);
    };
    auto emit_view = [&](std::string_view name, std::string_view kind) {
        if (!name.empty()) emit(name, kind);
    };
    std::optional<MethodBlocks> blocks;
    if (py && reading == BlockReading::Indexed && in.occurs("#[pymethods]")) blocks.emplace(lines);
    for (size_t i = 0; i < lines.size(); ++i) {
        std::string_view l = lines[i];
        const std::string_view* next = i + 1 < lines.size() ? &lines[i + 1] : nullptr;
        // The name on an attribute's own line, or else on the line after it.
        auto attributed = [&](auto extract) {
            std::optional<std::string> name = extract(l);
            if (!name && next) name = extract(*next);
            return name;
        };
        if (py && contains_any(l, {"#[pyfunction]", "#[pyo3(name"}))
            emit_some(attributed(extract_fn_name_from_line), "pyo3");
        if (py && contains_any(l, {"#[pyclass]", "#[pyclass("}))
            emit_some(attributed(extract_struct_name_from_line), "pyo3");
        if (py && contains(l, "#[pymethods]") && next && next->starts_with("impl ")) {
            // The methods of the impl block, up to the brace that closes it.
            if (blocks) {
                blocks->for_each_method_line(
                    lines, i, [&](size_t k) { emit_some(extract_fn_name_from_line(lines[k]), "pyo3"); });
            } else {
                long depth = 0;
                for (size_t k = i + 2; k < lines.size(); ++k) {
                    std::string_view m = lines[k];
                    depth += static_cast<long>(std::count(m.begin(), m.end(), '{')) -
                             static_cast<long>(std::count(m.begin(), m.end(), '}'));
                    if (depth < 0) break;
                    if (is_method_line(m)) emit_some(extract_fn_name_from_line(m), "pyo3");
                }
            }
        }
        if (jni && contains(l, "JNIEXPORT") && contains(l, "Java_")) {
            std::string_view run = l.substr(l.find("Java_"));
            size_t end = 0;
            while (end < run.size()) {
                size_t j = end;
                if (!text::is_ident_char(text::decode_utf8(run, j))) break;
                end = j;
            }
            emit_view(last_part_after(run.substr(0, end), "_"), "jni");
        }
        if (native && contains(l, "native ") && contains(l, "(")) {
            std::string_view name = last_word_before_paren(l);
            if (name != "native") emit_view(name, "jni");
        }
        if (cgo && l.starts_with("//export ")) emit_view(text::trim(l.substr(9)), "cgo");
        if (wasm && contains_any(l, {"#[wasm_bindgen]", "#[wasm_bindgen("}))
            emit_some(attributed(extract_fn_name_from_line), "wasm");
        if (napi && contains_any(l, {"#[napi]", "#[napi("})) emit_some(attributed(extract_fn_name_from_line), "napi");
        if (c_extern && contains(l, "extern \"C\"") && contains(l, "fn ") && contains(l, "("))
            emit_some(extract_fn_name_from_line(l), "c_ffi");
        if (attribute && contains(l, "__attribute__") && contains(l, "visibility") && contains(l, "("))
            emit_view(last_word_before_paren(l), "c_ffi");
    }
}

// The identifiers of a content: each distinct one once, and every mention in
// order as an index into that list.
struct Mentions {
    std::vector<std::string_view> distinct;
    std::vector<uint32_t> sequence;
};

Mentions mentions_of(std::string_view content) {
    Mentions m;
    // Interning numbers the distinct identifiers in order of first mention.
    InternTable index(content.size() / 16);
    depgraph::for_each_identifier(content, [&](std::string_view ident) {
        uint32_t id = index.intern(ident);
        if (id == m.distinct.size()) m.distinct.push_back(ident);
        m.sequence.push_back(id);
    });
    return m;
}

// Where the mentions of one distinct identifier link to, if anywhere.
struct Link {
    static constexpr uint32_t kNone = UINT32_MAX;
    uint32_t target = kNone;
    DepType type = DepType::FunctionCall;
    double strength = kFunctionCallStrength;
};

// The exports as registration leaves them: each name at its first find,
// with the kind of its last.
std::vector<depgraph::detail::BridgeExport> registered_exports(std::string_view content, BlockReading reading) {
    std::vector<depgraph::detail::BridgeExport> out;
    std::unordered_map<std::string, size_t> at;
    for_each_export(TripleFilter(content), trimmed_lines(content), reading, [&](std::string_view name, std::string_view kind) {
        auto [it, fresh] = at.emplace(std::string(name), out.size());
        if (fresh) out.push_back({std::string(name), kind});
        out[it->second].kind = kind;
    });
    return out;
}

}  // namespace

namespace depgraph::detail {

namespace {

// Every rule of defined_name_reference holds only on a line that begins
// with one of these.
constexpr std::string_view kDefinitionStarts[] = {
    "def ", "class ", "fn ", "pub fn ", "struct ", "pub struct ", "enum ", "trait ", "function ",
    "export function ", "export default function ", "async function ", "export async function ", "const ",
    "let ", "export const ", "export let ", "export default ", "interface ", "export interface ", "type ",
    "export type ", "export enum ", "const enum ", "export const enum ", "func ", "public ", "private ",
    "protected ", "abstract ", "final ", "data class ", "sealed ", "open ", "static ", "override ",
    "suspend ", "namespace ", "typedef ", "module "};

// The first two bytes of those starts, as a set of 16-bit codes.
struct StartPairs {
    uint64_t bits[1024] = {};
    constexpr StartPairs() {
        for (std::string_view p : kDefinitionStarts) {
            unsigned code = static_cast<unsigned char>(p[0]) << 8 | static_cast<unsigned char>(p[1]);
            bits[code >> 6] |= uint64_t{1} << (code & 63);
        }
    }
    bool holds(std::string_view l) const {
        if (l.size() < 3) return false;  // every start is longer
        unsigned code = static_cast<unsigned char>(l[0]) << 8 | static_cast<unsigned char>(l[1]);
        return bits[code >> 6] >> (code & 63) & 1;
    }
};
constexpr StartPairs kStartPairs;

}  // namespace

// The name a trimmed line defines, or an empty view. The first rule whose
// condition holds decides; the rules for const/let, type and modifier lines
// pass a line they cannot use on to the rules after them.
std::string_view defined_name_reference(std::string_view l) {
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

std::string_view defined_name(std::string_view l) {
    // Most lines begin with none of the definition starts: two bytes tell.
    return kStartPairs.holds(l) ? defined_name_reference(l) : std::string_view{};
}

std::vector<BridgeExport> bridge_exports(std::string_view content) {
    return registered_exports(content, BlockReading::Indexed);
}

std::vector<BridgeExport> bridge_exports_reference(std::string_view content) {
    return registered_exports(content, BlockReading::Plain);
}

}  // namespace depgraph::detail

void DepGraph::link(std::string_view fragment_id, std::string_view content, Undo& u) {
    // Which texts can occur in the content, for the import and export tests.
    const TripleFilter filter(content);
    std::optional<uint32_t> self;
    std::optional<Mentions> mentions;
    // Adds an edge from the new fragment for every mention that links.
    // `targets`: the distinct targets of the links.
    auto link_mentions = [&](const std::vector<Link>& links, const std::vector<uint32_t>& targets) {
        size_t count = 0;
        for (uint32_t d : mentions->sequence) count += links[d].target != Link::kNone;
        if (count == 0) return;
        // The lists the edges grow are noted once each, before they grow: the
        // new fragment's and its targets'.
        u.touches_.reserve(u.touches_.size() + targets.size() + 1);
        if (!self) self = ids_.intern(fragment_id);
        for (uint32_t t : targets) edges_for_change(incoming_, t, &u);
        std::vector<StoredEdge>& out = edges_for_change(outgoing_, *self, &u);
        if (out.capacity() < out.size() + count) out.reserve(out.size() + count);
        // The code of kind and strength is the same for every mention of an
        // identifier: it is looked up at the first (which registers a new
        // strength in the order of the mentions) and reused after. An edge
        // kept whole is stored afresh each time.
        constexpr uint32_t kUnset = UINT32_MAX;
        std::vector<uint32_t> codes(links.size(), kUnset);
        for (uint32_t d : mentions->sequence) {
            const Link& l = links[d];
            if (l.target == Link::kNone) continue;
            if (codes[d] != kUnset) {
                out.push_back(StoredEdge{l.target, codes[d]});
                append(incoming_.list(l.target).edges, StoredEdge{*self, codes[d]});
                continue;
            }
            Edge e{*self, l.target, l.type, l.strength};
            StoredEdge to = store(e, outgoing_, *self);
            StoredEdge from = store(e, incoming_, l.target);
            if (!(to.code & StoredEdge::kWhole) && !(from.code & StoredEdge::kWhole)) codes[d] = to.code;
            out.push_back(to);
            append(incoming_.list(l.target).edges, from);
        }
    };

    // Reference edges, against the symbols known before this call. The kind
    // depends only on the identifier, so each distinct one is resolved once,
    // and the type-position test runs on an index of the content built once.
    if (!symbol_table_.empty()) {
        mentions = mentions_of(content);
        StringSet imports = depgraph::detail::import_targets(content, filter);
        std::vector<Link> links(mentions->distinct.size());
        std::vector<std::pair<uint32_t, std::string>> pending;  // distinct index, lowercased symbol
        size_t longest = 0;
        // Most identifiers share a few owners: each owner's graph number is
        // looked up in the graph's large pool once, then in a small table.
        InternTable owners(16);
        std::vector<uint32_t> owner_numbers;
        for (uint32_t d = 0; d < links.size(); ++d) {
            std::string_view ident = mentions->distinct[d];
            const std::string* owner = symbol_table_.find(ident);
            if (!owner || *owner == fragment_id) continue;
            uint32_t o = owners.intern(*owner);
            if (o == owner_numbers.size()) owner_numbers.push_back(ids_.intern(*owner));
            links[d].target = owner_numbers[o];
            if (imports.find(ident) != imports.end()) {
                links[d].type = DepType::Import;
                links[d].strength = kImportStrength;
            } else {
                pending.emplace_back(d, text::to_lower(ident));
                longest = std::max(longest, pending.back().second.size());
            }
        }
        if (!pending.empty()) {
            std::string lower_content = text::to_lower(content);
            depgraph::detail::TypePositionIndex index(lower_content, longest);
            for (const auto& [d, lower] : pending)
                if (index.contains(lower)) {
                    links[d].type = DepType::TypeReference;
                    links[d].strength = kTypeReferenceStrength;
                }
        }
        link_mentions(links, owner_numbers);
    }

    std::vector<std::string_view> lines = trimmed_lines(content);

    // Definitions: at most one name per line; a later definition of a name
    // replaces an earlier owner.
    for (std::string_view l : lines) {
        std::string_view name = depgraph::detail::defined_name(l);
        if (!name.empty()) register_symbol(name, fragment_id, &u);
    }

    // Bridge exports count as exports and as symbols.
    for_each_export(filter, lines, BlockReading::Indexed, [&](std::string_view name, std::string_view kind) {
        register_export(name, fragment_id, kind, &u);
        register_symbol(name, fragment_id, &u);
    });

    // Cross-language edges to the other fragments exporting a mentioned name.
    if (!cross_lang_exports_.empty()) {
        if (!mentions) mentions = mentions_of(content);
        std::vector<Link> links(mentions->distinct.size());
        // Each exporter's graph number is looked up once, as for owners above.
        InternTable exporters(16);
        std::vector<uint32_t> exporter_numbers;
        for (uint32_t d = 0; d < links.size(); ++d) {
            const CrossLangExport* e = cross_lang_exports_.find(mentions->distinct[d]);
            if (!e || e->fragment_id == fragment_id) continue;
            uint32_t o = exporters.intern(e->fragment_id);
            if (o == exporter_numbers.size()) exporter_numbers.push_back(ids_.intern(e->fragment_id));
            links[d] = Link{exporter_numbers[o], DepType::CrossLanguageFFI, kCrossLanguageStrength};
        }
        link_mentions(links, exporter_numbers);
    }
}

}  // namespace corvane
