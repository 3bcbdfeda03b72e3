// The Poisson deviance of one pixel with its Fisher information.
#include "deviance.hpp"

#include "log_array.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace quandrel::engine::detail {

// Binds the model, counts y and workspace, and derives the layout, the rate map, the linear count
// l_ and the parameter count m_. cur_ and trial_ point at the two workspace states, so accept()
// swaps pointers and copies nothing.
Deviance::Deviance(const PreparedModel& model, const double* y, std::size_t k, bool nonnegative, Workspace& ws)
    : model_(model),
      y_(y),
      layout_(ParameterLayout::of(model, k)),
      rate_map_(RateMap::of(model, k)),
      k_(k),
      l_(layout_.linear()),
      m_(layout_.parameters()),
      nonnegative_(nonnegative),
      ws_(ws),
      cur_(&ws.pois[0]),
      trial_(&ws.pois[1]),
      system_(ws.system) {
    // Both states are sized once here, because evaluate and positive_start write rates, amplitudes
    // and means by index.
    for (auto& s : ws.pois) {
        s.rates.resize(k);
        s.amplitudes.resize(k);
        s.mu.resize(model.samples);
    }
}

// Always fills trial_ and leaves cur_, the last accepted point that linearise reads, untouched.
// False when the basis is not finite or a mean makes the deviance undefined or infinite.
bool Deviance::evaluate(const double* x, double& objective) {
    PoissonState& s = *trial_;
    const std::size_t n = model_.samples;
    rate_map_.to_rates(x + l_, s.rates.data());
    for (std::size_t j = 0; j < k_; ++j) s.amplitudes[j] = x[j];
    s.shift = shift_at(x);
    // Shift derivative columns are built only when the shift is a fitted parameter.
    if (!compute_basis(model_, s.rates.data(), k_, s.shift, layout_.shift, s.basis)) return false;
    const double b = model_.background_value + (layout_.background ? x[layout_.linear_background()] : 0.0);
    for (std::size_t i = 0; i < n; ++i) s.mu[i] = b;
    for (std::size_t j = 0; j < k_; ++j) {
        const double* c = s.basis.columns.data() + j * n;
        for (std::size_t i = 0; i < n; ++i) s.mu[i] += x[j] * c[i];
    }
    // Set before any rejection below, so lowest_mean also reports a rejected trial.
    lowest_ = *std::min_element(s.mu.begin(), s.mu.end());
    ws_.ratios.resize(n);
    ws_.logs.resize(n);
    log_ratios(y_, s.mu.data(), ws_.ratios.data(), ws_.logs.data(), n);
    double deviance = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double mu = s.mu[i];
        const double y = y_[i];
        // A sample with y = 0 adds just mu. A sample with mu = y = 0 adds nothing.
        if (mu > 0.0) {
            deviance += y > 0.0 ? mu - y + y * ws_.logs[i] : mu;
        } else if (mu < 0.0 || y > 0.0 || std::isnan(mu)) {
            return false;
        }
    }
    // The factor 2 matches linearise, which builds half the Hessian and half the gradient.
    objective = 2.0 * deviance;
    return std::isfinite(objective);
}

// H = sum (1/mu) dmu dmu^T, g = sum (1 - y/mu) dmu: half the expected Hessian
// and half the gradient of the deviance. Samples with mu = y = 0 add nothing.
void Deviance::linearise() {
    system_.resize(m_);
    double* h = system_.h.data();
    double* g = system_.g.data();
    const PoissonState& s = *cur_;
    const std::size_t n = model_.samples;
    ws_.columns.resize(m_ * n);
    ws_.scaled.resize(m_ * n);
    ws_.factor.resize(n);
    double* cols = ws_.columns.data();
    for (std::size_t j = 0; j < k_; ++j) {
        std::copy(s.basis.columns.begin() + static_cast<std::ptrdiff_t>(j * n),
                  s.basis.columns.begin() + static_cast<std::ptrdiff_t>((j + 1) * n), cols + j * n);
    }
    // Chain rule: dmu/dv = A_j * dlambda_j/dv * dc_j/dlambda, with slope giving dlambda_j/dv.
    for (std::size_t v = 0; v < rate_map_.variables(); ++v) {
        const std::size_t j = rate_map_.rate_of(v);
        const double scale = s.amplitudes[j] * rate_map_.slope(v, s.rates.data());
        const double* dc = s.basis.d_rate.data() + j * n;
        double* col = cols + (l_ + v) * n;
        for (std::size_t i = 0; i < n; ++i) col[i] = scale * dc[i];
    }
    if (layout_.background) std::fill(cols + layout_.linear_background() * n, cols + (layout_.linear_background() + 1) * n, 1.0);
    // dmu/ddelta = sum_j A_j dc_j/ddelta, summed over every component.
    if (layout_.shift) {
        double* col = cols + (l_ + layout_.nonlinear_shift()) * n;
        std::fill(col, col + n, 0.0);
        for (std::size_t j = 0; j < k_; ++j) {
            const double a = s.amplitudes[j];
            const double* dc = s.basis.d_shift.data() + j * n;
            for (std::size_t i = 0; i < n; ++i) col[i] += a * dc[i];
        }
    }
    double* inv = ws_.factor.data();  // first 1/mu, then 1 - y/mu
    // A zero weight drops samples without a positive mean. On an accepted state these are the mu =
    // y = 0 samples.
    for (std::size_t i = 0; i < n; ++i) inv[i] = s.mu[i] > 0.0 ? 1.0 / s.mu[i] : 0.0;
    for (std::size_t a = 0; a < m_; ++a) {
        const double* col = cols + a * n;
        double* sc = ws_.scaled.data() + a * n;
        for (std::size_t i = 0; i < n; ++i) sc[i] = col[i] * inv[i];
    }
    for (std::size_t a = 0; a < m_; ++a) {
        for (std::size_t b = 0; b <= a; ++b) {
            const double v = dot(ws_.scaled.data() + a * n, cols + b * n, n);
            h[a * m_ + b] = v;
            h[b * m_ + a] = v;
        }
    }
    // The same buffer is reused: each 1/mu becomes 1 - y/mu.
    for (std::size_t i = 0; i < n; ++i) inv[i] = s.mu[i] > 0.0 ? 1.0 - y_[i] * inv[i] : 0.0;
    for (std::size_t a = 0; a < m_; ++a) g[a] = dot(cols + a * n, inv, n);
    system_.finish();
}

// Uses trial_ only as scratch for the basis, so cur_ is unchanged. For example, counts 1000, k = 2
// and a column sum of 50 give A = 1000 / (2 * 50) = 10.
bool Deviance::positive_start(double* x, double counts) {
    PoissonState& s = *trial_;
    const std::size_t n = model_.samples;
    rate_map_.to_rates(x + l_, s.rates.data());
    if (!compute_basis(model_, s.rates.data(), k_, shift_at(x), false, s.basis)) return false;
    for (std::size_t j = 0; j < k_; ++j) {
        double column = 0.0;
        for (std::size_t i = 0; i < n; ++i) column += s.basis.columns[j * n + i];
        const double a = counts / (static_cast<double>(k_) * column);
        if (!(a > 0.0) || !std::isfinite(a)) return false;
        x[j] = a;
    }
    if (layout_.background) {
        const std::size_t b = layout_.linear_background();
        // For example, counts 1000 over n = 100 samples raise a lower background to 0.01.
        x[b] = std::max(x[b], 1e-3 * counts / static_cast<double>(n));
    }
    return true;
}

}  // namespace quandrel::engine::detail
