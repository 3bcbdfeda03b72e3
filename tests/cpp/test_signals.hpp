// Sample grids and exact decay sums shared by the decomposition tests.
#pragma once

#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

#include "quandrel.hpp"

namespace quandrel::testing {

// n times evenly spread over [lo, hi].
inline RealVector linear_times(std::size_t n, double lo, double hi) {
    RealVector t(n);
    for (std::size_t i = 0; i < n; ++i) t[i] = lo + static_cast<double>(i) * ((hi - lo) / static_cast<double>(n - 1));
    return t;
}

// n times spread geometrically over [lo, hi], so every decade is sampled alike.
inline RealVector log_times(std::size_t n, double lo, double hi) {
    RealVector t(n);
    for (std::size_t i = 0; i < n; ++i) t[i] = lo * std::pow(hi / lo, static_cast<double>(i) / static_cast<double>(n - 1));
    return t;
}

// Sum of amplitude*exp(-rate*t) over (amplitude, rate) terms.
inline RealVector decays(const RealVector& t, const std::vector<std::pair<double, double>>& terms) {
    RealVector f(t.size(), 0.0);
    for (std::size_t i = 0; i < t.size(); ++i) {
        for (const auto& [a, r] : terms) f[i] += a * std::exp(-r * t[i]);
    }
    return f;
}

}  // namespace quandrel::testing
