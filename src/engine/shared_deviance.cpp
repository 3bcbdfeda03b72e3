// The Poisson deviance of a global fit, summed over pixels, and its Fisher scoring
// on the block-arrow system of shared and per-pixel parameters.
#include "shared_deviance.hpp"

#include <algorithm>
#include <cmath>

namespace quandrel::engine::detail {

SharedDeviance::SharedDeviance(const PreparedModel& model, const PixelData& data, const std::vector<std::uint8_t>& active,
               std::size_t chunks, bool nonnegative)
    : model_(model), data_(data), active_(active), chunks_(chunks), nonnegative_(nonnegative),
      layout_(ParameterLayout::of(model, data.components)), rate_map_(RateMap::of(model, data.components)) {
    k_ = data.components;
    l_ = layout_.linear();
    q_ = layout_.nonlinear();
    const std::size_t p = data.pixels;
    for (auto& s : states_) {
        s.rates.resize(k_);
        s.deviance.assign(p, 0.0);
    }
    block_ = l_ * l_ + l_ * q_ + q_ * q_ + l_ + q_;
    for (auto& s : states_) s.blocks.assign(p * block_, 0.0);
    solved_.assign(p * (l_ * q_ + l_), 0.0);
    contrib_.assign(p * (q_ * q_ + q_ + 1), 0.0);
    valid_.assign(chunks, 1);
}

bool SharedDeviance::evaluate(const double* x, double& objective) {
    State& s = *trial_;
    const std::size_t n = model_.samples;
    rate_map_.to_rates(x, s.rates.data());
    s.shift = layout_.shift ? x[layout_.nonlinear_shift()] : model_.shift;
    if (!compute_basis(model_, s.rates.data(), k_, s.shift, model_.fit_shift, s.basis)) return false;
    std::fill(valid_.begin(), valid_.end(), 1);
    // The step blocks of the trial point are formed in the same pass as its
    // deviance, from the same means: a trial is accepted far more often than not,
    // and linearise() then has only the shared sums left to do.
    run_chunks(data_.pixels, chunks_, [&](std::size_t first, std::size_t last, std::size_t chunk) {
        BlockScratch scratch(n, l_ + q_);
        for (std::size_t p = first; p < last; ++p) {
            if (cancelled(cancel_)) break;  // the run is discarded
            if (!active_[p]) continue;
            const double* a = x + q_ + p * l_;
            means(s, a, scratch.mu.data());
            const double* mu = scratch.mu.data();
            const double* y = data_.values + p * n;
            double d = 0.0;
            bool admissible = true;
            for (std::size_t i = 0; i < n; ++i) {
                if (mu[i] > 0.0) {
                    d += y[i] > 0.0 ? mu[i] - y[i] + y[i] * std::log(y[i] / mu[i]) : mu[i];
                } else if (mu[i] < 0.0 || y[i] > 0.0 || std::isnan(mu[i])) {
                    admissible = false;
                }
            }
            s.deviance[p] = 2.0 * d;
            if (!admissible) {
                valid_[chunk] = 0;
                continue;
            }
            pixel_block(s, a, y, Curvature::step, scratch, s.blocks.data() + p * block_);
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
    s.curvature = Curvature::step;
    return true;
}

void SharedDeviance::linearise() { prepare_blocks(Curvature::step); }

void SharedDeviance::information() { prepare_blocks(Curvature::information); }

void SharedDeviance::prepare_blocks(Curvature curvature) {
    State& s = *cur_;
    const std::size_t n = model_.samples;
    if (s.curvature != curvature) {
        run_chunks(data_.pixels, chunks_, [&](std::size_t first, std::size_t last, std::size_t) {
            BlockScratch scratch(n, l_ + q_);
            for (std::size_t p = first; p < last; ++p) {
                if (cancelled(cancel_)) break;  // the run is discarded
                if (!active_[p]) continue;
                const double* a = s.linear.data() + p * l_;
                means(s, a, scratch.mu.data());
                pixel_block(s, a, data_.values + p * n, curvature, scratch, s.blocks.data() + p * block_);
            }
        });
        s.curvature = curvature;
    }
    // Shared sums in pixel order.
    fnn_.assign(q_ * q_, 0.0);
    gn_.assign(q_, 0.0);
    for (std::size_t p = 0; p < data_.pixels; ++p) {
        const double* fnn = s.blocks.data() + p * block_ + l_ * l_ + l_ * q_;
        for (std::size_t i = 0; i < q_ * q_; ++i) fnn_[i] += fnn[i];
        for (std::size_t i = 0; i < q_; ++i) gn_[i] += fnn[q_ * q_ + l_ + i];
    }
}

// One pixel's blocks H = sum (1/mu) dmu dmu^T and g = sum (1 - y/mu) dmu (half the
// expected Hessian and half the gradient of its deviance), split into F_aa, F_anu,
// F_nunu, g_a, g_nu; for the steps with the rate derivatives in the rate variables,
// for the covariance in lambda itself. Every loop over samples runs along contiguous
// memory, and each entry is one dot() of two columns.
void SharedDeviance::pixel_block(const State& s, const double* a, const double* y, Curvature curvature,
                                 BlockScratch& scratch, double* blk) const {
    const std::size_t n = model_.samples;
    const std::size_t w = l_ + q_;
    const bool in_variables = curvature == Curvature::step;
    const double* mu = scratch.mu.data();
    double* built = scratch.cols.data();
    double* scaled = scratch.scaled.data();
    double* inv = scratch.inv.data();
    double* f = scratch.f.data();
    // Column c of the derivatives of the means: the basis columns and the ones of
    // the background are read where they are; the rate and shift columns, which
    // carry this pixel's amplitudes, are built in the scratch.
    const double** cols = scratch.columns.data();
    for (std::size_t j = 0; j < k_; ++j) {
        cols[j] = s.basis.columns.data() + j * n;
        const double scale = a[j] * (in_variables ? rate_map_.slope(j, s.rates.data()) : 1.0);
        const double* dc = s.basis.d_rate.data() + j * n;
        double* col = built + j * n;
        for (std::size_t i = 0; i < n; ++i) col[i] = scale * dc[i];
        cols[l_ + j] = col;
    }
    if (l_ > k_) cols[k_] = scratch.ones.data();
    if (model_.fit_shift) {
        double* col = built + k_ * n;
        std::fill(col, col + n, 0.0);
        for (std::size_t j = 0; j < k_; ++j) {
            const double* ds = s.basis.d_shift.data() + j * n;
            for (std::size_t i = 0; i < n; ++i) col[i] += a[j] * ds[i];
        }
        cols[l_ + k_] = col;
    }
    for (std::size_t i = 0; i < n; ++i) {
        inv[i] = mu[i] > 0.0 ? 1.0 / mu[i] : 0.0;
        f[i] = mu[i] > 0.0 ? 1.0 - y[i] * inv[i] : 0.0;
    }
    double* faa = blk;
    double* fan = faa + l_ * l_;
    double* fnn = fan + l_ * q_;
    double* ga = fnn + q_ * q_;
    double* gn = ga + l_;
    for (std::size_t c = 0; c < w; ++c) {
        const double* col = cols[c];
        double* sc = scaled + c * n;
        for (std::size_t i = 0; i < n; ++i) sc[i] = col[i] * inv[i];
    }
    for (std::size_t r = 0; r < w; ++r) {
        for (std::size_t c = 0; c <= r; ++c) {
            const double v = dot(scaled + r * n, cols[c], n);
            put(faa, fan, fnn, r, c, v);
            put(faa, fan, fnn, c, r, v);
        }
        const double gv = dot(cols[r], f, n);
        if (r < l_) {
            ga[r] = gv;
        } else {
            gn[r - l_] = gv;
        }
    }
}

/// Damped step by elimination of the pixel blocks; see the class comment.
bool SharedDeviance::step(double damping, double* p, double& predicted) {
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
            const double* faa = cur_->blocks.data() + px * block_;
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
            const double* faa = cur_->blocks.data() + px * block_;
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

void SharedDeviance::put(double* faa, double* fan, double* fnn, std::size_t r, std::size_t c, double v) const {
    if (r < l_ && c < l_) {
        faa[r * l_ + c] = v;
    } else if (r < l_) {
        fan[r * q_ + (c - l_)] = v;
    } else if (c >= l_) {
        fnn[(r - l_) * q_ + (c - l_)] = v;
    }
}

void SharedDeviance::means(const State& s, const double* a, double* mu) const {
    const std::size_t n = model_.samples;
    const double b = model_.background_value + (l_ > k_ ? a[k_] : 0.0);
    for (std::size_t i = 0; i < n; ++i) mu[i] = b;
    for (std::size_t j = 0; j < k_; ++j) {
        const double* c = s.basis.columns.data() + j * n;
        for (std::size_t i = 0; i < n; ++i) mu[i] += a[j] * c[i];
    }
}

}  // namespace quandrel::engine::detail
