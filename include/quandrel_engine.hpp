// Quandrel fitting engine: sums of exponential decays fitted to sampled or binned
// data, one decay per pixel or all pixels at once, on native threads.
//
// Model. K rates lambda_j > 0 (searched as theta_j = ln lambda_j), amplitudes A_j,
// an optional background b (none, fitted or fixed) and, with an instrument
// response, an optional shift delta of that response (time units):
//
//   point samples:   mu_i = sum_j A_j exp(-lambda_j t_i) + b
//   bins, no IRF:    mu_i = sum_j A_j (1/Delta) int_bin_i exp(-lambda_j t) dt + b
//   bins with IRF g: mu_i = sum_j A_j c_ij + b,
//                    c_ij = (1/Delta) int_bin_i (g_delta * exp(-lambda_j .))(t) dt
//
// Bins are uniform, of width Delta = times[1] - times[0] (checked to 1e-6 relative),
// bin i covering [times[0] + i Delta, times[0] + (i+1) Delta].
// Window: only samples [first, stop) enter the objective, the degrees of freedom
// and chi^2; the model is computed on every sample (a convolution with the IRF runs
// from the first bin), and its values are reported on every sample.
// Without an IRF the model is computed in a local origin t_ref = the earliest time
// in the window, so that exp(-lambda t) cannot underflow for a window that starts
// late; amplitudes are reported at t = 0 of the data, A_j = A_j^ref exp(lambda_j
// t_ref), and their covariance carried through the Jacobian of that map. With an
// IRF, time zero is the IRF's (the decay starts with the excitation) and no origin
// is moved. Amplitudes at the window start t_w (t_ref without an IRF, the start of
// bin `first` with one) are reported too, A_j exp(-lambda_j t_w), with errors.
// The IRF is normalised to unit sum and taken as piecewise constant over its bins;
// a shift delta interpolates linearly between neighbouring bins, which gives an
// exact derivative in delta. c_ij comes from the exact recursion for a binned
// exponential, O(bins) per rate, with x = lambda Delta, E = exp(-x),
// phi = (1 - E)/x and psi = (1 - phi)/x:
//   H_0 = 0,  H_(i+1) = E H_i + phi g_i  (convolution at the bin edges),
//   c_i = phi H_i + psi g_i              (mean over bin i),
// and the rate derivative by differentiating the recursion.
//
// Noise. "gaussian": minimise sum w_i^2 (y_i - mu_i)^2, w_i = 1/sigma_i (all ones
// when sigma is unknown). "poisson": minimise the deviance
// 2 sum (mu_i - y_i + y_i ln(y_i/mu_i)) (y ln y = 0 at y = 0), mu_i > 0 in every bin.
//
// Pixels whose results cannot be trusted keep their status: NaN results for
// non_finite, too_few, below_threshold and invalid_start; the last iterate for not_converged; an
// infinite covariance for singular; an infinite amplitude for overflow.
//
// Solver. Levenberg-Marquardt. Gaussian: on the nonlinear parameters (theta,
// delta) with the linear ones (A, b) eliminated by variable projection
// (G. H. Golub, V. Pereyra, SIAM J. Numer. Anal. 10 (1973) 413; exact Jacobian
// of D. P. O'Leary, B. W. Rust, Comput. Optim. Appl. 54 (2013) 579).
// Poisson: Fisher scoring with Marquardt damping on all parameters, started from
// the variable-projection fit weighted by 1/max(y, 1).
// Dense linear algebra is hand-written (no BLAS), so results are the same bits on
// every processor and for every thread count.
//
// Covariance: parameters in the order (A_1, lambda_1, ..., A_K, lambda_K, b, delta),
// b only when fitted, delta only when fitted. Gaussian: (J^T W^2 J)^-1, unscaled;
// Poisson: the inverse Fisher information (sum (1/mu_i) dmu dmu^T)^-1.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quandrel::engine {

using RealVector = std::vector<double>;

/// Outcome of one pixel's fit.
enum class Status : std::int8_t {
    ok = 0,               ///< converged, covariance determined
    not_converged = 1,    ///< the iteration cap was reached first
    singular = 2,         ///< the information matrix is numerically rank-deficient: covariance all inf
    non_finite = 3,       ///< data, weights or result not finite
    too_few = 4,          ///< fewer samples than parameters + 1
    below_threshold = 5,  ///< total counts below min_counts: skipped
    overflow = 6,         ///< an amplitude at t = 0 of the data or its covariance, chi^2 or the objective
                          ///< overflowed (inf)
    invalid_start = 7,    ///< the start gives no model to iterate from (equal start rates: dependent
                          ///< columns; Poisson: no positive mean where counts are): NaN results
    rate_zero = 8,        ///< a rate ran to zero (ln lambda underflowed): the data hold a constant the
                          ///< model lacks; the last iterate is reported
};

/// Every status with its name for users, in code order: the one table of them.
inline constexpr struct {
    Status status;
    const char* name;
} kStatusNames[] = {
    {Status::ok, "ok"},
    {Status::not_converged, "not converged"},
    {Status::singular, "singular"},
    {Status::non_finite, "non-finite"},
    {Status::too_few, "too few samples"},
    {Status::below_threshold, "below threshold"},
    {Status::overflow, "overflow"},
    {Status::invalid_start, "invalid start"},
    {Status::rate_zero, "rate ran to zero"},
};

/// The rule that ended a pixel's iteration (for Poisson noise, the deviance's: the
/// least-squares start before it ends at its own looser tolerance).
enum class StopReason : std::uint8_t {
    none = 0,            ///< not iterated: skipped or refused before the solver ran
    exact_fit = 1,       ///< the objective fell below its rounding floor
    decrement = 2,       ///< the undamped step's gain (Newton decrement) is below tolerance
    small_step = 3,      ///< an accepted step moved no parameter beyond the step tolerance
    small_decrease = 4,  ///< an accepted step's actual and predicted decreases are below tolerance
    rounding = 5,        ///< no step could gain more than the objective's rounding
    damping_limit = 6,   ///< the damping grew past its limit: no step lowers the objective
    max_iterations = 7,  ///< the iteration cap came first
    cancelled = 8,       ///< the run was cancelled
    invalid_start = 9,   ///< the start point could not be evaluated
};

/// Every stop reason with its name for users, in code order.
inline constexpr struct {
    StopReason reason;
    const char* name;
} kStopNames[] = {
    {StopReason::none, "not iterated"},
    {StopReason::exact_fit, "exact fit"},
    {StopReason::decrement, "gain below tolerance"},
    {StopReason::small_step, "step below tolerance"},
    {StopReason::small_decrease, "decrease below tolerance"},
    {StopReason::rounding, "gain below rounding"},
    {StopReason::damping_limit, "damping limit"},
    {StopReason::max_iterations, "iteration cap"},
    {StopReason::cancelled, "cancelled"},
    {StopReason::invalid_start, "invalid start"},
};

enum class Noise : std::uint8_t { gaussian, poisson };

/// Default stopping rule of the iteration: converged when an accepted step moves no
/// parameter by more than this, relative to the parameter (absolute below 1; rates
/// are searched as ln lambda): full double precision for a single fit. Fits of many
/// pixels, whose errors are statistical and percent-sized, may stop far earlier.
inline constexpr double kStepTolerance = 1e-11;

/// Rounding of an objective in ulps of its terms' scale: a sum of squares below
/// (kRoundingUlps eps)^2 times the squares of the weighted data is rounding, not misfit
/// (each residual is exact to about this many ulps). The one floor of the engine's
/// iteration and of the order choice above it.
inline constexpr double kRoundingUlps = 64.0;

enum class Background : std::uint8_t { none, fit, fixed };

/// Weights 1/sigma of the least-squares fit that starts a fit with `noise` (Poisson:
/// Neyman's 1/sqrt(max(y, 1))), one per value of y; nullopt when that noise model keeps
/// the user's weights (Gaussian).
std::optional<RealVector> least_squares_weights(const RealVector& y, Noise noise);

/// Number of parameters of one decay's fit: K amplitudes and rates, b when fitted,
/// delta when fitted (the side of its covariance).
std::size_t parameter_count(std::size_t components, Background background, bool fit_shift);

/// What is fitted, on which samples.
struct DecayModel {
    RealVector times;                         ///< sample times, or bin start times when binned; time units
    bool binned = false;                      ///< uniform bins of width times[1] - times[0]
    RealVector irf;                           ///< instrument response on the bins (binned only); empty: none
    double shift = 0.0;                       ///< IRF shift delta (start value when fitted); time units
    bool fit_shift = false;                   ///< fit delta (requires an IRF)
    Background background = Background::none; ///< background term b
    double background_value = 0.0;           ///< b when background == fixed; counts per sample
    /// Fit window: samples [window_first, window_stop) are fitted; the model (and an
    /// IRF's convolution) is computed on every sample. window_stop 0: up to the last.
    std::size_t window_first = 0;
    std::size_t window_stop = 0;
};

/// Pixels to fit: row-major views owned by the caller, read only.
struct PixelData {
    const double* values = nullptr;       ///< pixels x samples
    std::size_t pixels = 0;
    std::size_t samples = 0;
    const double* weights = nullptr;      ///< 1/sigma: weight_rows x samples; nullptr: all ones
    std::size_t weight_rows = 0;          ///< 1 (shared by all pixels) or pixels
    const double* start_rates = nullptr;  ///< rate_rows x components, all > 0; 1/time units
    std::size_t rate_rows = 0;            ///< 1 (shared by all pixels) or pixels
    std::size_t components = 0;           ///< K
};

struct FitOptions {
    Noise noise = Noise::gaussian;
    bool shared = false;            ///< global analysis: rates and shift shared by all pixels
    std::int32_t max_iterations = 200;  ///< safety cap on Levenberg-Marquardt steps
    double step_tolerance = kStepTolerance;  ///< converged when no step moves a parameter more than this (relative)
    double min_counts = 0.0;        ///< pixels whose data sum is below this are skipped
    /// Poisson noise: amplitudes and a fitted background kept >= 0 (a projected step);
    /// a pixel with one at 0 is flagged in FitResults::at_bound. No effect on least squares.
    bool nonnegative = false;
    bool model_values = false;      ///< fill FitResults::model (pixels x samples doubles)
    /// Set by another thread to stop the run between iterations (the caller discards
    /// the results); nullptr: never cancelled.
    const std::atomic<bool>* cancel = nullptr;
    std::size_t threads = 0;        ///< 0: hardware concurrency
};

/// Results, row-major, one row per pixel; failing pixels hold NaN and their status.
struct FitResults {
    std::size_t pixels = 0;
    std::size_t components = 0;
    std::size_t parameters = 0;    ///< m: the covariance is m x m per pixel
    /// Parameter of each covariance row, in order: "A1", "rate1", ..., "AK", "rateK",
    /// then "background" and "shift" when fitted.
    std::vector<std::string> parameter_names;
    std::size_t shared_parameters = 0;  ///< shared only: q, the side of shared_covariance
    RealVector rates;              ///< pixels x K (shared: K); 1/time units
    RealVector amplitudes;         ///< pixels x K, at t = 0 of the data (of the IRF with one)
    RealVector amplitude_errors;   ///< pixels x K: square roots of the covariance's diagonal
    RealVector window_amplitudes;  ///< pixels x K, at the window start t_w
    RealVector window_amplitude_errors;  ///< pixels x K
    double window_time = 0.0;      ///< t_w, time units
    RealVector model;              ///< with FitOptions::model_values, pixels x samples: the fitted model on
                                   ///< every sample (NaN without values); else empty
    RealVector background;         ///< pixels: fitted or fixed value, 0 without one
    RealVector shift;              ///< pixels (shared: 1); time units
    RealVector covariance;         ///< pixels x m x m (shared: each pixel's block of the full inverse)
    RealVector shared_covariance;  ///< shared only: q x q of (lambda_1..lambda_K, delta) from the Schur complement
    RealVector objective;          ///< weighted RSS or deviance, per pixel
    RealVector chi2;               ///< Pearson chi^2 per pixel
    std::vector<std::int32_t> iterations;
    std::vector<std::uint8_t> converged;
    std::vector<std::uint8_t> at_bound;  ///< nonnegative: an amplitude or the background ended at 0
    std::vector<Status> status;
    std::vector<StopReason> stop;  ///< the rule that ended each pixel's iteration (shared: the joint one)
    std::int64_t dof = 0;          ///< samples in the window - parameters (shared: over all pixels fitted)
    /// Degrees of freedom of one pixel's chi^2: samples in the window - its parameters
    /// (shared: - its own amplitudes and background; the shared rates are spread over
    /// every pixel). Reduced chi^2 per pixel is chi2 / pixel_dof on the scale of 1.
    std::int64_t pixel_dof = 0;
    double total_chi2 = 0.0;       ///< shared: chi^2 summed over the pixels fitted, against dof
};

/// Fits every pixel (or all pixels jointly when options.shared). Throws
/// std::invalid_argument with messages starting with `where` on invalid input.
FitResults fit_decays(const DecayModel& model, const PixelData& data, const FitOptions& options,
                      const char* where = "fit_decays");

/// Basis columns of the model at the given rates: columns c_ij, d c_ij / d lambda_j
/// and d c_ij / d delta, each samples x K row-major, in the data's time origin.
struct BasisValues {
    RealVector columns;
    RealVector d_rate;
    RealVector d_shift;
};
BasisValues basis(const DecayModel& model, const RealVector& rates, const char* where = "basis");

/// Model values mu_i at the given rates and amplitudes (at t = 0 of the data).
RealVector evaluate(const DecayModel& model, const RealVector& rates, const RealVector& amplitudes,
                    double background, const char* where = "evaluate");

/// The linear part alone: amplitudes (at t = 0 of the data) and background that
/// minimise sum w_i^2 (y_i - mu_i)^2 for the given rates, and that minimum.
struct Projected {
    RealVector amplitudes;  ///< K; NaN when the basis is numerically rank-deficient
    double background = 0.0;
    double objective = 0.0;  ///< weighted RSS; NaN with the amplitudes
};
Projected project(const DecayModel& model, const RealVector& y, const RealVector& weights, const RealVector& rates,
                  const char* where = "project");

}  // namespace quandrel::engine
