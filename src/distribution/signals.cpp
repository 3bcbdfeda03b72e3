// The driver over signals: validation of the batch, the weighted kernel and its
// Gram matrix (once for shared weights), and the static partition over threads.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "distribution_internal.hpp"

namespace quandrel::distribution {
namespace {

// Every per-signal output starts as NaN, so a signal skipped as non_finite keeps NaN in all its
// values.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

void validate(const KernelSetup& setup, const SignalData& data, const Options& options, const char* where) {
    // Checks run before the kernel is built, each through detail::fail with the caller's name in
    // where.
    if (data.samples != setup.times.size()) detail::fail(where, "signals must have as many samples as times");
    if (data.signals > 0 && data.values == nullptr) detail::fail(where, "no values given");
    if (data.weights != nullptr) {
        // One weight row is shared by every signal; otherwise there is one row per signal (with a
        // single signal both shapes coincide).
        if (data.weight_rows != 1 && data.weight_rows != data.signals) {
            detail::fail(where, "weights must have shape (samples,) or (signals, samples)");
        }
        for (std::size_t i = 0; i < data.weight_rows * data.samples; ++i) {
            // A NaN weight belongs to its signal (status non_finite); a negative one to no signal.
            if (data.weights[i] < 0.0) detail::fail(where, "weights must not be negative");
        }
    }
    switch (options.criterion) {
    case Criterion::given:
        // Written as !(lambda >= 0) so that a NaN lambda fails as well as a negative one; isfinite
        // rejects infinity.
        if (!(options.lambda >= 0.0) || !std::isfinite(options.lambda)) {
            detail::fail(where, "lambda must be finite and non-negative");
        }
        break;
    case Criterion::chi2:
        // The chi2 search takes ln(chi2_factor - 1), so a factor of 1 or less has no target above
        // chi2(0).
        if (!(options.chi2_factor > 1.0) || !std::isfinite(options.chi2_factor)) {
            detail::fail(where, "chi2_factor must be finite and greater than 1");
        }
        break;
    case Criterion::gcv:
    case Criterion::lcurve:
        break;
    }
    if (options.max_iterations < 0) detail::fail(where, "max_iterations must not be negative");
}

/// A^T = (W K)^T, columns of the weighted kernel each contiguous, and A^T A.
void weigh(const RealVector& kernel, const double* w, std::size_t n, std::size_t cols, RealVector& at,
           RealVector& gram) {
    // The kernel is row-major (n by cols) and A^T is column-major: for n = 3 and cols = 2, at[1*3
    // + 2] = w[2] * kernel[2*2 + 1]. A null w means unit weights.
    at.resize(cols * n);
    for (std::size_t i = 0; i < n; ++i) {
        const double wi = w == nullptr ? 1.0 : w[i];
        for (std::size_t j = 0; j < cols; ++j) at[j * n + i] = wi * kernel[i * cols + j];
    }
    gram.resize(cols * cols);
    // Only the upper triangle is computed, cols(cols + 1)/2 dot products, and each value is
    // mirrored into the lower one.
    for (std::size_t j = 0; j < cols; ++j) {
        for (std::size_t k = j; k < cols; ++k) {
            const double v = detail::dot(at.data() + j * n, at.data() + k * n, n);
            gram[j * cols + k] = v;
            gram[k * cols + j] = v;
        }
    }
}

// Root mean diagonal of A^T A over the first grid columns (the spectrum's, without the
// background's): diagonals 4 and 16 give sqrt(10), about 3.16. An all-zero or overflowing trace
// falls back to 1.
double lambda_scale(const RealVector& gram, std::size_t cols, std::size_t grid) {
    double trace = 0.0;
    for (std::size_t j = 0; j < grid; ++j) trace += gram[j * cols + j];
    const double s = std::sqrt(trace / static_cast<double>(grid));
    return s > 0.0 && std::isfinite(s) ? s : 1.0;
}

}  // namespace

Results invert_signals(const KernelSetup& setup, const SignalData& data, const Options& options, const char* where) {
    validate(setup, data, options, where);
    const RealVector kernel = kernel_matrix(setup, where);
    const std::size_t n = data.samples;
    const std::size_t m = setup.decay_times.size();
    // A background adds one column after the m grid columns, at index m.
    const std::size_t cols = m + (setup.background ? 1 : 0);
    const detail::PenaltyEntries penalty =
        detail::nonzero_entries(penalty_gram(m, setup.background, setup.penalty), cols);
    const std::size_t count = data.signals;

    Results out;
    out.signals = count;
    out.grid_points = m;
    out.spectra.assign(count * m, kNaN);
    out.background.assign(count, kNaN);
    out.lambda.assign(count, kNaN);
    out.chi2.assign(count, kNaN);
    out.chi2_min.assign(count, kNaN);
    out.penalty.assign(count, kNaN);
    out.dof.assign(count, kNaN);
    out.corner.assign(count, 0);
    out.status.assign(count, Status::ok);
    if (options.keep_curves) out.curves.resize(count);

    // Shared weights (or none): one weighted kernel and one Gram matrix for the batch.
    const bool shared = data.weights == nullptr || data.weight_rows == 1;
    RealVector shared_at, shared_gram;
    bool shared_finite = true;
    if (shared) {
        if (data.weights != nullptr) {
            // One non-finite shared weight makes every signal non_finite (see the per-signal
            // check) and skips weighing, with scale 1.
            for (std::size_t i = 0; i < n; ++i) shared_finite = shared_finite && std::isfinite(data.weights[i]);
        }
        if (shared_finite) weigh(kernel, data.weights, n, cols, shared_at, shared_gram);
    }
    const double shared_scale = shared && shared_finite ? lambda_scale(shared_gram, cols, m) : 1.0;
    // A regularised cold start begins from every column; with shared weights its first
    // factor is the same for every signal, so it is computed once: at the given lambda,
    // at the first (largest) lambda of the GCV and L-curve paths, or at the first
    // regularised lambda of the chi2 criterion.
    RealVector start_factor;
    double start_lambda = 0.0;
    if (shared && shared_finite) {
        start_lambda = detail::first_regularised_lambda(options, shared_scale);
        // H is built as PathSolver builds it, the penalty's entries scaled by lambda squared, so
        // the factor matches a regularised cold solve at start_lambda.
        RealVector h = shared_gram;
        for (const detail::PenaltyEntry& e : penalty) {
            h[e.row * cols + e.col] = shared_gram[e.row * cols + e.col] + start_lambda * start_lambda * e.value;
        }
        // With a start lambda of zero (a given lambda of 0) or a failed factorisation the factor
        // is cleared, and no signal is offered one.
        if (!(start_lambda > 0.0) || !full_factor(h.data(), cols, m, start_factor)) start_factor.clear();
    }

    // A zero threads option asks the hardware; if that also reports 0, or there are no signals,
    // max with 1 keeps one chunk. With 8 threads and 3 signals: 3 chunks.
    const std::size_t hardware = options.threads != 0 ? options.threads : std::thread::hardware_concurrency();
    const std::size_t chunks = std::max<std::size_t>(1, std::min(hardware, count));
    detail::run_chunks(count, chunks, [&](std::size_t first, std::size_t last) {
        // One workspace per chunk, reused by its signals in order, so the start snapshots and
        // factor memos of one signal serve the next in the same chunk.
        detail::SignalWork work;
        RealVector y(n);
        for (std::size_t s = first; s < last; ++s) {
            const double* values = data.values + s * n;
            const double* w =
                data.weights == nullptr ? nullptr : data.weights + (data.weight_rows == 1 ? 0 : s) * n;
            bool finite = shared ? shared_finite : true;
            // The loop stops at the first non-finite value or weight.
            for (std::size_t i = 0; i < n && finite; ++i) {
                finite = std::isfinite(values[i]) && (w == nullptr || std::isfinite(w[i]));
            }
            if (!finite) {
                out.status[s] = Status::non_finite;
                continue;
            }
            // y is W times the values; an all-zero y gets a zero spectrum, background and fit with
            // status no_signal, and no solve.
            bool any = false;
            for (std::size_t i = 0; i < n; ++i) {
                y[i] = (w == nullptr ? 1.0 : w[i]) * values[i];
                any = any || y[i] != 0.0;
            }
            if (!any) {
                out.status[s] = Status::no_signal;
                std::fill(out.spectra.begin() + static_cast<std::ptrdiff_t>(s * m),
                          out.spectra.begin() + static_cast<std::ptrdiff_t>((s + 1) * m), 0.0);
                out.background[s] = 0.0;
                out.chi2[s] = 0.0;
                out.penalty[s] = 0.0;
                out.dof[s] = 0.0;
                continue;
            }
            detail::WeightedProblem problem;
            // Shared weights point into the batch's buffers; per-signal weights are weighed into
            // the chunk's workspace for each signal.
            if (shared) {
                problem.at = shared_at.data();
                problem.gram = shared_gram.data();
                problem.gram_shared = true;
                problem.scale = shared_scale;
            } else {
                weigh(kernel, w, n, cols, work.weighted_columns, work.gram);
                problem.at = work.weighted_columns.data();
                problem.gram = work.gram.data();
                problem.scale = lambda_scale(work.gram, cols, m);
            }
            // Only set when start_factor is non-empty, which needs shared finite weights;
            // PathSolver uses it only on a regularised cold solve at exactly full_factor_lambda.
            if (!start_factor.empty()) {
                problem.full_factor = start_factor.data();
                problem.full_factor_lambda = start_lambda;
            }
            problem.penalty = &penalty;
            problem.y = y.data();
            problem.samples = n;
            problem.columns = cols;
            // The constrained count is the m spectrum columns; cols adds the background.
            problem.constrained = m;
            Curve* curve = options.keep_curves ? &out.curves[s] : nullptr;
            const detail::SignalOutcome r = detail::invert_one(problem, options, work, curve);
            // Data near the largest doubles overflow A^T y or chi2: such a result is not one.
            bool result_finite = std::isfinite(r.chi2) && std::isfinite(r.lambda);
            // Every entry of x is checked, the background included.
            for (double v : work.x) result_finite = result_finite && std::isfinite(v);
            if (!result_finite) {
                out.status[s] = Status::non_finite;
                continue;
            }
            // The first m entries of x are the spectrum, stored as row s; x[m] is the background
            // when there is one.
            std::copy(work.x.begin(), work.x.begin() + static_cast<std::ptrdiff_t>(m),
                      out.spectra.begin() + static_cast<std::ptrdiff_t>(s * m));
            out.background[s] = setup.background ? work.x[m] : 0.0;
            out.lambda[s] = r.lambda;
            out.chi2[s] = r.chi2;
            out.chi2_min[s] = r.chi2_min;
            out.penalty[s] = r.penalty;
            out.dof[s] = r.dof;
            out.corner[s] = r.corner ? 1 : 0;
            // A solve that did not converge still stores its result, marked not_converged.
            out.status[s] = r.converged ? Status::ok : Status::not_converged;
        }
    });
    return out;
}

}  // namespace quandrel::distribution
