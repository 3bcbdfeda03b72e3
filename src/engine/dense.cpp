// Small dense linear algebra of the solver (at most a few dozen unknowns): written
// out so that every processor computes the same bits in the same order.
#include <cmath>
#include <limits>

#include "engine_internal.hpp"

namespace quandrel::engine::detail {

namespace {

// A matrix whose equilibrated Cholesky pivots fall below this (squared pivot
// relative to a unit diagonal, i.e. condition beyond ~1e13) is treated as singular:
// its inverse would be dominated by rounding.
constexpr double kRankTolerance = 1e-13;

// A Gram-Schmidt column that keeps less than this share of its norm after
// projection is numerically dependent on the earlier columns.
constexpr double kDependentColumn = 1e-12;

}  // namespace

bool cholesky(double* a, std::size_t m) {
    for (std::size_t j = 0; j < m; ++j) {
        double d = a[j * m + j];
        for (std::size_t k = 0; k < j; ++k) d -= a[j * m + k] * a[j * m + k];
        if (!(d > 0.0) || !std::isfinite(d)) return false;
        const double root = std::sqrt(d);
        a[j * m + j] = root;
        for (std::size_t i = j + 1; i < m; ++i) {
            double s = a[i * m + j];
            for (std::size_t k = 0; k < j; ++k) s -= a[i * m + k] * a[j * m + k];
            a[i * m + j] = s / root;
        }
    }
    return true;
}

void cholesky_solve(const double* l, std::size_t m, double* b) {
    for (std::size_t i = 0; i < m; ++i) {
        double s = b[i];
        for (std::size_t k = 0; k < i; ++k) s -= l[i * m + k] * b[k];
        b[i] = s / l[i * m + i];
    }
    for (std::size_t i = m; i-- > 0;) {
        double s = b[i];
        for (std::size_t k = i + 1; k < m; ++k) s -= l[k * m + i] * b[k];
        b[i] = s / l[i * m + i];
    }
}

void cholesky_solve_columns(const double* l, std::size_t m, double* b, std::size_t r) {
    for (std::size_t i = 0; i < m; ++i) {
        double* bi = b + i * r;
        for (std::size_t c = 0; c < r; ++c) {
            double s = bi[c];
            for (std::size_t k = 0; k < i; ++k) s -= l[i * m + k] * b[k * r + c];
            bi[c] = s / l[i * m + i];
        }
    }
    for (std::size_t i = m; i-- > 0;) {
        double* bi = b + i * r;
        for (std::size_t c = 0; c < r; ++c) {
            double s = bi[c];
            for (std::size_t k = i + 1; k < m; ++k) s -= l[k * m + i] * b[k * r + c];
            bi[c] = s / l[i * m + i];
        }
    }
}

bool symmetric_inverse(const double* a, std::size_t m, double* inv, double* scratch) {
    // scratch: m*m factor followed by m scales and m columns.
    double* l = scratch;
    double* scale = scratch + m * m;
    double* column = scale + m;
    bool ok = true;
    for (std::size_t i = 0; i < m && ok; ++i) {
        const double d = a[i * m + i];
        ok = d > 0.0 && std::isfinite(d);
        if (ok) scale[i] = 1.0 / std::sqrt(d);
    }
    if (ok) {
        for (std::size_t i = 0; i < m; ++i) {
            for (std::size_t j = 0; j < m; ++j) l[i * m + j] = a[i * m + j] * scale[i] * scale[j];
        }
        ok = cholesky(l, m);
        for (std::size_t i = 0; i < m && ok; ++i) ok = l[i * m + i] * l[i * m + i] > kRankTolerance;
    }
    if (!ok) {
        for (std::size_t i = 0; i < m * m; ++i) inv[i] = std::numeric_limits<double>::infinity();
        return false;
    }
    for (std::size_t j = 0; j < m; ++j) {
        for (std::size_t i = 0; i < m; ++i) column[i] = i == j ? 1.0 : 0.0;
        cholesky_solve(l, m, column);
        for (std::size_t i = 0; i < m; ++i) inv[i * m + j] = column[i] * scale[i] * scale[j];
    }
    // Exactly symmetric: the upper triangle mirrors the lower.
    for (std::size_t i = 0; i < m; ++i) {
        for (std::size_t j = i + 1; j < m; ++j) inv[i * m + j] = inv[j * m + i];
    }
    return true;
}

bool gram_schmidt(double* a, std::size_t n, std::size_t l, double* r) {
    for (std::size_t i = 0; i < l * l; ++i) r[i] = 0.0;
    for (std::size_t j = 0; j < l; ++j) {
        double* q = a + j * n;
        const double norm0 = dot(q, q, n);
        // Two passes ("twice is enough"): the second removes what rounding left.
        for (int pass = 0; pass < 2; ++pass) {
            for (std::size_t k = 0; k < j; ++k) {
                const double* qk = a + k * n;
                const double d = dot(qk, q, n);
                for (std::size_t i = 0; i < n; ++i) q[i] -= d * qk[i];
                r[k * l + j] += d;
            }
        }
        double norm = dot(q, q, n);
        if (!(norm > kDependentColumn * kDependentColumn * norm0) || !std::isfinite(norm)) return false;
        norm = std::sqrt(norm);
        r[j * l + j] = norm;
        const double inverse = 1.0 / norm;
        for (std::size_t i = 0; i < n; ++i) q[i] *= inverse;
    }
    return true;
}

}  // namespace quandrel::engine::detail
