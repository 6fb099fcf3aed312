// Evidence of claims in a context: a claim's terms, the scores of a piece of
// evidence against them, and for each claim its best windows of the context
// and the terms the whole context holds, found for all claims together.
#include <algorithm>

#include "base/term_search.h"
#include "base/text.h"
#include "witness/witness.h"

namespace corvane::witness {

namespace detail {

namespace {

ClaimTerms::List lower_list(const std::vector<std::string>& terms) {
    ClaimTerms::List l{{}, DistinctCounter(terms.size())};
    l.lowered.reserve(terms.size());
    for (const std::string& s : terms) l.distinct.add(l.lowered.emplace_back(text::to_lower(s)));
    return l;
}

// How many terms of the list (repeats counted) a lower-case text holds, by
// one search per distinct term.
uint64_t count_list(const ClaimTerms::List& list, std::string_view lowered) {
    const DistinctCounter& distinct = list.distinct;
    uint64_t hits = 0;
    for (uint32_t j = 0; j < distinct.size(); ++j)
        if (!distinct.at(j).empty() && has_bytes(lowered, distinct.at(j))) hits += distinct.count(j);
    return hits;
}

// Whether window a ranks before window b as evidence for a claim.
bool window_before(const ContextIndex& idx, const KeptWindow& a, const KeptWindow& b) {
    if (a.score.rank != b.score.rank) return a.score.rank > b.score.rank;
    if (a.score.score != b.score.score) return a.score.score > b.score.score;
    size_t la = idx.windows[a.window].text.size(), lb = idx.windows[b.window].text.size();
    if (la != lb) return la > lb;
    return a.window < b.window;
}

}  // namespace

ClaimTerms claim_terms(std::string_view claim_text) {
    return {lower_list(extract_entities(claim_text)), lower_list(extract_numbers(claim_text)),
            content_words(claim_text)};
}

ClaimTerms claim_terms(const std::vector<std::string>& entities, const std::vector<std::string>& numbers,
                       WordBag words) {
    return {lower_list(entities), lower_list(numbers), std::move(words)};
}

namespace {

// The sizes of a claim's term lists and word set, all a score needs of it.
struct ListSizes {
    uint64_t ents = 0, nums = 0, words = 0;
};

ListSizes sizes_of(const ClaimTerms& c) { return {c.ents.lowered.size(), c.nums.lowered.size(), c.cw.size()}; }

Score score_of(ListSizes n, TermHits hits, uint64_t word_hits) {
    Score s;
    s.fe = share(hits.entities, n.ents);
    s.fn = share(hits.numbers, n.nums);
    s.ov = share(word_hits, n.words);
    double raw;
    if (n.ents > 0 && n.nums > 0)
        raw = (0.45 * s.fe + 0.35 * s.fn + 0.2 * s.ov) / 1.0;
    else if (n.ents > 0)
        raw = (0.45 * s.fe + 0.2 * s.ov) / 0.65;
    else if (n.nums > 0)
        raw = (0.35 * s.fn + 0.2 * s.ov) / 0.55;
    else
        raw = s.ov;
    s.score = std::clamp(raw, 0.0, 1.0);
    s.rank = 3 * s.fe + 2 * s.fn + s.ov + s.score;
    return s;
}

}  // namespace

Score score_evidence(const ClaimTerms& c, TermHits hits, size_t word_hits) {
    return score_of(sizes_of(c), hits, word_hits);
}

TermHits count_terms(const ClaimTerms& c, std::string_view lowered) {
    return {count_list(c.ents, lowered), count_list(c.nums, lowered)};
}

namespace {

// Calls f(item) for each item a window holds, once each.
template <class F>
void for_each_held(ClaimItems& items, std::vector<uint32_t>& found, const ContextIndex::Window& w, F&& f) {
    items.find_terms(w.lowered, found);
    for (uint32_t item : found) f(item);
    for (const std::string& word : w.words.words())
        if (uint32_t item = items.word_item(word); item != InternTable::kAbsent) f(item);
}

// How many distinct terms and words the claims have, each counted once per
// claim that has it: room enough for the items.
std::pair<size_t, size_t> item_room(std::span<const ClaimTerms> claims) {
    size_t terms = 0, words = 0;
    for (const ClaimTerms& t : claims) {
        terms += t.ents.distinct.size() + t.nums.distinct.size();
        words += t.cw.size();
    }
    return {terms, words};
}

}  // namespace

ClaimItems::ClaimItems(std::span<const ClaimTerms> claims)
    : claims_(claims), terms_(item_room(claims).first), words_(item_room(claims).second) {
    struct Pending {
        bool word;
        uint32_t id;
        Ref ref;
    };
    std::vector<Pending> pending;
    for (uint32_t c = 0; c < claims.size(); ++c) {
        const ClaimTerms& t = claims[c];
        for (auto [list, kind] : {std::pair{&t.ents, kEntity}, std::pair{&t.nums, kNumber}})
            for (uint32_t j = 0; j < list->distinct.size(); ++j)
                if (!list->distinct.at(j).empty())
                    pending.push_back({false, terms_.intern(list->distinct.at(j)), {c, kind, list->distinct.count(j)}});
        for (const std::string& w : t.cw.words()) pending.push_back({true, words_.intern(w), {c, kWord, 1}});
    }
    auto item = [&](const Pending& p) { return p.word ? static_cast<uint32_t>(terms_.size()) + p.id : p.id; };
    ref_begin_.assign(size() + 1, 0);
    for (const Pending& p : pending) ++ref_begin_[item(p) + 1];
    for (size_t i = 0; i < size(); ++i) ref_begin_[i + 1] += ref_begin_[i];
    refs_.resize(pending.size());
    std::vector<uint32_t> fill(ref_begin_.begin(), ref_begin_.end() - 1);
    for (const Pending& p : pending) refs_[fill[item(p)]++] = p.ref;

    std::vector<std::string_view> terms;
    terms.reserve(terms_.size());
    for (uint32_t i = 0; i < terms_.size(); ++i) terms.push_back(terms_.at(i));
    search_.emplace(terms);
}

uint32_t ClaimItems::word_item(std::string_view w) const {
    uint32_t id = words_.find(w);
    return id == InternTable::kAbsent ? id : static_cast<uint32_t>(terms_.size()) + id;
}

void ClaimItems::find_terms(std::string_view text, std::vector<uint32_t>& found) {
    search_->find_in(text, found_);
    found.clear();
    for (const TermSearch::Found& f : found_) found.push_back(f.term);
}

TermHits ClaimItems::hits(uint32_t claim, std::string_view lowered) {
    search_->find_in(lowered, found_);
    const ClaimTerms& c = claims_[claim];
    TermHits h;
    for (const TermSearch::Found& f : found_) {
        std::string_view term = terms_.at(f.term);
        if (uint32_t j = c.ents.distinct.find(term); j != DistinctCounter::kAbsent) h.entities += c.ents.distinct.count(j);
        if (uint32_t j = c.nums.distinct.find(term); j != DistinctCounter::kAbsent) h.numbers += c.nums.distinct.count(j);
    }
    return h;
}

namespace {

// How many of a claim's entity terms, number terms and words a window holds,
// or a change of those counts.
struct Counts {
    int64_t entities = 0, numbers = 0, words = 0;
    void add(const ClaimItems::Ref& r, int64_t sign) {
        int64_t w = sign * static_cast<int64_t>(r.weight);
        (r.kind == ClaimItems::kEntity ? entities : r.kind == ClaimItems::kNumber ? numbers : words) += w;
    }
    Score score(ListSizes n) const {
        return score_of(n, {static_cast<uint64_t>(entities), static_cast<uint64_t>(numbers)},
                        static_cast<uint64_t>(words));
    }
};

// A window scored for a claim, by its place in the order of the windows
// by length (longest first, context order among equals).
struct Candidate {
    Score score;
    uint32_t place;
};

bool ranks_before(const Candidate& a, const Candidate& b) {
    if (a.score.rank != b.score.rank) return a.score.rank > b.score.rank;
    if (a.score.score != b.score.score) return a.score.score > b.score.score;
    return a.place < b.place;
}

// What claim_evidence keeps of one claim, in one record for locality.
struct ClaimState {
    ListSizes sizes;
    // The counts in a window that neither holds one of the claim's rare
    // items nor lacks one of its common ones; the change in the window read.
    Counts base, delta;
    uint32_t touched_at = 0;
    // How many best windows read and first windows not read are listed, and
    // the place up to which the windows are accounted for.
    uint32_t n_best = 0, n_unread = 0, next = 0;
};

}  // namespace

std::vector<ClaimEvidence> claim_evidence(const ContextIndex& idx, ClaimItems& items, size_t keep) {
    const std::span<const ClaimTerms> claims = items.claims();
    std::vector<ClaimEvidence> out(claims.size());
    std::vector<uint32_t> found;

    // The terms the lower-case context holds.
    items.find_terms(idx.lowered, found);
    for (uint32_t item : found)
        for (const ClaimItems::Ref& r : items.refs(item))
            (r.kind == ClaimItems::kEntity ? out[r.claim].in_context.entities : out[r.claim].in_context.numbers) +=
                r.weight;

    const size_t n = idx.windows.size();
    if (n == 0 || keep == 0) return out;

    // How many windows hold each item. The items each window holds are kept
    // for the second pass while they number no more than the context's
    // bytes and windows (else that pass finds them again), so memory stays
    // in proportion to the context.
    std::vector<uint32_t> windows_holding(items.size(), 0);
    std::vector<uint32_t> held;
    std::vector<size_t> held_begin{0};
    bool keep_held = true;
    const size_t held_limit = idx.lowered.size() + n;
    for (const ContextIndex::Window& w : idx.windows) {
        for_each_held(items, found, w, [&](uint32_t item) {
            ++windows_holding[item];
            if (keep_held) held.push_back(item);
        });
        if (keep_held && held.size() > held_limit) {
            keep_held = false;
            held = {};
            held_begin = {};
        }
        if (keep_held) held_begin.push_back(held.size());
    }

    // An item that more than half of the windows hold is common: a claim
    // counts it as held everywhere and reads the windows that lack it
    // instead of those that hold it.
    std::vector<ClaimState> state(claims.size());
    for (uint32_t c = 0; c < claims.size(); ++c) state[c].sizes = sizes_of(claims[c]);
    std::vector<uint32_t> common;
    std::vector<bool> is_common(items.size(), false);
    for (uint32_t item = 0; item < items.size(); ++item) {
        if (2 * size_t{windows_holding[item]} <= n) continue;
        common.push_back(item);
        is_common[item] = true;
        for (const ClaimItems::Ref& r : items.refs(item)) state[r.claim].base.add(r, 1);
    }

    // The windows are read in the order of by_length, the order in which
    // windows of equal scores rank: the windows a claim does not read, all
    // scored alike, then come in their order between those it reads.
    const size_t room = std::min(keep, n);
    std::vector<Candidate> best(claims.size() * room);
    std::vector<uint32_t> unread(claims.size() * room);
    auto note_unread = [&](uint32_t c, size_t until) {
        ClaimState& st = state[c];
        for (size_t p = st.next; p < until && st.n_unread < room; ++p)
            unread[c * room + st.n_unread++] = static_cast<uint32_t>(p);
        st.next = static_cast<uint32_t>(until + 1);
    };
    std::vector<uint32_t> held_at(items.size(), 0), touched;
    for (size_t p = 0; p < n; ++p) {
        const uint32_t k = idx.by_length[p], stamp = static_cast<uint32_t>(p + 1);
        touched.clear();
        auto touch = [&](const ClaimItems::Ref& r, int64_t sign) {
            ClaimState& st = state[r.claim];
            if (st.touched_at != stamp) {
                st.touched_at = stamp;
                st.delta = Counts{};
                touched.push_back(r.claim);
            }
            st.delta.add(r, sign);
        };
        auto holds = [&](uint32_t item) {
            held_at[item] = stamp;
            if (!is_common[item])
                for (const ClaimItems::Ref& r : items.refs(item)) touch(r, 1);
        };
        if (keep_held)
            std::for_each(held.begin() + static_cast<std::ptrdiff_t>(held_begin[k]),
                          held.begin() + static_cast<std::ptrdiff_t>(held_begin[k + 1]), holds);
        else
            for_each_held(items, found, idx.windows[k], holds);
        for (uint32_t item : common)
            if (held_at[item] != stamp)
                for (const ClaimItems::Ref& r : items.refs(item)) touch(r, -1);

        for (uint32_t c : touched) {
            ClaimState& st = state[c];
            Counts sum{st.base.entities + st.delta.entities, st.base.numbers + st.delta.numbers,
                       st.base.words + st.delta.words};
            const Candidate w{sum.score(st.sizes), static_cast<uint32_t>(p)};
            // Into the claim's best windows, kept sorted.
            Candidate* list = best.data() + c * room;
            uint32_t at = st.n_best;
            while (at > 0 && ranks_before(w, list[at - 1])) --at;
            if (at < room) {
                for (uint32_t j = std::min<uint32_t>(st.n_best, static_cast<uint32_t>(room - 1)); j > at; --j)
                    list[j] = list[j - 1];
                list[at] = w;
                st.n_best = std::min<uint32_t>(st.n_best + 1, static_cast<uint32_t>(room));
            }
            note_unread(c, p);
        }
    }

    std::vector<Candidate> merged;
    for (uint32_t c = 0; c < claims.size(); ++c) {
        note_unread(c, n);
        const ClaimState& st = state[c];
        const Score s = st.base.score(st.sizes);
        merged.assign(best.begin() + static_cast<std::ptrdiff_t>(c * room),
                      best.begin() + static_cast<std::ptrdiff_t>(c * room + st.n_best));
        for (uint32_t j = 0; j < st.n_unread; ++j) merged.push_back({s, unread[c * room + j]});
        std::sort(merged.begin(), merged.end(), ranks_before);
        if (merged.size() > room) merged.resize(room);
        for (const Candidate& m : merged) out[c].kept.push_back({idx.by_length[m.place], m.score});
    }
    return out;
}

}  // namespace detail

namespace reference {
std::vector<detail::ClaimEvidence> claim_evidence(const ContextIndex& idx, std::span<const detail::ClaimTerms> claims,
                                                  size_t keep) {
    std::vector<detail::ClaimEvidence> out;
    for (const detail::ClaimTerms& c : claims) {
        detail::ClaimEvidence e;
        for (uint32_t k = 0; k < idx.windows.size(); ++k) {
            const ContextIndex::Window& w = idx.windows[k];
            e.kept.push_back({k, detail::score_evidence(c, detail::count_terms(c, w.lowered), c.cw.overlap(w.words))});
        }
        size_t n = std::min(keep, e.kept.size());
        std::partial_sort(e.kept.begin(), e.kept.begin() + static_cast<std::ptrdiff_t>(n), e.kept.end(),
                          [&](const detail::KeptWindow& a, const detail::KeptWindow& b) {
                              return detail::window_before(idx, a, b);
                          });
        e.kept.resize(n);
        e.in_context = detail::count_terms(c, idx.lowered);
        out.push_back(std::move(e));
    }
    return out;
}
}  // namespace reference

double coverage_fraction(const std::vector<std::string>& terms, std::string_view lowered_text) {
    detail::ClaimTerms::List list = detail::lower_list(terms);
    return list.share(detail::count_list(list, lowered_text));
}

}  // namespace corvane::witness
