// The map between the solver's rate variables and the rates lambda_j.
//
// Today every rate is free and searched as theta_j = ln lambda_j: positive by
// construction, and steps in theta are relative steps in lambda, which suits rates
// spread over decades. The map is the only place that knows this: the objectives
// turn variables into rates with to_rates(), start points into variables with
// to_variables(), and derivatives in lambda into derivatives in the variable with
// slope() (the chain rule d/d theta = (d lambda / d theta) d/d lambda). The
// covariance is computed in lambda itself (the report's information matrix has the
// derivatives in lambda), so the variables never reach the user; to_rate_covariance()
// carries a covariance in the variables over for a solver that has one.
//
// A bounded rate is a change here (and in the arguments that ask for it, which reach
// the map through the prepared model in of()): another transform, its inverse and its
// slope; the objectives, the layout and the report are untouched (the covariance is
// computed in lambda). A fixed rate has no variable: variables() < K, rate_of()
// skips it, and the layout counts variables() instead of K in its nonlinear block.
#pragma once

#include <cmath>
#include <cstddef>

#include "engine_internal.hpp"

namespace quandrel::engine::detail {

class RateMap {
public:
    explicit RateMap(std::size_t rates) : rates_(rates) {}
    /// The map of a model's K rates: every one free, as ln lambda.
    static RateMap of(const PreparedModel&, std::size_t rates) { return RateMap(rates); }

    /// Number of rates K.
    std::size_t rates() const { return rates_; }
    /// Number of solver variables for the rates.
    std::size_t variables() const { return rates_; }
    /// Rate that variable v moves.
    std::size_t rate_of(std::size_t v) const { return v; }

    /// lambda from the variables x[0..variables()).
    void to_rates(const double* x, double* rates) const {
        for (std::size_t j = 0; j < rates_; ++j) rates[j] = std::exp(x[j]);
    }
    /// Variables from rates (> 0).
    void to_variables(const double* rates, double* x) const {
        for (std::size_t j = 0; j < rates_; ++j) x[j] = std::log(rates[j]);
    }
    /// d lambda_(rate_of(v)) / d x_v at the given rates.
    double slope(std::size_t v, const double* rates) const { return rates[rate_of(v)]; }

    /// Covariance of the rates from that of the variables: S C S with S = diag(slope);
    /// `cov` is m x m and the rate variables sit at `index[v]` (m-sized row-major).
    template <class Index>
    void to_rate_covariance(const double* rates, std::size_t m, Index index, double* cov) const {
        for (std::size_t v = 0; v < variables(); ++v) {
            const double s = slope(v, rates);
            const std::size_t a = index(v);
            for (std::size_t c = 0; c < m; ++c) {
                cov[a * m + c] *= s;
                cov[c * m + a] *= s;
            }
        }
    }

private:
    std::size_t rates_;
};

}  // namespace quandrel::engine::detail
