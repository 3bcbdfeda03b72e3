// One long decay (point samples, no IRF) fitted without any matrix over its samples:
// the objective, the gradient and the Gauss-Newton (least squares) or Fisher
// (Poisson deviance) matrix over all parameters are sums over samples, formed chunk
// by chunk (kLongDecayChunk samples, the columns recomputed in cache) on threads and
// added in chunk order. Memory beyond the inputs is a few chunks per thread and one
// small matrix per chunk, whatever the length of the decay.
//
// Variable projection, the short path's least squares, needs an orthogonal basis of
// the columns on every sample; here the amplitudes are parameters of the iteration
// like the rates (as in the deviance of counts), started from the linear least
// squares at the start rates. Both iterations minimise the same objective, so the
// results agree to the stopping rule.
#include "long_decay.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "levenberg_marquardt.hpp"

namespace quandrel::engine::detail {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Samples between exact exponentials on a uniform grid: each column is a geometric
// sequence there, e^(-lambda t_(i+1)) = e^(-lambda t_i) e^(-lambda Delta), restarted
// from exp() every kReseed samples so that rounding grows to at most kReseed ulps.
constexpr std::size_t kReseed = 16;
// Times within this many ulps of the largest |t| of the uniform grid through the
// first and last sample form that grid (arange, linspace and their sums).
constexpr double kGridUlps = 4.0;

/// Sum with four interleaved partial sums: one fixed order of additions.
double sum(const double* a, std::size_t n) {
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        s0 += a[i];
        s1 += a[i + 1];
        s2 += a[i + 2];
        s3 += a[i + 3];
    }
    for (; i < n; ++i) s0 += a[i];
    return (s0 + s1) + (s2 + s3);
}

/// How the squares of a least-squares objective are weighted.
enum class Weighting : std::uint8_t {
    given,   ///< w_i as given (nullptr: 1)
    neyman,  ///< 1/sqrt(max(y_i, 1)): the start of a Poisson fit
};

/// Per-thread scratch of one chunk.
struct ChunkScratch {
    RealVector c, dc;      ///< K x chunk: c_ij and d c_ij / d lambda_j
    RealVector mu, term;   ///< chunk
    RealVector cols, scaled;  ///< m x chunk: d mu / d parameter, and times the sample's weight
    RealVector factor;     ///< chunk
};

/// Partial sums of one chunk.
struct ChunkSums {
    double objective = 0.0;
    double lowest = 0.0;  ///< smallest mean (deviance)
    bool valid = true;
    RealVector h, g;  ///< m x m and m
};

/// The decay, its layout x = (A^ref_1..K, b if fitted, ln lambda_1..K) and the chunks.
class LongDecay {
public:
    LongDecay(const PreparedModel& model, const double* y, const double* w, std::size_t k, std::size_t threads)
        : model_(model), y_(y), w_(w), k_(k) {
        n_ = model.samples;
        l_ = k + (model.background == Background::fit ? 1 : 0);
        m_ = l_ + k;
        chunks_ = (n_ + kLongDecayChunk - 1) / kLongDecayChunk;
        threads_ = std::max<std::size_t>(1, std::min(threads, chunks_));
        scratch_.resize(threads_);
        sums_.resize(chunks_);
        const double* t = model.local_times.data() + model.first;
        step_ = n_ > 1 ? (t[n_ - 1] - t[0]) / static_cast<double>(n_ - 1) : 0.0;
        const double reach = kGridUlps * std::numeric_limits<double>::epsilon() *
                             std::max(std::abs(t[0]), std::abs(t[n_ - 1]));
        uniform_ = step_ > 0.0;
        for (std::size_t i = 0; i < n_ && uniform_; ++i) {
            uniform_ = std::abs(t[i] - (t[0] + static_cast<double>(i) * step_)) <= reach;
        }
    }

    std::size_t k() const { return k_; }
    std::size_t l() const { return l_; }
    std::size_t m() const { return m_; }
    std::size_t samples() const { return n_; }
    const PreparedModel& model() const { return model_; }
    const double* y() const { return y_; }

    /// Runs body(chunk, first, last, scratch) over every chunk of the window's
    /// samples, chunks split over the threads; each chunk writes only its own sums.
    template <class Body>
    void each_chunk(Body body) {
        run_chunks(chunks_, threads_, [&](std::size_t first, std::size_t last, std::size_t thread) {
            ChunkScratch& s = scratch_[thread];
            for (std::size_t c = first; c < last; ++c) {
                const std::size_t lo = c * kLongDecayChunk;
                body(sums_[c], lo, std::min(n_, lo + kLongDecayChunk), s);
            }
        });
    }
    std::vector<ChunkSums>& sums() { return sums_; }

    /// Columns c_ij and their lambda-derivatives on window samples [lo, hi), K x (hi - lo).
    /// False when a value is not finite.
    bool columns(const double* rates, std::size_t lo, std::size_t hi, ChunkScratch& s) const {
        const std::size_t len = hi - lo;
        s.c.resize(k_ * kLongDecayChunk);
        s.dc.resize(k_ * kLongDecayChunk);
        const double* t = model_.local_times.data() + model_.first;
        bool finite = true;
        for (std::size_t j = 0; j < k_; ++j) {
            const double rate = rates[j];
            double* c = s.c.data() + j * len;
            double* dc = s.dc.data() + j * len;
            if (uniform_) {
                const double e = std::exp(-rate * step_);
                double decay = 0.0;
                for (std::size_t i = lo; i < hi; ++i) {
                    decay = i == lo || i % kReseed == 0 ? std::exp(-rate * t[i]) : decay * e;
                    c[i - lo] = decay;
                }
            } else {
                for (std::size_t i = lo; i < hi; ++i) c[i - lo] = std::exp(-rate * t[i]);
            }
            for (std::size_t i = 0; i < len; ++i) {
                dc[i] = -t[lo + i] * c[i];
                finite = finite && std::isfinite(c[i]) && std::isfinite(dc[i]);
            }
        }
        return finite;
    }

    /// Model values mu on window samples [lo, hi) from the columns in `s`.
    void means(const double* amplitudes, double b, std::size_t len, ChunkScratch& s) const {
        s.mu.resize(kLongDecayChunk);
        double* mu = s.mu.data();
        for (std::size_t i = 0; i < len; ++i) mu[i] = b;
        for (std::size_t j = 0; j < k_; ++j) {
            const double* c = s.c.data() + j * len;
            for (std::size_t i = 0; i < len; ++i) mu[i] += amplitudes[j] * c[i];
        }
    }

    /// Weight of sample i in a least-squares objective.
    double weight(Weighting weighting, std::size_t i) const {
        if (weighting == Weighting::neyman) return 1.0 / std::sqrt(std::max(y_[i], 1.0));
        return w_ != nullptr ? w_[i] : 1.0;
    }

private:
    const PreparedModel& model_;
    const double* y_;
    const double* w_;
    std::size_t k_, l_ = 0, m_ = 0, n_ = 0, chunks_ = 0, threads_ = 1;
    double step_ = 0.0;
    bool uniform_ = false;
    std::vector<ChunkScratch> scratch_;
    std::vector<ChunkSums> sums_;
};

/// Weighted least squares sum w_i^2 (y_i - mu_i)^2 or the Poisson deviance over every
/// parameter, as a Problem of levenberg_marquardt (Gauss-Newton or Fisher scoring as
/// its quadratic model: H = sum s_i d_i d_i^T, g = sum s_i (mu_i - y_i) d_i with
/// d_i = d mu_i / d x, s_i = w_i^2 or 1/mu_i).
class ChunkedObjective {
public:
    ChunkedObjective(LongDecay& decay, Noise noise, Weighting weighting, bool nonnegative)
        : decay_(decay), noise_(noise), weighting_(weighting), nonnegative_(nonnegative) {
        trial_.resize(decay.m());
        current_.resize(decay.m());
        rates_.resize(decay.k());
    }
    std::size_t size() const { return decay_.m(); }
    const RealVector& current() const { return current_; }

    bool evaluate(const double* x, double& objective) {
        std::copy(x, x + decay_.m(), trial_.begin());
        const std::size_t k = decay_.k();
        const std::size_t l = decay_.l();
        for (std::size_t j = 0; j < k; ++j) rates_[j] = std::exp(x[l + j]);
        const double b = decay_.model().background_value + (l > k ? x[k] : 0.0);
        const double* y = decay_.y();
        decay_.each_chunk([&](ChunkSums& out, std::size_t lo, std::size_t hi, ChunkScratch& s) {
            const std::size_t len = hi - lo;
            out.valid = decay_.columns(rates_.data(), lo, hi, s);
            if (!out.valid) return;
            decay_.means(x, b, len, s);
            const double* mu = s.mu.data();
            s.term.resize(kLongDecayChunk);
            double* term = s.term.data();
            out.lowest = *std::min_element(mu, mu + len);
            if (noise_ == Noise::gaussian) {
                for (std::size_t i = 0; i < len; ++i) {
                    const double r = decay_.weight(weighting_, lo + i) * (y[lo + i] - mu[i]);
                    term[i] = r * r;
                }
            } else {
                for (std::size_t i = 0; i < len; ++i) {
                    const double yi = y[lo + i];
                    if (mu[i] > 0.0) {
                        term[i] = yi > 0.0 ? mu[i] - yi + yi * std::log(yi / mu[i]) : mu[i];
                    } else if (mu[i] < 0.0 || yi > 0.0 || std::isnan(mu[i])) {
                        out.valid = false;
                        return;
                    } else {
                        term[i] = 0.0;
                    }
                }
            }
            out.objective = sum(term, len);
        });
        double total = 0.0;
        lowest_ = std::numeric_limits<double>::infinity();
        bool valid = true;
        for (const ChunkSums& c : decay_.sums()) {
            valid = valid && c.valid;
            if (c.valid) lowest_ = std::min(lowest_, c.lowest);
            total += c.objective;
        }
        if (!valid) return false;
        objective = noise_ == Noise::poisson ? 2.0 * total : total;
        return std::isfinite(objective);
    }

    void accept() { current_ = trial_; }

    void linearise() {
        const std::size_t k = decay_.k();
        const std::size_t l = decay_.l();
        const std::size_t m = decay_.m();
        const double* x = current_.data();
        for (std::size_t j = 0; j < k; ++j) rates_[j] = std::exp(x[l + j]);
        const double b = decay_.model().background_value + (l > k ? x[k] : 0.0);
        const double* y = decay_.y();
        decay_.each_chunk([&](ChunkSums& out, std::size_t lo, std::size_t hi, ChunkScratch& s) {
            const std::size_t len = hi - lo;
            out.h.assign(m * m, 0.0);
            out.g.assign(m, 0.0);
            // At an accepted point every column is finite (evaluate checked them).
            decay_.columns(rates_.data(), lo, hi, s);
            decay_.means(x, b, len, s);
            s.cols.resize(m * kLongDecayChunk);
            s.scaled.resize(m * kLongDecayChunk);
            s.factor.resize(kLongDecayChunk);
            double* cols = s.cols.data();
            for (std::size_t j = 0; j < k; ++j) {
                std::copy(s.c.data() + j * len, s.c.data() + (j + 1) * len, cols + j * len);
                // d/d ln lambda_j = lambda_j d/d lambda_j.
                const double scale = x[j] * rates_[j];
                const double* dc = s.dc.data() + j * len;
                double* col = cols + (l + j) * len;
                for (std::size_t i = 0; i < len; ++i) col[i] = scale * dc[i];
            }
            if (l > k) std::fill(cols + k * len, cols + (k + 1) * len, 1.0);
            s.term.resize(kLongDecayChunk);
            double* weight = s.term.data();  // s_i
            double* factor = s.factor.data();
            const double* mu = s.mu.data();
            for (std::size_t i = 0; i < len; ++i) {
                if (noise_ == Noise::gaussian) {
                    const double wi = decay_.weight(weighting_, lo + i);
                    weight[i] = wi * wi;
                } else {
                    weight[i] = mu[i] > 0.0 ? 1.0 / mu[i] : 0.0;
                }
                factor[i] = weight[i] * (mu[i] - y[lo + i]);
            }
            for (std::size_t a = 0; a < m; ++a) {
                const double* col = cols + a * len;
                double* sc = s.scaled.data() + a * len;
                for (std::size_t i = 0; i < len; ++i) sc[i] = col[i] * weight[i];
            }
            for (std::size_t a = 0; a < m; ++a) {
                for (std::size_t c = 0; c <= a; ++c) out.h[a * m + c] = dot(s.scaled.data() + a * len, cols + c * len, len);
                out.g[a] = dot(cols + a * len, factor, len);
            }
        });
        system_.resize(m);
        for (const ChunkSums& c : decay_.sums()) {
            for (std::size_t a = 0; a < m; ++a) {
                for (std::size_t j = 0; j <= a; ++j) system_.h[a * m + j] += c.h[a * m + j];
                system_.g[a] += c.g[a];
            }
        }
        for (std::size_t a = 0; a < m; ++a) {
            for (std::size_t j = 0; j < a; ++j) system_.h[j * m + a] = system_.h[a * m + j];
        }
        system_.finish();
    }

    bool step(double damping, double* p, double& predicted) { return system_.step(damping, p, predicted); }

    /// As the deviance of the short path: with non-negative amplitudes the amplitudes
    /// and a fitted background of counts are clipped at 0.
    void bound(double* x) const {
        if (!nonnegative_ || noise_ != Noise::poisson) return;
        for (std::size_t j = 0; j < decay_.l(); ++j) x[j] = std::max(x[j], 0.0);
    }

    /// Smallest mean of the last trial point (also when it was rejected).
    double lowest_mean() const { return lowest_; }

private:
    LongDecay& decay_;
    Noise noise_;
    Weighting weighting_;
    bool nonnegative_;
    RealVector trial_, current_, rates_;
    double lowest_ = 0.0;
    DenseSystem system_;
};

/// Amplitudes (and a fitted background) minimising the weighted squares at fixed
/// rates: the normal equations, equilibrated, with one step of iterative refinement
/// on the residual of the samples (corrected semi-normal equations, A. Bjorck,
/// Numerical Methods for Least Squares Problems, SIAM 1996, sec. 2.9). False when
/// the columns are numerically dependent or not finite.
bool linear_start(LongDecay& decay, Weighting weighting, const double* rates, double* linear) {
    const std::size_t k = decay.k();
    const std::size_t l = decay.l();
    const double* y = decay.y();
    const double fixed = decay.model().background_value;
    RealVector correction(l, 0.0);
    std::fill(linear, linear + l, 0.0);
    RealVector gram(l * l), rhs(l), scale(l);
    for (int pass = 0; pass < 2; ++pass) {
        decay.each_chunk([&](ChunkSums& out, std::size_t lo, std::size_t hi, ChunkScratch& s) {
            const std::size_t len = hi - lo;
            out.h.assign(l * l, 0.0);
            out.g.assign(l, 0.0);
            out.valid = decay.columns(rates, lo, hi, s);
            if (!out.valid) return;
            // Residual of the current amplitudes (zero on the first pass), weighted twice.
            decay.means(linear, fixed + (l > k ? linear[k] : 0.0), len, s);
            s.cols.resize(l * kLongDecayChunk);
            s.scaled.resize(kLongDecayChunk);
            s.factor.resize(kLongDecayChunk);
            s.term.resize(kLongDecayChunk);
            double* cols = s.cols.data();
            std::copy(s.c.data(), s.c.data() + k * len, cols);
            if (l > k) std::fill(cols + k * len, cols + (k + 1) * len, 1.0);
            for (std::size_t i = 0; i < len; ++i) {
                const double wi = decay.weight(weighting, lo + i);
                s.term[i] = wi * wi;
                s.factor[i] = s.term[i] * (y[lo + i] - s.mu[i]);
            }
            for (std::size_t a = 0; a < l; ++a) {
                double* sc = s.scaled.data();
                for (std::size_t i = 0; i < len; ++i) sc[i] = s.term[i] * cols[a * len + i];
                for (std::size_t c = 0; c <= a; ++c) out.h[a * l + c] = dot(sc, cols + c * len, len);
                out.g[a] = dot(cols + a * len, s.factor.data(), len);
            }
        });
        std::fill(gram.begin(), gram.end(), 0.0);
        std::fill(rhs.begin(), rhs.end(), 0.0);
        for (const ChunkSums& c : decay.sums()) {
            if (!c.valid) return false;
            for (std::size_t a = 0; a < l; ++a) {
                for (std::size_t j = 0; j <= a; ++j) gram[a * l + j] += c.h[a * l + j];
                rhs[a] += c.g[a];
            }
        }
        for (std::size_t a = 0; a < l; ++a) {
            if (!(gram[a * l + a] > 0.0) || !std::isfinite(gram[a * l + a])) return false;
            scale[a] = 1.0 / std::sqrt(gram[a * l + a]);
        }
        for (std::size_t a = 0; a < l; ++a) {
            for (std::size_t j = 0; j <= a; ++j) gram[a * l + j] *= scale[a] * scale[j];
            for (std::size_t j = 0; j < a; ++j) gram[j * l + a] = gram[a * l + j];
            rhs[a] *= scale[a];
        }
        // Columns dependent to the rounding of the solve: the start has no model.
        if (!cholesky(gram.data(), l)) return false;
        for (std::size_t a = 0; a < l; ++a) {
            if (gram[a * l + a] * gram[a * l + a] < 1e-13) return false;
        }
        cholesky_solve(gram.data(), l, rhs.data());
        for (std::size_t a = 0; a < l; ++a) {
            linear[a] += rhs[a] * scale[a];
            if (!std::isfinite(linear[a])) return false;
        }
    }
    return true;
}

/// The shared part of the short path's report of one pixel, from the information
/// matrix over (A^ref_1, lambda_1, ..., b) and chi^2 at the fitted point.
void report(const PreparedModel& model, const PixelFit& fit, RealVector& info, double chi2, bool columns_finite,
            FitResults& out, std::size_t pixel) {
    const std::size_t k = out.components;
    const std::size_t m = out.parameters;
    const bool fit_b = model.background == Background::fit;
    double* rates = out.rates.data() + pixel * k;
    double* amplitudes = out.amplitudes.data() + pixel * k;
    double* cov = out.covariance.data() + pixel * m * m;
    out.status[pixel] = fit.status;
    out.iterations[pixel] = fit.iterations;
    out.converged[pixel] = fit.converged ? 1 : 0;
    const auto clear = [&] {
        for (std::size_t j = 0; j < k; ++j) rates[j] = amplitudes[j] = kNaN;
        for (std::size_t i = 0; i < m * m; ++i) cov[i] = kNaN;
        out.background[pixel] = out.shift[pixel] = out.objective[pixel] = out.chi2[pixel] = kNaN;
    };
    if (!(fit.status == Status::ok || fit.status == Status::not_converged)) {
        clear();
        return;
    }
    if (!columns_finite) {
        clear();
        out.status[pixel] = Status::non_finite;
        out.converged[pixel] = 0;
        return;
    }
    const double b = fit_b ? fit.linear[k] : model.background_value;
    RealVector cov_ref(m * m), scratch(m * m + 2 * m);
    const bool determined = symmetric_inverse(info.data(), m, cov_ref.data(), scratch.data());
    for (std::size_t j = 0; j < k; ++j) rates[j] = fit.rates[j];
    const bool overflow =
        !to_data_origin(model, k, m, fit.rates.data(), fit.linear.data(), cov_ref.data(), amplitudes, cov);
    if (!determined) std::fill(cov, cov + m * m, std::numeric_limits<double>::infinity());
    out.background[pixel] = b;
    out.shift[pixel] = fit.shift;
    out.objective[pixel] = fit.objective;
    out.chi2[pixel] = chi2;
    // The window's amplitudes; the model values, if asked for, are the caller's
    // (report_window would read them from per-sample columns this path never holds).
    RealVector values;
    values.swap(out.model);
    const Basis none;
    report_window(model, k, m, fit.rates.data(), fit.linear.data(), cov_ref.data(), determined, b, none, out, pixel);
    values.swap(out.model);
    const bool rate_zero = std::any_of(fit.rates.begin(), fit.rates.end(), [](double r) { return !(r > 0.0); });
    if (overflow || !std::isfinite(chi2) || !std::isfinite(fit.objective)) {
        out.status[pixel] = Status::overflow;
    } else if (rate_zero) {
        out.status[pixel] = Status::rate_zero;
    } else if (!determined && fit.status == Status::ok) {
        out.status[pixel] = Status::singular;
    }
}

/// The information matrix over (A^ref_1, lambda_1, ..., b) and Pearson's chi^2 at the
/// fitted point, as report_pixel forms them (weights w_i^2, or 1/mu_i for counts).
bool information(LongDecay& decay, Noise noise, const PixelFit& fit, RealVector& info, double& chi2) {
    const std::size_t k = decay.k();
    const bool fit_b = decay.l() > k;
    const std::size_t m = 2 * k + (fit_b ? 1 : 0);
    const double b = fit_b ? fit.linear[k] : decay.model().background_value;
    const double* y = decay.y();
    decay.each_chunk([&](ChunkSums& out, std::size_t lo, std::size_t hi, ChunkScratch& s) {
        const std::size_t len = hi - lo;
        out.h.assign(m * m, 0.0);
        out.objective = 0.0;
        out.valid = decay.columns(fit.rates.data(), lo, hi, s);
        if (!out.valid) return;
        decay.means(fit.linear.data(), b, len, s);
        s.cols.resize(m * kLongDecayChunk);
        s.scaled.resize(m * kLongDecayChunk);
        s.term.resize(kLongDecayChunk);
        s.factor.resize(kLongDecayChunk);
        double* cols = s.cols.data();
        for (std::size_t j = 0; j < k; ++j) {
            std::copy(s.c.data() + j * len, s.c.data() + (j + 1) * len, cols + 2 * j * len);
            const double a = fit.linear[j];
            const double* dc = s.dc.data() + j * len;
            double* col = cols + (2 * j + 1) * len;
            for (std::size_t i = 0; i < len; ++i) col[i] = a * dc[i];
        }
        if (fit_b) std::fill(cols + 2 * k * len, cols + (2 * k + 1) * len, 1.0);
        double* weight = s.term.data();
        double* squares = s.factor.data();
        for (std::size_t i = 0; i < len; ++i) {
            const double r = y[lo + i] - s.mu[i];
            if (noise == Noise::gaussian) {
                const double wi = decay.weight(Weighting::given, lo + i);
                weight[i] = wi * wi;
            } else {
                weight[i] = s.mu[i] > 0.0 ? 1.0 / s.mu[i] : 0.0;
            }
            squares[i] = weight[i] * r * r;
        }
        out.objective = sum(squares, len);
        for (std::size_t a = 0; a < m; ++a) {
            double* sc = s.scaled.data() + a * len;
            for (std::size_t i = 0; i < len; ++i) sc[i] = cols[a * len + i] * weight[i];
            for (std::size_t c = 0; c <= a; ++c) out.h[a * m + c] = dot(sc, cols + c * len, len);
        }
    });
    info.assign(m * m, 0.0);
    chi2 = 0.0;
    for (const ChunkSums& c : decay.sums()) {
        if (!c.valid) return false;
        for (std::size_t a = 0; a < m; ++a) {
            for (std::size_t j = 0; j <= a; ++j) info[a * m + j] += c.h[a * m + j];
        }
        chi2 += c.objective;
    }
    for (std::size_t a = 0; a < m; ++a) {
        for (std::size_t j = 0; j < a; ++j) info[j * m + a] = info[a * m + j];
    }
    return true;
}

/// The model on every sample (also outside the window), from the fitted parameters.
void model_values(const PreparedModel& model, const PixelFit& fit, double b, double* mu) {
    const std::size_t k = fit.rates.size();
    for (std::size_t i = 0; i < model.total; ++i) {
        double v = b;
        for (std::size_t j = 0; j < k; ++j) v += fit.linear[j] * std::exp(-fit.rates[j] * model.local_times[i]);
        mu[i] = v;
    }
}

PixelFit fit(LongDecay& decay, const double* start_rates, const FitOptions& options) {
    const PreparedModel& model = decay.model();
    const std::size_t n = decay.samples();
    const std::size_t k = decay.k();
    const std::size_t l = decay.l();
    const std::size_t m = decay.m();
    const double* y = decay.y();
    PixelFit fit;
    fit.rates.assign(k, kNaN);
    fit.linear.assign(l, kNaN);
    fit.shift = kNaN;
    fit.objective = kNaN;
    if (n < m + 1) {
        fit.status = Status::too_few;
        return fit;
    }
    const Noise noise = options.noise;
    const Weighting weighting = noise == Noise::poisson ? Weighting::neyman : Weighting::given;
    RealVector x(m);
    for (std::size_t j = 0; j < k; ++j) x[l + j] = std::log(start_rates[j]);
    if (!linear_start(decay, weighting, start_rates, x.data())) {
        fit.status = Status::invalid_start;
        return fit;
    }
    // The least-squares stage: the whole fit with Gaussian noise, the start of the
    // deviance with counts (to a loose tolerance, as in the short path).
    double scale = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double r = decay.weight(weighting, i) * (y[i] - model.background_value);
        scale += r * r;
    }
    LmScratch lm;
    ChunkedObjective squares(decay, Noise::gaussian, weighting, false);
    const LmOutcome ls = levenberg_marquardt(squares, x.data(), m, options.max_iterations, lm,
                                             noise == Noise::poisson ? kStartTolerance : kObjectiveTolerance,
                                             squares_floor(scale), options.step_tolerance, options.cancel);
    if (!ls.valid) {
        fit.status = Status::invalid_start;
        return fit;
    }
    fit.iterations = ls.iterations;
    LmOutcome outcome = ls;
    if (noise == Noise::poisson) {
        ChunkedObjective deviance(decay, Noise::poisson, weighting, options.nonnegative);
        deviance.bound(x.data());
        double counts = 0.0;
        for (std::size_t i = 0; i < n; ++i) counts += y[i];
        double start = 0.0;
        if (!deviance.evaluate(x.data(), start)) {
            // As the short path: a fitted background raised just enough to make every
            // mean positive; failing that, the counts shared equally among the decays.
            if (l > k && deviance.lowest_mean() <= 0.0) x[k] += 1e-3 - deviance.lowest_mean();
            if (!deviance.evaluate(x.data(), start)) {
                RealVector rates(k);
                for (std::size_t j = 0; j < k; ++j) rates[j] = std::exp(x[l + j]);
                RealVector column(k, 0.0);
                bool ok = true;
                for (std::size_t j = 0; j < k && ok; ++j) {
                    const double* t = model.local_times.data() + model.first;
                    for (std::size_t i = 0; i < n; ++i) column[j] += std::exp(-rates[j] * t[i]);
                    x[j] = counts / (static_cast<double>(k) * column[j]);
                    ok = x[j] > 0.0 && std::isfinite(x[j]);
                }
                if (l > k) x[k] = std::max(x[k], 1e-3 * counts / static_cast<double>(n));
                if (!ok || !deviance.evaluate(x.data(), start)) {
                    fit.status = Status::invalid_start;
                    return fit;
                }
            }
        }
        outcome = levenberg_marquardt(deviance, x.data(), m, options.max_iterations, lm, kObjectiveTolerance,
                                      deviance_floor(counts), options.step_tolerance, options.cancel);
        fit.iterations += outcome.iterations;
        if (!outcome.valid) {
            fit.status = Status::invalid_start;
            return fit;
        }
    }
    for (std::size_t j = 0; j < k; ++j) fit.rates[j] = std::exp(x[l + j]);
    for (std::size_t j = 0; j < l; ++j) fit.linear[j] = x[j];
    fit.shift = model.shift;
    fit.objective = outcome.objective;
    fit.converged = outcome.converged;
    fit.status = outcome.converged ? Status::ok : Status::not_converged;
    return fit;
}

}  // namespace

bool is_long_decay(const PreparedModel& model) {
    return model.irf.empty() && !model.binned && model.samples >= kLongDecaySamples;
}

void fit_long_decay(const PreparedModel& model, const double* y, const double* w, const double* start_rates,
                    std::size_t k, const FitOptions& options, std::size_t threads, FitResults& out,
                    std::size_t pixel) {
    const std::size_t n = model.samples;
    PixelFit result;
    bool finite = true;
    for (std::size_t i = 0; i < n; ++i) finite = finite && std::isfinite(y[i]) && (w == nullptr || std::isfinite(w[i]));
    LongDecay decay(model, y, w, k, threads);
    if (!finite) {
        result.status = Status::non_finite;
    } else {
        result = fit(decay, start_rates, options);
    }
    RealVector info;
    double chi2 = kNaN;
    const bool has_values = result.status == Status::ok || result.status == Status::not_converged;
    const bool columns_finite = has_values && information(decay, options.noise, result, info, chi2);
    report(model, result, info, chi2, columns_finite, out, pixel);
    if (!out.model.empty() && columns_finite) {
        const double b = model.background == Background::fit ? result.linear[k] : model.background_value;
        model_values(model, result, b, out.model.data() + pixel * model.total);
    }
}

}  // namespace quandrel::engine::detail
