/*
 * Tests the Prism optimizer in its 4- and 5-dimensional forms. Each form holds a symmetric
 * covariance with a Jacobi eigendecomposition. Each update folds a gradient into that covariance
 * and returns a whitened step. The tests also cover the resonance diagnostics drawn from the
 * covariance, widening a 4-dimensional optimizer to 5 dimensions, and JSON reading and writing
 * with exact error texts. Most expected numbers are traced by hand from the fresh defaults that
 * the written JSON shows: diagonal 0.0001, beta 0.95, learning rate 0.01, epsilon 1e-6.
 */
#include "selection/prism.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "base/errors.h"
#include "json_testing.h"

namespace corvane {
namespace {

// Computes a plain row-by-column product over all N*N entries. Eigenpairs and the quadratic form
// s' C s are then checked by arithmetic that is separate from the optimizer's own code.
template <size_t N>
std::array<double, N> times(const SymMatrixN<N>& m, const std::array<double, N>& v) {
    std::array<double, N> out{};
    for (size_t i = 0; i < N; ++i)
        for (size_t j = 0; j < N; ++j) out[i] += m(i, j) * v[j];
    return out;
}

// A fresh covariance is already diagonal with equal entries, so no rotation is needed. The vectors
// stay the identity and each eigenvalue is exactly 0.0001. Because the condition number compares
// the largest and smallest eigenvalue, it is exactly 1 in both sizes.
TEST(PrismJacobi, FreshCovarianceIsDiagonalAlready) {
    PrismOptimizer4 o;
    auto [v, values] = o.covariance.jacobi_eigendecomposition();
    EXPECT_EQ(v, SymMatrix4::identity());
    for (double l : values) EXPECT_EQ(l, 0.0001);
    EXPECT_EQ(o.condition_number(), 1.0);
    EXPECT_EQ(PrismOptimizer5().condition_number(), 1.0);
}

TEST(PrismJacobi, TwoByTwoBlockAndEigenPairs) {
    // Rows (3, 1) and (1, 1) in the top-left corner: eigenvalues 2 +- sqrt(2).
    SymMatrix4 m = SymMatrix4::diagonal(0.0);
    m(0, 0) = 3.0;
    m(0, 1) = m(1, 0) = 1.0;
    m(1, 1) = 1.0;
    m(2, 2) = 5.0;
    m(3, 3) = 7.0;
    auto [v, values] = m.jacobi_eigendecomposition();
    std::vector<double> block{values[0], values[1]};
    // The two block eigenvalues are sorted first because their order depends on the rotation
    // signs. The untouched diagonal entries 5 and 7 must keep their places and values exactly.
    std::sort(block.begin(), block.end());
    EXPECT_NEAR(block[0], 2.0 - std::sqrt(2.0), 1e-9);
    EXPECT_NEAR(block[1], 2.0 + std::sqrt(2.0), 1e-9);
    EXPECT_EQ(values[2], 5.0);
    EXPECT_EQ(values[3], 7.0);

    // A dense matrix: every returned pair satisfies A v = lambda v, and the
    // vectors are unit length.
    SymMatrix5 dense;
    // The fixed seed gives the same dense matrix on every run, so the looser 1e-8 tolerance below
    // stays stable.
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (size_t i = 0; i < 5; ++i)
        for (size_t j = i; j < 5; ++j) dense(i, j) = dense(j, i) = u(rng);
    // For both 4x4 matrices, each column j of the vectors, read as e.vectors(k, j), must satisfy A
    // v = lambda v with lambda taken from values[j].
    for (const auto& a : {m, SymMatrix4{}}) {
        auto e = a.jacobi_eigendecomposition();
        for (size_t j = 0; j < 4; ++j) {
            std::array<double, 4> col{};
            for (size_t k = 0; k < 4; ++k) col[k] = e.vectors(k, j);
            auto av = times(a, col);
            for (size_t k = 0; k < 4; ++k) EXPECT_NEAR(av[k], e.values[j] * col[k], 1e-9);
        }
    }
    auto e = dense.jacobi_eigendecomposition();
    for (size_t j = 0; j < 5; ++j) {
        std::array<double, 5> col{};
        double norm = 0.0;
        for (size_t k = 0; k < 5; ++k) {
            col[k] = e.vectors(k, j);
            norm += col[k] * col[k];
        }
        EXPECT_NEAR(norm, 1.0, 1e-12);
        auto av = times(dense, col);
        for (size_t k = 0; k < 5; ++k) EXPECT_NEAR(av[k], e.values[j] * col[k], 1e-8);
    }
}

TEST(PrismJacobi, EqualDiagonalsRotateByQuarterTurns) {
    // Equal diagonal entries: theta is +-pi/4 (the 1e-15 keeps the division
    // finite) and the eigenvalues land on the positions the rotation signs
    // give: d - |x| where the entry was positive first, d + |x| second.
    SymMatrix4 m = SymMatrix4::diagonal(1.0);
    m(0, 1) = m(1, 0) = 0.5;
    m(2, 3) = m(3, 2) = -0.5;
    auto [v, values] = m.jacobi_eigendecomposition();
    // Each 2x2 block [[1, +-0.5], [+-0.5, 1]] has eigenvalues 1 - 0.5 = 0.5 and 1 + 0.5 = 1.5. The
    // sign of the off-diagonal entry decides which position gets which.
    EXPECT_NEAR(values[0], 0.5, 1e-12);
    EXPECT_NEAR(values[1], 1.5, 1e-12);
    EXPECT_NEAR(values[2], 0.5, 1e-12);
    EXPECT_NEAR(values[3], 1.5, 1e-12);
    // A quarter turn makes cos(pi/4) = sqrt(0.5) the magnitude of the first vector's leading
    // entry. The rotation for the first block never touches row 2, so that entry stays exactly 0.
    EXPECT_NEAR(std::fabs(v(0, 0)), std::sqrt(0.5), 1e-12);
    EXPECT_EQ(v(2, 0), 0.0);
}

TEST(PrismUpdate, UnitGradientOnFreshOptimizer) {
    PrismOptimizer4 o;
    std::array<double, 4> g{1.0, 0.0, 0.0, 0.0};
    auto step = o.compute_update(g);
    // The fresh covariance blends with the gradient's outer product: C00 = (1 - 0.95) * 1 + 0.95 *
    // 0.0001 = 0.050095. The other diagonal entries only decay, to 0.95 * 0.0001 = 0.000095.
    double d0 = 0.05 + 0.95 * 0.0001;
    EXPECT_NEAR(o.covariance(0, 0), d0, 1e-15);
    for (size_t i = 1; i < 4; ++i) EXPECT_NEAR(o.covariance(i, i), 0.95 * 0.0001, 1e-18);
    for (size_t i = 0; i < 4; ++i)
        for (size_t j = 0; j < 4; ++j)
            if (i != j) EXPECT_EQ(o.covariance(i, j), 0.0);
    // The step is 0.01 / sqrt(0.050095 + 0.000001), about 0.0447, along axis 0. It is zero on
    // every other axis because the gradient and the covariance are axis-aligned.
    EXPECT_NEAR(step[0], 0.01 / std::sqrt(d0 + 0.000001), 1e-15);
    for (size_t i = 1; i < 4; ++i) EXPECT_EQ(step[i], 0.0);
    // The condition number is sqrt(0.050095 / 0.000095), which is sqrt(527.3), about 22.96, and
    // the next line checks that it is near 23.
    EXPECT_NEAR(o.condition_number(), std::sqrt(d0 / (0.95 * 0.0001)), 1e-9);
    EXPECT_NEAR(o.condition_number(), 23.0, 0.1);
}

TEST(PrismUpdate, ZeroGradientShrinksCovariance) {
    PrismOptimizer5 o;
    std::array<double, 5> g{0.3, -0.2, 0.1, 0.05, 0.4};
    o.compute_update(g);
    // The copy is taken after one nonzero update, so the 0.95 scaling is also checked on nonzero
    // off-diagonal entries. All 25 stored values are compared.
    SymMatrix5 before = o.covariance;
    std::array<double, 5> zero{};
    auto step = o.compute_update(zero);
    for (double s : step) EXPECT_EQ(s, 0.0);
    for (size_t i = 0; i < 25; ++i) EXPECT_DOUBLE_EQ(o.covariance.data[i], 0.95 * before.data[i]);
}

TEST(PrismUpdate, StepIsInverseSquareRootOfCovariance) {
    // s = lr C^(-1/2) g gives s' C s = lr^2 |g|^2 up to epsilon.
    PrismOptimizer5 o;
    std::mt19937_64 rng(3);
    std::normal_distribution<double> n(0.0, 1.0);
    for (int round = 0; round < 30; ++round) {
        std::array<double, 5> g{};
        for (double& x : g) x = n(rng);
        auto s = o.compute_update(g);
        auto cs = times(o.covariance, s);
        double quad = 0.0, gg = 0.0;
        for (size_t i = 0; i < 5; ++i) {
            quad += s[i] * cs[i];
            gg += g[i] * g[i];
        }
        // From s = lr C^(-1/2) g, s' C s = lr^2 g' g. Epsilon inside the square root shifts the
        // ratio slightly, hence the 1e-3 tolerance over 30 random rounds.
        EXPECT_NEAR(quad / (0.01 * 0.01 * gg), 1.0, 1e-3) << round;
        // After every round the spectrum must still give a ratio of at least 1, and the covariance
        // must stay exactly symmetric, entry for entry.
        EXPECT_GE(o.condition_number(), 1.0);
        for (size_t i = 0; i < 5; ++i)
            for (size_t j = 0; j < 5; ++j) EXPECT_EQ(o.covariance(i, j), o.covariance(j, i));
    }
}

TEST(PrismUpdate, ShortGradientIsRefusedLongerOneReadsFirstN) {
    PrismOptimizer4 o;
    std::vector<double> three{1.0, 2.0, 3.0};
    EXPECT_THROW(o.compute_update(three), ValueError);
    // A refused gradient must leave the optimizer equal to a fresh one. Two fresh optimizers then
    // show that a longer gradient reads only its first four values, ignoring the trailing 9.0.
    EXPECT_EQ(o, PrismOptimizer4{});
    PrismOptimizer4 a, b;
    std::vector<double> five{0.1, 0.2, 0.3, 0.4, 9.0};
    EXPECT_EQ(a.compute_update(five), b.compute_update(std::span<const double>(five).first(4)));
}

TEST(PrismUpdate, NonPositiveSpectrumCountsAsTiny) {
    PrismOptimizer4 o;
    o.covariance = SymMatrix4::diagonal(-1.0);
    o.covariance(0, 0) = 4.0;
    // Three eigenvalues are -1 and one is 4. The non-positive ones count as 1e-10, so the expected
    // value is sqrt(4 / 1e-10) = 2e5 rather than a NaN or a division by a negative.
    EXPECT_DOUBLE_EQ(o.condition_number(), std::sqrt(4.0 / 1e-10));
}

TEST(PrismDiagnostics, FreshFiveDimensional) {
    // With five equal eigenvalues on the axes, the diagnostics report alignment 1 and eigenvalue
    // 0.0001. The energy fraction is 1/5 = 0.2, with no correlations, and a fresh optimizer is not
    // calibrated.
    ResonanceDiagnostics d = resonance_diagnostics(PrismOptimizer5{});
    EXPECT_EQ(d.alignment, 1.0);
    EXPECT_EQ(d.eigenvalue, 0.0001);
    EXPECT_DOUBLE_EQ(d.energy_fraction, 0.2);
    for (double c : d.correlations) EXPECT_EQ(c, 0.0);
    EXPECT_FALSE(d.is_calibrated);
}

TEST(PrismDiagnostics, CorrelatedResonance) {
    PrismOptimizer5 o;
    // Forty identical gradients with equal weight on axes 0 and 4 make those two coordinates move
    // together. Afterwards correlations[0] is near 1, correlations[1] is exactly 0, and the
    // optimizer counts as calibrated.
    for (int i = 0; i < 40; ++i) {
        std::array<double, 5> g{0.2, 0.0, 0.0, 0.0, 0.2};
        o.compute_update(g);
    }
    ResonanceDiagnostics d = resonance_diagnostics(o);
    EXPECT_TRUE(d.is_calibrated);
    EXPECT_NEAR(d.correlations[0], 1.0, 0.01);
    EXPECT_NEAR(d.correlations[1], 0.0, 1e-12);
    // Both the large and the tiny direction are 45 degrees off the axis; the
    // later index wins the tie or the larger alignment.
    EXPECT_NEAR(d.alignment, std::sqrt(0.5), 1e-6);
    EXPECT_GT(d.energy_fraction, 0.0);
    EXPECT_LE(d.energy_fraction, 1.0);
}

TEST(PrismWiden, From4dOfFreshEqualsFresh5d) {
    // Widening a fresh 4-dimensional optimizer must give exactly a fresh 5-dimensional one. The
    // case after it uses non-default settings to show that each hyperparameter is carried over,
    // not reset.
    EXPECT_EQ(from_4d(PrismOptimizer4{}), PrismOptimizer5{});
    PrismOptimizer4 o;
    o.beta = 0.9;
    o.learning_rate = 0.02;
    o.epsilon = 1e-5;
    std::array<double, 4> g{0.1, -0.3, 0.2, 0.05};
    o.compute_update(g);
    PrismOptimizer5 w = from_4d(o);
    for (size_t i = 0; i < 4; ++i)
        for (size_t j = 0; j < 4; ++j) EXPECT_EQ(w.covariance(i, j), o.covariance(i, j));
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(w.covariance(4, i), 0.0);
    // The new row and column are zero off the diagonal and 0.0001 on it, the same as a fresh axis,
    // while the old 4x4 block is copied bit for bit.
    EXPECT_EQ(w.covariance(4, 4), 0.0001);
    EXPECT_EQ(w.beta, 0.9);
    EXPECT_EQ(w.learning_rate, 0.02);
    EXPECT_EQ(w.epsilon, 1e-5);
}

// These adapters fit the typed readers and the overloaded writer to the callable shapes that
// testing::read_json and testing::to_json take.
PrismOptimizer4 read4(json::Reader& rd) { return read_prism_optimizer4(rd); }
PrismOptimizer5 read5(json::Reader& rd) { return read_prism_optimizer5(rd); }
std::string write4(const PrismOptimizer4& o) {
    return testing::to_json(o, [](json::Writer& w, const PrismOptimizer4& x) { write_prism_optimizer(w, x); });
}
std::string write5(const PrismOptimizer5& o) {
    return testing::to_json(o, [](json::Writer& w, const PrismOptimizer5& x) { write_prism_optimizer(w, x); });
}

TEST(PrismJson, FreshTextAndRoundTrips) {
    EXPECT_EQ(write4(PrismOptimizer4{}),
              "{\"covariance\":{\"data\":[0.0001,0.0,0.0,0.0,0.0,0.0001,0.0,0.0,0.0,0.0,0.0001,0.0,0.0,0.0,0.0,"
              "0.0001]},\"beta\":0.95,\"learning_rate\":0.01,\"epsilon\":1e-6}");

    PrismOptimizer5 o;
    std::array<double, 5> g{0.1, -0.7, 0.25, 1.0 / 3.0, 0.0};
    o.compute_update(g);
    std::string text = write5(o);
    // Reading the text back must give an equal optimizer, and writing that again must give
    // identical text. The third of 1.0 / 3.0 checks that numbers print in a form that parses back
    // exactly.
    EXPECT_EQ(testing::read_json(text, read5), o);
    EXPECT_EQ(write5(testing::read_json(text, read5)), text);

    // Array forms, integers for numbers, unknown keys skipped.
    PrismOptimizer4 fresh;
    // The positional array form lists covariance, beta, learning_rate and epsilon in field order.
    // The covariance itself is an array holding its one data array.
    EXPECT_EQ(testing::read_json("[[[0.0001,0,0,0,0,0.0001,0,0,0,0,0.0001,0,0,0,0,0.0001]],0.95,0.01,1e-6]", read4),
              fresh);
    PrismOptimizer4 ints = testing::read_json(
        "{\"x\":[1,{}],\"epsilon\":0,\"beta\":1,\"learning_rate\":2,"
        "\"covariance\":{\"data\":[1,0,0,0,0,1,0,0,0,0,1,0,0,0,0,1],\"y\":null}}",
        read4);
    EXPECT_EQ(ints.covariance, SymMatrix4::identity());
    EXPECT_EQ(ints.beta, 1.0);
    EXPECT_EQ(ints.learning_rate, 2.0);
    EXPECT_EQ(ints.epsilon, 0.0);
}

TEST(PrismJson, ReaderErrors) {
    const std::string data16 = "{\"data\":[1,0,0,0,0,1,0,0,0,0,1,0,0,0,0,1]}";
    struct Case {
        std::string text;
        bool five;
        std::string message;
    } cases[] = {
        {"{\"covariance\":" + data16 + ",\"beta\":1,\"learning_rate\":1}", false,
         "missing field `epsilon` at line 1 column 84"},
        {"{\"beta\":1,\"beta\":1}", false, "duplicate field `beta` at line 1 column 16"},
        {"[" + data16 + ",1,1]", false,
         "invalid length 3, expected struct PrismOptimizerN with 4 elements at line 1 column 48"},
        {"[]", false, "invalid length 0, expected struct PrismOptimizerN with 4 elements at line 1 column 2"},
        {"[[],1,1,1]", false, "invalid length 0, expected struct SymMatrixN with 1 element at line 1 column 3"},
        {"\"x\"", false, "invalid type: string \"x\", expected struct PrismOptimizerN at line 1 column 3"},
        {"[7,1,1,1]", false, "invalid type: integer `7`, expected struct SymMatrixN at line 1 column 2"},
        {"{\"covariance\":{}}", false, "missing field `data` at line 1 column 16"},
        {"{\"covariance\":" + data16 + ",\"beta\":null,\"learning_rate\":1,\"epsilon\":1}", false,
         "invalid type: null, expected f64 at line 1 column 68"},
        {"{\"covariance\":{\"data\":[1,null]}}", false, "invalid type: null, expected f64 at line 1 column 29"},
        // A matrix of the wrong size never reaches the optimizer.
        {"{\"covariance\":{\"data\":[1,2,3]}}", false,
         "invalid length 3, expected an array of 16 numbers at line 1 column 29"},
        {"{\"covariance\":" + data16 + ",\"beta\":1,\"learning_rate\":1,\"epsilon\":1}", true,
         "invalid length 16, expected an array of 25 numbers at line 1 column 55"},
        {"{\"covariance\":{\"data\":{}}}", false, "invalid type: map, expected a sequence at line 1 column 23"},
    };
    for (const Case& c : cases) {
        // The five flag picks the 5-dimensional reader, so a 16-number matrix fails its 25-number
        // length check.
        std::string got = c.five ? testing::json_error(c.text, read5) : testing::json_error(c.text, read4);
        EXPECT_EQ(got, c.message) << c.text;
    }
}

}  // namespace
}  // namespace corvane
