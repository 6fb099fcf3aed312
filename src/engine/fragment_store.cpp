#include "engine/fragment_store.h"

#include <vector>

namespace corvane {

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
    order_.insert(std::string_view(it->first));
    invalidate_sample_for(it->first);
    return true;
}

bool FragmentStore::erase(std::string_view id) {
    auto it = map_.find(id);
    if (it == map_.end()) return false;
    invalidate_sample_for(id);
    order_.erase(std::string_view(it->first));
    map_.erase(it);
    return true;
}

void FragmentStore::clear() {
    order_.clear();
    map_.clear();
    sample_.reset();
}

const entropy::RedundancySample& FragmentStore::information_sample() {
    if (!sample_) {
        std::vector<std::string_view> texts;
        texts.reserve(kSampleSize);
        sample_last_.clear();
        for (std::string_view id : order_) {
            if (texts.size() == kSampleSize) break;
            texts.push_back(map_.find(id)->second.fragment.content);
            sample_last_.assign(id);
        }
        sample_.emplace(texts);
    }
    return *sample_;
}

}  // namespace corvane
