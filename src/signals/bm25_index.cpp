// The BM25 index: built from analysed fragments into postings per term and
// groups per source path; scored by walking the postings of the query terms.
#include <algorithm>
#include <bit>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "base/text.h"
#include "base/thread_cache.h"
#include "signals/bm25.h"

namespace corvane {

namespace {

constexpr double kK1 = 1.2;
constexpr double kK1Plus1 = 2.2;

// k1 * (1 - b + b * dl / avg) with b = 0.75, in the order the scores use.
double length_norm(uint64_t dl, double avg_doc_len) {
    return (static_cast<double>(dl) * 0.75 / std::max(avg_doc_len, 1.0) + 0.25) * kK1;
}

double coverage_factor(double c) { return 1.0 + 1.5 * (c * (c * c)); }

// A 128-bit set of the byte pairs of texts: a path can only hold a term as a
// substring, token or stem when it holds all of the term's byte pairs.
struct Bigrams {
    uint64_t bits[2] = {0, 0};

    void add(std::string_view s) {
        for (size_t i = 1; i < s.size(); ++i) {
            uint32_t pair = static_cast<uint32_t>(static_cast<unsigned char>(s[i - 1])) << 8 |
                            static_cast<unsigned char>(s[i]);
            uint32_t bit = (pair * 0x9E3779B1u) >> 25;
            bits[bit >> 6] |= uint64_t{1} << (bit & 63);
        }
    }
};

// Appends the byte pairs of s, first byte high.
void add_pairs(std::string_view s, std::vector<uint16_t>& out) {
    for (size_t i = 1; i < s.size(); ++i)
        out.push_back(static_cast<uint16_t>(static_cast<unsigned char>(s[i - 1]) << 8 | static_cast<unsigned char>(s[i])));
}

void append_key_part(std::string& key, std::string_view part) {
    uint64_t n = part.size();
    key.append(reinterpret_cast<const char*>(&n), sizeof n);
    key.append(part);
}

// Removes the first element that matches by moving the last one into its place.
template <class V, class Match>
void swap_remove(std::vector<V>& v, Match&& match) {
    for (size_t i = 0; i < v.size(); ++i)
        if (match(v[i])) {
            v[i] = v.back();
            v.pop_back();
            return;
        }
}

}  // namespace

// ---- building and changing -------------------------------------------------

uint32_t BM25Index::intern(std::string_view s) {
    uint32_t id = vocab_.intern(s);
    if (id == df_.size()) {
        df_.push_back(0);
        postings_.emplace_back();
        marks_.push_back(0);
    }
    return id;
}

uint32_t BM25Index::group_of(const bm25::FragmentTerms& fragment) {
    std::string key;
    append_key_part(key, fragment.lower_path);
    append_key_part(key, fragment.stem ? std::string_view("+") : std::string_view());
    append_key_part(key, fragment.stem ? std::string_view(*fragment.stem) : std::string_view());
    for (const std::string& token : fragment.path_tokens) append_key_part(key, token);
    uint32_t group = group_keys_.intern(key);
    if (group < groups_.size()) return group;

    PathGroup g{};
    g.path_begin = paths_.size();
    paths_ += fragment.lower_path;
    g.path_end = paths_.size();
    Bigrams bigrams;
    bigrams.add(fragment.lower_path);
    g.tokens_begin = group_tokens_.size();
    for (const std::string& token : fragment.path_tokens) {
        group_tokens_.push_back(intern(token));
        bigrams.add(token);
    }
    g.tokens_end = group_tokens_.size();
    g.stem = InternTable::kAbsent;
    if (fragment.stem) {
        g.stem = intern(*fragment.stem);
        bigrams.add(*fragment.stem);
    }
    groups_.push_back(g);
    group_bigrams_.push_back({bigrams.bits[0], bigrams.bits[1]});
    group_docs_.emplace_back();
    std::vector<uint16_t> pairs;
    add_pairs(fragment.lower_path, pairs);
    for (const std::string& token : fragment.path_tokens) add_pairs(token, pairs);
    if (fragment.stem) add_pairs(*fragment.stem, pairs);
    std::sort(pairs.begin(), pairs.end());
    pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
    // The new group has the largest number, so every list stays ascending.
    for (uint16_t pair : pairs) pair_groups_[pair].push_back(group);
    return group;
}

template <class F>
void BM25Index::for_each_counted(const bm25::FragmentTerms& fragment, uint32_t group, F&& f) {
    const uint64_t mark = ++mark_;
    auto once = [&](uint32_t id) {
        if (marks_[id] != mark) {
            marks_[id] = mark;
            f(id);
        }
    };
    for (const bm25::FragmentTerms::Term& t : fragment.terms)
        if (t.tf > 0) once(vocab_.find(fragment.term(t)));
    const PathGroup& g = groups_[group];
    for (size_t i = g.tokens_begin; i < g.tokens_end; ++i) once(group_tokens_[i]);
}

uint32_t BM25Index::add(const bm25::FragmentTerms& fragment) {
    const uint32_t doc = static_cast<uint32_t>(doc_count_);
    for (const bm25::FragmentTerms::Term& t : fragment.terms)
        postings_[intern(fragment.term(t))].push_back({doc, t.tf << 1 | (t.identifier_piece ? 1u : 0u)});
    const uint32_t group = group_of(fragment);
    for_each_counted(fragment, group, [&](uint32_t id) { ++df_[id]; });
    group_docs_[group].push_back(doc);
    doc_groups_.push_back(group);
    doc_lengths_.push_back(fragment.length);
    total_length_ += fragment.length;
    ++doc_count_;
    avg_doc_len_ = static_cast<double>(total_length_) / static_cast<double>(doc_count_);
    norms_current_ = false;
    return doc;
}

void BM25Index::remove(uint32_t doc, const bm25::FragmentTerms& fragment, const bm25::FragmentTerms& last) {
    const uint32_t moved = static_cast<uint32_t>(doc_count_ - 1);
    const uint32_t group = doc_groups_[doc];
    for_each_counted(fragment, group, [&](uint32_t id) { --df_[id]; });
    for (const bm25::FragmentTerms::Term& t : fragment.terms)
        swap_remove(postings_[vocab_.find(fragment.term(t))], [&](const Posting& p) { return p.doc == doc; });
    swap_remove(group_docs_[group], [&](uint32_t d) { return d == doc; });
    total_length_ -= doc_lengths_[doc];
    if (moved != doc) {
        for (const bm25::FragmentTerms::Term& t : last.terms)
            for (Posting& p : postings_[vocab_.find(last.term(t))])
                if (p.doc == moved) {
                    p.doc = doc;
                    break;
                }
        for (uint32_t& d : group_docs_[doc_groups_[moved]])
            if (d == moved) {
                d = doc;
                break;
            }
        doc_groups_[doc] = doc_groups_[moved];
        doc_lengths_[doc] = doc_lengths_[moved];
    }
    doc_groups_.pop_back();
    doc_lengths_.pop_back();
    --doc_count_;
    avg_doc_len_ = doc_count_ == 0 ? 1.0 : static_cast<double>(total_length_) / static_cast<double>(doc_count_);
    norms_current_ = false;
}

double BM25Index::norm_of(uint32_t doc) const {
    return norms_current_ ? norms_[doc] : length_norm(doc_lengths_[doc], avg_doc_len_);
}

void BM25Index::settle() {
    if (norms_current_) return;
    norms_.resize(doc_count_);
    for (size_t d = 0; d < doc_count_; ++d) norms_[d] = length_norm(doc_lengths_[d], avg_doc_len_);
    norms_current_ = true;
}

BM25Index BM25Index::build(std::span<const ContextFragment> fragments, bm25::IdentifierTest is_identifier) {
    Builder b;
    for (const ContextFragment& f : fragments) b.add(bm25::analyze_fragment(f.content, f.source, is_identifier));
    return std::move(b).finish();
}

// ---- scoring ----------------------------------------------------------------

uint64_t BM25Index::doc_freq(std::string_view token) const {
    uint32_t id = vocab_.find(token);
    return id == InternTable::kAbsent ? 0 : df_[id];
}

double BM25Index::idf(uint64_t df) const {
    double n = static_cast<double>(doc_count_);
    double d = static_cast<double>(df);
    return std::log((n - d + 0.5) / (d + 0.5) + 1.0);
}

namespace {

enum : uint8_t { kCover = 1, kIdent = 2, kPath = 4, kStem = 8 };

}  // namespace

void BM25Index::match_group(std::string_view term, uint32_t id, uint32_t g,
                            std::vector<std::pair<uint32_t, uint8_t>>& out) const {
    const PathGroup& group = groups_[g];
    uint8_t flags = 0;
    std::string_view path = std::string_view(paths_).substr(group.path_begin, group.path_end - group.path_begin);
    // A path token is the cheaper test; either one gives the path tier.
    if (id != InternTable::kAbsent) {
        auto tokens_begin = group_tokens_.begin() + static_cast<std::ptrdiff_t>(group.tokens_begin);
        auto tokens_end = group_tokens_.begin() + static_cast<std::ptrdiff_t>(group.tokens_end);
        if (std::find(tokens_begin, tokens_end, id) != tokens_end) flags |= kPath;
    }
    if (!flags && path.find(term) != std::string_view::npos) flags |= kPath;
    if (id != InternTable::kAbsent && group.stem == id) flags |= kStem;
    if (flags) out.emplace_back(g, flags);
}

void BM25Index::match_paths(std::string_view term, uint32_t id,
                            std::vector<std::pair<uint32_t, uint8_t>>& out) const {
    Bigrams want;
    want.add(term);
    auto held_by = [&](uint32_t g) {
        const std::array<uint64_t, 2>& held = group_bigrams_[g];
        return ((want.bits[0] & ~held[0]) | (want.bits[1] & ~held[1])) == 0;
    };
    if (term.size() < 2) {
        // No byte pair to look up: every group is a candidate.
        for (uint32_t g = 0; g < groups_.size(); ++g)
            if (held_by(g)) match_group(term, id, g, out);
        return;
    }
    // The candidates are the groups of the term's rarest byte pair.
    const std::vector<uint32_t>* candidates = nullptr;
    for (size_t i = 1; i < term.size(); ++i) {
        uint16_t pair = static_cast<uint16_t>(static_cast<unsigned char>(term[i - 1]) << 8 |
                                              static_cast<unsigned char>(term[i]));
        auto it = pair_groups_.find(pair);
        if (it == pair_groups_.end() || it->second.empty()) return;  // no group holds this pair
        if (candidates == nullptr || it->second.size() < candidates->size()) candidates = &it->second;
    }
    for (uint32_t g : *candidates)
        if (held_by(g)) match_group(term, id, g, out);
}

// What scoring needs of one lowercased query term, prepared once per query.
struct BM25Index::TermQuery {
    std::string lower;
    uint32_t id = InternTable::kAbsent;
    double idf = 0.0;
    uint8_t own_pieces = 0;  // kCover and/or kIdent when the term is its own piece
    // Other vocabulary ids whose identifier postings set kCover and/or kIdent.
    std::vector<std::pair<uint32_t, uint8_t>> pieces;
    std::vector<std::pair<uint32_t, uint8_t>> groups;  // matching path groups
};

// Sums per fragment reached by some term, kept per thread and reused from
// query to query. Between queries every sum is zero: a query sets the bit of
// each fragment it reaches and zeroes that fragment's sums when it reads them.
struct BM25Index::Sums {
    struct Acc {
        double base, path, ident;
        uint32_t covered;
        uint32_t cover_stamp;  // term occurrence plus 1 that last counted coverage
        uint32_t ident_stamp;  // ... and the identifier tier
    };
    std::vector<Acc> acc;           // by fragment
    std::vector<uint64_t> reached;  // bitmap by fragment
    bool dirty = false;             // a query left sums unread (it threw)
    // Coverage takes one of n + 1 values: its share and factor by count.
    std::vector<std::pair<double, double>> coverage;

    size_t count() const {
        size_t n = 0;
        for (uint64_t w : reached) n += static_cast<size_t>(std::popcount(w));
        return n;
    }
    // Calls f(doc, sums) for each fragment reached, in fragment order, and
    // leaves every sum zero.
    template <class F>
    void drain(F&& f) {
        uint64_t* const words = reached.data();
        Acc* const sums = acc.data();
        for (size_t w = 0, n = reached.size(); w < n; ++w) {
            for (uint64_t bits = words[w]; bits != 0; bits &= bits - 1) {
                uint32_t doc = static_cast<uint32_t>(w * 64 + static_cast<unsigned>(std::countr_zero(bits)));
                Acc& a = sums[doc];
                f(doc, static_cast<const Acc&>(a));
                a.base = a.path = a.ident = 0.0;
                a.covered = a.cover_stamp = a.ident_stamp = 0;
            }
            words[w] = 0;
        }
        dirty = false;
    }
    BM25Score score(const Acc& a) const {
        auto [c, factor] = coverage[a.covered];
        return BM25Score{c, a.base, a.path, a.ident, a.ident + (a.path + a.base * factor)};
    }
};

bool BM25Index::accumulate(std::span<const std::string> terms, Sums*& out) const {
    if (doc_count_ == 0 || terms.empty()) return false;

    // Prepare each distinct lowercased term once. Its coverage pieces come
    // from the last query term that lowercases to it.
    std::vector<TermQuery> queries;
    std::vector<size_t> query_of(terms.size());
    std::unordered_map<std::string, size_t> by_lower;
    std::vector<std::vector<std::string>> cover_pieces;
    for (size_t i = 0; i < terms.size(); ++i) {
        std::string lower = text::to_lower(terms[i]);
        auto [it, added] = by_lower.try_emplace(lower, queries.size());
        if (added) {
            TermQuery q;
            q.lower = std::move(lower);
            q.id = vocab_.find(q.lower);
            q.idf = idf(q.id == InternTable::kAbsent ? 0 : df_[q.id]);
            queries.push_back(std::move(q));
            cover_pieces.emplace_back();
        }
        query_of[i] = it->second;
        cover_pieces[it->second] = bm25::split_identifier(terms[i]);
    }
    // A term of many pieces finds those it already listed through a table
    // (vocabulary id to place in its list), a term of few by a search.
    constexpr size_t kSearchedPieces = 16;
    std::unordered_map<uint32_t, uint32_t> piece_at;
    for (size_t k = 0; k < queries.size(); ++k) {
        TermQuery& q = queries[k];
        piece_at.clear();
        auto add_piece = [&](std::string_view piece, uint8_t flag) {
            uint32_t id = vocab_.find(piece);
            if (id == InternTable::kAbsent) return;
            if (id == q.id) {
                q.own_pieces |= flag;
                return;
            }
            if (q.pieces.size() < kSearchedPieces) {
                for (auto& [known, flags] : q.pieces)
                    if (known == id) {
                        flags |= flag;
                        return;
                    }
            } else {
                if (piece_at.empty())
                    for (uint32_t j = 0; j < q.pieces.size(); ++j) piece_at.emplace(q.pieces[j].first, j);
                auto [at, added] = piece_at.try_emplace(id, static_cast<uint32_t>(q.pieces.size()));
                if (!added) {
                    q.pieces[at->second].second |= flag;
                    return;
                }
            }
            q.pieces.emplace_back(id, flag);
        };
        for (const std::string& piece : cover_pieces[k]) add_piece(piece, kCover);
        for (const std::string& piece : bm25::split_identifier(q.lower)) add_piece(piece, kIdent);
        match_paths(q.lower, q.id, q.groups);
    }

    constinit thread_local ThreadCache<Sums> t_sums;
    Sums& sums = t_sums.get();
    out = &sums;
    if (sums.dirty) {
        std::fill(sums.acc.begin(), sums.acc.end(), Sums::Acc{});
        std::fill(sums.reached.begin(), sums.reached.end(), 0);
    }
    sums.acc.resize(std::max<size_t>(sums.acc.size(), doc_count_));
    sums.reached.resize(std::max<size_t>(sums.reached.size(), (doc_count_ + 63) / 64));
    sums.dirty = true;
    using Acc = Sums::Acc;
    Acc* const acc = sums.acc.data();
    uint64_t* const reached = sums.reached.data();
    const double* const norms = norms_current_ ? norms_.data() : nullptr;
    auto norm = [&](uint32_t doc) { return norms != nullptr ? norms[doc] : norm_of(doc); };
    auto at = [&](uint32_t doc) -> Acc& {
        reached[doc >> 6] |= uint64_t{1} << (doc & 63);
        return acc[doc];
    };

    for (size_t i = 0; i < terms.size(); ++i) {
        const TermQuery& q = queries[query_of[i]];
        const uint32_t stamp = static_cast<uint32_t>(i + 1);
        const double idf = q.idf, ident_boost = 3.0 * q.idf;
        auto mark = [&](Acc& a, uint8_t flags) {
            if ((flags & kCover) && a.cover_stamp != stamp) {
                a.cover_stamp = stamp;
                ++a.covered;
            }
            if ((flags & kIdent) && a.ident_stamp != stamp) {
                a.ident_stamp = stamp;
                a.ident += ident_boost;
            }
        };
        if (q.id != InternTable::kAbsent) {
            for (const Posting& p : postings_[q.id]) {
                const uint32_t tf = p.tf_piece >> 1;
                uint8_t flags = p.tf_piece & 1 ? q.own_pieces : 0;
                if (tf > 0) flags |= kCover;
                if (flags == 0) continue;
                Acc& a = at(p.doc);
                if (tf > 0) {
                    // tf (k1 + 1) / (K + tf), as the plain score computes it.
                    const double c = static_cast<double>(tf);
                    a.base += idf * ((c * kK1Plus1) / (norm(p.doc) + c));
                }
                mark(a, flags);
            }
        }
        for (auto [id, flags] : q.pieces)
            for (const Posting& p : postings_[id])
                if (p.tf_piece & 1) mark(at(p.doc), flags);
        // A fragment belongs to one path group, so each is reached once here.
        for (auto [g, flags] : q.groups) {
            for (uint32_t doc : group_docs_[g]) {
                Acc& a = at(doc);
                if (flags & kPath) {
                    a.path += 8.0 * idf;
                    mark(a, kCover);
                }
                if (flags & kStem) a.path += 12.0 * idf;
            }
        }
    }

    sums.coverage.resize(terms.size() + 1);
    for (size_t k = 0; k <= terms.size(); ++k) {
        double c = static_cast<double>(k) / static_cast<double>(terms.size());
        sums.coverage[k] = {c, coverage_factor(c)};
    }
    return true;
}

std::vector<BM25Hit> BM25Index::score_all(std::span<const std::string> terms) const {
    std::vector<BM25Hit> hits;
    Sums* sums = nullptr;
    if (!accumulate(terms, sums)) return hits;
    // Every fragment reached got some contribution.
    hits.reserve(sums->count());
    sums->drain([&](uint32_t doc, const Sums::Acc& a) { hits.push_back({doc, sums->score(a)}); });
    return hits;
}

std::vector<BM25Hit> BM25Index::score_top(std::span<const std::string> terms, size_t k) const {
    std::vector<BM25Hit> hits;
    Sums* sums = nullptr;
    if (k == 0 || !accumulate(terms, sums)) return hits;
    // A heap of the best k so far with the worst on top. Fragments come in
    // order, so a later one enters only with a higher relevance.
    auto better = [](const BM25Hit& a, const BM25Hit& b) {
        return a.score.relevance > b.score.relevance || (a.score.relevance == b.score.relevance && a.doc < b.doc);
    };
    hits.reserve(std::min(k, doc_count_));
    const std::pair<double, double>* const coverage = sums->coverage.data();
    bool full = false;
    double worst = 0.0;  // the relevance on top of the heap once it is full
    sums->drain([&](uint32_t doc, const Sums::Acc& a) {
        double relevance = a.ident + (a.path + a.base * coverage[a.covered].second);
        if (full && !(relevance > worst)) return;
        if (full) {
            std::pop_heap(hits.begin(), hits.end(), better);
            hits.back() = {doc, sums->score(a)};
        } else {
            hits.push_back({doc, sums->score(a)});
        }
        std::push_heap(hits.begin(), hits.end(), better);
        full = hits.size() == k;
        worst = hits.front().score.relevance;
    });
    std::sort_heap(hits.begin(), hits.end(), better);
    return hits;
}

BM25Score BM25Index::score(std::span<const std::string> terms, std::string_view content, std::string_view source,
                           std::span<const std::string> identifiers) const {
    std::vector<std::string> doc_tokens = bm25::tokenize_code(content);
    std::unordered_map<std::string, uint64_t> tf;
    for (const std::string& t : doc_tokens) ++tf[t];
    std::string lower_path = text::to_lower(source);
    std::vector<std::string> path_tokens = bm25::path_tokens(source);
    std::optional<std::string> stem = bm25::path_stem(source);
    std::unordered_set<std::string> identifier_pieces;
    for (const std::string& identifier : identifiers)
        for (std::string& piece : bm25::split_identifier(identifier)) identifier_pieces.insert(std::move(piece));
    std::unordered_map<std::string, std::vector<std::string>> term_pieces;
    for (const std::string& term : terms) term_pieces[text::to_lower(term)] = bm25::split_identifier(term);
    double k = length_norm(doc_tokens.size(), avg_doc_len_);

    BM25Score s;
    uint64_t covered = 0;
    for (const std::string& term : terms) {
        std::string t = text::to_lower(term);
        double w = idf(doc_freq(t));
        auto found = tf.find(t);
        uint64_t count = found == tf.end() ? 0 : found->second;
        if (count > 0) {
            double c = static_cast<double>(count);
            s.bm25_base += w * ((c * kK1Plus1) / (k + c));
        }
        bool path_hit = lower_path.find(t) != std::string::npos ||
                        std::find(path_tokens.begin(), path_tokens.end(), t) != path_tokens.end();
        bool piece_hit = false;
        for (const std::string& piece : term_pieces[t]) piece_hit = piece_hit || identifier_pieces.count(piece);
        if (piece_hit || count > 0 || path_hit) ++covered;
        if (path_hit) s.path_boost += 8.0 * w;
        if (stem && *stem == t) s.path_boost += 12.0 * w;
        for (const std::string& piece : bm25::split_identifier(t))
            if (identifier_pieces.count(piece)) {
                s.identifier_boost += 3.0 * w;
                break;
            }
    }
    s.query_coverage = static_cast<double>(covered) / static_cast<double>(std::max<size_t>(terms.size(), 1));
    s.relevance = s.identifier_boost + (s.path_boost + s.bm25_base * coverage_factor(s.query_coverage));
    return s;
}

}  // namespace corvane
