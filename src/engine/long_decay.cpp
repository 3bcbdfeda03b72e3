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
#include <stdexcept>
#include <vector>

#include "levenberg_marquardt.hpp"
#include "noise_models.hpp"
#include "parameter_layout.hpp"
#include "rate_map.hpp"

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

/// The weights 1/sigma of a least-squares objective from the sample's value (the
/// noise table's start_weight), or nullptr for the weights as given (ones without).
using Weighting = double (*)(double y);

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

/// The decay, its parameters x = (linear block A^ref_1..K, b if fitted; the rate
/// variables) and the chunks.
class LongDecay {
public:
    LongDecay(const PreparedModel& model, const double* y, const double* w, std::size_t k, std::size_t threads)
        : model_(model), y_(y), w_(w), k_(k), layout_(ParameterLayout::of(model, k)), rate_map_(RateMap::of(model, k)) {
        n_ = model.samples;
        l_ = layout_.linear();
        m_ = layout_.parameters();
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
    const ParameterLayout& layout() const { return layout_; }
    const RateMap& rate_map() const { return rate_map_; }
    /// The background of the model at parameters x: fixed, or fixed plus fitted.
    double background(const double* x) const {
        return model_.background_value + (layout_.background ? x[layout_.linear_background()] : 0.0);
    }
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
        if (weighting != nullptr) return weighting(y_[i]);
        return w_ != nullptr ? w_[i] : 1.0;
    }

private:
    const PreparedModel& model_;
    const double* y_;
    const double* w_;
    std::size_t k_;
    ParameterLayout layout_;
    RateMap rate_map_;
    std::size_t l_ = 0, m_ = 0, n_ = 0, chunks_ = 0, threads_ = 1;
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
        : decay_(decay), noise_(noise), information_(noise_model(noise).information), weighting_(weighting),
          nonnegative_(nonnegative) {
        trial_.resize(decay.m());
        current_.resize(decay.m());
        rates_.resize(decay.k());
    }
    std::size_t size() const { return decay_.m(); }
    const RealVector& current() const { return current_; }

    bool evaluate(const double* x, double& objective) {
        std::copy(x, x + decay_.m(), trial_.begin());
        decay_.rate_map().to_rates(x + decay_.l(), rates_.data());
        const double b = decay_.background(x);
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
        const RateMap& map = decay_.rate_map();
        map.to_rates(x + l, rates_.data());
        const double b = decay_.background(x);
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
            }
            for (std::size_t v = 0; v < map.variables(); ++v) {
                // d mu / d x_v = A_j (d lambda_j / d x_v) d c_j / d lambda_j, j the rate of v.
                const std::size_t j = map.rate_of(v);
                const double scale = x[j] * map.slope(v, rates_.data());
                const double* dc = s.dc.data() + j * len;
                double* col = cols + (l + v) * len;
                for (std::size_t i = 0; i < len; ++i) col[i] = scale * dc[i];
            }
            if (decay_.layout().background) {
                const std::size_t at = decay_.layout().linear_background();
                std::fill(cols + at * len, cols + (at + 1) * len, 1.0);
            }
            s.term.resize(kLongDecayChunk);
            double* weight = s.term.data();  // s_i
            double* factor = s.factor.data();
            const double* mu = s.mu.data();
            for (std::size_t i = 0; i < len; ++i) {
                weight[i] = information_(mu[i], decay_.weight(weighting_, lo + i));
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
    double (*information_)(double mu, double w);  ///< the noise table's s_i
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
            decay.means(linear, decay.background(linear), len, s);
            s.cols.resize(l * kLongDecayChunk);
            s.scaled.resize(kLongDecayChunk);
            s.factor.resize(kLongDecayChunk);
            s.term.resize(kLongDecayChunk);
            double* cols = s.cols.data();
            std::copy(s.c.data(), s.c.data() + k * len, cols);
            if (decay.layout().background) {
                const std::size_t at = decay.layout().linear_background();
                std::fill(cols + at * len, cols + (at + 1) * len, 1.0);
            }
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

/// The short path's report of one pixel (report_pixel) from the information matrix
/// over the report order and chi^2 formed chunk by chunk at the fitted point.
void report(const PreparedModel& model, const PixelFit& fit, RealVector& info, double chi2, bool columns_finite,
            FitResults& out, std::size_t pixel) {
    const std::size_t k = out.components;
    const std::size_t m = out.parameters;
    const ParameterLayout layout = ParameterLayout::of(model, k);
    if (layout.parameters() != m) throw std::logic_error("fit_long_decay: results not sized for the pixel");
    if (!open_report(model, fit, out, pixel, "fit_long_decay")) return;
    if (!columns_finite || info.size() != m * m || fit.rates.size() != k || fit.linear.size() != layout.linear()) {
        report_non_finite(out, pixel);
        return;
    }
    // The model values, if asked for, are filled by the caller: the window's part of
    // the report would read them from per-sample columns this path never holds, so
    // it is handed the results without them.
    RealVector values;
    values.swap(out.model);
    const Basis none;
    RealVector cov_ref, scratch;
    close_report(model, fit, info.data(), chi2, none, cov_ref, scratch, out, pixel);
    values.swap(out.model);
}

/// The information matrix over the report order (A^ref_1, lambda_1, ..., b) and
/// Pearson's chi^2 at the fitted point, with the noise table's weights (the user's
/// w_i^2, or 1/mu_i for counts), as report_pixel forms them. False when a column is
/// not finite there.
bool information(LongDecay& decay, Noise noise, const PixelFit& fit, RealVector& info, double& chi2) {
    const std::size_t k = decay.k();
    const ParameterLayout& layout = decay.layout();
    const std::size_t m = layout.parameters();
    const NoiseModel& entry = noise_model(noise);
    const double b = decay.background(fit.linear.data());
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
            std::copy(s.c.data() + j * len, s.c.data() + (j + 1) * len, cols + layout.amplitude(j) * len);
            const double a = fit.linear[j];
            const double* dc = s.dc.data() + j * len;
            double* col = cols + layout.rate(j) * len;
            for (std::size_t i = 0; i < len; ++i) col[i] = a * dc[i];
        }
        if (layout.background) {
            const std::size_t at = layout.background_index();
            std::fill(cols + at * len, cols + (at + 1) * len, 1.0);
        }
        double* weight = s.term.data();
        double* terms = s.factor.data();
        for (std::size_t i = 0; i < len; ++i) {
            weight[i] = entry.information(s.mu[i], decay.weight(nullptr, lo + i));
            terms[i] = entry.chi2_term(y[lo + i], s.mu[i], weight[i]);
        }
        out.objective = sum(terms, len);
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
    const ParameterLayout& layout = decay.layout();
    const std::size_t n = decay.samples();
    const std::size_t k = decay.k();
    const std::size_t l = decay.l();
    const std::size_t m = decay.m();
    const double* y = decay.y();
    const NoiseModel& entry = noise_model(options.noise);
    PixelFit fit;
    fit.rates.assign(k, kNaN);
    fit.linear.assign(l, kNaN);
    fit.shift = kNaN;
    fit.objective = kNaN;
    if (n < m + 1) {
        fit.status = Status::too_few;
        return fit;
    }
    const Weighting weighting = entry.start_weight;
    RealVector x(m);
    decay.rate_map().to_variables(start_rates, x.data() + l);
    if (!linear_start(decay, weighting, start_rates, x.data())) {
        fit.status = Status::invalid_start;
        fit.stop = StopReason::invalid_start;
        return fit;
    }
    // The least-squares stage: the whole fit with Gaussian noise, the start of the
    // deviance with counts (to the noise table's tolerance, as in the short path).
    double scale = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double r = decay.weight(weighting, i) * (y[i] - model.background_value);
        scale += r * r;
    }
    LmOptions lm_options;
    lm_options.max_iterations = options.max_iterations;
    lm_options.tolerance = entry.least_squares_tolerance;
    lm_options.floor = squares_floor(scale);
    lm_options.step_tolerance = options.step_tolerance;
    lm_options.cancel = options.cancel;
    LmScratch lm;
    ChunkedObjective squares(decay, Noise::gaussian, weighting, false);
    const LmSummary ls = levenberg_marquardt(squares, x.data(), m, lm_options, lm);
    fit.stop = ls.stop;
    if (!ls.valid) {
        fit.status = Status::invalid_start;
        return fit;
    }
    fit.iterations = ls.iterations;
    LmSummary outcome = ls;
    if (entry.deviance) {
        ChunkedObjective deviance(decay, options.noise, weighting, options.nonnegative);
        deviance.bound(x.data());
        double counts = 0.0;
        for (std::size_t i = 0; i < n; ++i) counts += y[i];
        double start = 0.0;
        if (!deviance.evaluate(x.data(), start)) {
            // As the short path: a fitted background raised just enough to make every
            // mean positive; failing that, the counts shared equally among the decays
            // (A_j = total / (K sum_i c_ij)) and a background of at least a thousandth
            // of the mean count.
            const std::size_t at = layout.linear_background();
            if (layout.background && deviance.lowest_mean() <= 0.0) x[at] += 1e-3 - deviance.lowest_mean();
            if (!deviance.evaluate(x.data(), start)) {
                RealVector rates(k);
                decay.rate_map().to_rates(x.data() + l, rates.data());
                const double* t = model.local_times.data() + model.first;
                bool ok = true;
                for (std::size_t j = 0; j < k && ok; ++j) {
                    double column = 0.0;
                    for (std::size_t i = 0; i < n; ++i) column += std::exp(-rates[j] * t[i]);
                    x[j] = counts / (static_cast<double>(k) * column);
                    ok = x[j] > 0.0 && std::isfinite(x[j]);
                }
                if (layout.background) x[at] = std::max(x[at], 1e-3 * counts / static_cast<double>(n));
                if (!ok || !deviance.evaluate(x.data(), start)) {
                    fit.status = Status::invalid_start;
                    fit.stop = StopReason::invalid_start;
                    return fit;
                }
            }
        }
        lm_options.tolerance = kObjectiveTolerance;
        lm_options.floor = deviance_floor(counts);
        outcome = levenberg_marquardt(deviance, x.data(), m, lm_options, lm);
        fit.stop = outcome.stop;
        fit.iterations += outcome.iterations;
        if (!outcome.valid) {
            fit.status = Status::invalid_start;
            return fit;
        }
    }
    decay.rate_map().to_rates(x.data() + l, fit.rates.data());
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
        model_values(model, result, decay.background(result.linear.data()), out.model.data() + pixel * model.total);
    }
}

}  // namespace quandrel::engine::detail
