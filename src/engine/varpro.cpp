// One pixel's fit: variable projection for weighted least squares, Fisher
// scoring for the Poisson deviance, and the reported results with covariance.
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "engine_internal.hpp"
#include "levenberg_marquardt.hpp"

namespace quandrel::engine::detail {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
}

/// Least-squares state at one point of the nonlinear parameters.
struct ProjectionState {
    Basis basis;
    RealVector rates;
    double shift = 0.0;
    RealVector q;       ///< n x L, column-major: orthonormal basis of the weighted columns
    RealVector r_mat;   ///< L x L upper
    RealVector linear;  ///< L: amplitudes (local origin), then b
    RealVector resid;   ///< n: weighted residual
    RealVector qtr;     ///< L: Q^T r, the rounding of r along Q
};

/// Poisson state at one point of all parameters.
struct PoissonState {
    Basis basis;
    RealVector rates;
    double shift = 0.0;
    RealVector amplitudes;  ///< K, local origin
    RealVector mu;
};

struct Workspace {
    ProjectionState proj[2];
    PoissonState pois[2];
    RealVector target;   ///< w (y - fixed b)
    RealVector weights;  ///< Poisson start weights
    RealVector jac;      ///< q x n projected Jacobian columns
    RealVector shift_column;  ///< n: one weighted shift-derivative column
    RealVector columns;  ///< m x n: d mu / d parameter (Poisson)
    RealVector scaled;   ///< m x n: the same divided by mu
    RealVector factor;   ///< n: 1 - y/mu
    RealVector z;        ///< q x L
    RealVector x;        ///< parameters of the LM iteration
    RealVector partial;  ///< m: d mu / d parameter at one sample
    RealVector info, cov, scratch;
    LmScratch lm;
    DenseSystem system;
};

void WorkspaceDeleter::operator()(Workspace* w) const { delete w; }
Workspace* new_workspace() { return new Workspace(); }

namespace {

/// Variable projection (Golub-Pereyra) of the weighted residual w (y - b_fixed - Phi a)
/// onto the nonlinear parameters x = (ln lambda_1..K, delta if fitted).
class Projection {
public:
    Projection(const PreparedModel& model, const double* target, const double* w, std::size_t k, Workspace& ws)
        : model_(model), target_(target), w_(w), k_(k), ws_(ws) {
        l_ = k + (model.background == Background::fit ? 1 : 0);
        q_ = k + (model.fit_shift ? 1 : 0);
        for (auto& s : ws.proj) {
            s.rates.resize(k);
            s.q.resize(model.samples * l_);
            s.r_mat.resize(l_ * l_);
            s.linear.resize(l_);
            s.resid.resize(model.samples);
            s.qtr.resize(l_);
        }
    }
    std::size_t size() const { return q_; }
    const ProjectionState& current() const { return *cur_; }

    bool evaluate(const double* x, double& objective) {
        ProjectionState& s = *trial_;
        const std::size_t n = model_.samples;
        for (std::size_t j = 0; j < k_; ++j) s.rates[j] = std::exp(x[j]);
        s.shift = model_.fit_shift ? x[k_] : model_.shift;
        if (!compute_basis(model_, s.rates.data(), k_, s.shift, model_.fit_shift, s.basis)) return false;
        for (std::size_t j = 0; j < k_; ++j) {
            const double* c = s.basis.columns.data() + j * n;
            double* col = s.q.data() + j * n;
            for (std::size_t i = 0; i < n; ++i) col[i] = weight(i) * c[i];
        }
        if (l_ > k_) {
            double* col = s.q.data() + k_ * n;
            for (std::size_t i = 0; i < n; ++i) col[i] = weight(i);
        }
        if (!gram_schmidt(s.q.data(), n, l_, s.r_mat.data())) return false;
        // Amplitudes a = R^-1 Q^T y; the residual r = y - Phi a from the columns
        // themselves, and Q^T r (rounding) for the gradient's second term.
        for (std::size_t j = 0; j < l_; ++j) s.linear[j] = dot(s.q.data() + j * n, target_, n);
        for (std::size_t j = l_; j-- > 0;) {
            double v = s.linear[j];
            for (std::size_t c = j + 1; c < l_; ++c) v -= s.r_mat[j * l_ + c] * s.linear[c];
            s.linear[j] = v / s.r_mat[j * l_ + j];
        }
        for (std::size_t i = 0; i < n; ++i) {
            double model = l_ > k_ ? s.linear[k_] : 0.0;
            for (std::size_t j = 0; j < k_; ++j) model += s.linear[j] * s.basis.columns[j * n + i];
            s.resid[i] = target_[i] - weight(i) * model;
        }
        for (std::size_t j = 0; j < l_; ++j) s.qtr[j] = dot(s.q.data() + j * n, s.resid.data(), n);
        const double rss = dot(s.resid.data(), s.resid.data(), n);
        objective = rss;
        return std::isfinite(rss);
    }

    void accept() { std::swap(cur_, trial_); }

    // Jacobian of the projected residual (O'Leary & Rust 2013, eq. 2.4):
    //   J_k = -(P D_k a + Q R^-T D_k^T r),  P = I - Q Q^T,
    // D_k the derivative of the weighted basis. The two parts are orthogonal, so
    // J^T J = A^T A + Z^T Z  with A_k = P D_k a and Z_k = R^-T D_k^T r. In exact
    // arithmetic r is orthogonal to Q and J^T r = -(D_k a)^T r; the computed r keeps
    // rounding along Q, so the gradient is formed from both parts,
    // J^T r = -(A_k^T r + Z_k^T Q^T r): with -(D_k a)^T r alone that rounding, times
    // the data's size, would move the minimum by eps/sigma_min(J)^2.
    void linearise() {
        system_.resize(q_);
        double* h = system_.h.data();
        double* g = system_.g.data();
        const ProjectionState& s = *cur_;
        const std::size_t n = model_.samples;
        ws_.jac.resize(q_ * n);
        ws_.shift_column.resize(n);
        ws_.z.assign(q_ * l_, 0.0);
        for (std::size_t k = 0; k < q_; ++k) {
            double* v = ws_.jac.data() + k * n;
            double* z = ws_.z.data() + k * l_;
            if (k < k_) {
                // d/d ln lambda_k = lambda_k d/d lambda_k: only column k moves.
                const double* dc = s.basis.d_rate.data() + k * n;
                for (std::size_t i = 0; i < n; ++i) v[i] = weight(i) * dc[i];
                z[k] = s.rates[k] * dot(v, s.resid.data(), n);
                const double scale = s.rates[k] * s.linear[k];
                for (std::size_t i = 0; i < n; ++i) v[i] *= scale;
            } else {
                // w dc/ddelta_j, one column at a time, in the scratch row after v.
                double* d = ws_.shift_column.data();
                for (std::size_t i = 0; i < n; ++i) v[i] = 0.0;
                for (std::size_t j = 0; j < k_; ++j) {
                    const double* dc = s.basis.d_shift.data() + j * n;
                    const double a = s.linear[j];
                    for (std::size_t i = 0; i < n; ++i) d[i] = weight(i) * dc[i];
                    z[j] = dot(d, s.resid.data(), n);
                    for (std::size_t i = 0; i < n; ++i) v[i] += a * d[i];
                }
            }
            for (std::size_t j = 0; j < l_; ++j) {
                const double* qj = s.q.data() + j * n;
                const double d = dot(qj, v, n);
                for (std::size_t i = 0; i < n; ++i) v[i] -= d * qj[i];
            }
            // Z_k = R^-T d: forward substitution with the upper R.
            for (std::size_t j = 0; j < l_; ++j) {
                double t = z[j];
                for (std::size_t c = 0; c < j; ++c) t -= s.r_mat[c * l_ + j] * z[c];
                z[j] = t / s.r_mat[j * l_ + j];
            }
            double gk = dot(v, s.resid.data(), n);
            for (std::size_t j = 0; j < l_; ++j) gk += z[j] * s.qtr[j];
            g[k] = -gk;
        }
        for (std::size_t a = 0; a < q_; ++a) {
            for (std::size_t b = 0; b <= a; ++b) {
                double v = dot(ws_.jac.data() + a * n, ws_.jac.data() + b * n, n);
                for (std::size_t j = 0; j < l_; ++j) v += ws_.z[a * l_ + j] * ws_.z[b * l_ + j];
                h[a * q_ + b] = v;
                h[b * q_ + a] = v;
            }
        }
        system_.finish();
    }

    bool step(double damping, double* p, double& predicted) { return system_.step(damping, p, predicted); }

private:
    double weight(std::size_t i) const { return w_ != nullptr ? w_[i] : 1.0; }

    const PreparedModel& model_;
    const double* target_;
    const double* w_;
    std::size_t k_, l_ = 0, q_ = 0;
    Workspace& ws_;
    ProjectionState* cur_ = &ws_.proj[0];
    ProjectionState* trial_ = &ws_.proj[1];
    DenseSystem& system_ = ws_.system;
};

/// Poisson deviance over all parameters x = (A^ref_1..K, b if fitted,
/// ln lambda_1..K, delta if fitted); Fisher scoring as the quadratic model.
class Deviance {
public:
    Deviance(const PreparedModel& model, const double* y, std::size_t k, Workspace& ws)
        : model_(model), y_(y), k_(k), ws_(ws) {
        l_ = k + (model.background == Background::fit ? 1 : 0);
        m_ = l_ + k + (model.fit_shift ? 1 : 0);
        for (auto& s : ws.pois) {
            s.rates.resize(k);
            s.amplitudes.resize(k);
            s.mu.resize(model.samples);
        }
    }
    std::size_t size() const { return m_; }
    const PoissonState& current() const { return *cur_; }

    bool evaluate(const double* x, double& objective) {
        PoissonState& s = *trial_;
        const std::size_t n = model_.samples;
        for (std::size_t j = 0; j < k_; ++j) s.rates[j] = std::exp(x[l_ + j]);
        for (std::size_t j = 0; j < k_; ++j) s.amplitudes[j] = x[j];
        s.shift = model_.fit_shift ? x[l_ + k_] : model_.shift;
        if (!compute_basis(model_, s.rates.data(), k_, s.shift, model_.fit_shift, s.basis)) return false;
        const double b = model_.background_value + (l_ > k_ ? x[k_] : 0.0);
        for (std::size_t i = 0; i < n; ++i) s.mu[i] = b;
        for (std::size_t j = 0; j < k_; ++j) {
            const double* c = s.basis.columns.data() + j * n;
            for (std::size_t i = 0; i < n; ++i) s.mu[i] += x[j] * c[i];
        }
        lowest_ = *std::min_element(s.mu.begin(), s.mu.end());
        double deviance = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const double mu = s.mu[i];
            const double y = y_[i];
            if (mu > 0.0) {
                deviance += y > 0.0 ? mu - y + y * std::log(y / mu) : mu;
            } else if (mu < 0.0 || y > 0.0 || std::isnan(mu)) {
                return false;
            }
        }
        objective = 2.0 * deviance;
        return std::isfinite(objective);
    }

    void accept() { std::swap(cur_, trial_); }

    // H = sum (1/mu) dmu dmu^T, g = sum (1 - y/mu) dmu: half the expected Hessian
    // and half the gradient of the deviance. Samples with mu = y = 0 add nothing.
    void linearise() {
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
            const double scale = s.amplitudes[j] * s.rates[j];
            const double* dc = s.basis.d_rate.data() + j * n;
            double* col = cols + (l_ + j) * n;
            for (std::size_t i = 0; i < n; ++i) col[i] = scale * dc[i];
        }
        if (l_ > k_) std::fill(cols + k_ * n, cols + (k_ + 1) * n, 1.0);
        if (model_.fit_shift) {
            double* col = cols + (l_ + k_) * n;
            std::fill(col, col + n, 0.0);
            for (std::size_t j = 0; j < k_; ++j) {
                const double a = s.amplitudes[j];
                const double* dc = s.basis.d_shift.data() + j * n;
                for (std::size_t i = 0; i < n; ++i) col[i] += a * dc[i];
            }
        }
        double* inv = ws_.factor.data();  // first 1/mu, then 1 - y/mu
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
        for (std::size_t i = 0; i < n; ++i) inv[i] = s.mu[i] > 0.0 ? 1.0 - y_[i] * inv[i] : 0.0;
        for (std::size_t a = 0; a < m_; ++a) g[a] = dot(cols + a * n, inv, n);
        system_.finish();
    }

    bool step(double damping, double* p, double& predicted) { return system_.step(damping, p, predicted); }

    /// Smallest mean of the last trial point (also when it was rejected).
    double lowest_mean() const { return lowest_; }

    /// Replaces the linear parameters of x by ones that make every mean positive
    /// wherever a basis column is: the counts shared equally among the components
    /// (A_j = total / (K sum_i c_ij) > 0) and a fitted background raised to at least
    /// a thousandth of the mean count. Keeps the rates and shift of x. False when the
    /// basis at those rates is not finite or a column is zero throughout.
    bool positive_start(double* x, double counts) {
        PoissonState& s = *trial_;
        const std::size_t n = model_.samples;
        for (std::size_t j = 0; j < k_; ++j) s.rates[j] = std::exp(x[l_ + j]);
        const double delta = model_.fit_shift ? x[l_ + k_] : model_.shift;
        if (!compute_basis(model_, s.rates.data(), k_, delta, false, s.basis)) return false;
        for (std::size_t j = 0; j < k_; ++j) {
            double column = 0.0;
            for (std::size_t i = 0; i < n; ++i) column += s.basis.columns[j * n + i];
            const double a = counts / (static_cast<double>(k_) * column);
            if (!(a > 0.0) || !std::isfinite(a)) return false;
            x[j] = a;
        }
        if (l_ > k_) x[k_] = std::max(x[k_], 1e-3 * counts / static_cast<double>(n));
        return true;
    }

private:
    const PreparedModel& model_;
    const double* y_;
    std::size_t k_, l_ = 0, m_ = 0;
    Workspace& ws_;
    double lowest_ = 0.0;
    PoissonState* cur_ = &ws_.pois[0];
    PoissonState* trial_ = &ws_.pois[1];
    DenseSystem& system_ = ws_.system;
};

}  // namespace

PixelFit fit_pixel(const PreparedModel& model, const double* y, const double* w, const double* start_rates,
                   std::size_t k, Noise noise, std::int32_t max_iterations, double step_tolerance, Workspace& ws) {
    PixelFit fit;
    const std::size_t n = model.samples;
    fit.rates.assign(k, kNaN);
    const std::size_t l = k + (model.background == Background::fit ? 1 : 0);
    fit.linear.assign(l, kNaN);
    fit.shift = kNaN;
    fit.objective = kNaN;
    bool finite = true;
    for (std::size_t i = 0; i < n; ++i) finite = finite && std::isfinite(y[i]) && (w == nullptr || std::isfinite(w[i]));
    if (!finite) {
        fit.status = Status::non_finite;
        return fit;
    }
    const std::size_t m = l + k + (model.fit_shift ? 1 : 0);
    if (n < m + 1) {
        fit.status = Status::too_few;
        return fit;
    }
    const double* ls_weights = w;
    if (noise == Noise::poisson) {
        // Start: least squares weighted by the Neyman variance estimate max(y, 1).
        ws.weights.resize(n);
        for (std::size_t i = 0; i < n; ++i) ws.weights[i] = 1.0 / std::sqrt(std::max(y[i], 1.0));
        ls_weights = ws.weights.data();
    }
    ws.target.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        ws.target[i] = (ls_weights != nullptr ? ls_weights[i] : 1.0) * (y[i] - model.background_value);
    }
    Projection projection(model, ws.target.data(), ls_weights, k, ws);
    const std::size_t q = projection.size();
    ws.x.resize(q);
    for (std::size_t j = 0; j < k; ++j) ws.x[j] = std::log(start_rates[j]);
    if (model.fit_shift) ws.x[k] = model.shift;
    const double scale = dot(ws.target.data(), ws.target.data(), n);
    const LmOutcome ls = levenberg_marquardt(projection, ws.x.data(), q, max_iterations, ws.lm,
                                             noise == Noise::poisson ? kStartTolerance : kObjectiveTolerance,
                                             squares_floor(scale), step_tolerance);
    if (!ls.valid) {
        // The start rates give no model (equal rates: dependent columns; or values
        // that are not finite): a status for the caller, who chose the start.
        fit.status = Status::invalid_start;
        return fit;
    }
    const ProjectionState& best = projection.current();
    fit.iterations = ls.iterations;
    if (noise == Noise::gaussian) {
        fit.rates = best.rates;
        fit.linear = best.linear;
        fit.shift = best.shift;
        fit.objective = ls.objective;
        fit.converged = ls.converged;
        fit.status = ls.converged ? Status::ok : Status::not_converged;
        return fit;
    }
    Deviance deviance(model, y, k, ws);
    RealVector& x = ws.x;
    x.resize(m);
    for (std::size_t j = 0; j < l; ++j) x[j] = best.linear[j];
    for (std::size_t j = 0; j < k; ++j) x[l + j] = std::log(best.rates[j]);
    if (model.fit_shift) x[l + k] = best.shift;
    // Least squares may leave mu <= 0 in a bin; a fitted background is then raised
    // just enough to make the start admissible for the deviance. Failing that (no
    // background, or a negative amplitude), the amplitudes start from the counts.
    double counts = 0.0;
    for (std::size_t i = 0; i < n; ++i) counts += y[i];
    double start = 0.0;
    if (!deviance.evaluate(x.data(), start)) {
        if (l > k && deviance.lowest_mean() <= 0.0) x[k] += 1e-3 - deviance.lowest_mean();
        if (!deviance.evaluate(x.data(), start) && !(deviance.positive_start(x.data(), counts) &&
                                                     deviance.evaluate(x.data(), start))) {
            fit.status = Status::invalid_start;
            return fit;
        }
    }
    const LmOutcome ml =
        levenberg_marquardt(deviance, x.data(), m, max_iterations, ws.lm, kObjectiveTolerance, deviance_floor(counts),
                            step_tolerance);
    fit.iterations += ml.iterations;
    if (!ml.valid) {
        fit.status = Status::invalid_start;
        return fit;
    }
    const PoissonState& s = deviance.current();
    fit.rates = s.rates;
    for (std::size_t j = 0; j < l; ++j) fit.linear[j] = x[j];
    fit.shift = s.shift;
    fit.objective = ml.objective;
    fit.converged = ml.converged;
    fit.status = ml.converged ? Status::ok : Status::not_converged;
    return fit;
}

void report_pixel(const PreparedModel& model, const double* y, const double* w, Noise noise, const PixelFit& fit,
                  Workspace& ws, FitResults& out, std::size_t pixel) {
    const std::size_t n = model.samples;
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
    const bool has_values = fit.status == Status::ok || fit.status == Status::not_converged;
    if (!has_values) {
        clear();
        return;
    }
    // Only a fit whose parameters all came out of the solver has values to report;
    // the basis is recomputed at them and read only when that succeeded.
    bool sized = fit.rates.size() == k && fit.linear.size() == k + (fit_b ? 1 : 0);
    if (sized && !std::isfinite(fit.shift)) sized = false;
    Basis& basis = ws.proj[0].basis;
    if (!sized || !compute_basis(model, fit.rates.data(), k, fit.shift, model.fit_shift, basis) ||
        basis.columns.size() != n * k || basis.d_rate.size() != n * k ||
        (model.fit_shift && basis.d_shift.size() != n * k)) {
        clear();
        out.status[pixel] = Status::non_finite;
        out.converged[pixel] = 0;
        return;
    }
    const double b = fit_b ? fit.linear[k] : model.background_value;
    // Information matrix over (A^ref_1, lambda_1, ..., b, delta) in the local origin.
    ws.info.assign(m * m, 0.0);
    ws.partial.resize(m);
    double* d = ws.partial.data();
    double chi2 = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        double mu = b;
        for (std::size_t j = 0; j < k; ++j) mu += fit.linear[j] * basis.columns[j * n + i];
        double s = 0.0;
        if (noise == Noise::gaussian) {
            const double wi = w != nullptr ? w[i] : 1.0;
            s = wi * wi;
            chi2 += s * (y[i] - mu) * (y[i] - mu);
        } else if (mu > 0.0) {
            s = 1.0 / mu;
            chi2 += (y[i] - mu) * (y[i] - mu) * s;
        }
        if (s == 0.0) continue;
        double ds = 0.0;
        for (std::size_t j = 0; j < k; ++j) {
            d[2 * j] = basis.columns[j * n + i];
            d[2 * j + 1] = fit.linear[j] * basis.d_rate[j * n + i];
            if (model.fit_shift) ds += fit.linear[j] * basis.d_shift[j * n + i];
        }
        std::size_t at = 2 * k;
        if (fit_b) d[at++] = 1.0;
        if (model.fit_shift) d[at] = ds;
        for (std::size_t a = 0; a < m; ++a) {
            const double da = s * d[a];
            for (std::size_t c = 0; c <= a; ++c) ws.info[a * m + c] += da * d[c];
        }
    }
    for (std::size_t a = 0; a < m; ++a) {
        for (std::size_t c = 0; c < a; ++c) ws.info[c * m + a] = ws.info[a * m + c];
    }
    ws.cov.resize(m * m);
    ws.scratch.resize(m * m + 2 * m);
    const bool determined = symmetric_inverse(ws.info.data(), m, ws.cov.data(), ws.scratch.data());
    for (std::size_t j = 0; j < k; ++j) rates[j] = fit.rates[j];
    const bool overflow =
        !to_data_origin(model, k, m, fit.rates.data(), fit.linear.data(), ws.cov.data(), amplitudes, cov);
    if (!determined) std::fill(cov, cov + m * m, std::numeric_limits<double>::infinity());
    out.background[pixel] = b;
    out.shift[pixel] = fit.shift;
    out.objective[pixel] = fit.objective;
    out.chi2[pixel] = chi2;
    report_window(model, k, m, fit.rates.data(), fit.linear.data(), ws.cov.data(), determined, b, basis, out, pixel);
    const bool rate_zero = std::any_of(fit.rates.begin(), fit.rates.end(), [](double r) { return !(r > 0.0); });
    if (overflow || !std::isfinite(chi2) || !std::isfinite(fit.objective)) {
        out.status[pixel] = Status::overflow;
    } else if (rate_zero) {
        out.status[pixel] = Status::rate_zero;
    } else if (!determined && fit.status == Status::ok) {
        out.status[pixel] = Status::singular;
    }
}

Projected project_pixel(const PreparedModel& model, const double* y, const double* w, const RealVector& rates,
                        Workspace& ws) {
    const std::size_t n = model.samples;
    const std::size_t k = rates.size();
    ws.target.resize(n);
    for (std::size_t i = 0; i < n; ++i) ws.target[i] = (w != nullptr ? w[i] : 1.0) * (y[i] - model.background_value);
    PreparedModel fixed = model;
    fixed.fit_shift = false;
    Projection projection(fixed, ws.target.data(), w, k, ws);
    RealVector x(k);
    for (std::size_t j = 0; j < k; ++j) x[j] = std::log(rates[j]);
    Projected out;
    out.amplitudes.assign(k, kNaN);
    out.background = model.background == Background::fit ? kNaN : model.background_value;
    out.objective = kNaN;
    double rss = 0.0;
    if (!projection.evaluate(x.data(), rss)) return out;
    projection.accept();
    const ProjectionState& s = projection.current();
    for (std::size_t j = 0; j < k; ++j) out.amplitudes[j] = s.linear[j] * std::exp(rates[j] * model.t_ref);
    if (model.background == Background::fit) out.background = s.linear[k];
    out.objective = rss;
    return out;
}

bool to_data_origin(const PreparedModel& model, std::size_t k, std::size_t m, const double* rates,
                    const double* amplitudes_ref, const double* cov_ref, double* amplitudes, double* cov) {
    bool finite = true;
    for (std::size_t j = 0; j < k; ++j) {
        amplitudes[j] = amplitudes_ref[j] * std::exp(rates[j] * model.t_ref);
        finite = finite && std::isfinite(amplitudes[j]);
    }
    if (model.t_ref == 0.0) {
        std::copy(cov_ref, cov_ref + m * m, cov);
        return finite;
    }
    // T acts on the pairs (2j, 2j+1): row 2j is (e_j, t_ref A_j), row 2j+1 is (0, 1).
    const auto row = [&](std::size_t a, const double* c, std::size_t col) {
        if (a < 2 * k && a % 2 == 0) {
            const std::size_t j = a / 2;
            const double e = std::exp(rates[j] * model.t_ref);
            return e * c[a * m + col] + model.t_ref * amplitudes[j] * c[(a + 1) * m + col];
        }
        return c[a * m + col];
    };
    std::vector<double> half(m * m);  // T C
    for (std::size_t a = 0; a < m; ++a) {
        for (std::size_t c = 0; c < m; ++c) half[a * m + c] = row(a, cov_ref, c);
    }
    // (T C) T^T = (T (T C)^T)^T; T C T^T is symmetric, so apply T to the columns.
    for (std::size_t a = 0; a < m; ++a) {
        for (std::size_t c = 0; c < m; ++c) {
            double v = half[a * m + c];
            if (c < 2 * k && c % 2 == 0) {
                const std::size_t j = c / 2;
                v = std::exp(rates[j] * model.t_ref) * half[a * m + c] + model.t_ref * amplitudes[j] * half[a * m + c + 1];
            }
            cov[a * m + c] = v;
        }
    }
    // A covariance that was finite in the local origin and is not at t = 0 overflowed
    // on the way (an undetermined one is infinite in both and says so elsewhere).
    const bool was_finite = std::all_of(cov_ref, cov_ref + m * m, [](double v) { return std::isfinite(v); });
    const bool is_finite = std::all_of(cov, cov + m * m, [](double v) { return std::isfinite(v); });
    return finite && (!was_finite || is_finite);
}


void report_window(const PreparedModel& model, std::size_t k, std::size_t m, const double* rates,
                   const double* amplitudes_ref, const double* cov_ref, bool determined, double background,
                   const Basis& basis, FitResults& out, std::size_t pixel) {
    double* window = out.window_amplitudes.data() + pixel * k;
    double* window_err = out.window_amplitude_errors.data() + pixel * k;
    double* err = out.amplitude_errors.data() + pixel * k;
    const double* cov = out.covariance.data() + pixel * m * m;
    // A_j(t_w) = A^ref_j exp(-lambda_j (t_w - t_ref)); with d = t_w - t_ref its
    // variance is e^2 var A^ref - 2 d e A(t_w) cov(A^ref, lambda) + d^2 A(t_w)^2 var lambda.
    const double d = model.t_window - model.t_ref;
    for (std::size_t j = 0; j < k; ++j) {
        const double e = d == 0.0 ? 1.0 : std::exp(-rates[j] * d);
        window[j] = e * amplitudes_ref[j];
        const std::size_t a = 2 * j;
        const double var = e * e * cov_ref[a * m + a] - 2.0 * d * e * window[j] * cov_ref[a * m + a + 1] +
                           d * d * window[j] * window[j] * cov_ref[(a + 1) * m + a + 1];
        window_err[j] = determined ? std::sqrt(std::max(var, 0.0)) : std::numeric_limits<double>::infinity();
        err[j] = std::sqrt(cov[a * m + a]);
    }
    double* mu = out.model.data() + pixel * model.total;
    for (std::size_t i = 0; i < model.total; ++i) mu[i] = background;
    for (std::size_t j = 0; j < k; ++j) {
        const double* c = basis.full_column(model, j);
        for (std::size_t i = 0; i < model.total; ++i) mu[i] += amplitudes_ref[j] * c[i];
    }
}

}  // namespace quandrel::engine::detail
