// Vault beliefs: attaching a belief to one fragment, and loading the belief
// files of a vault directory onto the fragments whose source stem matches.
#include <algorithm>
#include <vector>

#include "base/file_reads.h"
#include "base/string_map.h"
#include "base/text.h"
#include "engine/engine.h"

namespace corvane::engine {
namespace {

// Belief files above this size are not read.
constexpr size_t kMaxBeliefFileBytes = size_t{1} << 20;

// The last component of a path, as a file name: trailing separators and "."
// components do not count; none for "..", "/" or "".
std::optional<std::string_view> file_name(std::string_view path) {
    for (;;) {
        while (!path.empty() && path.back() == '/') path.remove_suffix(1);
        if (path == ".") return std::nullopt;
        if (path.ends_with("/.")) {
            path.remove_suffix(2);
            continue;
        }
        break;
    }
    size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "..") return std::nullopt;
    return name;
}

// A file name without its last extension; a name whose only dot leads it
// has none.
std::string_view stem_of_name(std::string_view name) {
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return name;
    return name.substr(0, dot);
}

// The extension after the last dot, or none.
std::optional<std::string_view> extension_of_name(std::string_view name) {
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || name == "..") return std::nullopt;
    return name.substr(dot + 1);
}

struct Belief {
    std::string key;
    std::string body;
    uint32_t token_count;
};

}  // namespace

bool is_hex_suffix(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char ch) {
        return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
    });
}

std::string_view belief_key_from_stem(std::string_view stem) {
    size_t p = stem.rfind('_');
    if (p == std::string_view::npos) return stem;
    std::string_view suffix = stem.substr(p + 1);
    if (suffix.size() >= 8 && is_hex_suffix(suffix)) return stem.substr(0, p);
    return stem;
}

std::string_view belief_body(std::string_view text) {
    if (text.size() >= 3 && text.starts_with("---")) {
        size_t close = text.find("---", 3);
        if (close != std::string_view::npos) return text::trim(text.substr(close + 3));
    }
    return text;
}

bool set_belief(CorvaneEngine& e, std::string_view fragment_id, std::string_view belief_content,
                uint32_t belief_token_count) {
    ContextFragment* f = e.fragments.find(fragment_id);
    if (f == nullptr) return false;
    f->belief_content = std::string(belief_content);
    f->belief_token_count = belief_token_count;
    return true;
}

uint64_t load_vault_beliefs(CorvaneEngine& e, const std::string& vault_dir,
                            const std::function<void(uint64_t)>& answer) {
    // Every file is read before the first fragment changes. A path that
    // cannot be read is passed over; running out of something throws.
    auto listing = file_reads::list_directory(vault_dir);
    if (!listing) listing.emplace();  // nothing to list: nothing to attach
    std::vector<Belief> beliefs;
    for (const file_reads::Entry& entry : *listing) {
        std::string_view name = entry.name();
        std::optional<std::string_view> ext = extension_of_name(name);
        if (!ext || *ext != "md") continue;
        std::string_view stem = stem_of_name(name);
        if (!text::is_valid_utf8(stem)) continue;
        if (stem.starts_with("arch_") || stem.starts_with("doc_")) continue;
        file_reads::FileRead read = file_reads::read_regular_file(entry.path.c_str(), kMaxBeliefFileBytes);
        if (!read.ok || !text::is_valid_utf8(read.text)) continue;
        std::string_view body = belief_body(read.text);
        if (body.empty()) continue;
        uint32_t tokens = static_cast<uint32_t>(std::max<size_t>(body.size() / 4, 1));
        beliefs.push_back(Belief{std::string(belief_key_from_stem(stem)), std::string(body), tokens});
    }

    // The first belief listed under each key.
    StringMap<const Belief*> by_key;
    for (const Belief& b : beliefs) by_key.try_emplace(b.key, &b);

    // Each fragment to attach to, with a copy of its belief: made whole
    // before the first fragment changes, then moved in, which cannot fail.
    struct Attach {
        ContextFragment* fragment;
        std::string body;
        uint32_t token_count;
    };
    std::vector<Attach> attach;
    if (!beliefs.empty()) e.fragments.for_each_mutable([&](ContextFragment& f) {
        std::optional<std::string_view> name = file_name(f.source);
        if (!name) return;
        std::string_view key = stem_of_name(*name);
        if (key.empty()) return;
        auto hit = by_key.find(key);
        if (hit == by_key.end() || f.belief_content) return;
        attach.push_back(Attach{&f, hit->second->body, hit->second->token_count});
    });
    if (answer) answer(attach.size());
    for (Attach& a : attach) {
        a.fragment->belief_content = std::move(a.body);
        a.fragment->belief_token_count = a.token_count;
    }
    return attach.size();
}

}  // namespace corvane::engine
