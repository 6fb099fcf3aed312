/*
 * Implements the symmetric-matrix helpers and the PRISM step. compute_update first folds the
 * gradient's outer product into the running covariance, then eigendecomposes that covariance with
 * the Jacobi routine. It projects the gradient onto the eigenvectors, scales each coordinate by
 * 1/sqrt(|lambda| + epsilon) and rotates back. condition_number and resonance_diagnostics read the
 * same decomposition without changing any state, and from_4d widens a 4-dimensional state into the
 * 5-dimensional layout. The explicit instantiations at the end provide the template members
 * declared in the header.
 */
#include "selection/prism.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "base/errors.h"

namespace corvane {

template <size_t N>
SymMatrixN<N> SymMatrixN<N>::identity() {
    return diagonal(1.0);
}

template <size_t N>
SymMatrixN<N> SymMatrixN<N>::diagonal(double value) {
    // data{} zero-initialises every entry, so only the diagonal needs writing.
    SymMatrixN m;
    for (size_t i = 0; i < N; ++i) m(i, i) = value;
    return m;
}

// Classical Jacobi with the largest pivot. Written by hand: the matrices hold
// at most 25 entries and the rotation order, tolerance and rotation cap fix
// the exact result, which a general eigen-solver would not reproduce.
template <size_t N>
typename SymMatrixN<N>::Eigen SymMatrixN<N>::jacobi_eigendecomposition() const {
    SymMatrixN a = *this;
    // v accumulates the product of all rotations; its columns end as the eigenvectors matching the
    // final diagonal of a.
    SymMatrixN v = identity();
    for (int rotation = 0; rotation < 100; ++rotation) {
        // Largest off-diagonal entry, the first met among equals; NaN never wins.
        double best = 0.0;
        // p and q are only read once best has reached 1e-9, and reaching it always reassigns them,
        // so the (0, 1) start never picks a pivot by itself.
        size_t p = 0, q = 1;
        for (size_t i = 0; i + 1 < N; ++i) {
            for (size_t j = i + 1; j < N; ++j) {
                double m = std::fabs(a(i, j));
                if (m > best) {
                    best = m;
                    p = i;
                    q = j;
                }
            }
        }
        // NaN entries never raise best, so a matrix whose off-diagonal entries are all tiny or NaN
        // stops before any rotation.
        if (best < 1e-9) break;

        // tan(2 theta) = 2 a_pq / (a_qq - a_pp); the 1e-15 keeps the quotient finite when the
        // diagonal entries are equal. Example: a_pp = a_qq = 1, a_pq = 0.5 gives atan(1e15), about
        // pi/2, so theta is about pi/4.
        double theta = 0.5 * std::atan(2.0 * a(p, q) / (a(q, q) - a(p, p) + 1e-15));
        double c = std::cos(theta);
        double s = std::sin(theta);
        // The old a(k, p) and a(k, q) are both read before either is overwritten, and the mirrored
        // entries are written together to keep a symmetric.
        for (size_t k = 0; k < N; ++k) {
            if (k == p || k == q) continue;
            double akp = a(k, p), akq = a(k, q);
            double new_kp = c * akp - s * akq;
            double new_kq = s * akp + c * akq;
            a(k, p) = a(p, k) = new_kp;
            a(k, q) = a(q, k) = new_kq;
        }
        // The 2x2 block uses its values from before this rotation; a(p, q) is set to exactly 0 so
        // rounding leaves no residue for the next pivot search.
        double app = a(p, p), aqq = a(q, q), apq = a(p, q);
        a(p, p) = c * c * app - 2.0 * s * c * apq + s * s * aqq;
        a(q, q) = s * s * app + 2.0 * s * c * apq + c * c * aqq;
        a(p, q) = a(q, p) = 0.0;
        for (size_t k = 0; k < N; ++k) {
            double vkp = v(k, p), vkq = v(k, q);
            v(k, p) = c * vkp - s * vkq;
            v(k, q) = s * vkp + c * vkq;
        }
    }
    Eigen result;
    result.vectors = v;
    // Eigenvalues stay in diagonal order, unsorted, so values[i] always pairs with column i of
    // vectors.
    for (size_t i = 0; i < N; ++i) result.values[i] = a(i, i);
    return result;
}

template <size_t N>
std::array<double, N> PrismOptimizerN<N>::compute_update(std::span<const double> gradient) {
    // Throws before the covariance is touched, so a short gradient leaves the state unchanged.
    if (gradient.size() < N)
        throw ValueError("gradient needs " + std::to_string(N) + " values, got " + std::to_string(gradient.size()));
    // Each entry once, written to both mirrored positions: (1 - beta) g(i)
    // g(j) and (1 - beta) g(j) g(i) may round apart.
    for (size_t i = 0; i < N; ++i) {
        for (size_t j = i; j < N; ++j) {
            // Example with the fresh diagonal 0.0001 and g_i = g_j = 1: 0.95 * 0.0001 + 0.05 * 1 =
            // 0.050095.
            double v = beta * covariance(i, j) + (1.0 - beta) * gradient[i] * gradient[j];
            covariance(i, j) = covariance(j, i) = v;
        }
    }

    auto [v, lambda] = covariance.jacobi_eigendecomposition();
    std::array<double, N> y{};
    for (size_t i = 0; i < N; ++i) {
        // The absolute value covers eigenvalues made negative by rounding; epsilon keeps a zero
        // eigenvalue finite: lambda 0 gives scale 1/sqrt(1e-6) = 1000.
        double scale = 1.0 / std::sqrt(std::fabs(lambda[i]) + epsilon);
        double sum = 0.0;
        // Column i of v is eigenvector i, so this sum is component i of V^T g.
        for (size_t j = 0; j < N; ++j) sum += v(j, i) * gradient[j];
        y[i] = sum * scale;
    }
    std::array<double, N> step{};
    for (size_t i = 0; i < N; ++i) {
        double sum = 0.0;
        // Multiplying by V returns the scaled coordinates to the original weight axes.
        for (size_t j = 0; j < N; ++j) sum += v(i, j) * y[j];
        step[i] = learning_rate * sum;
    }
    return step;
}

template <size_t N>
double PrismOptimizerN<N>::condition_number() const {
    auto eigen = covariance.jacobi_eigendecomposition();
    // NaN values are skipped by the maximum and the minimum.
    double largest = -std::numeric_limits<double>::infinity();
    double smallest = std::numeric_limits<double>::infinity();
    for (double l : eigen.values) {
        if (std::isnan(l)) continue;
        largest = std::max(largest, l);
        smallest = std::min(smallest, l);
    }
    // With the floors a zero or negative smallest eigenvalue gives a large finite result: largest
    // 0.04, smallest 0 gives sqrt(0.04 / 1e-10) = 20000.
    largest = std::max(largest, 1e-10);
    smallest = std::max(smallest, 1e-10);
    return std::sqrt(largest / smallest);
}

ResonanceDiagnostics resonance_diagnostics(const PrismOptimizer5& optimizer) {
    const SymMatrix5& c = optimizer.covariance;
    auto [v, lambda] = c.jacobi_eigendecomposition();

    // The last index of the largest |V(4, j)|; NaN counts as largest.
    auto above_or_equal = [](double x, double best) {
        if (std::isnan(x)) return true;
        if (std::isnan(best)) return false;
        return x >= best;
    };
    // Starting from column 0 and replacing on >= leaves ties with the later column.
    size_t k = 0;
    double best = std::fabs(v(4, 0));
    for (size_t j = 1; j < 5; ++j) {
        double m = std::fabs(v(4, j));
        if (above_or_equal(m, best)) {
            best = m;
            k = j;
        }
    }

    ResonanceDiagnostics d;
    d.alignment = std::fabs(v(4, k));
    d.eigenvalue = lambda[k];
    double total = 0.0;
    for (double l : lambda) total += std::fabs(l);
    // The fallback 0.2 equals one fifth of the total when the whole spectrum is near zero.
    d.energy_fraction = total > 1e-15 ? std::fabs(lambda[k]) / total : 0.2;
    // Correlation coefficients from the covariance entries; each variance is floored at 1e-15 so
    // an axis with no variance gives a finite value.
    for (size_t j = 0; j < 4; ++j)
        d.correlations[j] = c(4, j) / std::sqrt(std::max(c(j, j), 1e-15) * std::max(c(4, 4), 1e-15));
    // The fresh value 0.0001 that from_4d puts at (4, 4) stays below this threshold until
    // gradients raise the resonance variance.
    d.is_calibrated = c(4, 4) > 0.0005;
    return d;
}

PrismOptimizer5 from_4d(const PrismOptimizer4& optimizer) {
    PrismOptimizer5 out;
    // Starting from all zeros leaves the new off-diagonal entries of row and column 4 at 0.
    out.covariance = SymMatrix5{};
    for (size_t i = 0; i < 4; ++i)
        for (size_t j = 0; j < 4; ++j) out.covariance(i, j) = optimizer.covariance(i, j);
    out.covariance(4, 4) = 0.0001;
    out.beta = optimizer.beta;
    out.learning_rate = optimizer.learning_rate;
    out.epsilon = optimizer.epsilon;
    return out;
}

template struct SymMatrixN<4>;
template struct SymMatrixN<5>;
template struct PrismOptimizerN<4>;
template struct PrismOptimizerN<5>;

}  // namespace corvane
