// How much information a text carries: byte-frequency entropies, compression
// measures, boilerplate and cross-text redundancy, and the information score
// that combines them. Pure functions; none fails or keeps state.
//
// Byte measures count the UTF-8 bytes of a text (a two-byte character counts
// twice); logarithms are to base 2. Compressed sizes are those of a complete
// raw DEFLATE stream at level 1.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace corvane::entropy {

// ---- byte frequencies (the empty text gives 0 for all four) ----------------

// Shannon entropy H1 in bits per byte, 0 to 8.
double shannon_entropy(std::string_view text);
// min(H1 / 6, 1).
double normalized_entropy(std::string_view text);
// The same from H1 already computed.
inline double normalized_shannon(double shannon) { return std::min(shannon / 6.0, 1.0); }
// Collision entropy H2 = -log2 sum p^2, 0 to 8.
double renyi_entropy_2(std::string_view text);
// max(H1 - H2, 0).
double entropy_divergence(std::string_view text);
// H1 and max(H1 - H2, 0) from one count of the bytes: equal to
// shannon_entropy(text) and entropy_divergence(text).
void shannon_and_divergence(std::string_view text, double& shannon, double& divergence);

// Rényi entropy of order alpha of the positive weights (others dropped),
// normalised by their sum: Shannon entropy when |alpha - 1| < 1e-10,
// min-entropy when alpha > 100; 0 when nothing positive remains.
double renyi_entropy_alpha(std::span<const double> weights, double alpha);

// ---- compression -----------------------------------------------------------

// Length of the raw DEFLATE stream of the bytes; inputs of 7 bytes or fewer
// are not compressed and count their own length.
uint64_t compressed_size(std::string_view bytes);
// (compressed size / length - 0.1) / 0.7 clamped to [0, 1]; 0.5 below 32 bytes.
double kolmogorov_entropy(std::string_view text);
// 1 - normalised compression distance of a and b, with a, one zero byte and
// b compressed together; 1 for two empty texts. Not symmetric.
double ncd_similarity(std::string_view a, std::string_view b);
// The same with the compressed sizes of a and b known (compressed_size of
// each): only the joined text is compressed.
double ncd_similarity_sized(std::string_view a, uint64_t ca, std::string_view b, uint64_t cb);

// ---- redundancy and information ----------------------------------------------

// Share of the non-blank lines (trimmed of white space) that are boilerplate:
// closing brackets, imports, trivial returns, manifest keys and the like;
// 1.0 when there is no non-blank line.
double boilerplate_ratio(std::string_view text);

// Share of the distinct n-grams of `words` that occur in at least one of the
// other texts (each split at white space); 0 when there are fewer than n
// words. From 11 other texts on, their n-grams are gathered on the worker
// pool. n must be at least 1 (0 gives 0).
double ngram_redundancy(std::span<const std::string_view> words, std::span<const std::string_view> others,
                        size_t n);

// 2-, 3- and 4-gram redundancy of the text against the others, weighted by
// the text's word count; 0 for an empty text, no other texts or fewer than
// two words.
double cross_fragment_redundancy(std::string_view text, std::span<const std::string_view> others);

// The 2-, 3- and 4-grams of a fixed list of other texts, gathered once, so
// that measuring many texts against the same others costs time in each
// text alone. Holds copies of the texts; copies of the sample share them.
class RedundancySample {
public:
    RedundancySample() = default;  // no other texts
    explicit RedundancySample(std::span<const std::string_view> others);

    // Number of other texts.
    size_t size() const;
    // Equal to cross_fragment_redundancy(text, others).
    double cross_fragment_redundancy(std::string_view text) const;
    // The same for a text given as its white-space pieces (split_white_space).
    double cross_fragment_redundancy_of_pieces(std::span<const std::string_view> pieces) const;

private:
    struct Grams;
    // The text's pieces, or the text split when pieces is null.
    double measure(std::string_view text, const std::span<const std::string_view>* pieces) const;
    std::shared_ptr<const Grams> grams_;
};

// 0.4 * normalised entropy + 0.3 * (1 - boilerplate ratio)
// + 0.3 * (1 - redundancy against the others, or 0 with no others)
// - a noise penalty for an entropy divergence above 1.5, clamped to [0, 1];
// 0 for a text that is empty or white space only.
double information_score(std::string_view text, std::span<const std::string_view> others);

// The same score with the others given as a gathered sample.
double information_score_sampled(std::string_view text, const RedundancySample& others);
// The same with the text's white-space pieces (split_white_space) at hand.
double information_score_sampled(std::string_view text, std::span<const std::string_view> pieces,
                                 const RedundancySample& others);
// Score factor by the kind of file a source path names: source code 1.0,
// configuration and data 0.35, documentation 0.45, container and shell
// scripts 0.4, SQL 0.75, web pages and styles 0.6, anything else 0.55.
double source_type_multiplier(std::string_view path);

// Plain versions of the fast paths above, kept as test oracles.
namespace reference {
// Every line compared with every boilerplate line and prefix in turn.
double boilerplate_ratio(std::string_view text);
double ngram_redundancy(std::span<const std::string_view> words, std::span<const std::string_view> others,
                        size_t n);
double cross_fragment_redundancy(std::string_view text, std::span<const std::string_view> others);
}  // namespace reference

}  // namespace corvane::entropy
