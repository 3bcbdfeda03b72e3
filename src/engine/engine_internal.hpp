// Pieces of the fitting engine shared between its translation units: the prepared
// model with its basis, the small dense linear algebra and the solvers of one pixel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <thread>
#include <vector>

#include "quandrel_engine.hpp"
#include "run_chunks.hpp"

namespace quandrel::engine::detail {

// ---------------------------------------------------------------- model

/// The model once validated: times in the local origin, IRF normalised.
struct PreparedModel {
    std::size_t samples = 0;  ///< samples fitted: those of the window
    std::size_t total = 0;    ///< every sample, on which the model is computed
    std::size_t first = 0;    ///< the window's first sample
    RealVector local_times;  ///< t_i - t_ref, every sample (point mode and bins without IRF)
    double t_ref = 0.0;      ///< origin of the local times; 0 with an IRF
    double t_window = 0.0;   ///< the time window amplitudes refer to
    bool binned = false;
    double width = 0.0;      ///< bin width Delta
    RealVector irf;          ///< unit-sum IRF; empty: none
    double shift = 0.0;      ///< start or fixed value of delta
    bool fit_shift = false;
    Background background = Background::none;
    double background_value = 0.0;
};

/// Validates `model` for `samples` samples; throws std::invalid_argument prefixed by `where`.
PreparedModel prepare_model(const DecayModel& model, const char* where);

/// Basis columns in the local origin, component-major: entry j * n + i, over the
/// window's n samples; with a window that leaves samples out, the columns on every
/// sample too (entry j * total + i).
struct Basis {
    RealVector columns;  ///< c_ij
    RealVector d_rate;   ///< d c_ij / d lambda_j
    RealVector d_shift;  ///< d c_ij / d delta (IRF only, when asked for)
    RealVector full_columns, full_d_rate, full_d_shift;  ///< every sample; empty without a window
    /// Column j on every sample.
    const double* full_column(const PreparedModel& model, std::size_t j) const {
        return full_columns.empty() ? columns.data() + j * model.samples : full_columns.data() + j * model.total;
    }
    RealVector irf_shifted;        ///< scratch: g_delta
    RealVector irf_shifted_slope;  ///< scratch: d g_delta / d delta
};

/// Fills `out` for K rates (> 0) and shift `delta`; derivatives in delta only when
/// `with_shift` and the model has an IRF. Returns false when a value is not finite.
bool compute_basis(const PreparedModel& model, const double* rates, std::size_t k, double delta, bool with_shift,
                   Basis& out);

// ---------------------------------------------------------------- dense linear algebra

/// Dot product with four interleaved partial sums: one fixed order of additions
/// (the same bits on every processor and thread count) that keeps four additions
/// in flight instead of one chain.
inline double dot(const double* a, const double* b, std::size_t n) {
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        s0 += a[i] * b[i];
        s1 += a[i + 1] * b[i + 1];
        s2 += a[i + 2] * b[i + 2];
        s3 += a[i + 3] * b[i + 3];
    }
    for (; i < n; ++i) s0 += a[i] * b[i];
    return (s0 + s1) + (s2 + s3);
}

/// dot() of several rows with one vector, the same bits: out[k] = dot(base + index[k] *
/// stride, v, n). Four rows at a time share each load of v, and a row's four partial
/// sums are the lanes of one vector (two SSE2 registers, or one AVX2 register in the
/// kernels built for it): each lane adds dot()'s products in dot()'s order.
inline void dots(const double* base, std::size_t stride, const std::size_t* index, std::size_t count,
                 const double* v, std::size_t n, double* out) {
    typedef double Lanes __attribute__((vector_size(4 * sizeof(double))));
    const std::size_t body = n - n % 4;
    const auto finish = [&](const Lanes& s, const double* row) {
        double s0 = s[0];
        for (std::size_t i = body; i < n; ++i) s0 += row[i] * v[i];
        return (s0 + s[1]) + (s[2] + s[3]);
    };
    std::size_t k = 0;
    for (; k + 4 <= count; k += 4) {
        const double* r0 = base + index[k] * stride;
        const double* r1 = base + index[k + 1] * stride;
        const double* r2 = base + index[k + 2] * stride;
        const double* r3 = base + index[k + 3] * stride;
        Lanes s0 = {0.0, 0.0, 0.0, 0.0};
        Lanes s1 = s0;
        Lanes s2 = s0;
        Lanes s3 = s0;
        for (std::size_t i = 0; i < body; i += 4) {
            Lanes x, a0, a1, a2, a3;
            std::memcpy(&x, v + i, sizeof x);
            std::memcpy(&a0, r0 + i, sizeof a0);
            std::memcpy(&a1, r1 + i, sizeof a1);
            std::memcpy(&a2, r2 + i, sizeof a2);
            std::memcpy(&a3, r3 + i, sizeof a3);
            s0 += a0 * x;
            s1 += a1 * x;
            s2 += a2 * x;
            s3 += a3 * x;
        }
        out[k] = finish(s0, r0);
        out[k + 1] = finish(s1, r1);
        out[k + 2] = finish(s2, r2);
        out[k + 3] = finish(s3, r3);
    }
    for (; k < count; ++k) out[k] = dot(base + index[k] * stride, v, n);
}

/// In-place Cholesky factor L (lower, row-major m x m) of a symmetric matrix;
/// false when a pivot is not positive and finite.
bool cholesky(double* a, std::size_t m);
/// Solves L L^T x = b in place with the factor from cholesky().
void cholesky_solve(const double* l, std::size_t m, double* b);
/// Solves L L^T X = B in place for the r columns of B (row-major m x r): each column
/// gets cholesky_solve()'s operations in its order, so the same bits; the columns'
/// independent divisions overlap instead of waiting on one another.
void cholesky_solve_columns(const double* l, std::size_t m, double* b, std::size_t r);
/// Inverse of a symmetric positive semi-definite matrix, equilibrated to a unit
/// diagonal; false (and `inv` all inf) when numerically rank-deficient.
bool symmetric_inverse(const double* a, std::size_t m, double* inv, double* scratch);
/// Modified Gram-Schmidt with one reorthogonalisation: A (n x l, column-major)
/// = Q R, Q overwriting A, R upper l x l row-major; false when a column is
/// numerically dependent on the previous ones.
bool gram_schmidt(double* a, std::size_t n, std::size_t l, double* r);

// ---------------------------------------------------------------- one pixel

struct PixelFit {
    RealVector rates;       ///< K
    RealVector linear;      ///< A^ref_1..K and b when fitted, in the local origin
    double shift = 0.0;
    double objective = 0.0;
    std::int32_t iterations = 0;
    bool converged = false;
    Status status = Status::ok;
    StopReason stop = StopReason::none;  ///< the rule that ended the last iteration run
};

struct Workspace;  // per-thread scratch, defined in pixel_workspace.hpp
struct WorkspaceDeleter {
    void operator()(Workspace* w) const;
};
Workspace* new_workspace();

/// Fits one decay y (weights w or nullptr) from the start rates.
/// nonnegative: with Poisson noise, amplitudes and a fitted background are kept >= 0.
PixelFit fit_pixel(const PreparedModel& model, const double* y, const double* w, const double* start_rates,
                   std::size_t k, Noise noise, std::int32_t max_iterations, double step_tolerance, bool nonnegative,
                   Workspace& ws, const std::atomic<bool>* cancel = nullptr);

/// The linear least-squares solve alone at fixed rates (shift fixed at model.shift).
Projected project_pixel(const PreparedModel& model, const double* y, const double* w, const RealVector& rates,
                        Workspace& ws);

/// Fills one pixel's reported results (origin transform, covariance, chi^2).
void report_pixel(const PreparedModel& model, const double* y, const double* w, Noise noise, const PixelFit& fit,
                  Workspace& ws, FitResults& out, std::size_t pixel);

// ---------------------------------------------------------------- drivers

/// Threads for `pixels` pixels: `requested`, 0 meaning hardware concurrency, at most one per pixel.
std::size_t thread_count(std::size_t requested, std::size_t pixels);

/// Result arrays filled with NaN, sized for the batch.
FitResults allocate_results(const PreparedModel& model, const PixelData& data, bool shared, bool model_values);

/// Amplitudes at t = 0 of the data, A = A^ref exp(lambda t_ref), and the covariance
/// carried through the Jacobian T of (A^ref, lambda) -> (A, lambda), dA/dA^ref = e,
/// dA/dlambda = t_ref A: cov_out = T cov_ref T^T (m x m, order A_1, lambda_1, ...).
/// Returns false when an amplitude overflowed.
bool to_data_origin(const PreparedModel& model, std::size_t k, std::size_t m, const double* rates,
                    const double* amplitudes_ref, const double* cov_ref, double* amplitudes, double* cov);

/// Opens one pixel's report: checks that `out` holds the pixel (std::logic_error
/// naming `where` otherwise) and writes the fit's status, iterations, convergence
/// and stop reason. True when the fit has values to report; otherwise the pixel's
/// values are cleared to NaN.
bool open_report(const PreparedModel& model, const PixelFit& fit, FitResults& out, std::size_t pixel,
                 const char* where);
/// Sets one pixel's rates, amplitudes, covariance, background, shift, objective and chi^2 to NaN.
void clear_report(FitResults& out, std::size_t pixel);
/// Clears one pixel whose model is not finite at its fitted point and gives it that status.
void report_non_finite(FitResults& out, std::size_t pixel);
/// Closes one pixel's report from the information matrix `info` (m x m, report
/// order, local origin) and chi^2 at the fitted point: covariance, amplitudes at
/// t = 0, the window's amplitudes (model values from `basis`) and the status the
/// numbers deserve. `cov_ref` and `scratch` are the caller's scratch.
void close_report(const PreparedModel& model, const PixelFit& fit, const double* info, double chi2,
                  const Basis& basis, RealVector& cov_ref, RealVector& scratch, FitResults& out, std::size_t pixel);

/// Global analysis (shared rates and shift).
FitResults fit_shared(const PreparedModel& model, const PixelData& data, const FitOptions& options);

/// The window's part of one pixel's report, from the local-origin amplitudes and
/// covariance: amplitudes at the window start with their errors, the errors of the
/// amplitudes at t = 0 (from out.covariance, already filled), and the model on every
/// sample from `basis`, computed at the pixel's rates and shift.
void report_window(const PreparedModel& model, std::size_t k, std::size_t m, const double* rates,
                   const double* amplitudes_ref, const double* cov_ref, bool determined, double background,
                   const Basis& basis, FitResults& out, std::size_t pixel);

}  // namespace quandrel::engine::detail
