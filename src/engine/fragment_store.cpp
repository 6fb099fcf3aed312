#include "engine/fragment_store.h"

#include "code_analysis/depgraph.h"

#include <algorithm>
#include <vector>

#include "code_analysis/depgraph.h"

namespace corvane {

FragmentStore::FragmentStore(const FragmentStore& other)
    : map_(other.map_), sample_(other.sample_), sample_last_(other.sample_last_) {
    reindex();
}

FragmentStore& FragmentStore::operator=(const FragmentStore& other) {
    if (this != &other) {
        map_ = other.map_;
        sample_ = other.sample_;
        sample_last_ = other.sample_last_;
        reset_derived();  // the copy orders its entries anew
        reindex();
    }
    return *this;
}

void FragmentStore::reindex() {
    // Positions are renumbered.
    lexical_.reset();
    dense_.clear();
    order_.clear();
    for (auto& [id, e] : map_) {
        e.dense_index = dense_.size();
        dense_.push_back(&e);
        order_.emplace(std::string_view(id), &e);
    }
}

ContextFragment* FragmentStore::find(std::string_view id) {
    auto it = map_.find(id);
    return it == map_.end() ? nullptr : &it->second.fragment;
}

const ContextFragment* FragmentStore::find(std::string_view id) const {
    auto it = map_.find(id);
    return it == map_.end() ? nullptr : &it->second.fragment;
}

const FragmentFacts* FragmentStore::facts(std::string_view id) const {
    auto it = map_.find(id);
    return it == map_.end() ? nullptr : &it->second.facts;
}

// A sample with fewer than kSampleSize texts holds every stored id, so any
// change touches it; a full one changes only by ids up to its largest.
void FragmentStore::invalidate_sample_for(std::string_view id) {
    if (!sample_) return;
    if (sample_->size() < kSampleSize || id <= std::string_view(sample_last_)) sample_.reset();
}

bool FragmentStore::insert(ContextFragment fragment, FragmentFacts facts) {
    std::string id = fragment.fragment_id;
    auto [it, added] = map_.try_emplace(std::move(id), Entry{std::move(fragment), facts});
    if (!added) return false;
    it->second.dense_index = dense_.size();
    dense_.push_back(&it->second);
    order_.emplace(std::string_view(it->first), &it->second);
    invalidate_sample_for(it->first);
    reset_derived();
    return true;
}

bool FragmentStore::erase(std::string_view id) {
    auto it = map_.find(id);
    if (it == map_.end()) return false;
    invalidate_sample_for(id);
    reset_derived();
    size_t at = it->second.dense_index;
    dense_[at] = dense_.back();
    dense_[at]->dense_index = at;
    dense_.pop_back();
    order_.erase(std::string_view(it->first));
    map_.erase(it);
    return true;
}

uint32_t FragmentStore::max_access_count() const {
    uint32_t m = 0;
    for (const Entry* e : dense_) m = std::max(m, e->fragment.access_count);
    return m;
}

void FragmentStore::clear() {
    dense_.clear();
    order_.clear();
    map_.clear();
    sample_.reset();
    reset_derived();
}

void FragmentStore::ensure_terms() {
    for (Entry* e : dense_)
        if (!e->lexicon)
            e->lexicon = std::make_shared<const FragmentLexicon>(FragmentLexicon{
                bm25::analyze_fragment(e->fragment.content, e->fragment.source, depgraph::is_identifier_token),
                definition_sites(e->fragment.content)});
}

const PathGroups& FragmentStore::path_groups() {
    if (!path_groups_) {
        ensure_terms();
        PathGroups g;
        StringMap<uint32_t> by_path;
        StringMap<uint32_t> by_base;
        g.group_of.reserve(dense_.size());
        std::vector<std::string_view> bases;
        for (const Entry* e : dense_) {
            std::string_view p = e->lexicon->terms.lower_path;
            auto [it, added] = by_path.try_emplace(std::string(p), static_cast<uint32_t>(g.paths.size()));
            if (added) {
                g.paths.push_back(p);
                g.fragments_per_path.push_back(0);
                size_t cut = p.find_last_of("/\\");
                bases.push_back(cut == std::string_view::npos ? p : p.substr(cut + 1));
            }
            ++g.fragments_per_path[it->second];
            g.group_of.push_back(it->second);
        }
        for (size_t k = 0; k < g.paths.size(); ++k) {
            auto [it, added] = by_base.try_emplace(std::string(bases[k]), 0);
            it->second += g.fragments_per_path[k];
        }
        g.base_name_count.resize(g.paths.size());
        for (size_t k = 0; k < g.paths.size(); ++k) g.base_name_count[k] = by_base.find(bases[k])->second;
        path_groups_.emplace(std::move(g));
    }
    return *path_groups_;
}

std::vector<DefinitionSite> definition_sites(std::string_view content) {
    static constexpr std::string_view kKeywords[] = {"class ", "def ",   "struct ", "fn ",
                                                     "trait ", "interface ", "type "};
    std::vector<DefinitionSite> sites;
    for (std::string_view k : kKeywords) {
        for (size_t at = content.find(k); at != std::string_view::npos; at = content.find(k, at + 1)) {
            size_t begin = at + k.size();
            size_t end = content.find_first_of(" \t\n\v\f\r", begin);
            if (end == std::string_view::npos) end = content.size();
            sites.push_back({static_cast<uint32_t>(begin), static_cast<uint32_t>(end - begin), k == "type "});
        }
    }
    return sites;
}

bool defines_name(std::string_view content, std::span<const DefinitionSite> sites, std::string_view name) {
    for (const DefinitionSite& s : sites) {
        std::string_view run = content.substr(s.begin, s.length);
        if (!s.type_keyword) {
            if (run.starts_with(name)) return true;
        } else if (run == name && s.begin + s.length < content.size() && content[s.begin + s.length] == ' ') {
            return true;
        }
    }
    return false;
}

const BM25Index& FragmentStore::lexical_index() {
    if (!lexical_) {
        ensure_terms();
        BM25Index::Builder b;
        for (const Entry* e : dense_) b.add(e->lexicon->terms);
        lexical_.emplace(std::move(b).finish());
    }
    return *lexical_;
}

const entropy::RedundancySample& FragmentStore::information_sample() {
    if (!sample_) {
        std::vector<std::string_view> texts;
        texts.reserve(kSampleSize);
        sample_last_.clear();
        for (const auto& [id, e] : order_) {
            if (texts.size() == kSampleSize) break;
            texts.push_back(e->fragment.content);
            sample_last_.assign(id);
        }
        sample_.emplace(texts);
    }
    return *sample_;
}

}  // namespace corvane
