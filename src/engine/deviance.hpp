// The Poisson deviance of one pixel: the Problem that levenberg_marquardt()
// iterates, by Fisher scoring, for Poisson noise.
#pragma once

#include "engine_internal.hpp"
#include "levenberg_marquardt.hpp"
#include "parameter_layout.hpp"
#include "pixel_workspace.hpp"
#include "rate_map.hpp"

namespace quandrel::engine::detail {

/// Poisson deviance over all parameters x = (linear block A^ref_1..K, b if fitted;
/// nonlinear block: rate variables, delta if fitted); Fisher scoring as the
/// quadratic model.
class Deviance {
public:
    Deviance(const PreparedModel& model, const double* y, std::size_t k, bool nonnegative, Workspace& ws);
    const ParameterLayout& layout() const { return layout_; }
    const RateMap& rate_map() const { return rate_map_; }
    std::size_t size() const { return m_; }
    const PoissonState& current() const { return *cur_; }

    bool evaluate(const double* x, double& objective);
    void accept() { std::swap(cur_, trial_); }
    void linearise();
    bool step(double damping, double* p, double& predicted) { return system_.step(damping, p, predicted); }

    /// With non-negative amplitudes: the amplitudes and a fitted background of
    /// counts, the linear block of x, are clipped at 0.
    void bound(double* x) const {
        if (!nonnegative_) return;
        for (std::size_t j = 0; j < l_; ++j) x[j] = std::max(x[j], 0.0);
    }

    /// Smallest mean of the last trial point (also when it was rejected).
    double lowest_mean() const { return lowest_; }

    /// Replaces the linear parameters of x by ones that make every mean positive
    /// wherever a basis column is: the counts shared equally among the components
    /// (A_j = total / (K sum_i c_ij) > 0) and a fitted background raised to at least
    /// a thousandth of the mean count. Keeps the rates and shift of x. False when the
    /// basis at those rates is not finite or a column is zero throughout.
    bool positive_start(double* x, double counts);

private:
    /// Shift delta at point x.
    double shift_at(const double* x) const { return layout_.shift ? x[l_ + layout_.nonlinear_shift()] : model_.shift; }

    const PreparedModel& model_;
    const double* y_;
    ParameterLayout layout_;
    RateMap rate_map_;
    std::size_t k_, l_, m_;
    bool nonnegative_ = false;
    Workspace& ws_;
    double lowest_ = 0.0;
    PoissonState* cur_;
    PoissonState* trial_;
    DenseSystem& system_;
};

}  // namespace quandrel::engine::detail
