// PRISM weight optimizer: turns a raw gradient of the scoring weights into a
// step scaled by the inverse square root of the gradients' running
// covariance, so directions with large or correlated gradients take smaller
// steps. Used in 4 dimensions (recency, frequency, semantic, entropy) and in 5
// (the same plus resonance). All arithmetic is in 64-bit floats.
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "base/json_reader.h"
#include "base/json_writer.h"

namespace corvane {

// A symmetric N x N matrix, entries row by row: (i, j) is data[i * N + j].
// Every operation writes (i, j) and (j, i) together.
template <size_t N>
struct SymMatrixN {
    static_assert(N == 4 || N == 5, "the optimizer works in 4 or 5 dimensions");
    static constexpr size_t kDim = N;

    std::array<double, N * N> data{};

    double operator()(size_t i, size_t j) const { return data[i * N + j]; }
    double& operator()(size_t i, size_t j) { return data[i * N + j]; }

    static SymMatrixN identity();
    // value on the diagonal, 0 elsewhere.
    static SymMatrixN diagonal(double value);

    // Eigen-decomposition result: column j of `vectors` is the unit
    // eigenvector of values[j]; values in the order of the diagonal
    // positions they end up on (not sorted).
    struct Eigen {
        SymMatrixN vectors;
        std::array<double, N> values{};
    };

    // Classical Jacobi with the largest pivot: at most 100 rotations, stops
    // when every off-diagonal entry is below 1e-9 (absolute). Without
    // convergence the partial result is returned. Never fails.
    Eigen jacobi_eigendecomposition() const;

    bool operator==(const SymMatrixN&) const = default;
};

using SymMatrix4 = SymMatrixN<4>;
using SymMatrix5 = SymMatrixN<5>;

// What the 5-dimensional optimizer knows about the resonance axis (index 4).
struct ResonanceDiagnostics {
    double eigenvalue = 0.0;        // of the eigenvector most aligned with the axis, signed
    double energy_fraction = 0.0;   // its share of the total absolute spectrum
    double alignment = 0.0;         // |resonance component| of that eigenvector, in [0, 1]
    std::array<double, 4> correlations{};  // with recency, frequency, semantic, entropy
    bool is_calibrated = false;     // resonance variance above 0.0005

    bool operator==(const ResonanceDiagnostics&) const = default;
};

template <size_t N>
struct PrismOptimizerN {
    // Fresh state: 0.0001 on the diagonal, beta 0.95, learning rate 0.01,
    // epsilon 1e-6.
    SymMatrixN<N> covariance = SymMatrixN<N>::diagonal(0.0001);
    double beta = 0.95;
    double learning_rate = 0.01;
    double epsilon = 0.000001;

    // Folds g g^T into the covariance (covariance = beta * covariance +
    // (1 - beta) * g g^T) and returns learning_rate * C^(-1/2) * g, C the new
    // covariance with each eigenvalue replaced by |value| + epsilon. Only the
    // first N values of the gradient are read; fewer than N throw ValueError.
    // Non-finite values propagate without a report.
    std::array<double, N> compute_update(std::span<const double> gradient);

    // sqrt(largest / smallest eigenvalue), each floored at 1e-10; at least 1
    // for a finite covariance.
    double condition_number() const;

    bool operator==(const PrismOptimizerN&) const = default;
};

using PrismOptimizer4 = PrismOptimizerN<4>;
using PrismOptimizer5 = PrismOptimizerN<5>;

// Diagnostics of the resonance axis of a 5-dimensional optimizer.
ResonanceDiagnostics resonance_diagnostics(const PrismOptimizer5& optimizer);

// A 5-dimensional optimizer whose covariance holds the 4-dimensional one in
// rows and columns 0..3 and 0.0001 at (4, 4); beta, learning rate and
// epsilon copied.
PrismOptimizer5 from_4d(const PrismOptimizer4& optimizer);

// JSON form: {"covariance":{"data":[N*N numbers]},"beta":..,"learning_rate":..,
// "epsilon":..}; non-finite numbers are written as null.
void write_prism_optimizer(json::Writer& w, const PrismOptimizer4& optimizer);
void write_prism_optimizer(json::Writer& w, const PrismOptimizer5& optimizer);

// Reads the object form or the array form ([covariance, beta, learning_rate,
// epsilon], covariance as {"data":[..]} or [[..]]). Every key is required;
// null is refused for every number; a "data" array that does not hold
// exactly N * N numbers fails with "invalid length".
PrismOptimizer4 read_prism_optimizer4(json::Reader& rd);
PrismOptimizer5 read_prism_optimizer5(json::Reader& rd);

template <size_t N>
PrismOptimizerN<N> read_prism_optimizer(json::Reader& rd) {
    if constexpr (N == 4)
        return read_prism_optimizer4(rd);
    else
        return read_prism_optimizer5(rd);
}

}  // namespace corvane
