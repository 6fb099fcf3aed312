#include "engine/fragment_store.h"

#include "code_analysis/depgraph.h"

#include <algorithm>
#include <vector>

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
        lexical_.reset();  // the copy orders its entries anew
        reindex();
    }
    return *this;
}

void FragmentStore::reindex() {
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
    lexical_.reset();
    return true;
}

bool FragmentStore::erase(std::string_view id) {
    auto it = map_.find(id);
    if (it == map_.end()) return false;
    invalidate_sample_for(id);
    lexical_.reset();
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
    lexical_.reset();
}

void FragmentStore::ensure_terms() {
    for (Entry* e : dense_)
        if (!e->terms)
            e->terms = std::make_shared<const bm25::FragmentTerms>(
                bm25::analyze_fragment(e->fragment.content, e->fragment.source, depgraph::is_identifier_token));
}

const BM25Index& FragmentStore::lexical_index() {
    if (!lexical_) {
        ensure_terms();
        BM25Index::Builder b;
        for (const Entry* e : dense_) b.add(*e->terms);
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
