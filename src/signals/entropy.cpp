// Byte-frequency entropies and the Rényi entropy of a list of weights.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "signals/entropy.h"

namespace corvane::entropy {
namespace {

// The number of occurrences of each byte value, and the total.
struct ByteCounts {
    uint64_t count[256];
    uint64_t n;
};

ByteCounts count_bytes(std::string_view text) {
    ByteCounts c{};
    c.n = text.size();
    // Four interleaved tables keep runs of one byte from serialising on a
    // single counter; chunks stay far below the 32-bit limit.
    uint32_t t[4][256];
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    size_t left = text.size();
    while (left > 0) {
        size_t len = std::min<size_t>(left, size_t{1} << 30);
        std::memset(t, 0, sizeof t);
        size_t i = 0;
        for (; i + 4 <= len; i += 4) {
            ++t[0][p[i]];
            ++t[1][p[i + 1]];
            ++t[2][p[i + 2]];
            ++t[3][p[i + 3]];
        }
        for (; i < len; ++i) ++t[0][p[i]];
        for (int v = 0; v < 256; ++v) c.count[v] += uint64_t{t[0][v]} + t[1][v] + t[2][v] + t[3][v];
        p += len;
        left -= len;
    }
    return c;
}

// Calls f(p) with the share p = count / n of every byte value that occurs,
// in ascending byte order (the order of every sum below).
template <class F>
void for_each_share(const ByteCounts& c, F&& f) {
    double n = static_cast<double>(c.n);
    for (int v = 0; v < 256; ++v)
        if (c.count[v] != 0) f(static_cast<double>(c.count[v]) / n);
}

// -sum p log2 p; +0 rather than -0 for a single byte value.
double shannon_of(const ByteCounts& c) {
    double sum = 0.0;
    for_each_share(c, [&](double p) { sum += p * std::log2(p); });
    return 0.0 - sum;
}

// -log2 sum p^2; 0 when the sum is not above 0 (the empty text).
double renyi2_of(const ByteCounts& c) {
    double s = 0.0;
    for_each_share(c, [&](double p) { s += p * p; });
    return s > 0.0 ? 0.0 - std::log2(s) : 0.0;
}

}  // namespace

double shannon_entropy(std::string_view text) { return shannon_of(count_bytes(text)); }

double normalized_entropy(std::string_view text) { return normalized_shannon(shannon_entropy(text)); }

double renyi_entropy_2(std::string_view text) { return renyi2_of(count_bytes(text)); }

double entropy_divergence(std::string_view text) {
    double shannon, divergence;
    shannon_and_divergence(text, shannon, divergence);
    return divergence;
}

void shannon_and_divergence(std::string_view text, double& shannon, double& divergence) {
    ByteCounts c = count_bytes(text);
    shannon = shannon_of(c);
    divergence = std::max(shannon - renyi2_of(c), 0.0);
}

double renyi_entropy_alpha(std::span<const double> weights, double alpha) {
    // Only weights above 0 count; "w > 0" also drops not-a-number.
    double total = 0.0;
    for (double w : weights)
        if (w > 0.0) total += w;
    if (!(total > 0.0)) return 0.0;
    if (std::fabs(alpha - 1.0) < 1e-10) {
        double sum = 0.0;
        for (double w : weights) {
            if (!(w > 0.0)) continue;
            double p = w / total;
            // A share that underflows to 0 adds nothing (the limit of p log p).
            if (p > 0.0) sum += p * std::log2(p);
        }
        return 0.0 - sum;
    }
    if (alpha > 100.0) {
        double largest = 0.0;
        for (double w : weights)
            if (w > 0.0) largest = std::max(largest, w / total);
        return 0.0 - std::log2(largest);
    }
    double s = 0.0;
    for (double w : weights)
        if (w > 0.0) s += std::pow(w / total, alpha);
    return s > 0.0 ? std::log2(s) / (1.0 - alpha) : 0.0;
}

}  // namespace corvane::entropy
