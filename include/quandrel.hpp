// Quandrel native core: the three records and the numerical routines.
//
// Routines are free functions in namespace quandrel. They take records and
// input vectors by const reference, never change them, and return results by
// value; only the refinement and model-order stages change a component list
// that the caller owns. Failures are standard exceptions with fixed messages.
// Nothing here knows about Python: callables arrive as type-erased function
// objects.
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace quandrel {

// ---------------------------------------------------------------- records

/// Settings of the adaptive Gauss-Kronrod forward transform.
struct TransformConfig {
    double tol = 1e-10;            ///< absolute tolerance of one piece's error estimate; halved per bisection level
    double rel_tol = 1e-8;         ///< relative tolerance: error estimate / |piece estimate|
    std::int32_t max_levels = 20;  ///< bisection depth limit of each breakpoint interval
    double t_max = 1e6;            ///< upper end of the integration range, in units of t
};

/// Settings of the two decompositions.
struct DecomposeConfig {
    std::string wavelet = "mexh";    ///< stored and printed only: the transform always uses the Mexican hat
    std::int32_t n_scales = 64;      ///< number of wavelet scales
    double scale_min = 0.5;          ///< finest scale, in units of ln t
    double scale_max = 4.0;          ///< coarsest scale, in units of ln t
    std::int32_t n_log_points = 512; ///< points of the uniform ln t grid
    double ridge_threshold = 0.05;   ///< peak threshold relative to the largest |W|
    std::int32_t min_ridge_len = 4;  ///< fewest points a kept ridge must have
    double noise_sigma = -1.0;       ///< noise standard deviation; negative asks for an estimate
    double snr_threshold = 3.0;      ///< a ridge is dropped when noise * snr_threshold exceeds its strength
    bool use_aic = true;             ///< cut the result to the order chosen by the residual criterion
    bool disable_als = false;        ///< skip the rate refinement in decompose
};

/// One mode A*exp(-rate*t)*cos(frequency*t + phase); frequency == 0 marks a plain decay.
struct ExponentialComponent {
    double amplitude = 0.0;     ///< A
    double rate = 0.0;          ///< lambda, per unit of t
    double decay_time = 0.0;    ///< tau = 1/rate, in units of t
    double frequency = 0.0;     ///< omega, radians per unit of t (no factor 2*pi)
    double phase = 0.0;         ///< phi, radians
    double significance = 0.0;  ///< share of the total amplitude of the modes found
    double log_time = 0.0;      ///< ln(decay_time)
};

using RealVector = std::vector<double>;
using ComplexVector = std::vector<std::complex<double>>;
using Components = std::vector<ExponentialComponent>;

/// A real function of time; called from any thread by forward_parallel, so
/// implementations shared across threads must be safe for concurrent calls.
using Integrand = std::function<double(double)>;
/// The complex integrand f(t)*exp(-s*t) built inside forward.
using ComplexIntegrand = std::function<std::complex<double>(double)>;
/// A Laplace-domain function F(s), sampled by the Stehfest inverse.
using LaplaceFunction = std::function<std::complex<double>(std::complex<double>)>;

// ---------------------------------------------------------------- shared helpers

/// A 32-bit count as a vector length; a negative count is the standard
/// "vector too long" length error (checked before n - 1 is ever formed).
std::size_t checked_length(std::int32_t n);

/// The element at index size/2 of `values` sorted ascending, NaNs ordered
/// last (std::sort with NaNs is undefined behaviour). `values` must be non-empty.
double upper_middle(RealVector values);

// ---------------------------------------------------------------- transform engine

/// F(s) = integral of f(t)*exp(-s*t) over the breakpoint ladder [1e-15, max(1/|s|, t_max)].
std::complex<double> forward(const Integrand& f, std::complex<double> s, const TransformConfig& cfg);

/// G7-K15 estimate of the integral of g over [a, b], bisected (right half
/// first, sum L + R) until a tolerance test passes or depth reaches max_levels.
std::complex<double> adaptive_gauss_kronrod(const ComplexIntegrand& g, double a, double b, double tol,
                                            double rel_tol, std::int32_t depth, std::int32_t max_levels);

/// The breakpoint ladder of forward for the time scale T = 1/|s|.
RealVector breakpoint_ladder(double T, double t_max);

/// forward at every point, in contiguous chunks on one task per hardware thread.
ComplexVector forward_parallel(const Integrand& integrand, const ComplexVector& points, const TransformConfig& cfg);
/// The same with an explicit thread count (0 counts as 1); lets tests vary it.
ComplexVector forward_parallel(const Integrand& integrand, const ComplexVector& points, const TransformConfig& cfg,
                               std::uint32_t thread_count);

/// Natural cubic spline through (x[i], a[i]); S_i(tau) = a + b*d + c*d^2 + d*d^3, d = tau - x[i].
struct CubicSpline {
    RealVector x;  ///< knots: unchanged copy of t
    RealVector a;  ///< sample values: unchanged copy of f
    RealVector b;  ///< first-order coefficient per interval (m - 1)
    RealVector c;  ///< second-order coefficient per knot (m), natural ends c = 0
    RealVector d;  ///< third-order coefficient per interval (m - 1)
};

CubicSpline build_cubic_spline(const RealVector& t, const RealVector& f);
double evaluate_spline(const CubicSpline& spline, double tau);
ComplexVector forward_discrete(const RealVector& t, const RealVector& f, const ComplexVector& s_vals,
                               const TransformConfig& cfg);

/// Number of Stehfest terms M used for a requested N (even, at most 18).
std::int32_t stehfest_terms(std::int32_t N);
/// Stehfest weights V[0..M] (V[0] unused, 0) computed in logarithms.
RealVector stehfest_weights(std::int32_t M);
/// Gaver-Stehfest approximation of the inverse transform of F at every time.
RealVector inverse_weeks(const LaplaceFunction& F, const RealVector& t_eval, std::int32_t N);

// ---------------------------------------------------------------- decomposition engine

/// Coefficients of the Mexican-hat transform: W[s][k] for scale s and grid point k.
struct WaveletTransform {
    RealVector scales;               ///< a_0 .. a_(S-1), ascending from scale_min to scale_max
    std::vector<RealVector> W;       ///< S rows of n_log_points coefficients
    double M = 0.0;                  ///< largest |W|; NaN coefficients never raise it
};

WaveletTransform wavelet_transform(const RealVector& x, const RealVector& f_tilde, double scale_min,
                                   double scale_max, std::int32_t n_scales);

/// One local maximum of |W| within a row.
struct ScalePeak {
    std::int32_t index = 0;  ///< grid index
    double magnitude = 0.0;  ///< |W[s][index]|
};

/// A chain of peaks from the coarsest scale downward.
struct Ridge {
    std::vector<std::pair<std::int32_t, std::int32_t>> points;  ///< (scale index, grid index), coarsest first
    double peak_value = 0.0;       ///< largest |W| along the ridge
    std::int32_t peak_scale = 0;   ///< scale index of peak_value
    std::int32_t peak_index = 0;   ///< grid index of peak_value
};

double wavelet_noise_level(const std::vector<RealVector>& W, double noise_sigma);
std::vector<Ridge> find_ridges(const std::vector<RealVector>& W, double M, double ridge_threshold,
                               std::int32_t min_ridge_len);
Components components_from_ridges(const std::vector<Ridge>& ridges, const RealVector& x, const RealVector& scales,
                                  const std::vector<RealVector>& W, double sigma, double snr_threshold);

/// Gauss-Jordan elimination with partial pivoting; columns whose pivot is below 1e-15 are skipped.
RealVector solve_linear_system(const std::vector<RealVector>& A, const RealVector& b);
/// Least-squares amplitudes of exp(-r*t) for the given rates, and the residual sum of squares.
std::pair<RealVector, double> fit_amplitudes(const RealVector& rates, const RealVector& t, const RealVector& f);
/// rss of fit_amplitudes with components[index]'s rate replaced by trial_rate.
double rate_objective(const Components& components, std::size_t index, double trial_rate, const RealVector& t,
                      const RealVector& f);

/// Three passes of ternary rate searches with joint amplitude refits, in place.
void refine_als(Components& components, const RealVector& t, const RealVector& f);

Components decompose(const RealVector& t, const RealVector& f, const DecomposeConfig& cfg);
/// Residual sum of squares of the first l components against the samples.
double prefix_residual(const Components& components, std::size_t l, const RealVector& t, const RealVector& f);
/// Truncates the list to the prefix minimising ln(rss_l / N) + 6*l.
void select_model_order(Components& components, const RealVector& t, const RealVector& f);
/// Unstable sort by significance, largest first; NaN significances go last
/// (a plain ">" comparator with NaNs would be undefined behaviour in std::sort).
void sort_by_significance(Components& components);

Components decompose_deflate(const RealVector& t, const RealVector& f, const DecomposeConfig& cfg,
                             std::int32_t max_components, double energy_tol);

// ---------------------------------------------------------------- signal utilities

/// Validated resampling of (t, f) onto n points equally spaced in ln t; returns (x_grid, f_tilde).
std::pair<RealVector, RealVector> to_log_plane(const RealVector& t, const RealVector& f, std::int32_t n);
/// The same resampling without the input validation (the caller has validated t and f).
std::pair<RealVector, RealVector> resample_log_plane(const RealVector& t, const RealVector& f, std::int32_t n);
std::pair<double, double> suggest_log_range(const RealVector& t, const RealVector& f);

RealVector reconstruct(const Components& components, const RealVector& t_eval);
ComplexVector reconstruct_laplace(const Components& components, const ComplexVector& s_eval);

double aic(double rss, std::int32_t n, std::int32_t k);
double bic(double rss, std::int32_t n, std::int32_t k);
RealVector gen_step(const RealVector& t, double t0, double amplitude);
RealVector gen_damped_sine(const RealVector& t, double amplitude, double rate, double omega, double phi);
RealVector gen_exp_sum(const RealVector& t, const RealVector& amplitudes, const RealVector& rates);
RealVector gen_diffusion(const RealVector& t, double amplitude);
RealVector add_noise(const RealVector& f, double sigma, std::int32_t seed);
double estimate_noise(const RealVector& f);

}  // namespace quandrel
