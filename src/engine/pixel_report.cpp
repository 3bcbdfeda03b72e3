// One pixel's reported results: covariance from the information matrix at the
// fitted point, chi^2, the status the numbers deserve, and the window's amplitudes
// and model values.
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "engine_internal.hpp"
#include "noise_models.hpp"
#include "parameter_layout.hpp"
#include "pixel_workspace.hpp"

namespace quandrel::engine::detail {

namespace {
// This fills every value a pixel without a result reports.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

/// Whether every per-pixel array of `out` holds pixel `pixel` (m x m covariance,
/// model values on `samples` samples when asked for).
bool results_hold(const FitResults& out, std::size_t pixel, std::size_t m, std::size_t samples) {
    const std::size_t k = out.components;
    // Per-pixel arrays are stored row by row, so rows 0 to pixel must all fit. For example, pixel
    // 3 with k = 2 needs at least 8 rates.
    const std::size_t rows = pixel + 1;
    return out.rates.size() >= rows * k && out.amplitudes.size() >= rows * k &&
           out.amplitude_errors.size() >= rows * k && out.window_amplitudes.size() >= rows * k &&
           out.window_amplitude_errors.size() >= rows * k && out.background.size() >= rows &&
           out.shift.size() >= rows && out.covariance.size() >= rows * m * m && out.objective.size() >= rows &&
           out.chi2.size() >= rows && out.iterations.size() >= rows && out.converged.size() >= rows &&
           out.at_bound.size() >= rows && out.status.size() >= rows && out.stop.size() >= rows &&
           (out.model.empty() || out.model.size() >= rows * samples);
}
}  // namespace

// This throws logic_error, naming `where`, when the arrays are too small. It records status,
// iterations, converged and stop for every fit. It returns true only for ok or not_converged; any
// other status has its value fields cleared to NaN.
bool open_report(const PreparedModel& model, const PixelFit& fit, FitResults& out, std::size_t pixel,
                 const char* where) {
    if (!results_hold(out, pixel, out.parameters, model.total)) {
        throw std::logic_error(std::string(where) + ": results not sized for the pixel");
    }
    out.status[pixel] = fit.status;
    out.iterations[pixel] = fit.iterations;
    out.converged[pixel] = fit.converged ? 1 : 0;
    out.stop[pixel] = fit.stop;
    const bool has_values = fit.status == Status::ok || fit.status == Status::not_converged;
    if (!has_values) clear_report(out, pixel);
    return has_values;
}

// Only rates, amplitudes, covariance, background, shift, objective and chi^2 are cleared. The
// window amplitudes, their errors, at_bound and the model values keep whatever they held.
void clear_report(FitResults& out, std::size_t pixel) {
    const std::size_t k = out.components;
    const std::size_t m = out.parameters;
    double* rates = out.rates.data() + pixel * k;
    double* amplitudes = out.amplitudes.data() + pixel * k;
    double* cov = out.covariance.data() + pixel * m * m;
    for (std::size_t j = 0; j < k; ++j) rates[j] = amplitudes[j] = kNaN;
    for (std::size_t i = 0; i < m * m; ++i) cov[i] = kNaN;
    out.background[pixel] = out.shift[pixel] = out.objective[pixel] = out.chi2[pixel] = kNaN;
}

// This overrides the status open_report just recorded when the fitted point cannot be turned into
// a basis.
void report_non_finite(FitResults& out, std::size_t pixel) {
    clear_report(out, pixel);
    out.status[pixel] = Status::non_finite;
    out.converged[pixel] = 0;
}

// The information matrix is inverted into the local-origin covariance, which is then moved to the
// data origin and used for the window values. The status is downgraded in priority order:
// overflow, then rate_zero, then singular. Singular replaces only ok, so not_converged stays.
void close_report(const PreparedModel& model, const PixelFit& fit, const double* info, double chi2,
                  const Basis& basis, RealVector& cov_ref, RealVector& scratch, FitResults& out, std::size_t pixel) {
    const std::size_t k = out.components;
    const std::size_t m = out.parameters;
    const ParameterLayout layout = ParameterLayout::of(model, k);
    double* rates = out.rates.data() + pixel * k;
    double* amplitudes = out.amplitudes.data() + pixel * k;
    double* cov = out.covariance.data() + pixel * m * m;
    const double b = layout.background ? fit.linear[layout.linear_background()] : model.background_value;
    cov_ref.resize(m * m);
    // The scratch is sized m*m + 2m before the inverse writes into it.
    scratch.resize(m * m + 2 * m);
    const bool determined = symmetric_inverse(info, m, cov_ref.data(), scratch.data());
    for (std::size_t j = 0; j < k; ++j) rates[j] = fit.rates[j];
    const bool overflow =
        !to_data_origin(model, k, m, fit.rates.data(), fit.linear.data(), cov_ref.data(), amplitudes, cov);
    // An undetermined covariance is overwritten with +infinity after to_data_origin has filled it,
    // so its overflow test still saw the raw inverse.
    if (!determined) std::fill(cov, cov + m * m, std::numeric_limits<double>::infinity());
    out.background[pixel] = b;
    out.shift[pixel] = fit.shift;
    out.objective[pixel] = fit.objective;
    out.chi2[pixel] = chi2;
    // The window errors are computed from the local-origin covariance, not the data-origin one.
    report_window(model, k, m, fit.rates.data(), fit.linear.data(), cov_ref.data(), determined, b, basis, out, pixel);
    // Writing !(r > 0) also catches NaN rates as well as zero and negative ones.
    const bool rate_zero = std::any_of(fit.rates.begin(), fit.rates.end(), [](double r) { return !(r > 0.0); });
    if (overflow || !std::isfinite(chi2) || !std::isfinite(fit.objective)) {
        out.status[pixel] = Status::overflow;
    } else if (rate_zero) {
        out.status[pixel] = Status::rate_zero;
    } else if (!determined && fit.status == Status::ok) {
        out.status[pixel] = Status::singular;
    }
}


// The basis is rebuilt at the fitted rates and shift. Then one pass over the samples sums the
// information matrix s * dmu dmu^T and Pearson's chi^2, each weighted as the noise model says.
void report_pixel(const PreparedModel& model, const double* y, const double* w, Noise noise, const PixelFit& fit,
                  Workspace& ws, FitResults& out, std::size_t pixel) {
    const std::size_t n = model.samples;
    const std::size_t k = out.components;
    const std::size_t m = out.parameters;
    const ParameterLayout layout = ParameterLayout::of(model, k);
    const bool fit_b = layout.background;
    const NoiseModel& noise_entry = noise_model(noise);
    if (!open_report(model, fit, out, pixel, "report_pixel")) return;
    // Only a fit whose parameters all came out of the solver has values to report;
    // the basis is recomputed at them and read only when that succeeded.
    bool sized = layout.parameters() == m && fit.rates.size() == k && fit.linear.size() == layout.linear();
    // A NaN shift counts as not coming from the solver.
    if (sized && !std::isfinite(fit.shift)) sized = false;
    Basis& basis = ws.proj[0].basis;
    // Any basis that cannot be built, or has the wrong size, reports the pixel as non_finite.
    if (!sized || !compute_basis(model, fit.rates.data(), k, fit.shift, layout.shift, basis) ||
        basis.columns.size() != n * k || basis.d_rate.size() != n * k ||
        (layout.shift && basis.d_shift.size() != n * k)) {
        report_non_finite(out, pixel);
        return;
    }
    const double b = fit_b ? fit.linear[layout.linear_background()] : model.background_value;
    // Information matrix over (A^ref_1, lambda_1, ..., b, delta) in the local origin.
    ws.info.assign(m * m, 0.0);
    ws.partial.resize(m);
    double* d = ws.partial.data();
    double chi2 = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        double mu = b;
        for (std::size_t j = 0; j < k; ++j) mu += fit.linear[j] * basis.columns[j * n + i];
        const double s = noise_entry.information(mu, w != nullptr ? w[i] : 1.0);
        chi2 += noise_entry.chi2_term(y[i], mu, s);
        // A sample with zero information, such as a Poisson mean at or below zero, adds nothing to
        // the matrix; its chi^2 term is zero too.
        if (s == 0.0) continue;
        double ds = 0.0;
        for (std::size_t j = 0; j < k; ++j) {
            // These are the derivatives of mu in report order: dmu/dA_j is the column,
            // dmu/dlambda_j is A_j times d_rate, dmu/db is 1, and dmu/ddelta sums A_j times
            // d_shift over every decay.
            d[layout.amplitude(j)] = basis.columns[j * n + i];
            d[layout.rate(j)] = fit.linear[j] * basis.d_rate[j * n + i];
            if (layout.shift) ds += fit.linear[j] * basis.d_shift[j * n + i];
        }
        if (fit_b) d[layout.background_index()] = 1.0;
        if (layout.shift) d[layout.shift_index()] = ds;
        for (std::size_t a = 0; a < m; ++a) {
            const double da = s * d[a];
            // Only the lower triangle is accumulated; the loop below mirrors it into the upper
            // triangle.
            for (std::size_t c = 0; c <= a; ++c) ws.info[a * m + c] += da * d[c];
        }
    }
    for (std::size_t a = 0; a < m; ++a) {
        for (std::size_t c = 0; c < a; ++c) ws.info[c * m + a] = ws.info[a * m + c];
    }
    close_report(model, fit, ws.info.data(), chi2, basis, ws.cov, ws.scratch, out, pixel);
}

// This fills the window amplitudes and their errors, the data-origin amplitude errors, the
// at_bound flag and, when asked for, the model values. Example: rate 0.5, t_w - t_ref = 2 and
// A_ref = 10 give e = e^-1, about 0.368, and a window amplitude of about 3.68.
void report_window(const PreparedModel& model, std::size_t k, std::size_t m, const double* rates,
                   const double* amplitudes_ref, const double* cov_ref, bool determined, double background,
                   const Basis& basis, FitResults& out, std::size_t pixel) {
    double* window = out.window_amplitudes.data() + pixel * k;
    double* window_err = out.window_amplitude_errors.data() + pixel * k;
    double* err = out.amplitude_errors.data() + pixel * k;
    const double* cov = out.covariance.data() + pixel * m * m;
    // A_j(t_w) = A^ref_j exp(-lambda_j (t_w - t_ref)); with d = t_w - t_ref its
    // variance is e^2 var A^ref - 2 d e A(t_w) cov(A^ref, lambda) + d^2 A(t_w)^2 var lambda.
    const double d = model.t_window - model.t_ref;
    const ParameterLayout layout = ParameterLayout::of(model, k);
    for (std::size_t j = 0; j < k; ++j) {
        // When the window starts at t_ref, e is exactly 1 and the window amplitude is A_ref
        // unchanged.
        const double e = d == 0.0 ? 1.0 : std::exp(-rates[j] * d);
        window[j] = e * amplitudes_ref[j];
        const std::size_t a = layout.amplitude(j);
        const std::size_t r = layout.rate(j);
        const double var = e * e * cov_ref[a * m + a] - 2.0 * d * e * window[j] * cov_ref[a * m + r] +
                           d * d * window[j] * window[j] * cov_ref[r * m + r];
        // Rounding can make the variance slightly negative, so it is clamped at zero. An
        // undetermined fit reports infinite errors instead.
        window_err[j] = determined ? std::sqrt(std::max(var, 0.0)) : std::numeric_limits<double>::infinity();
        // The error is read from the data-origin covariance, which holds infinity when the fit is
        // undetermined.
        err[j] = std::sqrt(cov[a * m + a]);
    }
    // The flag is set when a fitted background is exactly zero or any reference amplitude is
    // exactly zero.
    bool at_bound = layout.background && background == 0.0;
    for (std::size_t j = 0; j < k; ++j) at_bound = at_bound || amplitudes_ref[j] == 0.0;
    out.at_bound[pixel] = at_bound ? 1 : 0;
    if (out.model.empty()) return;
    // Model values cover all model.total samples through full_column, not just the model.samples
    // samples that were fitted.
    double* mu = out.model.data() + pixel * model.total;
    for (std::size_t i = 0; i < model.total; ++i) mu[i] = background;
    for (std::size_t j = 0; j < k; ++j) {
        const double* c = basis.full_column(model, j);
        for (std::size_t i = 0; i < model.total; ++i) mu[i] += amplitudes_ref[j] * c[i];
    }
}

}  // namespace quandrel::engine::detail
