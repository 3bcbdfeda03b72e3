// Drivers over pixels: validation of the batch, the blocks of pixels handed out
// to native threads, and the per-pixel fits.
#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "engine_internal.hpp"
#include "levenberg_marquardt.hpp"
#include "long_decay.hpp"
#include "noise_models.hpp"
#include "parameter_layout.hpp"
#include "run_blocks.hpp"

namespace quandrel::engine {
namespace detail {

namespace {

// Throws std::invalid_argument with the caller's name in front, e.g. where "fit" and what "x" give
// "fit: x"; every check below reports through it.
[[noreturn]] void fail(const char* where, const std::string& what) {
    throw std::invalid_argument(std::string(where) + ": " + what);
}

// Runs every check before anything is allocated or fitted and throws at the first failure. A
// single row of rates or weights (rows == 1) stands for every pixel.
void validate(const PreparedModel& model, const PixelData& data, const FitOptions& options, const char* where) {
    if (data.samples != model.total) fail(where, "data must have as many samples per pixel as times");
    if (data.components == 0) fail(where, "rates must hold at least one start rate");
    if (data.rate_rows != 1 && data.rate_rows != data.pixels) {
        fail(where, "rates must have shape (K,) or (pixels, K)");
    }
    // Only rate_rows * K values are read: with one row of rates that is just K start rates, shared
    // by all pixels.
    for (std::size_t i = 0; i < data.rate_rows * data.components; ++i) {
        const double r = data.start_rates[i];
        // The negated comparison also rejects NaN, since NaN > 0 is false; isfinite then rejects
        // +infinity.
        if (!(r > 0.0) || !std::isfinite(r)) fail(where, "start rates must be positive and finite");
    }
    if (data.weights != nullptr) {
        if (data.weight_rows != 1 && data.weight_rows != data.pixels) {
            fail(where, "weights must have shape (samples,) or (pixels, samples)");
        }
        if (!noise_model(options.noise).takes_weights) fail(where, "weights apply to noise='gaussian' only");
    }
    if (options.shared && data.rate_rows != 1) fail(where, "shared=True takes rates of shape (K,)");
    if (options.shared && data.weights != nullptr && data.weight_rows != 1) {
        fail(where, "shared=True takes weights of shape (samples,)");
    }
    if (options.max_iterations < 1) fail(where, "max_iterations must be at least 1");
    // Written as a negation so that a NaN tolerance fails the check too.
    if (!(options.step_tolerance > 0.0 && options.step_tolerance < 1.0))
        fail(where, "step_tolerance must be between 0 and 1");
    if (!std::isfinite(options.min_counts)) fail(where, "min_counts must be finite");
    // For count noise every sample of every pixel is scanned (pixels * samples), not just the
    // window's.
    if (noise_model(options.noise).counts) {
        for (std::size_t i = 0; i < data.pixels * data.samples; ++i) {
            if (data.values[i] < 0.0) fail(where, "noise='poisson' needs non-negative counts");
        }
    }
}

}  // namespace

// A request of 0 means one thread per hardware thread. The result is clamped to [1, pixels], and
// the lower bound also covers hardware_concurrency() returning 0. Example: request 0 on 16
// hardware threads with 5 pixels gives 5; 0 pixels gives 1.
std::size_t thread_count(std::size_t requested, std::size_t pixels) {
    std::size_t count = requested != 0 ? requested : std::thread::hardware_concurrency();
    return std::max<std::size_t>(1, std::min(count, pixels));
}

// Every per-pixel result starts as NaN, 0, Status::ok or StopReason::none. A pixel that is
// skipped, below threshold or never reached after cancellation keeps these values.
FitResults allocate_results(const PreparedModel& model, const PixelData& data, bool shared, bool model_values) {
    FitResults out;
    const std::size_t p = data.pixels;
    const std::size_t k = data.components;
    out.pixels = p;
    out.components = k;
    const ParameterLayout layout = ParameterLayout::of(model, k);
    out.parameters = layout.parameters();
    // Names are interleaved per component (A1, rate1, A2, rate2, ...), followed by background and
    // shift when the layout fits them.
    for (std::size_t j = 0; j < k; ++j) {
        out.parameter_names.push_back("A" + std::to_string(j + 1));
        out.parameter_names.push_back("rate" + std::to_string(j + 1));
    }
    if (layout.background) out.parameter_names.emplace_back("background");
    if (layout.shift) out.parameter_names.emplace_back("shift");
    // Counted only for a shared fit, where the nonlinear block is common to all pixels.
    out.shared_parameters = shared ? layout.nonlinear() : 0;
    const std::size_t m = out.parameters;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A shared fit has one row of K rates for all pixels; otherwise there is one row per pixel.
    out.rates.assign(shared ? k : p * k, nan);
    out.amplitudes.assign(p * k, nan);
    out.background.assign(p, nan);
    out.shift.assign(shared ? 1 : p, nan);
    // One m x m matrix per pixel, row-major, with m the parameter count of the layout.
    out.covariance.assign(p * m * m, nan);
    out.objective.assign(p, nan);
    out.chi2.assign(p, nan);
    out.iterations.assign(p, 0);
    out.converged.assign(p, 0);
    out.at_bound.assign(p, 0);
    out.status.assign(p, Status::ok);
    out.stop.assign(p, StopReason::none);
    out.amplitude_errors.assign(p * k, nan);
    out.window_amplitudes.assign(p * k, nan);
    out.window_amplitude_errors.assign(p * k, nan);
    out.window_time = model.t_window;
    if (model_values) out.model.assign(p * model.total, nan);
    // Signed arithmetic keeps a count smaller than the parameters negative instead of wrapping: 10
    // samples and 12 parameters give -2.
    out.dof = static_cast<std::int64_t>(model.samples) - static_cast<std::int64_t>(m);
    // In a shared fit a pixel owns only its linear parameters, so its own degrees of freedom
    // subtract only those.
    const std::size_t own = shared ? layout.linear() : m;
    out.pixel_dof = static_cast<std::int64_t>(model.samples) - static_cast<std::int64_t>(own);
    out.total_chi2 = std::numeric_limits<double>::quiet_NaN();
    return out;
}

}  // namespace detail

// Prepares and validates, then takes one of three paths: the shared fit, the long-decay path
// (pixels in turn, each fit on all threads), or independent pixel fits in blocks over threads.
FitResults fit_decays(const DecayModel& model, const PixelData& data, const FitOptions& options, const char* where) {
    const detail::PreparedModel prepared = detail::prepare_model(model, where);
    detail::validate(prepared, data, options, where);
    if (options.shared) return detail::fit_shared(prepared, data, options);
    FitResults out = detail::allocate_results(prepared, data, false, options.model_values);
    const std::size_t stride = data.samples;
    const std::size_t n = prepared.samples;
    const std::size_t k = data.components;
    if (detail::is_long_decay(prepared)) {
        // One decay at a time, each on every thread (see long_decay.hpp).
        const std::size_t threads = detail::thread_count(options.threads, std::numeric_limits<std::size_t>::max());
        for (std::size_t p = 0; p < data.pixels; ++p) {
            // Breaking leaves the remaining pixels as allocated: NaN rows with Status::ok.
            if (detail::cancelled(options.cancel)) break;
            // The stride is the full sample count per pixel, and prepared.first skips the samples
            // before the window; n counts only the window's samples.
            const double* y = data.values + p * stride + prepared.first;
            const double* w = data.weights == nullptr
                                  ? nullptr
                                  : data.weights + (data.weight_rows == 1 ? 0 : p) * stride + prepared.first;
            const double* start = data.start_rates + (data.rate_rows == 1 ? 0 : p) * k;
            double total = 0.0;
            for (std::size_t i = 0; i < n; ++i) total += y[i];
            // A min_counts of 0 or less turns the threshold off. The total sums only the window's
            // samples.
            if (options.min_counts > 0.0 && total < options.min_counts) {
                out.status[p] = Status::below_threshold;  // its row stays NaN, as allocated
                continue;
            }
            detail::fit_long_decay(prepared, y, w, start, k, options, threads, out, p);
        }
        return out;
    }
    // Pixels in blocks handed out as threads come free (run_blocks.hpp): a pixel's fit
    // does not depend on the thread, and one thread's harder pixels do not idle the others.
    const std::size_t threads = detail::thread_count(options.threads, data.pixels);
    // One workspace per thread, indexed by run_blocks' thread number, so no workspace is touched
    // by two threads at once.
    std::vector<std::unique_ptr<detail::Workspace, detail::WorkspaceDeleter>> spaces(threads);
    for (auto& ws : spaces) ws.reset(detail::new_workspace());
    detail::run_blocks(data.pixels, threads, detail::block_size(data.pixels, threads),
                       [&](std::size_t first, std::size_t last, std::size_t thread) {
        detail::Workspace* ws = spaces[thread].get();
        for (std::size_t p = first; p < last; ++p) {
            // Returning ends only this block. run_blocks still hands out the remaining blocks, and
            // each of them returns at its first pixel.
            if (detail::cancelled(options.cancel)) return;
            // The window's samples of this pixel.
            const double* y = data.values + p * stride + prepared.first;
            const double* w = data.weights == nullptr
                                  ? nullptr
                                  : data.weights + (data.weight_rows == 1 ? 0 : p) * stride + prepared.first;
            const double* start = data.start_rates + (data.rate_rows == 1 ? 0 : p) * k;
            // Unlike the long-decay path, a pixel below the threshold still reaches report_pixel,
            // with a default fit that carries only its status.
            detail::PixelFit fit;
            double total = 0.0;
            for (std::size_t i = 0; i < n; ++i) total += y[i];
            if (options.min_counts > 0.0 && total < options.min_counts) {
                fit.status = Status::below_threshold;
            } else {
                fit = detail::fit_pixel(prepared, y, w, start, k, options.noise, options.max_iterations,
                                        options.step_tolerance, options.nonnegative, *ws, options.cancel);
            }
            detail::report_pixel(prepared, y, w, options.noise, fit, *ws, out, p);
        }
    });
    return out;
}

// Returns nothing for noise models without a start weight; otherwise each sample's weight is
// computed from its own value.
std::optional<RealVector> least_squares_weights(const RealVector& y, Noise noise) {
    const detail::NoiseModel& entry = detail::noise_model(noise);
    if (entry.start_weight == nullptr) return std::nullopt;
    RealVector w(y.size());
    for (std::size_t i = 0; i < y.size(); ++i) w[i] = entry.start_weight(y[i]);
    return w;
}

// Builds the layout directly from the flags, so no model is needed to count the parameters.
std::size_t parameter_count(std::size_t components, Background background, bool fit_shift) {
    return detail::ParameterLayout{components, background == Background::fit, fit_shift}.parameters();
}

Projected project(const DecayModel& model, const RealVector& y, const RealVector& weights, const RealVector& rates,
                  const char* where) {
    const detail::PreparedModel prepared = detail::prepare_model(model, where);
    if (y.size() != prepared.samples) detail::fail(where, "data must have as many samples as times");
    // An empty weight vector means unweighted and is passed on as nullptr.
    if (!weights.empty() && weights.size() != prepared.samples) {
        detail::fail(where, "weights must have as many samples as times");
    }
    if (rates.empty()) detail::fail(where, "rates must hold at least one rate");
    for (double r : rates) {
        if (!(r > 0.0) || !std::isfinite(r)) detail::fail(where, "rates must be positive and finite");
    }
    // A fresh workspace for each call, released on return or on an exception.
    std::unique_ptr<detail::Workspace, detail::WorkspaceDeleter> ws(detail::new_workspace());
    return detail::project_pixel(prepared, y.data(), weights.empty() ? nullptr : weights.data(), rates, *ws);
}

}  // namespace quandrel::engine
