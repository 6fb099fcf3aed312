// optimize: the engine's main job. From a token budget and a query it
// answers from the response cache, or rescores every stored fragment against
// the query, selects under the budget (knapsack or IOS), applies the learned
// bonuses and ordering passes, marks the chosen fragments as accessed, keeps
// a snapshot of the selection and reports it.
#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>
#include <unordered_set>

#include "base/intern_table.h"
#include "base/json_writer.h"
#include "base/number_format.h"
#include "base/worker_pool.h"
#include "base/text.h"
#include "code_analysis/skeleton.h"
#include "cogops/wiki_links.h"
#include "engine/optimize_internal.h"
#include "selection/channel.h"
#include "selection/hierarchical.h"
#include "selection/knapsack_sort.h"
#include "signals/entropy.h"
#include "signals/query.h"

namespace corvane::engine {
using namespace opt;

namespace {

uint64_t xorshift(uint64_t& s) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
}

uint32_t saturate32(uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v); }
uint64_t add_saturating(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Puts w_recency and w_semantic back when the call ends, however it ends:
// the cold-start shift lives for one call only.
class WeightRestore {
public:
    explicit WeightRestore(CorvaneEngine& e) : e_(e), recency_(e.w_recency), semantic_(e.w_semantic) {}
    ~WeightRestore() {
        e_.w_recency = recency_;
        e_.w_semantic = semantic_;
    }
    WeightRestore(const WeightRestore&) = delete;
    WeightRestore& operator=(const WeightRestore&) = delete;

private:
    CorvaneEngine& e_;
    double recency_, semantic_;
};

knapsack::Weights live_weights(const CorvaneEngine& e) {
    return {e.w_recency, e.w_frequency, e.w_semantic, e.w_entropy};
}

// ---- the response cache ----

std::optional<OptimizeResult> answer_from_cache(CorvaneEngine& e, const cache::CacheLookup& hit) {
    std::optional<CachedSelection> cached = read_cached_selection(hit.response);
    // A stored text that does not read as JSON is a miss; its tokens were
    // not saved.
    if (!cached) return std::nullopt;
    e.total_tokens_saved = add_saturating(e.total_tokens_saved, hit.response_tokens);
    OptimizeResult out;
    out.cache_hit = true;
    for (auto& [k, v] : cached->scalars) out.add(k, std::move(v));
    out.add("selected", rebuild_selected(e, *cached));
    out.add("cache_hit", true);
    bool exact = hit.kind == cache::CacheLookup::Kind::ExactHit;
    out.add("cache_hit_type", std::string(exact ? "exact" : "semantic"));
    out.add("cache_tokens_saved", static_cast<uint64_t>(hit.response_tokens));
    if (!exact) {
        out.add("cache_hamming_distance", static_cast<uint64_t>(hit.hamming));
        out.add("cache_jaccard_similarity", round_to(hit.jaccard, 4));
    }
    out.add("cache_eligible", true);
    out.add("optimization_policy", std::string("exploit"));
    e.cache_eligible = true;
    return out;
}

// ---- the query scoring pass ----

struct StrongMatch {
    size_t index;
    double score;
};

// Rescores every stored fragment against the query (written into the store)
// and returns the strong path matches in store order.
std::vector<StrongMatch> score_query(CorvaneEngine& e, std::span<Candidate> cands, std::string_view query) {
    const size_t n = cands.size();
    std::vector<StrongMatch> strong;
    if (n == 0) return strong;
    std::vector<std::string> terms = bm25::tokenize_code(query);

    std::vector<double> bm(n, 0.0);
    for (const BM25Hit& h : e.fragments.lexical_scores(terms)) {
        double c = h.score.query_coverage;
        bm[h.doc] = h.score.bm25_base * (1.0 + 0.5 * std::pow(c, 1.5));
    }

    // Path weights per distinct path: many fragments share one source.
    const PathGroups& groups = e.fragments.path_groups();
    const size_t g = groups.paths.size();
    // hits[k]: the summed weights of the query terms path k contains, added
    // per distinct lowercased term in order of first appearance.
    std::vector<double> path_hits(g, 0.0);
    {
        DistinctCounter distinct(terms.size());
        for (const std::string& t : terms) distinct.add(text::to_lower(t));
        std::vector<uint32_t> holding;  // the paths that contain a term
        for (uint32_t j = 0; j < distinct.size(); ++j) {
            const std::string_view t = distinct.at(j);
            uint64_t df = 0;
            holding.clear();
            groups.for_each_containing(t, [&](size_t k) {
                holding.push_back(static_cast<uint32_t>(k));
                df += groups.fragments_per_path[k];
            });
            double d = static_cast<double>(df), total = static_cast<double>(n);
            double w = std::log((total - d + 0.5) / (d + 0.5) + 1.0);
            // A term repeated in the query counts as often as it occurs.
            double times = static_cast<double>(distinct.count(j));
            for (uint32_t k : holding) path_hits[k] += w * times;
        }
    }

    double lo = bm[0], hi = bm[0];
    for (double v : bm) {
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    double range = std::max(hi - lo, 1e-10);

    std::vector<double> tpks(n);
    for (size_t i = 0; i < n; ++i) {
        uint32_t k = cands[i].path_group;
        double hits = path_hits[k];
        double ambiguity = 1.0;
        if (hits < 1.0 && groups.base_name_count(k) >= 4)
            ambiguity = 1.0 / std::sqrt(static_cast<double>(groups.base_name_count(k)));
        double norm = std::clamp((bm[i] - lo) / range * 0.98 + 0.01, 0.01, 0.99);
        tpks[i] = hits * hits + norm * ambiguity * groups.test_factor[k];
    }

    // By score, highest first, equal scores in store order.
    std::vector<uint32_t> ranking(n);
    std::iota(ranking.begin(), ranking.end(), 0u);
    {
        std::vector<uint64_t> keys(n);
        for (size_t i = 0; i < n; ++i) keys[i] = knapsack::order_key(tpks[i]);
        knapsack::stable_sort_by_keys_desc(ranking, keys);
    }
    std::vector<double> rank_score(n);
    for (size_t i = 0; i < n; ++i)
        rank_score[ranking[i]] =
            std::clamp((1.0 - static_cast<double>(i) / static_cast<double>(n)) * 0.95 + 0.05, 0.05, 1.0);

    // Cluster around the best lexical matches.
    std::vector<uint8_t> in_cluster(n, 0);
    {
        std::vector<std::pair<std::string_view, double>> head;
        for (size_t i = 0; i < n && i < 10; ++i)
            head.emplace_back(cands[ranking[i]].f->fragment_id, tpks[ranking[i]]);
        std::vector<std::string> seeds = cluster_seed_ids(head);
        if (!seeds.empty()) {
            // The members of the depth-2 cluster around the seeds (the set of
            // hierarchical::identify_cluster, without building its list).
            // The graph's number of each stored fragment, kept while the
            // store and the graph's ids are unchanged.
            const size_t ids = e.dep_graph.id_count();
            const std::vector<uint32_t>* numbers = e.fragments.graph_numbers.get(ids, 0);
            if (numbers == nullptr) {
                std::vector<uint32_t> of(n);
                for (size_t i = 0; i < n; ++i) of[i] = e.dep_graph.id_number(cands[i].f->fragment_id).value_or(UINT32_MAX);
                numbers = &e.fragments.graph_numbers.keep(ids, 0, std::move(of));
            }
            // The breadth-first walk of DepGraph::neighbourhood over the
            // distinct neighbours of each node, kept while the graph and the
            // store are unchanged (an edge list repeats a target once per
            // mention).
            const size_t edges = e.dep_graph.edge_count();
            std::vector<std::vector<uint32_t>>* neighbours = e.fragments.graph_neighbours.get(edges, ids);
            if (neighbours == nullptr) {
                e.fragments.graph_neighbours.keep(edges, ids, std::vector<std::vector<uint32_t>>(ids));
                neighbours = e.fragments.graph_neighbours.get(edges, ids);
            }
            std::vector<uint8_t> made(ids, 0);  // neighbours made in this call or before (non-empty)
            std::vector<uint8_t> member(ids, 0);
            std::vector<std::pair<uint32_t, uint32_t>> queue;  // (node, depth)
            for (const std::string& seed : seeds)
                if (std::optional<uint32_t> node = e.dep_graph.id_number(seed); node && !member[*node]) {
                    member[*node] = 1;
                    queue.emplace_back(*node, 0);
                }
            for (size_t head = 0; head < queue.size(); ++head) {
                auto [node, depth] = queue[head];
                if (depth >= 2) continue;
                std::vector<uint32_t>& next = (*neighbours)[node];
                if (next.empty() && !made[node]) next = e.dep_graph.neighbour_numbers(node);
                made[node] = 1;
                for (uint32_t m : next)
                    if (!member[m]) {
                        member[m] = 1;
                        queue.emplace_back(m, depth + 1);
                    }
            }
            for (size_t i = 0; i < n; ++i) in_cluster[i] = (*numbers)[i] != UINT32_MAX && member[(*numbers)[i]];
            // A seed the graph does not know is a member too.
            for (size_t k = 0; k < seeds.size(); ++k) in_cluster[ranking[k]] = 1;
        }
    }

    // PageRank shares. Without any dependency every fragment has the same
    // rank, so every share is 1.
    std::vector<double> pr_share(n, 1.0);
    // Kept with the store: ingest links a fragment into the graph and stores
    // it in one call, so a changed graph comes with a changed store; the edge
    // count guards the rest.
    const size_t edges = e.dep_graph.edge_count(), nodes = 0;
    if (const std::vector<double>* kept = e.fragments.pagerank_shares.get(edges, nodes)) {
        pr_share = *kept;
    } else if (edges > 0) {
        std::vector<std::string> ids;
        ids.reserve(n);
        for (const Candidate& c : cands) ids.push_back(c.f->fragment_id);
        hierarchical::RankMap ranks = hierarchical::compute_pagerank(e.dep_graph, ids, 15);
        double top = 0.0;
        for (const auto& [id, r] : ranks) top = std::max(top, r);
        top = std::max(top, 1e-10);
        for (size_t i = 0; i < n; ++i) {
            auto it = ranks.find(ids[i]);
            pr_share[i] = it == ranks.end() ? 0.0 : std::min(it->second / top, 1.0);
        }
        // The ranks depend on the store and the graph only, not on the query.
        e.fragments.pagerank_shares.keep(edges, nodes, pr_share);
    }

    // Compression similarity of the query and the head of the 50 best. The
    // compressed size of a head does not depend on the query: it is kept.
    // The compressions are independent, each writes its own slot, so they
    // run on the worker pool when it has more than one thread.
    std::vector<double> ncd(n, 0.0);
    const uint64_t query_compressed = entropy::compressed_size(query);
    auto compare = [&](size_t k) {
        const Candidate& c = cands[ranking[k]];
        std::string_view content = c.f->content;
        size_t cut = std::min<size_t>(content.size(), 2048);
        while (cut > 0 && cut < content.size() && (static_cast<unsigned char>(content[cut]) & 0xC0) == 0x80) --cut;
        std::string_view head = content.substr(0, cut);
        int64_t head_compressed = c.lexicon->head_compressed.load(std::memory_order_relaxed);
        if (head_compressed < 0) {
            head_compressed = static_cast<int64_t>(entropy::compressed_size(head));
            c.lexicon->head_compressed.store(head_compressed, std::memory_order_relaxed);
        }
        ncd[ranking[k]] = entropy::ncd_similarity_sized(query, query_compressed, head,
                                                        static_cast<uint64_t>(head_compressed));
    };
    worker_pool::for_each_block(std::min<size_t>(n, 50), 1, [&](size_t from, size_t to) {
        for (size_t k = from; k < to; ++k) compare(k);
    });

    // Definitions of the query's symbols: the paths that hold each distinct
    // lowercased symbol, ascending, found once per symbol (memory follows the
    // matches, not the query's length times the paths); a content is
    // searched only when its definition keys may hold the symbol.
    std::vector<std::string_view> symbols = identifier_words(query);
    const size_t m = symbols.size();
    InternTable lowered;
    std::vector<uint32_t> lowered_of(m);
    std::vector<std::vector<uint32_t>> paths_holding;
    std::vector<std::optional<uint32_t>> key_bits(m);
    for (size_t k = 0; k < m; ++k) {
        const std::string lower = text::to_lower(symbols[k]);
        lowered_of[k] = lowered.intern(lower);
        if (lowered_of[k] == paths_holding.size()) {
            std::vector<uint32_t>& holding = paths_holding.emplace_back();
            groups.for_each_containing(lower, [&](size_t p) { holding.push_back(static_cast<uint32_t>(p)); });
            std::sort(holding.begin(), holding.end());
            holding.erase(std::unique(holding.begin(), holding.end()), holding.end());
        }
        key_bits[k] = DefinitionKeys::bit_of(symbols[k]);
    }
    auto path_holds = [&](size_t k, uint32_t path) {
        const std::vector<uint32_t>& holding = paths_holding[lowered_of[k]];
        return std::binary_search(holding.begin(), holding.end(), path);
    };

    // The strong path matches, in store order.
    for (size_t i = 0; i < n; ++i)
        if (tpks[i] > 1.0) strong.push_back({i, tpks[i]});

    // The semantic rewrite, then the definition pass, fragment by fragment,
    // into the candidates and the store. Each fragment reads shared inputs
    // and writes only its own candidate and record, so blocks of them run on
    // the worker pool when it has more than one thread.
    auto rescore = [&](size_t from, size_t to) {
        for (size_t i = from; i < to; ++i) {
            Candidate& c = cands[i];
            // The scores written back lie in fragments apart in memory: those
            // a few steps ahead are fetched meanwhile.
            if (i + 8 < to) {
                const ContextFragment* ahead = cands[i + 8].f;
                __builtin_prefetch(&ahead->frequency_score, 1);
                __builtin_prefetch(&ahead->entropy_score, 1);
                __builtin_prefetch(&cands[i + 8].lexicon->definitions);
            }
            double s = std::clamp(
                rank_score[i] + (in_cluster[i] ? 0.015 : 0.0) + pr_share[i] * 0.01 + ncd[i] * 0.005, 0.0, 1.0);
            if (tpks[i] > 1.0) {
                s = std::min(std::min(tpks[i] / 100.0, 0.5) + s, 1.0);
                c.entropy = std::max(c.entropy, 0.9);
                c.frequency = std::max(c.frequency, 0.8);
            }
            for (size_t k = 0; k < m; ++k) {
                if ((!key_bits[k] || c.definition_keys.may_hold(*key_bits[k])) &&
                    defines_name(c.f->content, c.lexicon->definitions, symbols[k]))
                    s = std::max(s, 0.95);
                else if (path_holds(k, c.path_group))
                    s = std::min(s * 1.25, 1.0);
            }
            c.semantic = s;
            ContextFragment& f = *c.f;
            f.semantic_score = s;
            f.entropy_score = c.entropy;
            f.frequency_score = c.frequency;
        }
    };
    worker_pool::for_each_block(n, 1024, rescore);
    return strong;
}

// ---- query personas and the belief factor ----

std::optional<knapsack::Weights> assign_persona(CorvaneEngine& e, std::string_view query) {
    std::vector<std::string_view> sources;
    e.fragments.for_each([&](const ContextFragment& f) {
        if (sources.size() < 50) sources.push_back(f.source);
    });
    query::QueryAnalysis a = query::analyze_query(query, sources);
    size_t k = a.key_terms.size();
    std::vector<double> weights(k);
    for (size_t i = 0; i < k; ++i) weights[i] = 1.0 / static_cast<double>(i + 1);
    QueryFeatures x = query_persona::build_query_features(weights, query.size(), k, a.needs_refinement,
                                                             a.vagueness_score);
    PersonaAssignment p = e.query_manifold.assign(x);
    e.last_archetype_id = p.archetype_id;
    return knapsack::Weights{p.weights[0], p.weights[1], p.weights[2], p.weights[3]};
}

void adapt_belief_factor(CorvaneEngine& e, std::string_view query) {
    double factor = archetype_factor(text::to_lower(query));
    double adjustment = 0.0;
    if (e.full_util_ema > 0.01)
        adjustment = (std::clamp(e.belief_util_ema / e.full_util_ema, 0.3, 2.0) - 1.0) * 0.02;
    e.belief_factor_base = std::clamp(e.belief_factor_base + adjustment, 0.15, 0.9);
    e.ios_belief_info_factor = std::clamp(factor * e.belief_factor_base * 2.0, 0.15, 0.9);
}

// ---- exploration ----

// The first unpinned selected index of lowest relevance, or none.
std::optional<size_t> weakest(std::span<const uint64_t> selected, std::span<const Candidate> cands,
                              const knapsack::Weights& w) {
    std::optional<size_t> at;
    double low = 0;
    for (size_t k = 0; k < selected.size(); ++k) {
        const Candidate& c = cands[selected[k]];
        if (c.pinned) continue;
        double r = relevance(c, w);
        if (!at || r < low) {
            at = k;
            low = r;
        }
    }
    return at;
}

// Replaces the weakest entry of `selected` by an unselected candidate.
void explore_swap(CorvaneEngine& e, std::vector<uint64_t>& selected, std::span<const uint8_t> taken,
                  std::span<const Candidate> cands, const knapsack::Weights& w, bool random_pick,
                  std::vector<std::string>& explored) {
    std::vector<uint64_t> pool;
    for (size_t i = 0; i < cands.size(); ++i)
        if (!taken[i] && !cands[i].pinned) pool.push_back(i);
    if (pool.empty()) return;
    std::optional<size_t> weak = weakest(selected, cands, w);
    if (!weak) return;
    uint64_t pick;
    if (pool.size() == 1) {
        pick = pool[0];
    } else if (random_pick && e.exploration_rate > 0) {
        pick = pool[xorshift(e.rng_state) % pool.size()];
    } else {
        pick = pool[0];
        double best = e.feedback.ucb_score(cands[pick].f->fragment_id, 2.0);
        for (size_t k = 1; k < pool.size(); ++k) {
            double u = e.feedback.ucb_score(cands[pool[k]].f->fragment_id, 2.0);
            if (u >= best) {
                best = u;
                pick = pool[k];
            }
        }
    }
    // In 64 bits: a sum in 32 bits would wrap near the top of the range and
    // refuse every candidate.
    uint64_t limit = static_cast<uint64_t>(cands[selected[*weak]].tokens) + 100;
    if (cands[pick].tokens > limit) return;
    selected[*weak] = pick;
    explored.push_back(cands[pick].f->fragment_id);
    e.total_explorations += 1;
}

// ---- channel passes over a small list of the fragments they read ----

// The channel passes take whole fragment records; they get copies of only
// the fragments they may touch (without their contents, which the trailing
// pass reads in place), mapped back to candidate indices.
struct ChannelList {
    std::vector<ContextFragment> fragments;
    std::vector<uint64_t> candidate;        // list position -> candidate index
    std::unordered_map<uint64_t, uint64_t> position;  // candidate index -> list position

    void add(const Candidate& c, uint64_t index) {
        if (position.contains(index)) return;
        ContextFragment f;
        f.fragment_id = c.f->fragment_id;
        f.source = c.f->source;
        f.token_count = c.tokens;
        f.entropy_score = c.entropy;
        f.simhash = c.simhash;
        f.is_pinned = c.pinned;
        position.emplace(index, fragments.size());
        candidate.push_back(index);
        fragments.push_back(std::move(f));
    }
    std::vector<uint64_t> to_list(std::span<const uint64_t> indices) const {
        std::vector<uint64_t> out;
        for (uint64_t i : indices) out.push_back(position.at(i));
        return out;
    }
    std::vector<uint64_t> to_candidates(std::span<const uint64_t> positions) const {
        std::vector<uint64_t> out;
        for (uint64_t p : positions) out.push_back(candidate[p]);
        return out;
    }
};

void write_cached_selection(json::Writer& w, const OptimizeResult& r, std::span<const SelectedId> ids) {
    auto scalar = [&](std::string_view key) {
        const ResultValue* v = r.find(key);
        w.key(key);
        if (!v) {
            w.null();
        } else if (auto* d = std::get_if<double>(v)) {
            w.f64(*d);
        } else if (auto* u = std::get_if<uint64_t>(v)) {
            w.u64(*u);
        } else if (auto* s = std::get_if<std::string>(v)) {
            w.string(*s);
        } else {
            w.null();
        }
    };
    w.begin_object();
    scalar("budget_utilization");
    scalar("context_efficiency");
    scalar("effective_budget");
    scalar("method");
    scalar("selected_count");
    w.key("selected_ids");
    w.begin_array();
    for (const SelectedId& s : ids) {
        w.begin_object();
        w.key("id");
        w.string(s.id);
        w.key("variant");
        w.string(s.variant);
        w.end_object();
    }
    w.end_array();
    scalar("skeleton_count");
    scalar("skeleton_tokens");
    scalar("sufficiency");
    scalar("tokens_saved");
    scalar("total_relevance");
    scalar("total_tokens");
    w.end_object();
}

SelectedEntry fresh_entry(const Candidate& c, const knapsack::Weights& w, std::string_view variant) {
    SelectedEntry s;
    s.id = c.f->fragment_id;
    s.source = c.f->source;
    s.variant = std::string(variant);
    s.relevance = round_to(relevance(c, w), 4);
    s.entropy_score = round_to(c.entropy, 4);
    return s;
}

}  // namespace

OptimizeResult optimize(CorvaneEngine& e, uint32_t token_budget, std::string_view query) {
    WeightRestore restore(e);

    // 1. Entry.
    e.total_optimizations += 1;
    e.last_query.assign(query);
    e.cache_eligible = false;

    // 2. Task and budget.
    std::string task = "Unknown";
    uint32_t recommended = token_budget, effective = token_budget;
    if (!query.empty()) {
        TaskType t = TaskType::classify(query);
        task = std::string(t.name());
        double r = std::round(t.budget_multiplier() * static_cast<double>(token_budget));
        recommended = r >= 4294967295.0 ? UINT32_MAX : r <= 0 ? 0 : static_cast<uint32_t>(r);
        effective = std::min(token_budget, recommended);
    }
    e.last_effective_budget = effective;

    // 3. Exploration draw.
    bool exploring = false;
    if (e.exploration_rate > 0) {
        uint64_t x = xorshift(e.rng_state);
        exploring = static_cast<double>(x % 10000) / 10000.0 < e.exploration_rate;
    }

    // The ids of the store, for the cache.
    // The set of the store's ids, kept while the store (whose list of names
    // is replaced whenever it changes) and the cache's pool are the same.
    auto store_id_set = [&] {
        std::shared_ptr<const StoreNames> names = e.fragments.names();
        if (e.store_id_set.names != names || !e.cache.holds(e.store_id_set.ids)) {
            std::vector<std::string_view> all_ids;
            all_ids.reserve(e.fragments.size());
            e.fragments.for_each([&](const ContextFragment& f) { all_ids.push_back(f.fragment_id); });
            e.store_id_set = {std::move(names), e.cache.make_id_set(all_ids)};
        }
        return e.store_id_set.ids;
    };

    // 4. Cache lookup.
    std::optional<cache::IdSetRef> id_set;
    if (!query.empty() && !exploring) {
        id_set = store_id_set();
        cache::CacheLookup hit = e.cache.lookup_with_budget(query, *id_set, effective);
        if (hit.hit()) {
            if (std::optional<OptimizeResult> r = answer_from_cache(e, hit)) {
                e.last_cache_ids = *id_set;  // the key that cache feedback rates
                return std::move(*r);
            }
        }
    }

    // What the passes read of each fragment is copied once, so that they
    // walk the candidates in sequence instead of the fragments' records.
    // The records lie apart in memory; blocks of them are read on the worker
    // pool when it has more than one thread.
    std::vector<Candidate> cands(e.fragments.prepare_lexical());
    auto copy_in = [&](size_t from, size_t to) {
        e.fragments.for_each_lexical_in(from, to, [&](size_t i, ContextFragment& f, const FragmentFacts& facts,
                                                      const FragmentLexicon& lexicon, uint32_t path_group,
                                                      const DefinitionKeys& definition_keys) {
            Candidate& c = cands[i];
            c.definition_keys = definition_keys;
            c.f = &f;
            c.lexicon = &lexicon;
            c.criticality = facts.criticality;
            c.path_group = path_group;
            c.recency = f.recency_score;
            c.frequency = f.frequency_score;
            c.semantic = f.semantic_score;
            c.entropy = f.entropy_score;
            c.pinned = f.is_pinned;
            c.tokens = f.token_count;
            c.skeleton_tokens = f.skeleton_token_count;
            c.belief_tokens = f.belief_token_count;
            c.simhash = f.simhash;
            c.source_bytes = f.source.size();
        });
    };
    worker_pool::for_each_block(cands.size(), 1024, copy_in);
    const size_t n = cands.size();

    // 5. Query scoring.
    std::vector<StrongMatch> strong;
    if (!query.empty()) strong = score_query(e, cands, query);

    // 6. Weights and multipliers.
    if (!query.empty() && e.feedback.total_observations <= 19) {
        double d = 0.15 * (1.0 - static_cast<double>(e.feedback.total_observations) / 20.0);
        e.w_semantic += d;
        e.w_recency -= d;
    }
    const knapsack::Weights live = live_weights(e);
    bool any_feedback = !e.feedback.success_counts.empty() || !e.feedback.failure_counts.empty();
    for (Candidate& c : cands) c.multiplier = any_feedback ? e.feedback.learned_value(c.f->fragment_id) : 1.0;
    std::optional<knapsack::Weights> persona;
    if (e.query_personas_enabled && !query.empty())
        persona = assign_persona(e, query);
    else
        e.last_archetype_id.reset();
    adapt_belief_factor(e, query);
    const knapsack::Weights sel = persona.value_or(live);

    // 7. Working copies and temporary pins.
    // (The candidates carry the stored scores and pins since they were made,
    // with the rewrites of step 5.)
    std::vector<uint8_t> path_pinned(n, 0);
    bool any_path_pin = false;
    {
        std::stable_sort(strong.begin(), strong.end(),
                         [](const StrongMatch& a, const StrongMatch& b) { return a.score > b.score; });
        // The share and the running total in 64 bits: in 32 bits the product
        // wraps above about 107 million tokens and the total can wrap too.
        uint32_t cap = static_cast<uint32_t>(static_cast<uint64_t>(effective) * 40 / 100);
        uint64_t total = 0;
        for (const StrongMatch& m : strong) {
            uint32_t t = cands[m.index].tokens;
            if (total + t <= cap) {
                total += t;
                path_pinned[m.index] = 1;
                cands[m.index].pinned = true;
                any_path_pin = true;
            }
        }
    }

    // 8. First selection pass.
    std::vector<knapsack::Item> items(n);
    for (size_t i = 0; i < n; ++i) items[i] = cands[i].item();
    KnapsackResult first = knapsack::knapsack_optimize(items, effective, sel, e.gradient_temperature);
    e.last_lambda = first.lambda;
    e.last_dual_gap = first.dual_gap;

    // 9. Boosts.
    std::vector<std::string> s1;
    std::vector<uint8_t> in_s1(n, 0);
    for (uint64_t i : first.selected) {
        if (!in_s1[i]) s1.push_back(cands[i].f->fragment_id);
        in_s1[i] = 1;
    }
    std::unordered_map<std::string, double> dep_boosts = e.dep_graph.compute_dep_boosts(s1);
    bool any_strong_boost = false;
    for (const auto& [id, b] : dep_boosts) any_strong_boost |= b > 0.3;
    StringMap<double> resonance;
    if (e.resonance_enabled && e.resonance_matrix.size() > 0) resonance = e.resonance_matrix.resonance_bonuses(s1);
    StringMap<double> gravity, temporal;
    if (e.causal_enabled && e.causal_graph.stats().tracked_fragments > 0) {
        std::vector<std::string> ids;
        ids.reserve(n);
        for (const Candidate& c : cands) ids.push_back(c.f->fragment_id);
        gravity = e.causal_graph.gravity_bonuses(ids);
        temporal = e.causal_graph.temporal_bonuses(ids, e.trace_selected_ids);
    }
    // The boosts by candidate (candidates are in store order).
    std::vector<double> boost(dep_boosts.empty() ? 0 : n, 0.0);
    for (const auto& [id, b] : dep_boosts)
        if (std::optional<size_t> at = e.fragments.position_of(id)) boost[*at] = b;
    auto boost_of = [&](size_t i) { return boost.empty() ? 0.0 : boost[i]; };
    {
        // Sample B: the first selection and the ids boosted above 0.3, which
        // may name fragments no longer stored (those are not in S1).
        uint64_t n2 = s1.size();
        for (const auto& [id, b] : dep_boosts)
            if (b > 0.3) {
                std::optional<size_t> at = e.fragments.position_of(id);
                n2 += !at || !in_s1[*at];
            }
        uint64_t n1 = 0, overlap = 0;
        for (size_t i = 0; i < n; ++i)
            if (cands[i].semantic > 0.15) {
                ++n1;
                overlap += in_s1[i] || boost_of(i) > 0.3;
            }
        e.coverage_n1 = n1;
        e.coverage_n2 = n2;
        e.coverage_overlap = overlap;
    }
    // A learner's bonuses by candidate, with whether each has one.
    auto by_position = [&](const StringMap<double>& bonuses) {
        std::vector<std::pair<bool, double>> out(bonuses.empty() ? 0 : n, {false, 0.0});
        for (const auto& [id, b] : bonuses)
            if (std::optional<size_t> at = e.fragments.position_of(id)) out[*at] = {true, b};
        return out;
    };
    const std::vector<std::pair<bool, double>> resonance_at = by_position(resonance), gravity_at = by_position(gravity),
                                               temporal_at = by_position(temporal);
    // The bonuses change the semantic score alone: boosted_fragments are the
    // candidates as they are now with these semantic scores.
    std::vector<double> boosted_semantic(n);
    for (size_t i = 0; i < n; ++i) boosted_semantic[i] = cands[i].semantic;
    if (!dep_boosts.empty() || !resonance.empty() || !gravity.empty() || !temporal.empty()) {
        for (size_t i = 0; i < n; ++i) {
            double semantic = cands[i].semantic;
            if (!in_s1[i]) {
                if (double b = boost_of(i); b > 0.3)
                    semantic = std::min(b * 0.5 + semantic, 1.0);
                if (!resonance_at.empty() && resonance_at[i].first && std::abs(resonance_at[i].second) > 0.01)
                    semantic = std::clamp(semantic + resonance_at[i].second * e.w_resonance, 0.0, 1.0);
            }
            if (!gravity_at.empty() && gravity_at[i].first)
                semantic = std::clamp(semantic + 0.15 * gravity_at[i].second, 0.0, 1.0);
            if (!temporal_at.empty() && temporal_at[i].first)
                semantic = std::clamp(semantic + 0.1 * temporal_at[i].second, 0.0, 1.0);
            boosted_semantic[i] = semantic;
        }
    }
    auto boosted_item = [&](size_t i) {
        knapsack::Item it = cands[i].item();
        it.semantic_score = boosted_semantic[i];
        return it;
    };

    // 10. Selection.
    std::vector<uint64_t> full, alternate;
    // With IOS, the relevance of each boosted candidate with the live weights.
    std::vector<double> ios_relevance;
    std::unordered_map<uint64_t, FragmentResolution> resolution;
    uint64_t skeleton_tokens = 0;
    std::vector<std::string> explored;
    double ios_diversity = 0;
    if (!e.enable_ios) {
        KnapsackResult chosen = first;
        if (any_strong_boost) {
            for (size_t i = 0; i < n; ++i) items[i] = boosted_item(i);
            chosen = knapsack::knapsack_optimize(items, effective, sel, e.gradient_temperature);
        }
        full = chosen.selected;
        if (exploring && !full.empty() && full.size() < n) {
            std::vector<uint8_t> taken(n, 0);
            for (uint64_t i : full) taken[i] = 1;
            explore_swap(e, full, taken, cands, live, false, explored);
        }
        // Skeletons fill what is left.
        uint64_t used = 0;
        std::vector<uint8_t> taken(n, 0);
        for (uint64_t i : full) {
            used += cands[i].tokens;
            taken[i] = 1;
        }
        uint64_t remaining = used >= effective ? 0 : effective - used;
        std::vector<std::pair<uint64_t, double>> skel;
        for (size_t i = 0; i < n; ++i)
            if (!taken[i] && cands[i].skeleton_tokens) skel.emplace_back(i, relevance(cands[i], live));
        std::stable_sort(skel.begin(), skel.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
        for (const auto& [i, r] : skel) {
            uint32_t t = *cands[i].skeleton_tokens;
            if (t <= remaining) {
                alternate.push_back(i);
                skeleton_tokens += t;
                remaining -= t;
            }
        }
    } else {
        knapsack_sds::IosOptions o;
        o.enable_diversity = e.enable_ios_diversity;
        o.enable_multi_resolution = e.enable_ios_multi_resolution;
        o.skeleton_factor = e.ios_skeleton_info_factor;
        o.belief_factor = e.ios_belief_info_factor;
        o.reference_factor = e.ios_reference_info_factor;
        o.weights = live;
        o.diversity_floor = e.ios_diversity_floor;
        o.min_relevance = e.min_relevance;
        std::vector<knapsack_sds::IosItem> ios_items(n);
        for (size_t i = 0; i < n; ++i) {
            knapsack_sds::IosItem& it = ios_items[i];
            static_cast<knapsack::Item&>(it) = boosted_item(i);
            it.simhash = cands[i].simhash;
            it.skeleton_token_count = cands[i].skeleton_tokens;
            it.belief_token_count = cands[i].belief_tokens;
            it.source_bytes = cands[i].source_bytes;
        }
        ios_relevance.resize(n);
        for (size_t i = 0; i < n; ++i) ios_relevance[i] = knapsack::capped_relevance(ios_items[i], live);
        IosResult r = knapsack_sds::ios_select(ios_items, effective, o, ios_relevance);
        ios_diversity = r.diversity_score;
        uint64_t full_tokens = 0;
        for (const auto& [i, res] : r.selected) {
            if (res == FragmentResolution::Full) {
                full.push_back(i);
                full_tokens += cands[i].tokens;
            } else {
                alternate.push_back(i);
                resolution[i] = res;
            }
        }
        skeleton_tokens = r.total_tokens > full_tokens ? r.total_tokens - full_tokens : 0;

        // Wiki links of the chosen beliefs raise the fragments they name.
        std::vector<double> wiki(n, 0.0);
        bool any_wiki = false;
        std::vector<uint8_t> taken(n, 0);
        for (uint64_t i : full) taken[i] = 1;
        for (uint64_t i : alternate) taken[i] = 1;
        for (uint64_t i : alternate) {
            if (resolution[i] != FragmentResolution::Belief || !cands[i].f->belief_content) continue;
            for (const std::string& link : cogops::extract_wiki_links(*cands[i].f->belief_content)) {
                std::string target = text::to_lower(link);
                for (size_t j = 0; j < n; ++j) {
                    if (taken[j]) continue;
                    std::string_view src = cands[j].lexicon->terms.lower_path;
                    std::string_view stem = base_name(src);
                    stem = stem.substr(0, stem.find('.'));
                    if (stem == target || src.find(target) != std::string_view::npos) {
                        wiki[j] = std::min(wiki[j] + 0.15, 0.45);
                        any_wiki = true;
                    }
                }
            }
        }
        if (any_wiki)
            for (size_t j = 0; j < n; ++j)
                if (wiki[j] > 0) cands[j].semantic = std::min(cands[j].semantic + wiki[j], 1.0);

        // Skeletons the store does not hold yet are made now.
        for (uint64_t i : alternate) {
            if (resolution[i] != FragmentResolution::Skeleton || cands[i].f->skeleton_content) continue;
            ContextFragment& f = *cands[i].f;
            if (std::optional<std::string> sk = skeleton::extract_skeleton(f.content, f.source)) {
                f.skeleton_token_count = estimate_tokens(*sk);
                f.skeleton_content = std::move(*sk);
            }
        }

        if (e.gradient_temperature >= 0.05) {
            std::vector<knapsack::Item> unit(ios_items.begin(), ios_items.end());
            std::vector<knapsack::Candidate> li = lambda_items(unit, sel);
            for (knapsack::Item& it : unit) it.multiplier = 1.0;
            e.last_lambda = knapsack::compute_lambda_star(li, unit, r.total_tokens, e.gradient_temperature);
        }

        if (exploring && !full.empty() && full.size() + alternate.size() < n) {
            std::vector<uint8_t> taken2(n, 0);
            for (uint64_t i : full) taken2[i] = 1;
            for (uint64_t i : alternate) taken2[i] = 1;
            explore_swap(e, full, taken2, cands, live, true, explored);
        }
    }

    const knapsack::Weights w = live;  // the shifted live weights of this call

    // 11. Channel trailing pass, over copies of the fragments it may touch.
    ChannelList ch;
    uint64_t full_used = 0;
    for (uint64_t i : full) full_used += cands[i].tokens;
    if (e.channel_coding_enabled) {
        uint64_t used = full_used + skeleton_tokens;
        if (used < effective) {
            uint32_t rest = static_cast<uint32_t>(effective - used);
            std::vector<uint8_t> taken(n, 0);
            for (uint64_t i : full) taken[i] = 1;
            for (uint64_t i : alternate) taken[i] = 1;
            // In index order, so that equal scores break ties as over the whole list.
            for (size_t i = 0; i < n; ++i) {
                uint32_t t = cands[i].tokens;
                if (taken[i] || (t >= 1 && t <= rest)) ch.add(cands[i], i);
            }
            std::vector<uint64_t> sel_list = ch.to_list(full);
            std::vector<uint64_t> alt_list = ch.to_list(alternate);
            sel_list.insert(sel_list.end(), alt_list.begin(), alt_list.end());
            // Which fragments define a symbol depends on the store and the
            // graph only: kept between calls.
            const size_t symbols = e.dep_graph.symbol_table().size(), edges = e.dep_graph.edge_count();
            const std::vector<uint8_t>* definers = e.fragments.symbol_definers.get(symbols, edges);
            if (definers == nullptr) {
                StringSet defining;
                for (const auto& entry : e.dep_graph.symbol_table()) defining.insert(entry.value);
                std::vector<uint8_t> flags(n);
                for (size_t i = 0; i < n; ++i) flags[i] = defining.contains(cands[i].f->fragment_id);
                definers = &e.fragments.symbol_definers.keep(symbols, edges, std::move(flags));
            }
            std::vector<uint8_t> defines(ch.fragments.size());
            for (size_t p = 0; p < defines.size(); ++p) defines[p] = (*definers)[ch.candidate[p]];
            // The pass reads the contents in place, through the candidates.
            std::vector<channel::TrailingItem> trailing(ch.fragments.size());
            for (size_t p = 0; p < trailing.size(); ++p) {
                const Candidate& c = cands[ch.candidate[p]];
                trailing[p] = {c.f->fragment_id, c.f->content, c.tokens, c.entropy};
            }
            std::vector<uint64_t> extra = channel::channel_trailing_pass(trailing, sel_list, rest, defines);
            for (uint64_t i : ch.to_candidates(extra)) {
                full.push_back(i);
                full_used += cands[i].tokens;
            }
        }
    }

    // 12. Token accounting.
    uint32_t total_tokens = saturate32(full_used + skeleton_tokens);
    uint64_t all_tokens = 0;
    for (const Candidate& c : cands) all_tokens += c.tokens;
    uint64_t tokens_saved = all_tokens > total_tokens ? all_tokens - total_tokens : 0;
    e.total_tokens_saved = add_saturating(e.total_tokens_saved, tokens_saved);

    // 13. Access marking.
    {
        std::vector<uint64_t> marked(full);
        marked.insert(marked.end(), alternate.begin(), alternate.end());
        std::sort(marked.begin(), marked.end());
        marked.erase(std::unique(marked.begin(), marked.end()), marked.end());
        for (uint64_t i : marked) {
            cands[i].f->turn_last_accessed = e.current_turn;
            cands[i].f->access_count += 1;
        }
    }

    // 14. Sufficiency over the full selection.
    double sufficiency = 1.0;
    {
        StringSet full_ids;
        for (uint64_t i : full) full_ids.insert(cands[i].f->fragment_id);
        const auto& table = e.dep_graph.symbol_table();
        // Each distinct identifier is looked up in the symbol table once.
        InternTable seen(4096);
        uint64_t referenced = 0, defined_referenced = 0;
        for (uint64_t i : full)
            depgraph::for_each_identifier(cands[i].f->content, [&](std::string_view tok) {
                size_t before = seen.size();
                if (seen.intern(tok) != before) return;  // seen already
                const std::string* definer = table.find(tok);
                if (!definer) return;
                ++referenced;
                defined_referenced += full_ids.contains(std::string_view(*definer));
            });
        if (referenced > 0)
            sufficiency = static_cast<double>(defined_referenced) / static_cast<double>(referenced);
    }

    // Which fragments count as selected in the snapshot: before the guard.
    std::vector<uint8_t> selected_flag(n, 0);
    for (uint64_t i : full) selected_flag[i] = 1;
    for (uint64_t i : alternate) selected_flag[i] = 1;

    // 15. Ordering.
    std::vector<uint64_t> order;
    uint64_t evicted = 0;
    if (e.channel_coding_enabled) {
        for (uint64_t i : full) ch.add(cands[i], i);
        std::vector<uint64_t> list = ch.to_list(full);
        // The guard and the interleave read the scores of scored_fragments.
        for (uint64_t p = 0; p < ch.fragments.size(); ++p) {
            const Candidate& c = cands[ch.candidate[p]];
            ch.fragments[p].entropy_score = c.entropy;
            ch.fragments[p].is_pinned = c.pinned;
        }
        std::vector<double> rel;
        for (uint64_t i : full) rel.push_back(relevance(cands[i], w));
        channel::GuardResult g = channel::contradiction_guard(ch.fragments, list, rel, 0.25, 0.6);
        evicted = g.removed;
        std::vector<double> kept_rel;
        std::unordered_map<uint64_t, double> by_index;
        for (uint64_t p : g.kept) {
            double r = relevance(cands[ch.candidate[p]], w);
            kept_rel.push_back(r);
            by_index[p] = r;
        }
        std::vector<uint64_t> inter = channel::semantic_interleave(ch.fragments, g.kept, kept_rel, e.dep_graph);
        order = ch.to_candidates(channel::bookend_calibrate(inter, ch.fragments, by_index, e.dep_graph));
    } else {
        std::vector<std::pair<uint64_t, double>> keyed;
        for (uint64_t i : full) keyed.emplace_back(i, selection_order_key(cands[i], e.dep_graph, w));
        std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
        for (const auto& [i, k] : keyed) order.push_back(i);
    }
    if (any_path_pin)
        std::stable_partition(order.begin(), order.end(), [&](uint64_t i) { return path_pinned[i] != 0; });

    // 16. Snapshot. Its ids and sources are the store's, shared while the
    // store is unchanged; its texts are built when read.
    {
        OptimizationSnapshot snap;
        snap.names = e.fragments.names();
        snap.fragment_scores.reserve(n);
        StringSet explored_set(explored.begin(), explored.end());
        for (size_t i = 0; i < n; ++i) {
            const Candidate& c = cands[i];
            FragmentScore s;
            s.recency = c.recency;
            s.frequency = c.frequency;
            s.semantic = c.semantic;
            s.entropy = c.entropy;
            s.feedback_mult = c.multiplier;
            s.dep_boost = boost_of(i);
            s.criticality = c.criticality;
            // The boosted candidate's relevance where nothing was added to its
            // scores (the bonuses change the semantic score alone).
            const bool same = std::bit_cast<uint64_t>(boosted_semantic[i]) == std::bit_cast<uint64_t>(c.semantic);
            s.composite = !ios_relevance.empty() && same ? ios_relevance[i] : relevance(c, w);
            bool is_explored = !explored_set.empty() && explored_set.contains(c.f->fragment_id);
            s.selected = is_explored || selected_flag[i];
            if (is_explored)
                s.reason = c.pinned ? ScoreReason::PinnedCritical : ScoreReason::Exploration;
            else if (c.pinned)
                s.reason = ScoreReason::PinnedCritical;
            else if (s.selected)
                s.reason = s.dep_boost > 0.3 ? ScoreReason::DepBoosted : ScoreReason::KnapsackOptimal;
            else
                s.reason = s.composite >= e.min_relevance ? ScoreReason::BudgetExceeded : ScoreReason::BelowMinRelevance;
            snap.fragment_scores.push_back(s);
        }
        snap.explored_ids = explored;
        snap.sufficiency = sufficiency;
        e.last_optimization = std::move(snap);
    }

    // 17. Efficiency.
    double efficiency = 0.0;
    if (total_tokens > 0) {
        double num = 0.0;
        for (uint64_t i : order) num += cands[i].entropy * static_cast<double>(cands[i].tokens);
        for (uint64_t i : alternate) {
            const ContextFragment& f = *cands[i].f;
            auto res = resolution.find(i);
            uint32_t t = res != resolution.end() && res->second == FragmentResolution::Reference
                             ? reference_tokens(f.source)
                             : f.skeleton_token_count.value_or(f.token_count);
            num += cands[i].entropy * static_cast<double>(t);
        }
        efficiency = round_to(num / static_cast<double>(total_tokens), 4);
    }

    // 18. The temporary pins end here.
    if (any_path_pin)
        for (size_t i = 0; i < n; ++i)
            if (path_pinned[i]) cands[i].pinned = cands[i].f->is_pinned;

    // 19. Result.
    double total_relevance = 0.0;
    for (uint64_t i : order) total_relevance += relevance(cands[i], w);
    for (uint64_t i : alternate) total_relevance += relevance(cands[i], w);
    uint64_t selected_count = order.size() + alternate.size();

    std::vector<SelectedEntry> entries;
    for (uint64_t i : order) {
        SelectedEntry s = fresh_entry(cands[i], w, "full");
        s.token_count = cands[i].tokens;
        s.content = cands[i].f->content;
        s.preview = preview_of(s.content);
        entries.push_back(std::move(s));
    }
    std::vector<SelectedId> ids;
    for (uint64_t i : order) ids.push_back({cands[i].f->fragment_id, "full"});
    for (uint64_t i : alternate) {
        const ContextFragment& f = *cands[i].f;
        auto it = resolution.find(i);
        FragmentResolution res = it == resolution.end() ? FragmentResolution::Skeleton : it->second;
        ids.push_back({f.fragment_id, resolution_name(res)});
        if (res == FragmentResolution::Skeleton) {
            if (!f.skeleton_content || !f.skeleton_token_count) continue;
            SelectedEntry s = fresh_entry(cands[i], w, "skeleton");
            s.token_count = *f.skeleton_token_count;
            s.content = *f.skeleton_content;
            s.preview = preview_of(s.content);
            entries.push_back(std::move(s));
        } else if (res == FragmentResolution::Belief) {
            if (!f.belief_content || !f.belief_token_count) continue;
            SelectedEntry s = fresh_entry(cands[i], w, "belief");
            s.token_count = *f.belief_token_count;
            s.content = *f.belief_content;
            s.preview = preview_of(s.content);
            entries.push_back(std::move(s));
        } else if (res == FragmentResolution::Reference) {
            SelectedEntry s = fresh_entry(cands[i], w, "reference");
            s.token_count = reference_tokens(f.source);
            s.reference_text = "[ref] " + f.source;
            s.preview = preview_of(s.reference_text);
            entries.push_back(std::move(s));
        } else {
            SelectedEntry s = fresh_entry(cands[i], w, "full");
            s.token_count = f.token_count;
            s.content = f.content;
            s.preview = preview_of(s.content);
            entries.push_back(std::move(s));
        }
    }

    OptimizeResult out;
    out.add("method", std::string(e.enable_ios ? "ios" : "legacy_knapsack"));
    out.add("total_tokens", static_cast<uint64_t>(total_tokens));
    out.add("context_efficiency", efficiency);
    out.add("total_relevance", round_to(total_relevance, 4));
    out.add("selected_count", selected_count);
    out.add("skeleton_count", static_cast<uint64_t>(alternate.size()));
    out.add("skeleton_tokens", static_cast<uint64_t>(saturate32(skeleton_tokens)));
    out.add("tokens_saved", tokens_saved);
    out.add("effective_budget", static_cast<uint64_t>(effective));
    out.add("user_budget", static_cast<uint64_t>(token_budget));
    out.add("recommended_budget", static_cast<uint64_t>(recommended));
    out.add("task_type", task);
    out.add("budget_utilization",
            effective == 0 ? 0.0 : round_to(static_cast<double>(total_tokens) / static_cast<double>(effective), 4));
    out.add("sufficiency", round_to(sufficiency, 4));
    if (sufficiency < 0.7)
        out.add("sufficiency_warning", "Only " + format_fixed(sufficiency * 100.0, 0) +
                                           "% of referenced symbols have definitions in context");
    if (!explored.empty()) out.add("explored", explored);
    if (evicted > 0) out.add("contradictions_evicted", evicted);
    if (e.enable_ios) {
        out.add("ios_diversity_score", ios_diversity);
        out.add("ios_enabled", true);
    }
    resonance::CoverageEstimate cov =
        resonance::estimate_coverage(selected_count, e.coverage_n1, e.coverage_n2, e.coverage_overlap);
    out.add("coverage", round_to(cov.coverage, 4));
    out.add("coverage_confidence", round_to(cov.confidence, 4));
    out.add("coverage_gap", std::round(cov.estimated_missing));
    out.add("coverage_risk", cov.risk);
    if (e.resonance_enabled) {
        out.add("resonance_pairs", static_cast<uint64_t>(e.resonance_matrix.size()));
        out.add("resonance_strength", round_to(e.resonance_matrix.mean_strength(), 4));
        out.add("w_resonance", round_to(e.w_resonance, 4));
    }
    if (e.causal_enabled) {
        CausalStats cs = e.causal_graph.stats();
        if (cs.tracked_fragments > 0) {
            out.add("causal_tracked", cs.tracked_fragments);
            out.add("causal_interventional", cs.interventional_fragments);
            out.add("causal_gravity_sources", cs.gravity_sources);
            out.add("causal_mean_mass", round_to(cs.mean_causal_mass, 4));
            out.add("causal_temporal_links", cs.temporal_links);
        }
    }

    bool eligible = !query.empty() && explored.empty();
    e.cache_eligible = eligible;
    if (eligible) {
        std::string json;
        json::Writer jw(json);
        write_cached_selection(jw, out, ids);
        std::vector<cache::FragmentWeight> pairs;
        for (uint64_t i : order) pairs.emplace_back(cands[i].entropy, cands[i].tokens);
        for (uint64_t i : alternate) pairs.emplace_back(cands[i].entropy, cands[i].tokens);
        if (!id_set) id_set = store_id_set();
        e.cache.store_with_budget(query, *id_set, pairs, std::move(json), total_tokens, e.current_turn, effective);
        e.last_cache_ids = *id_set;  // the key that cache feedback rates
    }
    out.add("selected", std::move(entries));
    out.add("cache_hit", false);
    out.add("cache_eligible", eligible);
    out.add("optimization_policy", std::string(explored.empty() ? "exploit" : "explore"));

    if (e.causal_enabled) {
        std::vector<std::string> trace;
        for (uint64_t i : order) trace.push_back(cands[i].f->fragment_id);
        for (uint64_t i : alternate) trace.push_back(cands[i].f->fragment_id);
        e.trace_selected_ids = std::move(trace);
        e.trace_explored_ids = explored;
    }
    // 20. The weights are put back by `restore`.
    return out;
}

}  // namespace corvane::engine
