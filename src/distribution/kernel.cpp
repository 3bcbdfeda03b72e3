// The grid of decay times, the kernel on it and the penalty's Gram matrix.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include "distribution_internal.hpp"
#include "quandrel_engine.hpp"

namespace quandrel::distribution {

namespace detail {

[[noreturn]] void fail(const char* where, const std::string& what) {
    throw std::invalid_argument(std::string(where) + ": " + what);
}

PenaltyEntries nonzero_entries(const RealVector& matrix, std::size_t columns) {
    PenaltyEntries out;
    for (std::size_t j = 0; j < columns; ++j) {
        for (std::size_t k = 0; k < columns; ++k) {
            const double v = matrix[j * columns + k];
            if (v != 0.0) out.push_back({j, k, v});
        }
    }
    return out;
}

}  // namespace detail

RealVector log_grid(double lo, double hi, std::size_t n) {
    RealVector out(n);
    if (n == 0) return out;
    out[0] = lo;
    if (n == 1) return out;
    // Each point from its index (no running product), so the grid has no drift.
    const double step = std::log(hi / lo) / static_cast<double>(n - 1);
    for (std::size_t j = 1; j + 1 < n; ++j) out[j] = lo * std::exp(step * static_cast<double>(j));
    out[n - 1] = hi;
    return out;
}

GridRange default_range(const RealVector& times, bool background, const char* where) {
    RealVector sorted;
    for (double t : times) {
        if (!std::isfinite(t)) detail::fail(where, "times must be finite");
        sorted.push_back(t);
    }
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    if (sorted.size() < 2) detail::fail(where, "need at least two distinct times");
    if (!(sorted.back() > 0.0)) detail::fail(where, "the last time must be positive");
    // A decay faster than the first spacing is gone before the second sample; one
    // slower than a few times the record is a constant over it.
    GridRange r;
    r.lo = sorted[1] - sorted[0];
    const double factor = background ? kGridEndFactorWithBackground : kGridEndFactor;
    r.hi = factor * sorted.back();
    if (!(r.hi > r.lo)) r.hi = kGridEndFactor * r.lo;
    return r;
}

RealVector kernel_matrix(const KernelSetup& setup, const char* where) {
    const std::size_t m = setup.decay_times.size();
    if (m == 0) detail::fail(where, "the grid of decay times is empty");
    for (std::size_t j = 0; j < m; ++j) {
        const double tau = setup.decay_times[j];
        if (!(tau > 0.0) || !std::isfinite(tau)) detail::fail(where, "decay times must be positive and finite");
        if (j > 0 && !(tau > setup.decay_times[j - 1])) detail::fail(where, "decay times must increase");
    }
    engine::DecayModel model;
    model.times = setup.times;
    model.binned = setup.binned;
    RealVector rates(m);
    for (std::size_t j = 0; j < m; ++j) rates[j] = 1.0 / setup.decay_times[j];
    for (double r : rates) {
        // 1/tau overflows for a subnormal tau.
        if (!std::isfinite(r)) detail::fail(where, "decay times must be positive and finite");
    }
    // The engine's basis: exp(-t/tau) at point samples, its mean over each bin when binned.
    const engine::BasisValues basis = engine::basis(model, rates, where);
    const std::size_t n = setup.times.size();
    const std::size_t cols = m + (setup.background ? 1 : 0);
    RealVector k(n * cols, 1.0);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < m; ++j) k[i * cols + j] = basis.columns[i * m + j];
    }
    return k;
}

RealVector penalty_gram(std::size_t grid_points, bool background, Penalty penalty) {
    const std::size_t cols = grid_points + (background ? 1 : 0);
    RealVector p(cols * cols, 0.0);
    if (penalty == Penalty::identity) {
        for (std::size_t j = 0; j < grid_points; ++j) p[j * cols + j] = 1.0;
        return p;
    }
    // L^T L of the second differences: each row (1, -2, 1) of L adds its outer product.
    const double row[3] = {1.0, -2.0, 1.0};
    for (std::size_t r = 0; r + 2 < grid_points; ++r) {
        for (std::size_t a = 0; a < 3; ++a) {
            for (std::size_t b = 0; b < 3; ++b) p[(r + a) * cols + (r + b)] += row[a] * row[b];
        }
    }
    return p;
}

}  // namespace quandrel::distribution
