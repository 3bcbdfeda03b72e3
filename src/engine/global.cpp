// Global analysis: rates (and the IRF shift) shared by all pixels, amplitudes and
// background per pixel. The driver: which pixels take part, the least-squares fit
// of the shared parameters (shared_projection.cpp), for counts then the Poisson
// deviance from there (shared_deviance.cpp), and the report (shared_report.cpp).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "engine_internal.hpp"
#include "levenberg_marquardt.hpp"
#include "noise_models.hpp"
#include "parameter_layout.hpp"
#include "rate_map.hpp"
#include "shared_deviance.hpp"
#include "shared_projection.hpp"
#include "shared_report.hpp"

namespace quandrel::engine::detail {
namespace {

/// Pixels that take part in a global fit: finite and above the count threshold
/// (each pixel on its own, so the pixels are split over the threads).
std::size_t select_pixels(const PixelData& data, const FitOptions& options, std::size_t chunks,
                          std::vector<std::uint8_t>& active, FitResults& out) {
    const std::size_t n = data.samples;
    active.assign(data.pixels, 0);
    bool weights_finite = true;
    if (data.weights != nullptr) {
        for (std::size_t i = 0; i < n; ++i) weights_finite = weights_finite && std::isfinite(data.weights[i]);
    }
    run_chunks(data.pixels, chunks, [&](std::size_t first, std::size_t last, std::size_t) {
        for (std::size_t p = first; p < last; ++p) {
            const double* y = data.values + p * n;
            double total = 0.0;
            bool finite = weights_finite;
            for (std::size_t i = 0; i < n; ++i) {
                total += y[i];
                finite = finite && std::isfinite(y[i]);
            }
            if (!finite) {
                out.status[p] = Status::non_finite;
            } else if (options.min_counts > 0.0 && total < options.min_counts) {
                out.status[p] = Status::below_threshold;
            } else {
                active[p] = 1;
            }
        }
    });
    return static_cast<std::size_t>(std::count(active.begin(), active.end(), std::uint8_t{1}));
}

void mark_active(const std::vector<std::uint8_t>& active, Status status, FitResults& out,
                 StopReason stop = StopReason::none) {
    for (std::size_t p = 0; p < active.size(); ++p) {
        if (active[p]) {
            out.status[p] = status;
            out.stop[p] = stop;
        }
    }
}

/// Each pixel's linear block of the deviance's start x (after the q shared
/// variables) from the least-squares point: its projected amplitudes, clipped at 0
/// with non-negative amplitudes, and a fitted background raised where they left a
/// mean <= 0.
void deviance_start(const PreparedModel& model, const std::vector<std::uint8_t>& active, std::size_t chunks,
                    const SharedProjection& problem, bool nonnegative, double* x) {
    const SharedState& s = problem.current();
    const std::size_t n = model.samples;
    const std::size_t k = s.rates.size();
    const std::size_t l = problem.linear_size();
    const std::size_t q = problem.size();
    const std::size_t width = l + problem.u_size();
    run_chunks(active.size(), chunks, [&](std::size_t first, std::size_t last, std::size_t) {
        RealVector t(problem.u_size());
        for (std::size_t p = first; p < last; ++p) {
            if (!active[p]) continue;
            double* a = x + q + p * l;
            problem.pixel_coefficients(s, s.dots.data() + p * width, a, t.data());
            if (nonnegative) {
                for (std::size_t j = 0; j < k; ++j) a[j] = std::max(a[j], 0.0);
            }
            if (l > k) {
                double lowest = 0.0;
                for (std::size_t i = 0; i < n; ++i) {
                    double v = model.background_value + a[k];
                    for (std::size_t j = 0; j < k; ++j) v += a[j] * s.basis.columns[j * n + i];
                    lowest = std::min(lowest, v);
                }
                if (lowest <= 0.0) a[k] += 1e-3 - lowest;
            }
        }
    });
}

}  // namespace

FitResults fit_shared(const PreparedModel& model, const PixelData& given, const FitOptions& options) {
    FitResults out = allocate_results(model, given, true, options.model_values);
    // The window's samples of every pixel, packed, so that the objectives below see
    // rows of model.samples samples (a copy only when the window leaves samples out).
    PixelData data = given;
    RealVector packed;
    if (model.samples != model.total) {
        packed.resize(given.pixels * model.samples);
        for (std::size_t p = 0; p < given.pixels; ++p) {
            const double* row = given.values + p * given.samples + model.first;
            std::copy(row, row + model.samples, packed.begin() + static_cast<std::ptrdiff_t>(p * model.samples));
        }
        data.values = packed.data();
        data.samples = model.samples;
        if (given.weights != nullptr) data.weights = given.weights + model.first;
    }
    const std::size_t n = model.samples;
    const std::size_t k = data.components;
    const std::size_t chunks = thread_count(options.threads, data.pixels);
    std::vector<std::uint8_t> active;
    const std::size_t used = select_pixels(data, options, chunks, active, out);
    const ParameterLayout layout = ParameterLayout::of(model, k);
    const RateMap rate_map = RateMap::of(model, k);
    const NoiseModel& noise = noise_model(options.noise);
    const std::size_t l = layout.linear();
    const std::size_t q = layout.nonlinear();
    out.dof = static_cast<std::int64_t>(used * n) - static_cast<std::int64_t>(used * l + q);
    if (used == 0) return out;
    if (used * n < used * l + q + 1) {
        mark_active(active, Status::too_few, out);
        return out;
    }
    // Least squares first; for Poisson data weighted by the mean decay over the
    // pixels (Neyman weights 1/max(mean y, 1), common to all pixels), as the start.
    PixelData ls_data = data;
    RealVector mean_weights;
    if (noise.start_weight != nullptr) {
        // Each sample's sum over the pixels in pixel order; the threads take ranges of samples.
        mean_weights.assign(n, 0.0);
        run_chunks(n, chunks, [&](std::size_t first, std::size_t last, std::size_t) {
            double* sums = mean_weights.data();
            for (std::size_t p = 0; p < data.pixels; ++p) {
                if (!active[p]) continue;
                const double* y = data.values + p * n;
                for (std::size_t i = first; i < last; ++i) sums[i] += y[i];
            }
            for (std::size_t i = first; i < last; ++i) sums[i] = noise.start_weight(sums[i] / static_cast<double>(used));
        });
        ls_data.weights = mean_weights.data();
        ls_data.weight_rows = 1;
    }
    SharedProjection problem(model, ls_data, active, chunks);
    problem.set_cancel(options.cancel);
    RealVector x(q);
    rate_map.to_variables(data.start_rates, x.data());
    if (layout.shift) x[layout.nonlinear_shift()] = model.shift;
    LmScratch scratch;
    LmOptions lm_options;
    lm_options.max_iterations = options.max_iterations;
    lm_options.tolerance = noise.least_squares_tolerance;
    lm_options.floor = squares_floor(problem.data_norm());
    lm_options.step_tolerance = options.step_tolerance;
    lm_options.cancel = options.cancel;
    const LmSummary lm = levenberg_marquardt(problem, x.data(), q, lm_options, scratch);
    if (cancelled(options.cancel)) return out;
    if (!lm.valid) {
        mark_active(active, Status::invalid_start, out, StopReason::invalid_start);
        return out;
    }
    problem.prepare_products(problem.current());
    if (noise.deviance) {
        // The deviance from the least-squares point.
        SharedDeviance deviance(model, data, active, chunks, options.nonnegative);
        deviance.set_cancel(options.cancel);
        RealVector xd(deviance.size(), 0.0);
        for (std::size_t i = 0; i < q; ++i) xd[i] = x[i];
        deviance_start(model, active, chunks, problem, options.nonnegative, xd.data());
        for (std::size_t p = 0; p < data.pixels; ++p) {
            if (deviance.held(p)) std::fill(xd.begin() + static_cast<std::ptrdiff_t>(q + p * l),
                                            xd.begin() + static_cast<std::ptrdiff_t>(q + (p + 1) * l), 0.0);
        }
        deviance.bound(xd.data());  // a background left negative where every mean was positive
        double counts = 0.0;
        for (std::size_t p = 0; p < data.pixels; ++p) {
            if (!active[p]) continue;
            for (std::size_t i = 0; i < n; ++i) counts += data.values[p * n + i];
        }
        lm_options.tolerance = kObjectiveTolerance;
        lm_options.floor = deviance_floor(counts);
        const LmSummary ml = levenberg_marquardt(deviance, xd.data(), xd.size(), lm_options, scratch);
        if (cancelled(options.cancel)) return out;
        if (!ml.valid) {
            mark_active(active, Status::invalid_start, out, StopReason::invalid_start);
            return out;
        }
        report_shared_poisson(model, data, active, chunks, deviance, lm.iterations + ml.iterations, ml.converged, ml.stop,
                              out);
        sum_chi2(active, out);
        return out;
    }
    report_shared_squares(model, data, active, chunks, problem, lm.iterations, lm.converged, lm.stop, out);
    sum_chi2(active, out);
    return out;
}

}  // namespace quandrel::engine::detail
