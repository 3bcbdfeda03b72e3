// One pixel's fit: variable projection for weighted least squares, then, for
// Poisson noise, Fisher scoring on the deviance from that start; and the linear
// solve alone at given rates.
#include <algorithm>
#include <cmath>
#include <limits>

#include "deviance.hpp"
#include "engine_internal.hpp"
#include "levenberg_marquardt.hpp"
#include "noise_models.hpp"
#include "pixel_workspace.hpp"
#include "projection.hpp"

namespace quandrel::engine::detail {

namespace {
// Every result a failing fit never reaches is preset to this, so callers see NaN rather than
// values left over from an earlier pixel.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}

// Defined here, where pixel_workspace.hpp makes Workspace a complete type, because delete needs
// the complete type.
void WorkspaceDeleter::operator()(Workspace* w) const { delete w; }
Workspace* new_workspace() { return new Workspace(); }

// The fit runs in two stages. It first runs Levenberg-Marquardt on the nonlinear variables alone,
// with the linear block eliminated by the projection. If the noise model has no deviance, that
// least-squares point is the result. Otherwise it is the start of a second Levenberg-Marquardt run
// on the deviance over all m parameters. Early returns leave the NaN presets in place and set a
// status. Both stages reuse ws, so the workspace must not be shared between concurrent calls.
PixelFit fit_pixel(const PreparedModel& model, const double* y, const double* w, const double* start_rates,
                   std::size_t k, Noise noise, std::int32_t max_iterations, double step_tolerance, bool nonnegative,
                   Workspace& ws, const std::atomic<bool>* cancel) {
    PixelFit fit;
    const std::size_t n = model.samples;
    const ParameterLayout layout = ParameterLayout::of(model, k);
    const NoiseModel& noise_entry = noise_model(noise);
    fit.rates.assign(k, kNaN);
    const std::size_t l = layout.linear();
    fit.linear.assign(l, kNaN);
    fit.shift = kNaN;
    fit.objective = kNaN;
    bool finite = true;
    // A weight is checked only when weights are given; any NaN or infinity in y or w ends the fit
    // before the solver runs.
    for (std::size_t i = 0; i < n; ++i) finite = finite && std::isfinite(y[i]) && (w == nullptr || std::isfinite(w[i]));
    if (!finite) {
        fit.status = Status::non_finite;
        return fit;
    }
    const std::size_t m = layout.parameters();
    // At least one more sample than parameters is needed. For example, K = 2 with a fitted
    // background and shift gives L = 3 and q = 3, so m = 6 and seven samples are required.
    if (n < m + 1) {
        fit.status = Status::too_few;
        return fit;
    }
    // The user's weights are used unless the noise model has its own. The Poisson entry replaces
    // them with 1/sqrt(max(y, 1)): y = 0 gets weight 1 and y = 100 gets weight 0.1.
    const double* ls_weights = w;
    if (noise_entry.start_weight != nullptr) {
        // The noise model's own weights for the least-squares fit (Poisson: Neyman's).
        ws.weights.resize(n);
        for (std::size_t i = 0; i < n; ++i) ws.weights[i] = noise_entry.start_weight(y[i]);
        ls_weights = ws.weights.data();
    }
    ws.target.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The projection fits this weighted target with the fixed background value already
        // removed.
        ws.target[i] = (ls_weights != nullptr ? ls_weights[i] : 1.0) * (y[i] - model.background_value);
    }
    Projection projection(model, ws.target.data(), ls_weights, k, ws);
    const std::size_t q = projection.size();
    ws.x.resize(q);
    // The start rates become the rate map's variables, and the shift starts from the model's own
    // value.
    projection.rate_map().to_variables(start_rates, ws.x.data());
    if (layout.shift) ws.x[layout.nonlinear_shift()] = model.shift;
    // The weighted sum of squares of the target sets the objective floor of the least-squares run.
    const double scale = dot(ws.target.data(), ws.target.data(), n);
    LmOptions options;
    options.max_iterations = max_iterations;
    options.tolerance = noise_entry.least_squares_tolerance;
    options.floor = squares_floor(scale);
    options.step_tolerance = step_tolerance;
    options.cancel = cancel;
    const LmSummary ls = levenberg_marquardt(projection, ws.x.data(), q, options, ws.lm);
    fit.stop = ls.stop;
    if (!ls.valid) {
        // The start rates give no model (equal rates: dependent columns; or values
        // that are not finite): a status for the caller, who chose the start.
        fit.status = Status::invalid_start;
        return fit;
    }
    // Rates and shift are read from the projection's state at the best point, with amplitudes
    // still in the local origin.
    const ProjectionState& best = projection.current();
    fit.iterations = ls.iterations;
    if (!noise_entry.deviance) {
        fit.rates = best.rates;
        fit.linear = best.linear;
        fit.shift = best.shift;
        fit.objective = ls.objective;
        fit.converged = ls.converged;
        fit.status = ls.converged ? Status::ok : Status::not_converged;
        return fit;
    }
    // The deviance orders its variables linear block first, then the rate variables and the shift,
    // as one pixel's Poisson objective does.
    Deviance deviance(model, y, k, nonnegative, ws);
    RealVector& x = ws.x;
    x.resize(m);
    for (std::size_t j = 0; j < l; ++j) x[j] = best.linear[j];
    deviance.rate_map().to_variables(best.rates.data(), x.data() + l);
    if (layout.shift) x[l + layout.nonlinear_shift()] = best.shift;
    deviance.bound(x.data());
    // Least squares may leave mu <= 0 in a bin; a fitted background is then raised
    // just enough to make the start admissible for the deviance. Failing that (no
    // background, or a negative amplitude), the amplitudes start from the counts.
    double counts = 0.0;
    // The total count sets the deviance floor and is also what positive_start rebuilds amplitudes
    // from.
    for (std::size_t i = 0; i < n; ++i) counts += y[i];
    double start = 0.0;
    if (!deviance.evaluate(x.data(), start)) {
        if (layout.background && deviance.lowest_mean() <= 0.0) {
            // The background is raised by exactly enough to make the lowest mean 1e-3, because b
            // adds to every bin. For example, a lowest mean of -0.5 gives b += 0.501.
            x[layout.linear_background()] += 1e-3 - deviance.lowest_mean();
        }
        // There are three tries: the original point, then the raised background, then amplitudes
        // started from the counts. The stop reason is set here because the second solver never
        // ran.
        if (!deviance.evaluate(x.data(), start) && !(deviance.positive_start(x.data(), counts) &&
                                                     deviance.evaluate(x.data(), start))) {
            fit.status = Status::invalid_start;
            fit.stop = StopReason::invalid_start;
            return fit;
        }
    }
    // The deviance run must reach the full objective tolerance, since the least-squares start may
    // have been stopped early.
    options.tolerance = kObjectiveTolerance;
    options.floor = deviance_floor(counts);
    const LmSummary ml = levenberg_marquardt(deviance, x.data(), m, options, ws.lm);
    fit.stop = ml.stop;
    // The reported iterations count both stages.
    fit.iterations += ml.iterations;
    if (!ml.valid) {
        fit.status = Status::invalid_start;
        return fit;
    }
    const PoissonState& s = deviance.current();
    fit.rates = s.rates;
    // The linear block comes from x and not from the Poisson state, because that state holds only
    // the K amplitudes and not b.
    for (std::size_t j = 0; j < l; ++j) fit.linear[j] = x[j];
    fit.shift = s.shift;
    fit.objective = ml.objective;
    fit.converged = ml.converged;
    fit.status = ml.converged ? Status::ok : Status::not_converged;
    return fit;
}

// This solves only the linear block at given rates, with the shift held at the model's value by
// turning fit_shift off in a copy. It uses the caller's weights as given and runs no iteration. It
// returns amplitudes in the data origin, or NaN if the rates give no model.
Projected project_pixel(const PreparedModel& model, const double* y, const double* w, const RealVector& rates,
                        Workspace& ws) {
    const std::size_t n = model.samples;
    const std::size_t k = rates.size();
    ws.target.resize(n);
    for (std::size_t i = 0; i < n; ++i) ws.target[i] = (w != nullptr ? w[i] : 1.0) * (y[i] - model.background_value);
    PreparedModel fixed = model;
    fixed.fit_shift = false;
    Projection projection(fixed, ws.target.data(), w, k, ws);
    RealVector x(projection.size());
    projection.rate_map().to_variables(rates.data(), x.data());
    Projected out;
    out.amplitudes.assign(k, kNaN);
    const ParameterLayout& layout = projection.layout();
    out.background = layout.background ? kNaN : model.background_value;
    out.objective = kNaN;
    double rss = 0.0;
    if (!projection.evaluate(x.data(), rss)) return out;
    // accept makes the point just evaluated the current state read below.
    projection.accept();
    const ProjectionState& s = projection.current();
    // The amplitude is moved from the local origin to t = 0. For example, rate 0.5 with t_ref = 2
    // multiplies it by e, about 2.718.
    for (std::size_t j = 0; j < k; ++j) out.amplitudes[j] = s.linear[j] * std::exp(rates[j] * model.t_ref);
    if (layout.background) out.background = s.linear[layout.linear_background()];
    out.objective = rss;
    return out;
}

}  // namespace quandrel::engine::detail
