// The compilers: source files into one belief per file with declarations,
// and hand-written documentation into one belief per document.
#include <algorithm>

#include "base/strings.h"
#include "base/text.h"
#include "base/worker_pool.h"
#include "cogops/cogops.h"
#include "cogops/lines.h"

namespace corvane::cogops {

namespace fs = std::filesystem;

const std::string_view kRootDocPrefixes[10] = {"README", "ARCHITECTURE", "CONTRIBUTING", "CHANGELOG", "DESIGN",
                                               "API",    "OVERVIEW",     "GUIDE",        "SETUP",     "DEPLOY"};
const std::string_view kDocDirNames[4] = {"docs", "doc", "documentation", "wiki"};
const std::string_view kDocSkipDirs[8] = {"node_modules", ".git", "target", "dist", "build", "__pycache__",
                                          ".venv",        "venv"};

namespace {

constexpr size_t kMaxErrors = 5;
constexpr size_t kMaxSources = 10;

// Lines of a text, each counted when it ends with a line feed or is a last
// line without one.
size_t line_count(std::string_view content) {
    size_t n = static_cast<size_t>(std::count(content.begin(), content.end(), '\n'));
    return n + (!content.empty() && content.back() != '\n');
}

void append_declaration(std::string& body, const CodeEntity& e) {
    body += "- `";
    body += e.signature;
    body += '`';
    if (!e.docstring.empty()) {
        body += " \u2014 ";
        body += e.docstring;
    }
    body += '\n';
}

}  // namespace

BeliefArtifact compiled_belief(std::string_view file_name, std::string_view relative_path, std::string_view content,
                               std::span<const CodeEntity> entities, std::string claim_id) {
    BeliefArtifact b;
    b.claim_id = std::move(claim_id);
    // Stem and extension come from the name's own bytes: in the relative
    // path an invalid name is already made valid text.
    std::string_view stem = file_stem(file_name);
    b.entity = stem.empty() || !text::is_valid_utf8(stem) ? "unknown" : std::string(stem);
    b.title = "Module: " + b.entity;
    b.status = "inferred";
    b.confidence = 0.75;
    for (size_t i = 0; i < entities.size() && i < kMaxSources; ++i)
        b.sources.push_back(fill("{}:{}", {relative_path, std::to_string(entities[i].line)}));
    b.derived_from = {"cogops_compiler", "sast"};
    std::string_view ext = file_extension(file_name).value_or("");
    b.body = fill("**Language:** {}\n**Lines of code:** {}\n\n",
                  {text::is_valid_utf8(ext) ? ext : "", std::to_string(line_count(content))});
    bool types = false, functions = false;
    for (const CodeEntity& e : entities) {
        types = types || e.kind == "struct" || e.kind == "class" || e.kind == "trait" || e.kind == "enum";
        functions = functions || e.kind == "function";
    }
    if (types) {
        b.body += "## Types\n";
        for (const CodeEntity& e : entities)
            if (e.kind != "function") append_declaration(b.body, e);
    }
    if (functions) {
        b.body += "\n## Functions\n";
        for (const CodeEntity& e : entities)
            if (e.kind == "function") append_declaration(b.body, e);
    }
    return b;
}

CompileResult CogOpsEngine::compile_beliefs(std::string_view directory, size_t max_files, HostSection* host) const {
    CompileResult r;
    auto dir = fs_path(directory);
    if (!dir) return r;
    std::vector<fs::path> files;
    collect_source_files(*dir, kSourceSkipDirs, kSourceExtensions, files, max_files);

    // Every file is read, scanned and made a belief on the worker pool
    // before the first belief is written, so that a read that runs out of
    // something ends the call with nothing written; a file's content is let
    // go once its belief is made. Claim ids are then taken in file order and
    // the beliefs written on the pool, where a write never waits for another
    // writer of its file (the pool cannot give the host's lock up): such a
    // belief is written afterwards, on this thread, waiting as the vault's
    // writes do. Counts and errors are gathered in file order.
    struct Compiled {
        bool read = false;
        size_t entities = 0;
        std::string relative;
        std::optional<BeliefArtifact> belief;
        bool written = false, busy = false;
        std::string error;  // of the read or the write
    };
    std::vector<Compiled> done(files.size());
    worker_pool::for_each_index(files.size(), [&](size_t i) {
        Compiled& c = done[i];
        ReadOutcome read = read_text_file_or_error(files[i]);
        if (!read.ok) {
            c.error = fill("{}: {}", {path_text(files[i]), read.text});
            return;
        }
        c.read = true;
        c.relative = relative_path_text(files[i], *dir);
        std::vector<CodeEntity> entities = extract_entities(read.text, c.relative);
        c.entities = entities.size();
        if (!entities.empty())
            c.belief = compiled_belief(files[i].filename().native(), c.relative, read.text, entities, "");
    });
    bool any = false;
    for (Compiled& c : done) {
        if (!c.belief) continue;
        c.belief->claim_id = new_claim_id();
        any = true;
    }
    if (any) ensure_vault(vault_path_, vault_wait(host));
    const std::string stamp = chrono_iso();
    constexpr LockWait kNoWait{nullptr, std::chrono::milliseconds(0)};
    std::optional<BeliefWrites> writes;
    if (any) writes.emplace(vault_path_);
    auto write = [&](Compiled& c, LockWait wait) {
        WriteOutcome written = writes->write(*c.belief, stamp, wait, &c.busy);
        c.written = written.ok;
        c.error = written.ok ? std::string() : fill("{}: {}", {c.relative, written.text});
    };
    worker_pool::for_each_index(done.size(), [&](size_t i) {
        if (done[i].belief) write(done[i], kNoWait);
    });
    for (Compiled& c : done)
        if (c.busy) write(c, vault_wait(host));
    for (const Compiled& c : done) {
        r.files_processed += c.read;
        r.entities_extracted += c.entities;
        r.beliefs_written += c.written;
        if (!c.error.empty() && r.errors.size() < kMaxErrors) r.errors.push_back(c.error);
    }
    return r;
}

std::string fnv1a_hex(std::string_view bytes) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 0x100000001b3ull;
    }
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
    return buf;
}

DocBelief doc_belief(std::optional<std::string_view> stem, std::string_view content, std::string_view relative_path) {
    std::string name = stem && !stem->empty() && text::is_valid_utf8(*stem) ? text::to_lower(*stem) : "unknown";
    std::optional<std::string> title;
    std::string sections;
    for_each_line(content, [&](std::string_view line) {
        if (!title && line.starts_with("# ")) title = std::string(text::trim(line.substr(2)));
        if (line.starts_with("## ") || line.starts_with("### ")) {
            if (!sections.empty()) sections += '\n';
            sections += "- ";
            sections += text::trim(line);
        }
    });
    size_t words = 0;
    text::for_each_white_space_piece(content, [&](std::string_view) { ++words; });

    DocBelief d;
    BeliefArtifact& b = d.belief;
    b.entity = "doc/" + name;
    b.claim_id = fnv1a_hex(b.entity);
    b.title = "Doc: " + title.value_or(name);
    b.status = "inferred";
    b.confidence = 0.80;
    b.sources = {std::string(relative_path)};
    b.derived_from = {"doc_compiler"};
    // Written after the "# Doc: " title line and its empty line; the file
    // ends with an empty line.
    b.body = fill("**Source:** `{}`\n**Words:** {}\n**Type:** documentation\n\n## Sections\n{}\n\n",
                  {relative_path, std::to_string(words), sections.empty() ? "(no sections)" : sections});
    std::string file = b.entity;
    for (char& c : file)
        if (c == ' ' || c == '/') c = '_';
    d.file_name = text::to_lower(file) + ".md";
    return d;
}

DocCompileResult CogOpsEngine::compile_docs(std::string_view directory, size_t max_files, HostSection* host) const {
    DocCompileResult r;
    auto dir = fs_path(directory);
    auto root = fs_path(vault_path_);
    if (!dir || !root) return r;
    std::vector<fs::path> docs = select_doc_files(*dir, max_files);
    r.docs_found = docs.size();
    // Every document is read before the first belief is written, so that a
    // read that runs out of something ends the call with nothing written.
    std::vector<DocBelief> compiled;
    for (const fs::path& doc : docs) {
        auto content = read_text_file(doc);
        if (!content || text::trim(*content).empty()) continue;
        const fs::path name = doc.filename();
        std::string_view stem = file_stem(name.native());
        compiled.push_back(doc_belief(stem.empty() ? std::nullopt : std::optional(stem), *content,
                                      relative_path_text(doc, *dir)));
    }
    const std::string stamp = chrono_iso();
    // Into the folder at "beliefs" (a link there followed only where it is
    // the process's user's or the root's owner's), opened once.
    bool refused = false;
    UniqueFd beliefs = compiled.empty() ? UniqueFd() : open_beliefs_folder(*root, O_PATH | O_DIRECTORY, refused);
    for (DocBelief& d : compiled) {
        if (beliefs.get() < 0) break;
        WholeFileWrite file(open_folder(".", beliefs.get()), d.file_name, vault_wait(host));
        if (file.replace_with(format_belief_file(d.belief, stamp))) continue;
        ++r.docs_compiled;
        r.entities.push_back(std::move(d.belief.entity));
    }
    return r;
}

}  // namespace corvane::cogops
