// Levenberg-Marquardt iteration shared by every objective of the engine: the
// weighted residual sum of squares after variable projection, the Poisson
// deviance, and the global sum over pixels.
//
// A Problem supplies
//   bool evaluate(const double* x, double& objective)  - trial point, false when invalid
//   void accept()                                       - the last trial becomes current
//   void linearise()                                    - H and g at the current point
//   bool step(double damping, double* p, double& predicted)
//        - p solving (H + damping diag H) p = -g, and the predicted decrease
//          p^T H p + 2 damping p^T diag(H) p; false when the system is singular
//   void bound(double* x) const                         - moves a trial point onto the
//        feasible set (parameters bounded below by 0 are clipped there): the step
//        becomes the projected step (projected Levenberg-Marquardt, C. Kanzow,
//        N. Yamashita, M. Fukushima, J. Comput. Appl. Math. 172 (2004) 375)
// with the quadratic model F(x + p) ~ F(x) + 2 g^T p + p^T H p (H = J^T J for
// least squares, the Fisher information for the deviance). DenseSystem provides
// step() for problems small enough to hold H whole.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "engine_internal.hpp"

namespace quandrel::engine::detail {

// Stopping rules. The iteration has converged when an accepted step moved no
// parameter by more than kStepTolerance (relative to the parameter, or absolute
// below 1: rates are searched as ln lambda), when an accepted step's actual and
// predicted decreases are both below `tolerance` of the objective, or when the full
// Gauss-Newton step would gain less than that (the Newton decrement g^T H^-1 g).
// kObjectiveTolerance is far below rounding, so that by default the step rule
// stops: near the minimum the objective is flat, and a relative decrease of 1e-10
// still leaves the parameters 1e-5 of their standard errors away (a looser
// tolerance serves starting points). An objective below its rounding floor is an
// exact fit. When no damped step lowers the objective any more, or the possible
// gain is below the floor, the objective's own rounding hides the last decreases (a
// residual of 1e-6 on data of order 1 carries a relative rounding of ~1e-10):
// undamped Gauss-Newton steps then finish the job, accepted while each contracts by
// kPolishContraction and leaves the objective within kPolishSlack of its value,
// until one is below kStepTolerance (at most kPolishSteps of them); failing that,
// the point has converged if its decrement is below kRoundingDecrement of the
// objective or below the floor.
constexpr double kObjectiveTolerance = 1e-20;
constexpr double kDecrementTolerance = kObjectiveTolerance;
constexpr double kRoundingDecrement = 1e-6;
constexpr double kPolishContraction = 0.5;
constexpr double kPolishSlack = 1e-6;
constexpr int kPolishSteps = 12;
// The least-squares start of a Poisson fit only needs to be near the optimum: the
// deviance iteration converges to the full tolerance from there.
constexpr double kStartTolerance = 1e-3;
// Rounding level of an objective: its terms are computed with a relative error of
// a few ulps, so gains below kRounding * eps * (sum of the terms' scale) are noise.
constexpr double kRounding = kRoundingUlps;

// Marquardt parameter at the start (relative to diag H), and beyond which the
// iteration gives up: the step would be below rounding of every parameter.
constexpr double kInitialDamping = 1e-3;
constexpr double kMaximalDamping = 1e16;

/// What one run of the iteration is asked to do (every field is a stopping rule or
/// its threshold).
struct LmOptions {
    /// Accepted and rejected steps allowed; the run stops unconverged after them.
    std::int32_t max_iterations = 200;
    /// Relative decrease of the objective (actual and predicted, and the Newton
    /// decrement) below which the run has converged: kObjectiveTolerance for a final
    /// fit, kStartTolerance for a start point.
    double tolerance = kObjectiveTolerance;
    /// Rounding level of the objective (squares_floor, deviance_floor): an objective
    /// or a gain below it is noise.
    double floor = 0.0;
    /// Largest relative move of a parameter (absolute below 1) that still counts as a step.
    double step_tolerance = kStepTolerance;
    /// Set by another thread to stop between iterations; nullptr: never.
    const std::atomic<bool>* cancel = nullptr;
};

/// Outcome of one run.
struct LmSummary {
    StopReason stop = StopReason::invalid_start;  ///< the rule that stopped the run (one per rule)
    bool valid = false;      ///< the start point could be evaluated
    bool converged = false;  ///< the point is a minimum to the tolerances
    std::int32_t iterations = 0;  ///< steps tried, accepted or not, and polishing steps
    double objective = std::numeric_limits<double>::quiet_NaN();  ///< at the final point
};

/// Rounding level of a sum of squares whose terms are at most the squares in `scale`
/// (here sum (w y)^2): the residuals are exact to ~kRounding ulps of w y.
inline double squares_floor(double scale) {
    const double e = kRounding * std::numeric_limits<double>::epsilon();
    return e * e * scale;
}
/// Rounding level of a deviance of counts summing to `total`: each term
/// mu - y + y ln(y/mu) is exact to about 2 ulps of y near the optimum.
inline double deviance_floor(double total) { return 4.0 * std::numeric_limits<double>::epsilon() * total; }

/// H and g held whole (a few dozen unknowns at most), with the damped solve.
struct DenseSystem {
    std::size_t m = 0;
    std::vector<double> h, g, a, diag;

    void resize(std::size_t size) {
        m = size;
        h.assign(m * m, 0.0);
        g.assign(m, 0.0);
        a.assign(m * m, 0.0);
        diag.assign(m, 0.0);
    }
    /// Call after filling h and g: the scale of the damping.
    void finish() {
        for (std::size_t i = 0; i < m; ++i) {
            const double d = h[i * m + i];
            diag[i] = d > 0.0 ? d : 1.0;
        }
    }
    bool step(double damping, double* p, double& predicted) {
        std::copy(h.begin(), h.end(), a.begin());
        for (std::size_t i = 0; i < m; ++i) a[i * m + i] += damping * diag[i];
        if (!cholesky(a.data(), m)) return false;
        for (std::size_t i = 0; i < m; ++i) p[i] = -g[i];
        cholesky_solve(a.data(), m, p);
        double php = 0.0;
        double pdp = 0.0;
        for (std::size_t i = 0; i < m; ++i) {
            double hp = 0.0;
            for (std::size_t j = 0; j < m; ++j) hp += h[i * m + j] * p[j];
            php += p[i] * hp;
            pdp += p[i] * diag[i] * p[i];
        }
        predicted = php + 2.0 * damping * pdp;
        return true;
    }
};

struct LmScratch {
    std::vector<double> p, x_trial;
};

/// The largest step relative to its parameter (absolute below 1).
inline double relative_step(const double* p, const double* x, std::size_t m) {
    double largest = 0.0;
    for (std::size_t i = 0; i < m; ++i) largest = std::max(largest, std::abs(p[i]) / std::max(1.0, std::abs(x[i])));
    return largest;
}

/// Undamped Gauss-Newton steps from the current point (see kPolishContraction);
/// true when a step fell below kStepTolerance.
template <class Problem>
bool gauss_newton_polish(Problem& problem, double* x, std::size_t m, LmScratch& s, double& f, LmSummary& out,
                         double step_tolerance) {
    double previous = std::numeric_limits<double>::infinity();
    for (int step = 0; step < kPolishSteps; ++step) {
        problem.linearise();
        double predicted = 0.0;
        if (!problem.step(0.0, s.p.data(), predicted)) return false;
        const double largest = relative_step(s.p.data(), x, m);
        if (largest <= step_tolerance) return true;
        if (!(largest <= kPolishContraction * previous)) return false;
        for (std::size_t i = 0; i < m; ++i) s.x_trial[i] = x[i] + s.p[i];
        problem.bound(s.x_trial.data());
        double f_trial = 0.0;
        if (!problem.evaluate(s.x_trial.data(), f_trial) || !(f_trial <= f * (1.0 + kPolishSlack))) return false;
        problem.accept();
        for (std::size_t i = 0; i < m; ++i) x[i] = s.x_trial[i];
        f = f_trial;
        out.objective = f;
        ++out.iterations;
        previous = largest;
    }
    return false;
}

/// True when the run was asked to stop (FitOptions::cancel).
inline bool cancelled(const std::atomic<bool>* cancel) {
    return cancel != nullptr && cancel->load(std::memory_order_relaxed);
}

template <class Problem>
LmSummary levenberg_marquardt(Problem& problem, double* x, std::size_t m, const LmOptions& options, LmScratch& s) {
    LmSummary out;
    double f = 0.0;
    if (!problem.evaluate(x, f)) return out;
    problem.accept();
    out.valid = true;
    out.objective = f;
    out.stop = StopReason::max_iterations;
    s.p.resize(m);
    s.x_trial.resize(m);
    const double tolerance = options.tolerance;
    const double floor = options.floor;
    double damping = kInitialDamping;
    double growth = 2.0;
    bool fresh = true;  // the linearisation belongs to the current point
    double last_decrement = std::numeric_limits<double>::infinity();
    // At the rounding floor of the objective: polish the parameters, then stop.
    const auto settle = [&] {
        return gauss_newton_polish(problem, x, m, s, f, out, options.step_tolerance) ||
               last_decrement <= std::max(kRoundingDecrement * f, floor);
    };
    while (out.iterations < options.max_iterations) {
        if (cancelled(options.cancel)) {  // not converged; the caller discards the run
            out.stop = StopReason::cancelled;
            break;
        }
        if (!(f > floor)) {
            out.stop = StopReason::exact_fit;
            out.converged = true;  // exact fit, to rounding
            break;
        }
        if (fresh) {
            problem.linearise();
            fresh = false;
            // Newton decrement g^T H^-1 g: the decrease of the undamped step.
            double decrement = 0.0;
            if (problem.step(0.0, s.p.data(), decrement)) {
                last_decrement = decrement;
                if (decrement <= kDecrementTolerance / kObjectiveTolerance * tolerance * f) {
                    out.stop = StopReason::decrement;
                    out.converged = true;
                    break;
                }
            }
        }
        ++out.iterations;
        double predicted = 0.0;
        const bool step_ok = problem.step(damping, s.p.data(), predicted);
        if (step_ok) {
            for (std::size_t i = 0; i < m; ++i) s.x_trial[i] = x[i] + s.p[i];
            problem.bound(s.x_trial.data());
            for (std::size_t i = 0; i < m; ++i) s.p[i] = s.x_trial[i] - x[i];
        }
        double f_trial = 0.0;
        if (step_ok && problem.evaluate(s.x_trial.data(), f_trial) && f_trial < f) {
            const double actual = f - f_trial;
            problem.accept();
            for (std::size_t i = 0; i < m; ++i) x[i] = s.x_trial[i];
            const double level = tolerance * f_trial;
            const bool short_step = relative_step(s.p.data(), x, m) <= options.step_tolerance;
            const bool small = short_step || (actual <= level && predicted <= level);
            f = f_trial;
            out.objective = f;
            fresh = true;
            if (small) {
                out.stop = short_step ? StopReason::small_step : StopReason::small_decrease;
                out.converged = true;
                break;
            }
            // Nielsen's update of the damping (H. B. Nielsen, IMM-REP-1999-05).
            const double rho = predicted > 0.0 ? actual / predicted : 1.0;
            const double t = 2.0 * rho - 1.0;
            damping *= std::max(1.0 / 3.0, 1.0 - t * t * t);
            growth = 2.0;
        } else if (step_ok && predicted <= floor) {
            out.stop = StopReason::rounding;
            out.converged = settle();  // the possible gain is below rounding
            break;
        } else {
            damping *= growth;
            growth *= 2.0;
            if (damping > kMaximalDamping) {
                out.stop = StopReason::damping_limit;
                out.converged = settle();
                break;
            }
        }
    }
    return out;
}

}  // namespace quandrel::engine::detail
