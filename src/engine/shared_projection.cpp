// The least-squares objective of a global fit: the weighted residual of all pixels
// after variable projection, over the shared nonlinear block (rate variables, delta).
// The weights are common to all pixels, so every pixel sees the same weighted basis
// Phi = Q R: one factorisation per evaluation, and everything a pixel contributes
// follows from the dot products of its data with the columns of Q and with the
// derivative columns U.
#include "shared_projection.hpp"

#include <algorithm>
#include <cmath>

namespace quandrel::engine::detail {

SharedProjection::SharedProjection(const PreparedModel& model, const PixelData& data, const std::vector<std::uint8_t>& active,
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

bool SharedProjection::evaluate(const double* x, double& objective) {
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
    // Columns of Q then U, sample-major, so that every pixel's dot products advance
    // together over the samples: each is still summed in sample order (the same bits),
    // but the sums no longer wait on one another.
    RealVector columns(n * width);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < l_; ++j) columns[i * width + j] = s.q[j * n + i];
        for (std::size_t j = 0; j < u_; ++j) columns[i * width + l_ + j] = s.u[j * n + i];
    }
    run_chunks(data_.pixels, chunks_, [&](std::size_t first, std::size_t last, std::size_t) {
        RealVector y(n), sums(width);
        for (std::size_t p = first; p < last; ++p) {
            if (cancelled(cancel_)) break;  // the run is discarded
            if (!active_[p]) continue;
            target(p, y.data());
            double* __restrict acc = sums.data();
            const double* __restrict rows = columns.data();
            std::fill(acc, acc + width, 0.0);
            for (std::size_t i = 0; i < n; ++i) {
                const double yi = y[i];
                const double* row = rows + i * width;
                for (std::size_t j = 0; j < width; ++j) acc[j] += row[j] * yi;
            }
            double* d = s.dots.data() + p * width;
            std::copy(acc, acc + width, d);
            double projected = 0.0;
            for (std::size_t j = 0; j < l_; ++j) projected += d[j] * d[j];
            // |P y|^2 = |y|^2 - |Q^T y|^2; clipped at zero against rounding.
            s.rss[p] = std::max(norms_[p] - projected, 0.0);
        }
    });
    double total = 0.0;
    for (std::size_t p = 0; p < data_.pixels; ++p) total += s.rss[p];
    objective = total;
    return std::isfinite(total);
}

// Per pixel, with a = R^-1 Q^T y and t = U^T r = U^T y - (U^T Q) Q^T y:
//   the derivative of the weighted model in x_k is V_k = U C_k (C sparse: a_k lambda_k
//   on column k for ln lambda_k; a_j on column K + j for delta), so
//   J_k^T J_l = C_k^T (U^T P U) C_l + z_k^T z_l,  z_k = R^-T D_k^T r,
//   J_k^T r = -C_k^T t   (O'Leary & Rust 2013, as for one pixel).
// Sums over pixels run in pixel order whatever the threads.
void SharedProjection::linearise() {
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

/// G = U^T Q (u x L) and M = U^T U - G G^T (u x u) at state s.
void SharedProjection::prepare_products(const SharedState& s) {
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
void SharedProjection::pixel_coefficients(const SharedState& s, const double* d, double* a, double* t) const {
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
void SharedProjection::theta_coefficients(const SharedState& s, const double* a, double* c) const {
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
void SharedProjection::quadratic_form(const double* c, double* h) const {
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
void SharedProjection::solve_rt(const SharedState& s, double* z) const {
    for (std::size_t j = 0; j < l_; ++j) {
        double v = z[j];
        for (std::size_t c = 0; c < j; ++c) v -= s.r_mat[c * l_ + j] * z[c];
        z[j] = v / s.r_mat[j * l_ + j];
    }
}

/// z <- R^-1 z (back substitution).
void SharedProjection::solve_r(const SharedState& s, double* z) const {
    for (std::size_t j = l_; j-- > 0;) {
        double v = z[j];
        for (std::size_t c = j + 1; c < l_; ++c) v -= s.r_mat[j * l_ + c] * z[c];
        z[j] = v / s.r_mat[j * l_ + j];
    }
}

/// Sum over pixels of |w (y - fixed b)|^2.
double SharedProjection::data_norm() const {
    double total = 0.0;
    for (double v : norms_) total += v;
    return total;
}

}  // namespace quandrel::engine::detail
