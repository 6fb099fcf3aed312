// The names a content imports, read line by line with the same rules for
// every language, and the bridge tokens of the cross-language bridges it uses.
#include "code_analysis/depgraph.h"
#include "code_analysis/line_rules.h"

namespace corvane {

namespace {

using namespace depgraph::detail;

// First occurrence of an ASCII-lowercase key, ignoring ASCII case.
size_t find_ignoring_ascii_case(std::string_view s, std::string_view lower_key) {
    // Folds only A–Z, so the key must already be lowercase; bytes of multibyte UTF-8 characters
    // compare unchanged.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    // Tries every start where the key still fits. Example: s "TemplateUrl:" with key "templateurl"
    // returns 0.
    for (size_t i = 0; i + lower_key.size() <= s.size(); ++i) {
        size_t k = 0;
        while (k < lower_key.size() && lower(s[i + k]) == lower_key[k]) ++k;
        if (k == lower_key.size()) return i;
    }
    return std::string_view::npos;
}

// The first single quote of s, else its first double quote.
size_t first_quote(std::string_view s) {
    // A single quote wins even when a double quote comes earlier; npos only when s holds neither.
    size_t q = s.find('\'');
    return q != std::string_view::npos ? q : s.find('"');
}

// Which line tests can hold on some line of the content (see occurs()).
// Each flag is implied by every text its tests look for.
struct Possible {
    // Each flag is a content-wide test, computed once, that lets import_targets skip one line test
    // on every line. For component, the triple filter first rules out contents with no case mix of
    // "url", and only then is the content searched ignoring case.
    Possible(std::string_view c, const TripleFilter& in)
        : require(in.occurs("require(")),
          html(in.occurs("<script") || in.occurs("<link")),
          component(may_hold_url(in) && find_ignoring_ascii_case(c, "url") != std::string_view::npos),
          pyo3(in.occurs("#[py") || in.occurs("pyo3::prelude")),
          jni(in.occurs("native ") || in.occurs("System.load") || in.occurs("JNI")),
          c_ffi(in.occurs("extern \"") || in.occurs("ctypes") || in.occurs("cffi") || in.occurs("dlopen")),
          cgo(in.occurs("import \"C\"")),
          wasm(in.occurs("wasm")),
          node(in.occurs("napi") || in.occurs("neon::prelude")) {}

    // Whether "url" may occur in some mix of ASCII case.
    static bool may_hold_url(const TripleFilter& in) {
        // The triple filter is case-sensitive, so all eight case mixes are tried; true only means
        // some mix may occur, which the constructor's search then settles.
        for (const char* u : {"url", "urL", "uRl", "uRL", "Url", "UrL", "URl", "URL"})
            if (in.may_hold(u)) return true;
        return false;
    }

    // The texts the stages below match contain these tested texts, e.g. "#[pyfunction]" contains
    // "#[py" and "JNIEXPORT" contains "JNI".
    bool require, html, component, pyo3, jni, c_ffi, cgo, wasm, node;
};

// Writes into the caller's set through a reference, so that set must outlive the Collector.
class Collector {
public:
    explicit Collector(StringSet& out) : out_(out) {}
    void insert(std::string_view name) {
        // Empty names, left by strip or cut steps on lines that name nothing, are dropped; a name
        // already present is not emplaced again.
        if (!name.empty() && out_.find(name) == out_.end()) out_.emplace(name);
    }

private:
    StringSet& out_;
};

// The text between the first "{" and the first "}", found independently;
// false when "}" is missing or comes less than min_gap bytes after "{".
bool brace_list(std::string_view s, size_t min_gap, std::string_view& inside) {
    size_t open = s.find('{'), close = s.find('}');
    // close < open + min_gap also rejects a "}" before the "{". With min_gap 1, "{}" passes with
    // an empty inside; with min_gap 2 it fails.
    if (open == std::string_view::npos || close == std::string_view::npos || close < open + min_gap) return false;
    inside = s.substr(open + 1, close - open - 1);
    return true;
}

// Ruby's require and require_relative after their keyword.
void insert_required_path(std::string_view rest, Collector& out) {
    // Example: " '../lib/util'" is trimmed, its quotes stripped, and "util", the part after the
    // last "/", is inserted.
    out.insert(last_part_after(strip_ends(text::trim(rest), "'\""), "/"));
}

// Only declarations whose value starts with require( count: "const fs = require('fs')" gives "fs";
// "const { readFile: rf, x } = require('fs')" gives only "readFile".
void require_assignment(std::string_view l, Collector& out) {
    std::string_view r;
    bool prefixed = false;
    for (std::string_view p : {"const ", "let ", "var "})
        if (l.starts_with(p)) {
            r = l.substr(p.size());
            prefixed = true;
            break;
        }
    if (!prefixed) return;
    size_t eq = r.find('=');
    if (eq == std::string_view::npos) return;
    std::string_view binding = text::trim(r.substr(0, eq));
    std::string_view value = text::trim(r.substr(eq + 1));
    if (!value.starts_with("require(") || binding.empty()) return;
    size_t close = binding.find('}');
    if (binding.front() == '{' && close != std::string_view::npos) {
        // The first destructured name, before any renaming ":".
        bool done = false;
        for_each_piece(binding.substr(1, close - 1), ',', [&](std::string_view piece) {
            std::string_view name = text::trim(up_to_first_of(piece, ":"));
            if (!done && !name.empty()) {
                out.insert(name);
                done = true;
            }
        });
        return;
    }
    out.insert(strip_non_ident_ends(binding));
}

// Stage 1: import statements; the first rule whose condition holds decides.
void import_statement(std::string_view l, const Possible& possible, Collector& out) {
    auto insert_names = [&](std::string_view list, bool skip_star) {
        for_each_listed_name(list, [&](std::string_view name) {
            if (!(skip_star && name == "*")) out.insert(name);
        });
    };
    std::string_view rest;
    // Python: "from a.b import c, d as e" gives c and d; only the text before any second " import
    // " is listed.
    if (l.starts_with("from ") && after_first(l, " import ", rest)) {
        size_t next = rest.find(" import ");
        insert_names(rest.substr(0, next), true);
        return;
    }
    if (l.starts_with("import ")) {
        // Python's "import os.path, sys" gives "path" and "sys".
        if (!contains(l, "from")) {
            for_each_listed_name(strip_prefix(l, "import "),
                                 [&](std::string_view name) { out.insert(last_part_after(name, ".")); });
            return;
        }
        // JavaScript: "import { a, b as c } from 'x'" gives a and b.
        if (contains(l, "{")) {
            std::string_view inside;
            if (brace_list(l, 1, inside)) insert_names(inside, false);
            return;
        }
        // "import React from 'react'" gives "React"; "import type" lines give nothing, and "import
        // * as ns" strips to an empty name that Collector drops.
        std::string_view name = strip_non_ident_ends(word_at(strip_prefix(l, "import "), 0));
        if (name != "type") out.insert(name);
        return;
    }
    if (l.starts_with("use ")) {
        // Rust: "use std::collections::HashMap;" gives "HashMap"; "use std::{io, fmt};" gives io
        // and fmt.
        std::string_view u = strip_trailing(strip_prefix(l, "use "), ";");
        if (contains(u, "{")) {
            std::string_view inside;
            if (brace_list(u, 2, inside)) insert_names(inside, false);
        } else {
            out.insert(text::trim(last_part_after(u, "::")));
        }
        return;
    }
    // This returns even when require_assignment inserts nothing, so such a line reaches none of
    // the rules below.
    if (possible.require && contains(l, "require(")) {
        require_assignment(l, out);
        return;
    }
    // Needed before front() and back().
    if (l.empty()) return;
    // A wholly quoted line, as in a Go import block: "net/http" in quotes gives "http". A lone
    // quote passes this test but strips to empty.
    if (l.front() == '"' && l.back() == '"') {
        out.insert(last_part_after(strip_ends(l, "\""), "/"));
        return;
    }
    if (l.starts_with("#include")) {
        // substr(8) drops "#include"; "#include <sys/types.h>" gives "types".
        std::string_view path = strip_ends(text::trim(l.substr(8)), "\"<>");
        out.insert(stem(last_part_after(path, "/")));
        return;
    }
    // The trailing space keeps require_relative lines out of this branch.
    if (l.starts_with("require ")) {
        insert_required_path(strip_prefix(l, "require"), out);
        return;
    }
    if (l.starts_with("require_relative ")) {
        insert_required_path(strip_prefix(l, "require_relative"), out);
        return;
    }
    if (l.starts_with("using ") && l.ends_with(";")) {
        // C#: "using System.Text;" and "using static System.Math;" give "Text" and "Math"; an
        // alias such as "using X = Y;" keeps spaces and is skipped.
        std::string_view u = text::trim(strip_trailing(strip_prefix(strip_prefix(l, "using "), "static "), ";"));
        if (!contains(u, " ")) out.insert(last_part_after(u, "."));
    }
}

// Stage 2: script and link tags name the files they load.
void html_references(std::string_view l, Collector& out) {
    if (!contains_any(l, {"<script", "<link"}) || !contains_any(l, {"src=", "href="})) return;
    // All four openers are tried, so a line with both src and href gives both names. Example:
    // <script src="js/app.min.js"> gives "app"; a stem of "index" is skipped.
    for (std::string_view opener : {"src=\"", "href=\"", "src='", "href='"}) {
        std::string_view rest;
        if (!after_first(l, opener, rest)) continue;
        // The closing quote is the same kind as the opener's.
        size_t close = rest.find(opener.back());
        if (close == std::string_view::npos) continue;
        std::string_view name = stem(last_part_after(rest.substr(0, close), "/"));
        if (name != "index") out.insert(name);
    }
}

// Stage 3: component templates and style sheets.
void component_resources(std::string_view l, Collector& out) {
    if (find_ignoring_ascii_case(l, "templateurl") == std::string_view::npos &&
        find_ignoring_ascii_case(l, "styleurls") == std::string_view::npos)
        return;
    for (std::string_view key : {"templateurl:", "styleurls:"}) {
        size_t at = find_ignoring_ascii_case(l, key);
        if (at == std::string_view::npos) continue;
        // Example: "templateUrl: './app.component.html'" gives "app". For styleUrls only the first
        // quoted entry is taken.
        std::string_view r = l.substr(at + key.size());
        size_t open = first_quote(r);
        if (open == std::string_view::npos) continue;
        std::string_view a = r.substr(open + 1);
        size_t close = first_quote(a);
        if (close == std::string_view::npos) continue;
        out.insert(stem(last_part_after(a.substr(0, close), "/")));
    }
}

// Stage 4: bridge tokens.
void bridge_tokens(std::string_view l, const Possible& possible, Collector& out) {
    // Bridge tokens go into the same set as imported names; one line can add several.
    if (possible.pyo3 && contains_any(l, {"#[pyfunction]", "#[pyclass]", "#[pymethods]", "pyo3::prelude"}))
        out.insert("__pyo3_bridge__");
    if (possible.jni && (l.starts_with("native ") ||
                         contains_any(l, {" native ", "System.loadLibrary", "System.load(", "JNIEXPORT", "JNIEnv"})))
        out.insert("__jni_bridge__");
    if (possible.c_ffi && contains_any(l, {"extern \"C\"", "extern \"c\"", "ctypes.", "from ctypes", "cffi", "dlopen"}))
        out.insert("__c_ffi__");
    // Only a trimmed line that is exactly import "C" counts.
    if (possible.cgo && l == "import \"C\"") out.insert("__cgo_bridge__");
    if (possible.wasm && contains_any(l, {"wasm_bindgen", "wasm-bindgen"})) out.insert("__wasm_bridge__");
    if (possible.node && contains_any(l, {"napi::", "#[napi]", "neon::prelude"})) out.insert("__node_native__");
}

}  // namespace

StringSet DepGraph::extract_import_targets(std::string_view content) {
    // Builds the triple filter of the whole content once, then extracts.
    return depgraph::detail::import_targets(content, TripleFilter(content));
}

// Every line passes through all four stages, so one line can add names from several; the set
// collapses duplicates across lines.
StringSet depgraph::detail::import_targets(std::string_view content, const TripleFilter& filter) {
    StringSet targets;
    Collector out(targets);
    Possible possible(content, filter);
    for_each_line(content, [&](std::string_view l) {
        import_statement(l, possible, out);
        if (possible.html) html_references(l, out);
        if (possible.component) component_resources(l, out);
        bridge_tokens(l, possible, out);
    });
    return targets;
}

}  // namespace corvane
