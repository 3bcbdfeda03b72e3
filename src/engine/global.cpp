// Global analysis: rates (and the IRF shift) shared by all pixels, amplitudes and
// background per pixel, by variable projection over the stacked residual of all
// pixels. The weights are common to all pixels, so every pixel sees the same
// weighted basis Phi = Q R: one factorisation per iteration, and everything a pixel
// contributes follows from the dot products of its data with the columns of Q and
// with the derivative columns U, one matrix product over all pixels.
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "engine_internal.hpp"
#include "levenberg_marquardt.hpp"
#include "noise_models.hpp"
#include "parameter_layout.hpp"
#include "rate_map.hpp"

namespace quandrel::engine::detail {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

/// The shared basis at one point of the nonlinear parameters, and the dot
/// products of every pixel's weighted data with it.
struct SharedState {
    Basis basis;
    RealVector rates;
    double shift = 0.0;
    RealVector q;      ///< n x L column-major, orthonormal
    RealVector r_mat;  ///< L x L upper
    RealVector u;      ///< n x u column-major: w dc/dlambda_j, then w dc/ddelta_j
    RealVector dots;   ///< pixels x (L + u): Q^T y_p, U^T y_p
    RealVector rss;    ///< pixels
};

class SharedProjection {
public:
    SharedProjection(const PreparedModel& model, const PixelData& data, const std::vector<std::uint8_t>& active,
                     std::size_t chunks)
        : model_(model), data_(data), active_(active), chunks_(chunks), layout_(ParameterLayout::of(model, data.components)),
          rate_map_(RateMap::of(model, data.components)) {
        k_ = data.components;
        l_ = layout_.linear();
        q_ = layout_.nonlinear();
        u_ = model.fit_shift ? 2 * k_ : k_;
        const std::size_t n = model.samples;
        for (auto& s : states_) {
            s.rates.resize(k_);
            s.q.resize(n * l_);
            s.r_mat.resize(l_ * l_);
            s.u.resize(n * u_);
            s.dots.assign(data.pixels * (l_ + u_), 0.0);
            s.rss.assign(data.pixels, 0.0);
        }
        norms_.assign(data.pixels, 0.0);
        pixel_h_.assign(data.pixels * q_ * q_, 0.0);
        pixel_g_.assign(data.pixels * q_, 0.0);
        run_chunks(data.pixels, chunks_, [&](std::size_t first, std::size_t last, std::size_t) {
            RealVector y(n);
            for (std::size_t p = first; p < last; ++p) {
                if (!active_[p]) continue;
                target(p, y.data());
                double s = 0.0;
                for (std::size_t i = 0; i < n; ++i) s += y[i] * y[i];
                norms_[p] = s;
            }
        });
    }
    std::size_t size() const { return q_; }
    std::size_t linear_size() const { return l_; }
    const SharedState& current() const { return *cur_; }
    double weight(std::size_t i) const { return data_.weights != nullptr ? data_.weights[i] : 1.0; }

    /// Weighted data of pixel p without the fixed background.
    void target(std::size_t p, double* y) const {
        const double* v = data_.values + p * model_.samples;
        for (std::size_t i = 0; i < model_.samples; ++i) y[i] = weight(i) * (v[i] - model_.background_value);
    }

    bool evaluate(const double* x, double& objective) {
        SharedState& s = *trial_;
        const std::size_t n = model_.samples;
        rate_map_.to_rates(x, s.rates.data());
        s.shift = layout_.shift ? x[layout_.nonlinear_shift()] : model_.shift;
        if (!compute_basis(model_, s.rates.data(), k_, s.shift, model_.fit_shift, s.basis)) return false;
        for (std::size_t j = 0; j < k_; ++j) {
            for (std::size_t i = 0; i < n; ++i) {
                const double w = weight(i);
                s.q[j * n + i] = w * s.basis.columns[j * n + i];
                s.u[j * n + i] = w * s.basis.d_rate[j * n + i];
                if (model_.fit_shift) s.u[(k_ + j) * n + i] = w * s.basis.d_shift[j * n + i];
            }
        }
        if (l_ > k_) {
            for (std::size_t i = 0; i < n; ++i) s.q[k_ * n + i] = weight(i);
        }
        if (!gram_schmidt(s.q.data(), n, l_, s.r_mat.data())) return false;
        const std::size_t width = l_ + u_;
        run_chunks(data_.pixels, chunks_, [&](std::size_t first, std::size_t last, std::size_t) {
            RealVector y(n);
            for (std::size_t p = first; p < last; ++p) {
                if (cancelled(cancel_)) break;  // the run is discarded
                if (!active_[p]) continue;
                target(p, y.data());
                double* d = s.dots.data() + p * width;
                double projected = 0.0;
                for (std::size_t j = 0; j < l_; ++j) {
                    const double* qj = s.q.data() + j * n;
                    double dot = 0.0;
                    for (std::size_t i = 0; i < n; ++i) dot += qj[i] * y[i];
                    d[j] = dot;
                    projected += dot * dot;
                }
                for (std::size_t j = 0; j < u_; ++j) {
                    const double* uj = s.u.data() + j * n;
                    double dot = 0.0;
                    for (std::size_t i = 0; i < n; ++i) dot += uj[i] * y[i];
                    d[l_ + j] = dot;
                }
                // |P y|^2 = |y|^2 - |Q^T y|^2; clipped at zero against rounding.
                s.rss[p] = std::max(norms_[p] - projected, 0.0);
            }
        });
        double total = 0.0;
        for (std::size_t p = 0; p < data_.pixels; ++p) total += s.rss[p];
        objective = total;
        return std::isfinite(total);
    }

    void accept() { std::swap(cur_, trial_); }

    // Per pixel, with a = R^-1 Q^T y and t = U^T r = U^T y - (U^T Q) Q^T y:
    //   the derivative of the weighted model in x_k is V_k = U C_k (C sparse: a_k lambda_k
    //   on column k for ln lambda_k; a_j on column K + j for delta), so
    //   J_k^T J_l = C_k^T (U^T P U) C_l + z_k^T z_l,  z_k = R^-T D_k^T r,
    //   J_k^T r = -C_k^T t   (O'Leary & Rust 2013, as for one pixel).
    // Sums over pixels run in pixel order whatever the threads.
    void linearise() {
        system_.resize(q_);
        double* h = system_.h.data();
        double* g = system_.g.data();
        const SharedState& s = *cur_;
        prepare_products(s);
        const std::size_t width = l_ + u_;
        run_chunks(data_.pixels, chunks_, [&](std::size_t first, std::size_t last, std::size_t) {
            RealVector a(l_), t(u_), c(u_ * q_), z(q_ * l_);
            for (std::size_t p = first; p < last; ++p) {
                if (cancelled(cancel_)) break;  // the run is discarded
                double* hp = pixel_h_.data() + p * q_ * q_;
                double* gp = pixel_g_.data() + p * q_;
                if (!active_[p]) {
                    std::fill(hp, hp + q_ * q_, 0.0);
                    std::fill(gp, gp + q_, 0.0);
                    continue;
                }
                const double* d = s.dots.data() + p * width;
                pixel_coefficients(s, d, a.data(), t.data());
                theta_coefficients(s, a.data(), c.data());
                for (std::size_t kk = 0; kk < q_; ++kk) {
                    double* zk = z.data() + kk * l_;
                    std::fill(zk, zk + l_, 0.0);
                    if (kk < rate_map_.variables()) {
                        const std::size_t j = rate_map_.rate_of(kk);
                        zk[j] = rate_map_.slope(kk, s.rates.data()) * t[j];
                    } else {
                        for (std::size_t j = 0; j < k_; ++j) zk[j] = t[k_ + j];
                    }
                    solve_rt(s, zk);
                    double gk = 0.0;
                    for (std::size_t uu = 0; uu < u_; ++uu) gk += c[uu * q_ + kk] * t[uu];
                    gp[kk] = -gk;
                }
                quadratic_form(c.data(), hp);
                for (std::size_t a1 = 0; a1 < q_; ++a1) {
                    for (std::size_t b1 = 0; b1 < q_; ++b1) {
                        double zz = 0.0;
                        for (std::size_t j = 0; j < l_; ++j) zz += z[a1 * l_ + j] * z[b1 * l_ + j];
                        hp[a1 * q_ + b1] += zz;
                    }
                }
            }
        });
        std::fill(h, h + q_ * q_, 0.0);
        std::fill(g, g + q_, 0.0);
        for (std::size_t p = 0; p < data_.pixels; ++p) {
            for (std::size_t i = 0; i < q_ * q_; ++i) h[i] += pixel_h_[p * q_ * q_ + i];
            for (std::size_t i = 0; i < q_; ++i) g[i] += pixel_g_[p * q_ + i];
        }
        system_.finish();
    }

    bool step(double damping, double* p, double& predicted) { return system_.step(damping, p, predicted); }
    void bound(double*) const {}

    /// G = U^T Q (u x L) and M = U^T U - G G^T (u x u) at state s.
    void prepare_products(const SharedState& s) {
        const std::size_t n = model_.samples;
        g_mat_.assign(u_ * l_, 0.0);
        m_mat_.assign(u_ * u_, 0.0);
        for (std::size_t a = 0; a < u_; ++a) {
            const double* ua = s.u.data() + a * n;
            for (std::size_t j = 0; j < l_; ++j) {
                const double* qj = s.q.data() + j * n;
                double dot = 0.0;
                for (std::size_t i = 0; i < n; ++i) dot += ua[i] * qj[i];
                g_mat_[a * l_ + j] = dot;
            }
        }
        for (std::size_t a = 0; a < u_; ++a) {
            for (std::size_t b = 0; b < u_; ++b) {
                const double* ua = s.u.data() + a * n;
                const double* ub = s.u.data() + b * n;
                double dot = 0.0;
                for (std::size_t i = 0; i < n; ++i) dot += ua[i] * ub[i];
                for (std::size_t j = 0; j < l_; ++j) dot -= g_mat_[a * l_ + j] * g_mat_[b * l_ + j];
                m_mat_[a * u_ + b] = dot;
            }
        }
    }

    /// a = R^-1 Q^T y and t = U^T r of one pixel from its dot products d.
    void pixel_coefficients(const SharedState& s, const double* d, double* a, double* t) const {
        for (std::size_t j = 0; j < l_; ++j) a[j] = d[j];
        for (std::size_t uu = 0; uu < u_; ++uu) {
            double v = d[l_ + uu];
            for (std::size_t j = 0; j < l_; ++j) v -= g_mat_[uu * l_ + j] * d[j];
            t[uu] = v;
        }
        for (std::size_t j = l_; j-- > 0;) {
            double v = a[j];
            for (std::size_t c = j + 1; c < l_; ++c) v -= s.r_mat[j * l_ + c] * a[c];
            a[j] = v / s.r_mat[j * l_ + j];
        }
    }

    /// C (u x q): derivative of the model in (ln lambda, delta) on the columns U.
    void theta_coefficients(const SharedState& s, const double* a, double* c) const {
        std::fill(c, c + u_ * q_, 0.0);
        for (std::size_t v = 0; v < rate_map_.variables(); ++v) {
            const std::size_t j = rate_map_.rate_of(v);
            c[j * q_ + v] = a[j] * rate_map_.slope(v, s.rates.data());
        }
        if (model_.fit_shift) {
            for (std::size_t j = 0; j < k_; ++j) c[(k_ + j) * q_ + k_] = a[j];
        }
    }

    /// h = C^T M C.
    void quadratic_form(const double* c, double* h) const {
        for (std::size_t a = 0; a < q_; ++a) {
            for (std::size_t b = 0; b < q_; ++b) {
                double v = 0.0;
                for (std::size_t u1 = 0; u1 < u_; ++u1) {
                    if (c[u1 * q_ + a] == 0.0) continue;
                    for (std::size_t u2 = 0; u2 < u_; ++u2) v += c[u1 * q_ + a] * m_mat_[u1 * u_ + u2] * c[u2 * q_ + b];
                }
                h[a * q_ + b] = v;
            }
        }
    }

    /// z <- R^-T z (forward substitution with the upper R).
    void solve_rt(const SharedState& s, double* z) const {
        for (std::size_t j = 0; j < l_; ++j) {
            double v = z[j];
            for (std::size_t c = 0; c < j; ++c) v -= s.r_mat[c * l_ + j] * z[c];
            z[j] = v / s.r_mat[j * l_ + j];
        }
    }

    /// z <- R^-1 z (back substitution).
    void solve_r(const SharedState& s, double* z) const {
        for (std::size_t j = l_; j-- > 0;) {
            double v = z[j];
            for (std::size_t c = j + 1; c < l_; ++c) v -= s.r_mat[j * l_ + c] * z[c];
            z[j] = v / s.r_mat[j * l_ + j];
        }
    }

    std::size_t u_size() const { return u_; }
    /// Passes stop at once when `cancel` is set (FitOptions::cancel).
    void set_cancel(const std::atomic<bool>* cancel) { cancel_ = cancel; }
    /// Sum over pixels of |w (y - fixed b)|^2.
    double data_norm() const {
        double total = 0.0;
        for (double v : norms_) total += v;
        return total;
    }
    const RealVector& m_matrix() const { return m_mat_; }
    const RealVector& g_matrix() const { return g_mat_; }

private:
    const PreparedModel& model_;
    const PixelData& data_;
    const std::vector<std::uint8_t>& active_;
    std::size_t chunks_;
    ParameterLayout layout_;
    RateMap rate_map_;
    std::size_t k_ = 0, l_ = 0, q_ = 0, u_ = 0;
    SharedState states_[2];
    SharedState* cur_ = &states_[0];
    SharedState* trial_ = &states_[1];
    RealVector norms_, pixel_h_, pixel_g_, g_mat_, m_mat_;
    DenseSystem system_;
    const std::atomic<bool>* cancel_ = nullptr;
};

/// Poisson deviance summed over pixels, over x = (ln lambda_1..K, delta if fitted,
/// then A^ref and b of each pixel). Fisher scoring on this block-arrow system: the
/// damped step eliminates each pixel's L x L block (Schur complement), so one
/// iteration costs O(pixels n (L + q)^2) and a q x q solve.
class SharedDeviance {
public:
    SharedDeviance(const PreparedModel& model, const PixelData& data, const std::vector<std::uint8_t>& active,
                   std::size_t chunks, bool nonnegative)
        : model_(model), data_(data), active_(active), chunks_(chunks), nonnegative_(nonnegative),
          layout_(ParameterLayout::of(model, data.components)),
          rate_map_(RateMap::of(model, data.components)) {
        k_ = data.components;
        l_ = layout_.linear();
        q_ = layout_.nonlinear();
        const std::size_t p = data.pixels;
        for (auto& s : states_) {
            s.rates.resize(k_);
            s.deviance.assign(p, 0.0);
        }
        block_ = l_ * l_ + l_ * q_ + q_ * q_ + l_ + q_;
        blocks_.assign(p * block_, 0.0);
        solved_.assign(p * (l_ * q_ + l_), 0.0);
        contrib_.assign(p * (q_ * q_ + q_ + 1), 0.0);
        valid_.assign(chunks, 1);
    }
    std::size_t size() const { return q_ + data_.pixels * l_; }
    std::size_t shared_size() const { return q_; }
    /// Passes stop at once when `cancel` is set (FitOptions::cancel).
    void set_cancel(const std::atomic<bool>* cancel) { cancel_ = cancel; }
    const Basis& basis() const { return cur_->basis; }
    const RealVector& rates() const { return cur_->rates; }
    double shift() const { return cur_->shift; }
    double pixel_deviance(std::size_t p) const { return cur_->deviance[p]; }

    bool evaluate(const double* x, double& objective) {
        State& s = *trial_;
        const std::size_t n = model_.samples;
        rate_map_.to_rates(x, s.rates.data());
        s.shift = layout_.shift ? x[layout_.nonlinear_shift()] : model_.shift;
        if (!compute_basis(model_, s.rates.data(), k_, s.shift, model_.fit_shift, s.basis)) return false;
        std::fill(valid_.begin(), valid_.end(), 1);
        run_chunks(data_.pixels, chunks_, [&](std::size_t first, std::size_t last, std::size_t chunk) {
            RealVector mu(n);
            for (std::size_t p = first; p < last; ++p) {
                if (cancelled(cancel_)) break;  // the run is discarded
                if (!active_[p]) continue;
                means(s, x + q_ + p * l_, mu.data());
                const double* y = data_.values + p * n;
                double d = 0.0;
                for (std::size_t i = 0; i < n; ++i) {
                    if (mu[i] > 0.0) {
                        d += y[i] > 0.0 ? mu[i] - y[i] + y[i] * std::log(y[i] / mu[i]) : mu[i];
                    } else if (mu[i] < 0.0 || y[i] > 0.0 || std::isnan(mu[i])) {
                        valid_[chunk] = 0;
                    }
                }
                s.deviance[p] = 2.0 * d;
            }
        });
        for (auto v : valid_) {
            if (!v) return false;
        }
        double total = 0.0;
        for (std::size_t p = 0; p < data_.pixels; ++p) total += s.deviance[p];
        objective = total;
        if (!std::isfinite(total)) return false;
        std::copy(x + q_, x + size(), s_linear(s));
        return true;
    }

    void accept() { std::swap(cur_, trial_); }

    /// Fisher blocks of every pixel at the current point; with log_rates false the
    /// rate derivatives are in lambda itself (for the covariance).
    void linearise(bool log_rates = true) {
        const State& s = *cur_;
        const std::size_t n = model_.samples;
        const std::size_t w = l_ + q_;
        run_chunks(data_.pixels, chunks_, [&](std::size_t first, std::size_t last, std::size_t) {
            RealVector mu(n), cols(w * n), scaled(w * n), f(n);
            for (std::size_t p = first; p < last; ++p) {
                if (cancelled(cancel_)) break;  // the run is discarded
                double* blk = blocks_.data() + p * block_;
                if (!active_[p]) {
                    std::fill(blk, blk + block_, 0.0);
                    continue;
                }
                const double* a = s.linear.data() + p * l_;
                means(s, a, mu.data());
                // Columns: A_1..K, b, then ln lambda_1..K (or lambda), delta.
                for (std::size_t j = 0; j < k_; ++j) {
                    std::copy(s.basis.columns.begin() + static_cast<std::ptrdiff_t>(j * n),
                              s.basis.columns.begin() + static_cast<std::ptrdiff_t>((j + 1) * n), cols.data() + j * n);
                    const double scale = a[j] * (log_rates ? rate_map_.slope(j, s.rates.data()) : 1.0);
                    for (std::size_t i = 0; i < n; ++i) cols[(l_ + j) * n + i] = scale * s.basis.d_rate[j * n + i];
                }
                if (l_ > k_) std::fill(cols.data() + k_ * n, cols.data() + (k_ + 1) * n, 1.0);
                if (model_.fit_shift) {
                    double* col = cols.data() + (l_ + k_) * n;
                    std::fill(col, col + n, 0.0);
                    for (std::size_t j = 0; j < k_; ++j) {
                        for (std::size_t i = 0; i < n; ++i) col[i] += a[j] * s.basis.d_shift[j * n + i];
                    }
                }
                const double* y = data_.values + p * n;
                for (std::size_t i = 0; i < n; ++i) {
                    const double inv = mu[i] > 0.0 ? 1.0 / mu[i] : 0.0;
                    f[i] = mu[i] > 0.0 ? 1.0 - y[i] * inv : 0.0;
                    for (std::size_t c = 0; c < w; ++c) scaled[c * n + i] = cols[c * n + i] * inv;
                }
                // Full (L + q)^2 block, then split into F_aa, F_anu, F_nunu, g_a, g_nu.
                double* faa = blk;
                double* fan = faa + l_ * l_;
                double* fnn = fan + l_ * q_;
                double* ga = fnn + q_ * q_;
                double* gn = ga + l_;
                for (std::size_t r = 0; r < w; ++r) {
                    for (std::size_t c = 0; c <= r; ++c) {
                        const double v = dot(scaled.data() + r * n, cols.data() + c * n, n);
                        put(faa, fan, fnn, r, c, v);
                        put(faa, fan, fnn, c, r, v);
                    }
                    const double gv = dot(cols.data() + r * n, f.data(), n);
                    if (r < l_) {
                        ga[r] = gv;
                    } else {
                        gn[r - l_] = gv;
                    }
                }
            }
        });
        // Shared sums in pixel order.
        fnn_.assign(q_ * q_, 0.0);
        gn_.assign(q_, 0.0);
        for (std::size_t p = 0; p < data_.pixels; ++p) {
            const double* fnn = blocks_.data() + p * block_ + l_ * l_ + l_ * q_;
            for (std::size_t i = 0; i < q_ * q_; ++i) fnn_[i] += fnn[i];
            for (std::size_t i = 0; i < q_; ++i) gn_[i] += fnn[q_ * q_ + l_ + i];
        }
    }

    /// Damped step by elimination of the pixel blocks; see the class comment.
    bool step(double damping, double* p, double& predicted) {
        std::fill(valid_.begin(), valid_.end(), 1);
        const std::size_t cw = q_ * q_ + q_ + 1;
        // Pass 1: per pixel X = F~_aa^-1 F_anu, y = F~_aa^-1 g_a, and F_nua X, F_nua y.
        run_chunks(data_.pixels, chunks_, [&](std::size_t first, std::size_t last, std::size_t chunk) {
            RealVector fac(l_ * l_), col(l_);
            for (std::size_t px = first; px < last; ++px) {
                if (cancelled(cancel_)) break;  // the run is discarded
                double* con = contrib_.data() + px * cw;
                std::fill(con, con + cw, 0.0);
                if (!active_[px]) continue;
                const double* faa = blocks_.data() + px * block_;
                const double* fan = faa + l_ * l_;
                const double* ga = fan + l_ * q_ + q_ * q_;
                double* xs = solved_.data() + px * (l_ * q_ + l_);
                double* ys = xs + l_ * q_;
                std::copy(faa, faa + l_ * l_, fac.begin());
                for (std::size_t i = 0; i < l_; ++i) fac[i * l_ + i] += damping * damping_scale(faa[i * l_ + i]);
                if (!cholesky(fac.data(), l_)) {
                    valid_[chunk] = 0;
                    continue;
                }
                for (std::size_t c = 0; c < q_; ++c) {
                    for (std::size_t i = 0; i < l_; ++i) col[i] = fan[i * q_ + c];
                    cholesky_solve(fac.data(), l_, col.data());
                    for (std::size_t i = 0; i < l_; ++i) xs[i * q_ + c] = col[i];
                }
                for (std::size_t i = 0; i < l_; ++i) ys[i] = ga[i];
                cholesky_solve(fac.data(), l_, ys);
                for (std::size_t r = 0; r < q_; ++r) {
                    for (std::size_t c = 0; c < q_; ++c) {
                        double v = 0.0;
                        for (std::size_t i = 0; i < l_; ++i) v += fan[i * q_ + r] * xs[i * q_ + c];
                        con[r * q_ + c] = v;
                    }
                    double v = 0.0;
                    for (std::size_t i = 0; i < l_; ++i) v += fan[i * q_ + r] * ys[i];
                    con[q_ * q_ + r] = v;
                }
            }
        });
        for (auto v : valid_) {
            if (!v) return false;
        }
        RealVector schur(fnn_), rhs(gn_);
        for (std::size_t i = 0; i < q_; ++i) schur[i * q_ + i] += damping * damping_scale(fnn_[i * q_ + i]);
        for (std::size_t px = 0; px < data_.pixels; ++px) {
            const double* con = contrib_.data() + px * cw;
            for (std::size_t i = 0; i < q_ * q_; ++i) schur[i] -= con[i];
            for (std::size_t i = 0; i < q_; ++i) rhs[i] -= con[q_ * q_ + i];
        }
        if (!cholesky(schur.data(), q_)) return false;
        for (std::size_t i = 0; i < q_; ++i) p[i] = -rhs[i];
        cholesky_solve(schur.data(), q_, p);
        // Pass 2: each pixel's step and its share of the predicted decrease.
        run_chunks(data_.pixels, chunks_, [&](std::size_t first, std::size_t last, std::size_t) {
            for (std::size_t px = first; px < last; ++px) {
                if (cancelled(cancel_)) break;  // the run is discarded
                double* dp = p + q_ + px * l_;
                double* con = contrib_.data() + px * cw;
                if (!active_[px]) {
                    std::fill(dp, dp + l_, 0.0);
                    con[cw - 1] = 0.0;
                    continue;
                }
                const double* faa = blocks_.data() + px * block_;
                const double* fan = faa + l_ * l_;
                const double* xs = solved_.data() + px * (l_ * q_ + l_);
                const double* ys = xs + l_ * q_;
                for (std::size_t i = 0; i < l_; ++i) {
                    double v = ys[i];
                    for (std::size_t c = 0; c < q_; ++c) v += xs[i * q_ + c] * p[c];
                    dp[i] = -v;
                }
                double pred = 0.0;
                for (std::size_t i = 0; i < l_; ++i) {
                    double v = 0.0;
                    for (std::size_t j = 0; j < l_; ++j) v += faa[i * l_ + j] * dp[j];
                    double cross = 0.0;
                    for (std::size_t c = 0; c < q_; ++c) cross += fan[i * q_ + c] * p[c];
                    pred += dp[i] * v + 2.0 * dp[i] * cross +
                            2.0 * damping * damping_scale(faa[i * l_ + i]) * dp[i] * dp[i];
                }
                con[cw - 1] = pred;
            }
        });
        double total = 0.0;
        for (std::size_t px = 0; px < data_.pixels; ++px) total += contrib_[px * cw + cw - 1];
        for (std::size_t r = 0; r < q_; ++r) {
            double v = 0.0;
            for (std::size_t c = 0; c < q_; ++c) v += fnn_[r * q_ + c] * p[c];
            total += p[r] * v + 2.0 * damping * damping_scale(fnn_[r * q_ + r]) * p[r] * p[r];
        }
        predicted = total;
        return true;
    }

    /// With non-negative amplitudes: every pixel's amplitudes and background clipped at 0.
    void bound(double* x) const {
        if (!nonnegative_) return;
        for (std::size_t i = q_; i < size(); ++i) x[i] = std::max(x[i], 0.0);
    }

    /// Pixel p's Fisher blocks F_aa (L x L) and F_anu (L x q) from the last linearise().
    const double* pixel_block(std::size_t p) const { return blocks_.data() + p * block_; }
    /// F_nunu summed over pixels.
    const RealVector& shared_block() const { return fnn_; }
    const double* linear(std::size_t p) const { return cur_->linear.data() + p * l_; }

    void means(const double* a, double* mu) const { means(*cur_, a, mu); }

private:
    struct State {
        Basis basis;
        RealVector rates;
        double shift = 0.0;
        RealVector deviance;
        RealVector linear;  ///< pixels x L
    };
    double* s_linear(State& s) {
        s.linear.resize(data_.pixels * l_);
        return s.linear.data();
    }
    static double damping_scale(double d) { return d > 0.0 ? d : 1.0; }
    void put(double* faa, double* fan, double* fnn, std::size_t r, std::size_t c, double v) const {
        if (r < l_ && c < l_) {
            faa[r * l_ + c] = v;
        } else if (r < l_) {
            fan[r * q_ + (c - l_)] = v;
        } else if (c >= l_) {
            fnn[(r - l_) * q_ + (c - l_)] = v;
        }
    }
    void means(const State& s, const double* a, double* mu) const {
        const std::size_t n = model_.samples;
        const double b = model_.background_value + (l_ > k_ ? a[k_] : 0.0);
        for (std::size_t i = 0; i < n; ++i) mu[i] = b;
        for (std::size_t j = 0; j < k_; ++j) {
            const double* c = s.basis.columns.data() + j * n;
            for (std::size_t i = 0; i < n; ++i) mu[i] += a[j] * c[i];
        }
    }

    const PreparedModel& model_;
    const PixelData& data_;
    const std::vector<std::uint8_t>& active_;
    std::size_t chunks_;
    bool nonnegative_ = false;
    const std::atomic<bool>* cancel_ = nullptr;
    ParameterLayout layout_;
    RateMap rate_map_;
    std::size_t k_ = 0, l_ = 0, q_ = 0, block_ = 0;
    State states_[2];
    State* cur_ = &states_[0];
    State* trial_ = &states_[1];
    RealVector blocks_, solved_, contrib_, fnn_, gn_;
    std::vector<std::uint8_t> valid_;
};

/// One pixel's covariance in the report order (A_1, lambda_1, ..., b, delta) from
/// the inverse of its amplitude block, X = F_aa^-1 F_anu (L x q) and the shared
/// block S^-1 of the inverse: cov(a) = F_aa^-1 + X S^-1 X^T, cov(a, nu) = -X S^-1.
void assemble_covariance(const ParameterLayout& layout, const double* faa_inv, const double* x, const double* sinv,
                         double* full) {
    const std::size_t l = layout.linear();
    const std::size_t q = layout.nonlinear();
    const std::size_t m = layout.parameters();
    std::vector<std::size_t> pos(l + q);
    for (std::size_t i = 0; i < l + q; ++i) pos[i] = layout.report_index(i);
    std::vector<double> xs(l * q);
    for (std::size_t i = 0; i < l; ++i) {
        for (std::size_t c = 0; c < q; ++c) {
            double v = 0.0;
            for (std::size_t r = 0; r < q; ++r) v += x[i * q + r] * sinv[r * q + c];
            xs[i * q + c] = v;
        }
    }
    for (std::size_t i = 0; i < l; ++i) {
        for (std::size_t j = 0; j < l; ++j) {
            double v = faa_inv[i * l + j];
            for (std::size_t r = 0; r < q; ++r) v += xs[i * q + r] * x[j * q + r];
            full[pos[i] * m + pos[j]] = v;
        }
        for (std::size_t r = 0; r < q; ++r) {
            full[pos[i] * m + pos[l + r]] = -xs[i * q + r];
            full[pos[l + r] * m + pos[i]] = -xs[i * q + r];
        }
    }
    for (std::size_t r = 0; r < q; ++r) {
        for (std::size_t c = 0; c < q; ++c) full[pos[l + r] * m + pos[l + c]] = sinv[r * q + c];
    }
}

/// Pixels that take part in a global fit: finite and above the count threshold.
std::size_t select_pixels(const PixelData& data, const FitOptions& options, std::vector<std::uint8_t>& active,
                          FitResults& out) {
    const std::size_t n = data.samples;
    active.assign(data.pixels, 0);
    bool weights_finite = true;
    if (data.weights != nullptr) {
        for (std::size_t i = 0; i < n; ++i) weights_finite = weights_finite && std::isfinite(data.weights[i]);
    }
    std::size_t used = 0;
    for (std::size_t p = 0; p < data.pixels; ++p) {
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
            ++used;
        }
    }
    return used;
}

/// The global chi^2: the pixels' chi^2 summed in pixel order.
void sum_chi2(const std::vector<std::uint8_t>& active, FitResults& out) {
    double total = 0.0;
    for (std::size_t p = 0; p < active.size(); ++p) {
        if (active[p]) total += out.chi2[p];
    }
    out.total_chi2 = total;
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


/// Reports a global Poisson fit: rates and shift, per pixel amplitudes, background,
/// deviance, Pearson chi^2 and the blocks of the inverse Fisher information.
void report_shared_poisson(const PreparedModel& model, const PixelData& data, const std::vector<std::uint8_t>& active,
                           std::size_t chunks, SharedDeviance& deviance, std::int32_t iterations, bool converged,
                           StopReason stop, FitResults& out) {
    const std::size_t n = model.samples;
    const std::size_t k = data.components;
    const std::size_t m = out.parameters;
    const ParameterLayout layout = ParameterLayout::of(model, k);
    const std::size_t l = layout.linear();
    const std::size_t q = deviance.shared_size();
    for (std::size_t j = 0; j < k; ++j) out.rates[j] = deviance.rates()[j];
    out.shift[0] = deviance.shift();
    const bool rate_zero = std::any_of(out.rates.begin(), out.rates.end(), [](double r) { return !(r > 0.0); });
    deviance.linearise(false);
    // Schur complement of the amplitude blocks, summed in pixel order.
    RealVector schur(deviance.shared_block());
    RealVector inverses(data.pixels * l * l, 0.0), solved(data.pixels * l * q, 0.0);
    std::vector<std::uint8_t> determined_pixel(data.pixels, 1);
    run_chunks(data.pixels, chunks, [&](std::size_t first, std::size_t last, std::size_t) {
        RealVector scratch(l * l + 2 * l);
        for (std::size_t p = first; p < last; ++p) {
            if (!active[p]) continue;
            const double* faa = deviance.pixel_block(p);
            const double* fan = faa + l * l;
            double* inv = inverses.data() + p * l * l;
            determined_pixel[p] = symmetric_inverse(faa, l, inv, scratch.data()) ? 1 : 0;
            double* xs = solved.data() + p * l * q;
            for (std::size_t i = 0; i < l; ++i) {
                for (std::size_t c = 0; c < q; ++c) {
                    double v = 0.0;
                    for (std::size_t j = 0; j < l; ++j) v += inv[i * l + j] * fan[j * q + c];
                    xs[i * q + c] = v;
                }
            }
        }
    });
    bool determined = true;
    for (std::size_t p = 0; p < data.pixels; ++p) {
        if (!active[p]) continue;
        determined = determined && determined_pixel[p];
        const double* fan = deviance.pixel_block(p) + l * l;
        const double* xs = solved.data() + p * l * q;
        for (std::size_t r = 0; r < q; ++r) {
            for (std::size_t c = 0; c < q; ++c) {
                double v = 0.0;
                for (std::size_t i = 0; i < l; ++i) v += fan[i * q + r] * xs[i * q + c];
                schur[r * q + c] -= v;
            }
        }
    }
    out.shared_covariance.assign(q * q, 0.0);
    RealVector scratch_inv(q * q + 2 * q);
    determined = symmetric_inverse(schur.data(), q, out.shared_covariance.data(), scratch_inv.data()) && determined;
    const RealVector& sinv = out.shared_covariance;
    run_chunks(data.pixels, chunks, [&](std::size_t first, std::size_t last, std::size_t) {
        RealVector full(m * m), mu(n);
        for (std::size_t p = first; p < last; ++p) {
            if (!active[p]) continue;
            const double* a = deviance.linear(p);
            std::fill(full.begin(), full.end(), 0.0);
            assemble_covariance(layout, inverses.data() + p * l * l, solved.data() + p * l * q, sinv.data(),
                                full.data());
            const bool finite = to_data_origin(model, k, m, deviance.rates().data(), a, full.data(),
                                               out.amplitudes.data() + p * k, out.covariance.data() + p * m * m);
            if (!determined) {
                std::fill(out.covariance.begin() + static_cast<std::ptrdiff_t>(p * m * m),
                          out.covariance.begin() + static_cast<std::ptrdiff_t>((p + 1) * m * m),
                          std::numeric_limits<double>::infinity());
            }
            out.background[p] = l > k ? a[k] : model.background_value;
            deviance.means(a, mu.data());
            const double* y = data.values + p * n;
            double chi2 = 0.0;
            for (std::size_t i = 0; i < n; ++i) {
                if (mu[i] > 0.0) chi2 += (y[i] - mu[i]) * (y[i] - mu[i]) / mu[i];
            }
            out.objective[p] = deviance.pixel_deviance(p);
            out.chi2[p] = chi2;
            report_window(model, k, m, deviance.rates().data(), a, full.data(), determined, out.background[p],
                          deviance.basis(), out, p);
            out.iterations[p] = iterations;
            out.converged[p] = converged ? 1 : 0;
            out.stop[p] = stop;
            out.status[p] = !finite || !std::isfinite(chi2) || !std::isfinite(out.objective[p]) ? Status::overflow
                            : rate_zero  ? Status::rate_zero
                            : !converged ? Status::not_converged
                            : !determined ? Status::singular
                                          : Status::ok;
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
    const std::size_t m = out.parameters;
    const std::size_t chunks = thread_count(options.threads, data.pixels);
    std::vector<std::uint8_t> active;
    const std::size_t used = select_pixels(data, options, active, out);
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
        mean_weights.assign(n, 0.0);
        for (std::size_t p = 0; p < data.pixels; ++p) {
            if (!active[p]) continue;
            for (std::size_t i = 0; i < n; ++i) mean_weights[i] += data.values[p * n + i];
        }
        for (std::size_t i = 0; i < n; ++i) {
            mean_weights[i] = noise.start_weight(mean_weights[i] / static_cast<double>(used));
        }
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
    const SharedState& s = problem.current();
    problem.prepare_products(s);
    const std::size_t u = problem.u_size();
    const std::size_t width = l + u;
    if (noise.deviance) {
        // Fisher scoring on the deviance from the least-squares point.
        SharedDeviance deviance(model, data, active, chunks, options.nonnegative);
        deviance.set_cancel(options.cancel);
        RealVector xd(deviance.size(), 0.0);
        for (std::size_t i = 0; i < q; ++i) xd[i] = x[i];
        RealVector t(u), mu(n);
        for (std::size_t p = 0; p < data.pixels; ++p) {
            if (!active[p]) continue;
            double* a = xd.data() + q + p * l;
            problem.pixel_coefficients(s, s.dots.data() + p * width, a, t.data());
            if (options.nonnegative) {
                for (std::size_t j = 0; j < k; ++j) a[j] = std::max(a[j], 0.0);
            }
            // A fitted background is raised where least squares left mu <= 0.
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
    for (std::size_t j = 0; j < k; ++j) out.rates[j] = s.rates[j];
    out.shift[0] = s.shift;
    const bool rate_zero = std::any_of(out.rates.begin(), out.rates.end(), [](double r) { return !(r > 0.0); });
    // Covariance. With lambda (not ln lambda) as parameter, C_p^lambda has a_j on the
    // columns of U; the Schur complement of the amplitudes is S = sum C^T M C, the
    // shared block of the inverse S^-1, and per pixel (F_aa = R^T R, E = R^-1 G^T C)
    //   cov(a) = R^-1 R^-T + E S^-1 E^T,  cov(a, nu) = -E S^-1.
    RealVector schur(q * q, 0.0);
    {
        RealVector a(l), t(u), c(u * q), hp(q * q);
        for (std::size_t p = 0; p < data.pixels; ++p) {
            if (!active[p]) continue;
            problem.pixel_coefficients(s, s.dots.data() + p * width, a.data(), t.data());
            std::fill(c.begin(), c.end(), 0.0);
            for (std::size_t j = 0; j < k; ++j) c[j * q + j] = a[j];
            if (model.fit_shift) {
                for (std::size_t j = 0; j < k; ++j) c[(k + j) * q + k] = a[j];
            }
            problem.quadratic_form(c.data(), hp.data());
            for (std::size_t i = 0; i < q * q; ++i) schur[i] += hp[i];
        }
    }
    out.shared_covariance.assign(q * q, 0.0);
    RealVector scratch_inv(q * q + 2 * q);
    const bool determined = symmetric_inverse(schur.data(), q, out.shared_covariance.data(), scratch_inv.data());
    // R^-1 R^-T, column by column.
    RealVector faa_inv(l * l);
    for (std::size_t j = 0; j < l; ++j) {
        RealVector e(l, 0.0);
        e[j] = 1.0;
        problem.solve_rt(s, e.data());
        problem.solve_r(s, e.data());
        for (std::size_t i = 0; i < l; ++i) faa_inv[i * l + j] = e[i];
    }
    const RealVector& gm = problem.g_matrix();
    const RealVector& sinv = out.shared_covariance;
    run_chunks(data.pixels, chunks, [&](std::size_t first, std::size_t last, std::size_t) {
        RealVector a(l), t(u), c(u * q), e(l * q), v(l), full(m * m);
        for (std::size_t p = first; p < last; ++p) {
            if (!active[p]) continue;
            problem.pixel_coefficients(s, s.dots.data() + p * width, a.data(), t.data());
            std::fill(c.begin(), c.end(), 0.0);
            for (std::size_t j = 0; j < k; ++j) c[j * q + j] = a[j];
            if (model.fit_shift) {
                for (std::size_t j = 0; j < k; ++j) c[(k + j) * q + k] = a[j];
            }
            // E = R^-1 G^T C (l x q), column by column.
            for (std::size_t col = 0; col < q; ++col) {
                for (std::size_t j = 0; j < l; ++j) {
                    double d = 0.0;
                    for (std::size_t uu = 0; uu < u; ++uu) d += gm[uu * l + j] * c[uu * q + col];
                    v[j] = d;
                }
                problem.solve_r(s, v.data());
                for (std::size_t j = 0; j < l; ++j) e[j * q + col] = v[j];
            }
            std::fill(full.begin(), full.end(), 0.0);
            assemble_covariance(layout, faa_inv.data(), e.data(), sinv.data(), full.data());
            const bool finite = to_data_origin(model, k, m, s.rates.data(), a.data(), full.data(),
                                               out.amplitudes.data() + p * k, out.covariance.data() + p * m * m);
            if (!determined) {
                std::fill(out.covariance.begin() + static_cast<std::ptrdiff_t>(p * m * m),
                          out.covariance.begin() + static_cast<std::ptrdiff_t>((p + 1) * m * m),
                          std::numeric_limits<double>::infinity());
            }
            const double b = l > k ? a[k] : model.background_value;
            out.background[p] = b;
            // Objective and chi^2 of the pixel from its explicit residual.
            const double* y = data.values + p * n;
            double rss = 0.0;
            for (std::size_t i = 0; i < n; ++i) {
                double mu = b;
                for (std::size_t j = 0; j < k; ++j) mu += a[j] * s.basis.columns[j * n + i];
                const double w = problem.weight(i);
                rss += w * w * (y[i] - mu) * (y[i] - mu);
            }
            out.objective[p] = rss;
            out.chi2[p] = rss;
            report_window(model, k, m, s.rates.data(), a.data(), full.data(), determined, b, s.basis, out, p);
            out.iterations[p] = lm.iterations;
            out.converged[p] = lm.converged ? 1 : 0;
            out.stop[p] = lm.stop;
            out.status[p] = !finite || !std::isfinite(rss) ? Status::overflow
                            : rate_zero     ? Status::rate_zero
                            : !lm.converged ? Status::not_converged
                            : !determined   ? Status::singular
                                            : Status::ok;
        }
    });
    sum_chi2(active, out);
    return out;
}

}  // namespace quandrel::engine::detail
