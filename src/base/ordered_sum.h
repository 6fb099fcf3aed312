// Adding runs of a growing sequence of numbers to many values, with exactly
// the result of adding them one by one, left to right, in double arithmetic,
// but without the work of one addition per number.
//
// Between two powers of two a double is an integer multiple of its unit in
// the last place u. Adding d to such a value lands on the multiple of u
// nearest to the exact sum, which is the value plus d rounded to a multiple
// of u, as long as the sum stays below the next power of two and d does not
// lie halfway between two multiples (then the last bit of the value decides).
// So, per power of two met, the sequence is turned into prefix sums of its
// numbers in whole units (extended as the sequence grows), and a run of
// additions that stays below the next power of two is one integer sum.
// Additions that round a halfway case, that cross a power of two, or that
// meet a value or number outside the plain case (zero, subnormal, negative,
// infinite, NaN) are made one by one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace corvane {

class OrderedSum {
public:
    OrderedSum();
    ~OrderedSum();
    OrderedSum(const OrderedSum&) = delete;
    OrderedSum& operator=(const OrderedSum&) = delete;

    void push_back(double term) { terms_.push_back(term); }
    size_t size() const { return terms_.size(); }
    // Forgets the terms; keeps the memory for the next sequence.
    void clear();

    // x + terms[a] + terms[a + 1] + ... + terms[b - 1], added left to right
    // (b is held to size()); x itself when a >= b.
    double add(double x, size_t a, size_t b) { return a < b ? add_run(x, a, b) : x; }

private:
    double add_run(double x, size_t a, size_t b);
    struct Binade;
    Binade& binade(unsigned exponent, size_t upto);

    std::vector<double> terms_;
    // By the biased exponent of the values they serve, made on first use.
    std::vector<std::unique_ptr<Binade>> binades_;
    std::vector<unsigned> used_;  // exponents whose tables hold terms
};

namespace reference {
// The one-by-one sum; the oracle of OrderedSum.
double ordered_sum(double x, std::span<const double> terms, size_t a, size_t b);
}  // namespace reference

}  // namespace corvane
