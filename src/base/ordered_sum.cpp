#include "base/ordered_sum.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace corvane {

namespace {

constexpr uint64_t kHidden = uint64_t{1} << 52;  // the implicit leading bit of a normal double
constexpr uint64_t kTop = uint64_t{1} << 53;     // a significand reaching this left the binade
constexpr unsigned kExponents = 2048;

}  // namespace

// For values with one biased exponent E (unit u = 2^(E - 1075)), over the
// terms met so far: the prefix sums of the terms in whole units, and the
// positions of the terms added one by one there (halfway cases, terms of
// 2^53 units or more, terms that are negative or not numbers).
struct OrderedSum::Binade {
    int scale = 0;        // 1075 - E: a term times 2^scale is in units
    double factor = 0.0;  // 2^scale where that is a double, else 0
    std::vector<unsigned __int128> prefix{0};  // prefix[i]: units of the plain terms before i
    std::vector<size_t> special;               // ascending
};

OrderedSum::OrderedSum() : binades_(kExponents) {}

OrderedSum::~OrderedSum() = default;

void OrderedSum::clear() {
    terms_.clear();
    for (unsigned e : used_) {
        binades_[e]->prefix.assign(1, 0);
        binades_[e]->special.clear();
    }
    used_.clear();
}

OrderedSum::Binade& OrderedSum::binade(unsigned exponent, size_t upto) {
    std::unique_ptr<Binade>& slot = binades_[exponent];
    if (!slot) {
        slot = std::make_unique<Binade>();
        slot->scale = 1075 - static_cast<int>(exponent);
        // A multiply is cheaper than ldexp where 2^scale is a double.
        if (slot->scale <= 1023) slot->factor = std::ldexp(1.0, slot->scale);
    }
    Binade& b = *slot;
    const size_t covered = b.prefix.size() - 1;
    if (covered >= upto) return b;
    if (covered == 0) used_.push_back(exponent);
    b.prefix.resize(upto + 1);
    unsigned __int128* prefix = b.prefix.data();
    unsigned __int128 sum = prefix[covered];
    const double* terms = terms_.data();
    const double factor = b.factor;
    for (size_t i = covered; i < upto; ++i) {
        // The term in units of the last place: exact (a power-of-two scale)
        // unless it overflows, which makes it special, or underflows, which
        // only happens far below half a unit.
        double q = factor != 0.0 ? terms[i] * factor : std::ldexp(terms[i], b.scale);
        if (q >= 0.0 && q < static_cast<double>(kTop)) {
            int64_t whole = static_cast<int64_t>(q);       // the floor of q >= 0
            double frac = q - static_cast<double>(whole);  // exact below 2^53
            if (frac != 0.5) {
                sum += static_cast<uint64_t>(whole) + (frac > 0.5 ? 1 : 0);
                prefix[i + 1] = sum;
                continue;
            }
        }
        b.special.push_back(i);
        prefix[i + 1] = sum;
    }
    return b;
}

double OrderedSum::add_run(double x, size_t a, size_t b) {
    b = std::min(b, terms_.size());
    while (a < b) {
        uint64_t bits = std::bit_cast<uint64_t>(x);
        unsigned exponent = static_cast<unsigned>(bits >> 52);  // sign bit included: negatives are >= 2048
        if (exponent == 0 || exponent >= kExponents - 1) {
            // Zero, subnormal, negative, infinite or NaN: one by one.
            x += terms_[a++];
            continue;
        }
        const Binade* table = binades_[exponent].get();
        if (table == nullptr || table->prefix.size() <= b) table = &binade(exponent, b);
        const Binade& t = *table;
        uint64_t m = (bits & (kHidden - 1)) | kHidden;
        // Plain terms up to the next special one, as long as the value stays
        // at most one unit below the next power of two: then every sum on the
        // way was below it too, and rounded to the nearest multiple of u.
        auto next_special = std::lower_bound(t.special.begin(), t.special.end(), a);
        size_t limit = next_special == t.special.end() ? b : std::min(b, *next_special);
        unsigned __int128 bound = t.prefix[a] + (kTop - 1 - m);
        size_t j = limit;  // most often the whole run fits
        if (t.prefix[limit] > bound)
            j = static_cast<size_t>(std::upper_bound(t.prefix.begin() + static_cast<std::ptrdiff_t>(a),
                                                     t.prefix.begin() + static_cast<std::ptrdiff_t>(limit), bound) -
                                    t.prefix.begin()) - 1;
        if (j > a) {
            m += static_cast<uint64_t>(t.prefix[j] - t.prefix[a]);
            x = std::bit_cast<double>((bits & ~(kHidden - 1)) | (m & (kHidden - 1)));
            a = j;
        }
        // A special term, or the one that reaches the next power of two.
        if (a < b) x += terms_[a++];
    }
    return x;
}

namespace reference {

double ordered_sum(double x, std::span<const double> terms, size_t a, size_t b) {
    for (size_t i = a; i < b && i < terms.size(); ++i) x += terms[i];
    return x;
}

}  // namespace reference

}  // namespace corvane
