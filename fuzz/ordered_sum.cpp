// Runs of a sequence added by OrderedSum equal the one-by-one sums bit for
// bit, for every run and several start values.
//
// Input: the first byte chooses the binade of the start values (2^-40 to
// 2^0); then every three bytes make one term, a 16-bit significand scaled
// by 2^-(16 + k) below the start values' binade, k = third byte % 64; a
// third byte of 250 or more makes a special term instead: a term of 0,
// -0, a negative term, a term larger than the values, infinity or NaN.
#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "base/ordered_sum.h"
#include "fuzz_support.h"

namespace {

using namespace corvane;

double term_of(int binade, uint16_t significand, uint8_t k) {
    switch (k) {
        case 250: return 0.0;
        case 251: return -0.0;
        case 252: return -std::ldexp(significand, binade - 20);
        case 253: return std::ldexp(significand, binade + 2);
        case 254: return std::numeric_limits<double>::infinity();
        case 255: return std::numeric_limits<double>::quiet_NaN();
        default: return std::ldexp(significand, binade - 16 - k % 64);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const int binade = -static_cast<int>(data[0] % 41);
    std::vector<double> terms;
    for (size_t i = 1; i + 3 <= size && terms.size() < 200; i += 3)
        terms.push_back(term_of(binade, static_cast<uint16_t>(data[i] | data[i + 1] << 8), data[i + 2]));
    OrderedSum sum;
    for (double t : terms) sum.push_back(t);
    const double unit = std::ldexp(1.0, binade);
    const double starts[] = {unit, unit * 1.5, std::nextafter(unit * 2, 0.0), unit * 1.9999, 0.0};
    const size_t n = terms.size();
    // Every run when there are few terms, else runs from a spread of starts.
    const size_t step = n <= 40 ? 1 : n / 20;
    for (double x : starts)
        for (size_t a = 0; a <= n; a += step)
            for (size_t b = a; b <= n; b += step) {
                double want = reference::ordered_sum(x, terms, a, b);
                double got = sum.add(x, a, b);
                FUZZ_CHECK(std::bit_cast<uint64_t>(got) == std::bit_cast<uint64_t>(want),
                           "run " + std::to_string(a) + ".." + std::to_string(b) + " from " + std::to_string(x));
            }
    return 0;
}
