// The engine's small shared parts: where each parameter sits, the map between the
// solver's rate variables and the rates, the noise table, and the stopping rules
// of the Levenberg-Marquardt iteration as its summary reports them.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <set>
#include <vector>

#include "engine/engine_internal.hpp"
#include "engine/levenberg_marquardt.hpp"
#include "engine/noise_models.hpp"
#include "engine/parameter_layout.hpp"
#include "engine/rate_map.hpp"
#include "quandrel_engine.hpp"

namespace {

namespace qe = quandrel::engine;
namespace qd = quandrel::engine::detail;

// Runs all 12 combinations of K from 1 to 3 with and without background and shift. The parameter
// count is m = 2K + background + shift, so K = 2 with both flags gives 6, with the shift at slot
// 5. Each solver index must land inside 0..m-1, and no two may share a slot. Amplitudes occupy
// solver slots 0..K-1 and rates start at linear().
TEST(EngineLayout, BlocksMapOntoTheReportOrderOneToOne) {
    for (std::size_t k = 1; k <= 3; ++k) {
        for (bool background : {false, true}) {
            for (bool shift : {false, true}) {
                SCOPED_TRACE(testing::Message() << "K=" << k << " background=" << background << " shift=" << shift);
                const qd::ParameterLayout layout{k, background, shift};
                const std::size_t m = layout.parameters();
                ASSERT_EQ(m, 2 * k + background + shift);
                std::set<std::size_t> seen;
                for (std::size_t i = 0; i < m; ++i) {
                    const std::size_t r = layout.report_index(i);
                    // Checking the range before inserting is what lets m distinct values prove the
                    // map is a permutation of 0..m-1; without it an out-of-range index could still
                    // make the set size m.
                    ASSERT_LT(r, m);
                    seen.insert(r);
                }
                EXPECT_EQ(seen.size(), m);  // a permutation: no two parameters share a slot
                for (std::size_t j = 0; j < k; ++j) {
                    EXPECT_EQ(layout.report_index(j), layout.amplitude(j));
                    EXPECT_EQ(layout.report_index(layout.linear() + j), layout.rate(j));
                }
                if (background) {
                    EXPECT_EQ(layout.report_index(layout.linear_background()), layout.background_index());
                }
                if (shift) {
                    EXPECT_EQ(layout.report_index(layout.linear() + layout.nonlinear_shift()), layout.shift_index());
                    EXPECT_EQ(layout.shift_index(), m - 1);  // delta last, as documented for the covariance
                }
            }
        }
    }
}

// One pixel of 40 exact samples at t = 0, 0.1, ..., 3.9 from 3e^-t + 0.5e^-0.2t + 0.1, fitted with
// a free background from starting rates 1.5 and 0.1.
TEST(EngineLayout, ResultsAreSizedByTheLayout) {
    qe::DecayModel model;
    for (int i = 0; i < 40; ++i) model.times.push_back(0.1 * i);
    model.background = qe::Background::fit;
    std::vector<double> y(40);
    for (int i = 0; i < 40; ++i) y[i] = 3.0 * std::exp(-model.times[i]) + 0.5 * std::exp(-0.2 * model.times[i]) + 0.1;
    const double rates[] = {1.5, 0.1};
    qe::PixelData data;
    data.values = y.data();
    data.pixels = 1;
    data.samples = 40;
    data.start_rates = rates;
    data.rate_rows = 1;
    data.components = 2;
    const qe::FitResults r = qe::fit_decays(model, data, qe::FitOptions{});
    // A layout of 2 components with a background and no shift gives 5 parameters, so the
    // covariance is read as a 5 by 5 row-major block where index*5 + index is a diagonal entry.
    const qd::ParameterLayout layout{2, true, false};
    ASSERT_EQ(r.parameters, layout.parameters());
    ASSERT_EQ(r.status[0], qe::Status::ok);
    // The covariance's rate slots carry the rates' variances (rates near 1 and 0.2:
    // their errors are small but positive), and the background slot its own.
    EXPECT_GT(r.covariance[layout.rate(0) * 5 + layout.rate(0)], 0.0);
    EXPECT_GT(r.covariance[layout.background_index() * 5 + layout.background_index()], 0.0);
    // The data carry no noise, so the first component's rate and the background must come back at
    // their generating values 1 and 0.1 to within 1e-8.
    EXPECT_NEAR(r.rates[0], 1.0, 1e-8);
    EXPECT_NEAR(r.background[0], 0.1, 1e-8);
}

TEST(EngineRateMap, VariablesRoundTripAndSlopeIsTheDerivative) {
    // The rates span ten orders of magnitude so that the round trip and slope are checked far from
    // 1 in both directions.
    const std::vector<double> rates = {1e-6, 3e-3, 1.0, 7.5, 2e4};
    const qd::RateMap map(rates.size());
    ASSERT_EQ(map.variables(), rates.size());
    std::vector<double> x(map.variables()), back(rates.size()), plus(rates.size()), minus(rates.size());
    map.to_variables(rates.data(), x.data());
    map.to_rates(x.data(), back.data());
    // exp(ln lambda) carries the rounding of ln lambda, eps |ln lambda| relative.
    for (std::size_t j = 0; j < rates.size(); ++j) {
        EXPECT_NEAR(back[j], rates[j], 4e-16 * (1.0 + std::abs(std::log(rates[j]))) * rates[j]);
    }
    // Central difference of lambda in each variable: error O(h^2) relative.
    const double h = 1e-5;
    for (std::size_t v = 0; v < map.variables(); ++v) {
        std::vector<double> xp = x, xm = x;
        xp[v] += h;
        xm[v] -= h;
        map.to_rates(xp.data(), plus.data());
        map.to_rates(xm.data(), minus.data());
        // rate_of picks the single rate that variable v moves; the difference quotient is taken
        // only in that rate.
        const std::size_t j = map.rate_of(v);
        const double numeric = (plus[j] - minus[j]) / (2.0 * h);
        EXPECT_NEAR(map.slope(v, rates.data()), numeric, 1e-9 * std::abs(numeric)) << "variable " << v;
    }
}

TEST(EngineRateMap, CovarianceOfVariablesScalesToRates) {
    // var(lambda) = (d lambda / d x)^2 var(x); covariances with others scale once.
    const double rates[] = {2.0, 0.5};
    const qd::RateMap map(2);
    std::vector<double> cov = {1.0, 0.1, 0.2, 0.1, 2.0, 0.3, 0.2, 0.3, 3.0};  // (x_1, x_2, other)
    // The identity lambda places variable v at row and column v of the 3 by 3 matrix, leaving
    // index 2 as a parameter outside the map. The expected values imply a slope equal to the rate.
    // For example, var(x_1) = 1 becomes 2^2 * 1 = 4, and var(x_2) = 2 becomes 0.5^2 * 2 = 0.5.
    map.to_rate_covariance(rates, 3, [](std::size_t v) { return v; }, cov.data());
    EXPECT_DOUBLE_EQ(cov[0], 4.0);
    EXPECT_DOUBLE_EQ(cov[4], 0.5);
    EXPECT_DOUBLE_EQ(cov[1], 0.1 * 2.0 * 0.5);
    EXPECT_DOUBLE_EQ(cov[2], 0.2 * 2.0);
    EXPECT_DOUBLE_EQ(cov[6], 0.2 * 2.0);
    EXPECT_DOUBLE_EQ(cov[8], 3.0);
}

TEST(EngineNoise, EveryModelHasOneEntryWithItsChiSquareAndInformation) {
    for (qe::Noise noise : {qe::Noise::gaussian, qe::Noise::poisson}) {
        EXPECT_EQ(qd::noise_model(noise).noise, noise);
    }
    const qd::NoiseModel& gauss = qd::noise_model(qe::Noise::gaussian);
    const qd::NoiseModel& poisson = qd::noise_model(qe::Noise::poisson);
    // Gaussian: weight w = 1/sigma; chi^2 term ((y - mu)/sigma)^2.
    EXPECT_EQ(gauss.start_weight, nullptr);
    // For the Gaussian entry, information is the squared weight: 0.5^2 = 0.25. The chi-square term
    // is then (7 - 5)^2 * 0.25 = 1.
    const double s = gauss.information(5.0, 0.5);
    EXPECT_DOUBLE_EQ(s, 0.25);
    EXPECT_DOUBLE_EQ(gauss.chi2_term(7.0, 5.0, s), 1.0);
    // Poisson: variance mu; no information and no term where mu <= 0 (mu = y = 0 bins).
    const double sp = poisson.information(4.0, 1.0);
    EXPECT_DOUBLE_EQ(sp, 0.25);
    EXPECT_DOUBLE_EQ(poisson.chi2_term(6.0, 4.0, sp), 1.0);
    // Zero and NaN means yield zero information, so such bins add nothing to the normal equations.
    EXPECT_EQ(poisson.information(0.0, 1.0), 0.0);
    EXPECT_EQ(poisson.chi2_term(0.0, 0.0, 0.0), 0.0);
    EXPECT_EQ(poisson.information(std::numeric_limits<double>::quiet_NaN(), 1.0), 0.0);
    // Neyman weights 1/sqrt(max(y, 1)): empty bins weigh as one count.
    ASSERT_NE(poisson.start_weight, nullptr);
    EXPECT_DOUBLE_EQ(poisson.start_weight(0.0), 1.0);
    EXPECT_DOUBLE_EQ(poisson.start_weight(16.0), 0.25);
    EXPECT_TRUE(poisson.counts && poisson.deviance && !poisson.takes_weights);
    EXPECT_TRUE(!gauss.counts && !gauss.deviance && gauss.takes_weights);
}

/// Least squares of y_i = exp(-x t_i) in one parameter x, with its Jacobian.
class OneRate {
public:
    OneRate(std::vector<double> t, std::vector<double> y) : t_(std::move(t)), y_(std::move(y)) {}
    // Returns false for a non-finite parameter, which is how the NaN start in the summary test
    // becomes invalid_start. Otherwise it returns the plain sum of squared residuals at the trial
    // point and remembers that point.
    bool evaluate(const double* x, double& objective) {
        if (!std::isfinite(x[0])) return false;
        double f = 0.0;
        for (std::size_t i = 0; i < t_.size(); ++i) {
            const double r = std::exp(-x[0] * t_[i]) - y_[i];
            f += r * r;
        }
        trial_ = x[0];
        objective = f;
        return true;
    }
    // Only an accepted trial becomes current_, so linearise always expands about the last accepted
    // point. A rejected evaluation leaves the system unchanged.
    void accept() { current_ = trial_; }
    // Builds the one-parameter Gauss-Newton system at current_ with derivative d = -t e^(-x t): h
    // = sum d^2 and g = sum d * residual. finish() is called after both are set.
    void linearise() {
        system_.resize(1);
        double h = 0.0, g = 0.0;
        for (std::size_t i = 0; i < t_.size(); ++i) {
            const double e = std::exp(-current_ * t_[i]);
            const double d = -t_[i] * e;
            h += d * d;
            g += d * (e - y_[i]);
        }
        system_.h[0] = h;
        system_.g[0] = g;
        system_.finish();
    }
    bool step(double damping, double* p, double& predicted) { return system_.step(damping, p, predicted); }
    // The parameter is unconstrained, so bounding is a no-op.
    void bound(double*) const {}

private:
    std::vector<double> t_, y_;
    double current_ = 0.0, trial_ = 0.0;
    qd::DenseSystem system_;
};

// 30 samples at t = 0..2.9, perturbed by noise times -1, 0 and +1 in turn. For example, i = 0, 1
// and 2 add -noise, 0 and +noise.
OneRate decay(double rate, double noise) {
    std::vector<double> t, y;
    for (int i = 0; i < 30; ++i) {
        t.push_back(0.1 * i);
        y.push_back(std::exp(-rate * t.back()) + noise * ((i % 3) - 1.0));
    }
    return OneRate(t, y);
}

TEST(EngineLevenbergMarquardt, SummaryNamesTheRuleThatStopped) {
    struct Case {
        const char* name;
        double start;
        double noise;
        std::int32_t max_iterations;
        bool cancel;
        qe::StopReason stop;
        bool converged;
    };
    // Each case stops the solver by a different rule before convergence, so converged is false in
    // all three.
    const Case cases[] = {
        {"start not evaluable", std::numeric_limits<double>::quiet_NaN(), 0.0, 50, false, qe::StopReason::invalid_start,
         false},
        {"iteration cap", 9.0, 1e-3, 1, false, qe::StopReason::max_iterations, false},
        {"cancelled", 9.0, 1e-3, 50, true, qe::StopReason::cancelled, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OneRate problem = decay(2.0, c.noise);
        qd::LmScratch scratch;
        // The flag is raised before the call, so the run stops as cancelled even with 50
        // iterations allowed.
        std::atomic<bool> cancel{c.cancel};
        qd::LmOptions options;
        options.max_iterations = c.max_iterations;
        options.cancel = &cancel;
        double x = c.start;
        const qd::LmSummary summary = qd::levenberg_marquardt(problem, &x, 1, options, scratch);
        EXPECT_EQ(summary.stop, c.stop);
        EXPECT_EQ(summary.converged, c.converged);
        // Only an unevaluable start leaves the summary invalid. Stopping on the cap or on
        // cancellation still reports a valid state.
        EXPECT_EQ(summary.valid, c.stop != qe::StopReason::invalid_start);
    }
}

TEST(EngineLevenbergMarquardt, ConvergedRunsStopByAConvergenceRule) {
    // Exact data end at the rounding floor; noisy data at a step or gain below the
    // tolerances; a start at the minimum stops on the Newton decrement at once.
    for (double noise : {0.0, 1e-3}) {
        SCOPED_TRACE(noise);
        OneRate problem = decay(2.0, noise);
        qd::LmScratch scratch;
        qd::LmOptions options;
        // The rounding floor is sized from the 30 samples, which lets the exact-data run stop on
        // reaching it.
        options.floor = qd::squares_floor(30.0);
        double x = 0.5;
        const qd::LmSummary first = qd::levenberg_marquardt(problem, &x, 1, options, scratch);
        ASSERT_TRUE(first.converged);
        EXPECT_NE(first.stop, qe::StopReason::max_iterations);
        EXPECT_NE(first.stop, qe::StopReason::cancelled);
        // Exact data must reach rate 2 to 1e-12. The -1, 0, +1 perturbation only moves the
        // minimum, so 1e-2 suffices.
        EXPECT_NEAR(x, 2.0, noise == 0.0 ? 1e-12 : 1e-2);
        if (noise > 0.0) {
            // Restarting from the converged x reuses the same problem and scratch. The first check
            // at the minimum must already stop on the Newton decrement, without a single
            // iteration.
            const qd::LmSummary again = qd::levenberg_marquardt(problem, &x, 1, options, scratch);
            EXPECT_TRUE(again.converged);
            EXPECT_EQ(again.stop, qe::StopReason::decrement);
            EXPECT_EQ(again.iterations, 0);
        }
    }
}

}  // namespace
