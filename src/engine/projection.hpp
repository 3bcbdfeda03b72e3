// Variable projection of one pixel's weighted least squares: the Problem that
// levenberg_marquardt() iterates for Gaussian noise and for the start of a Poisson fit.
#pragma once

#include "engine_internal.hpp"
#include "levenberg_marquardt.hpp"
#include "parameter_layout.hpp"
#include "pixel_workspace.hpp"
#include "rate_map.hpp"

namespace quandrel::engine::detail {

/// Variable projection (Golub-Pereyra) of the weighted residual w (y - b_fixed - Phi a)
/// onto the nonlinear block x = (rate variables, delta if fitted); the linear block
/// (amplitudes, b) is eliminated.
class Projection {
public:
    /// `target` is w (y - fixed b) over the window's samples, `w` the weights (nullptr: ones).
    Projection(const PreparedModel& model, const double* target, const double* w, std::size_t k, Workspace& ws);
    const ParameterLayout& layout() const { return layout_; }
    const RateMap& rate_map() const { return rate_map_; }
    std::size_t size() const { return layout_.nonlinear(); }
    const ProjectionState& current() const { return *cur_; }

    bool evaluate(const double* x, double& objective);
    void accept() { std::swap(cur_, trial_); }
    void linearise();
    bool step(double damping, double* p, double& predicted) { return system_.step(damping, p, predicted); }
    void bound(double*) const {}

private:
    double weight(std::size_t i) const { return w_ != nullptr ? w_[i] : 1.0; }

    const PreparedModel& model_;
    const double* target_;
    const double* w_;
    ParameterLayout layout_;
    RateMap rate_map_;
    std::size_t k_, l_, q_;
    Workspace& ws_;
    ProjectionState* cur_;
    ProjectionState* trial_;
    DenseSystem& system_;
};

}  // namespace quandrel::engine::detail
