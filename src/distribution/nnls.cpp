// Lawson-Hanson active-set NNLS on the normal equations (Bro-De Jong form): the
// positive set grows by the column of largest gradient and shrinks by interpolating
// back to the feasible region whenever an unconstrained solve on it turns a
// variable non-positive. Free variables (the background) stay in the set always.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "quandrel_distribution.hpp"

namespace quandrel::distribution {
namespace {

/// A Cholesky pivot below this fraction of its diagonal entry means the column lies
/// in the span of the earlier ones to within the rounding of H (a few hundred ulps).
constexpr double kDependentPivot = 1e-13;

/// Cholesky of H restricted to the positive set, in its insertion order. Returns the
/// position in `passive` of the first dependent column, or passive.size() on success.
std::size_t factor_passive(const double* h, std::size_t m, NnlsWorkspace& ws) {
    const std::size_t p = ws.passive.size();
    ws.factor.assign(p * p, 0.0);
    for (std::size_t a = 0; a < p; ++a) {
        const std::size_t ja = ws.passive[a];
        for (std::size_t b = 0; b <= a; ++b) {
            const std::size_t jb = ws.passive[b];
            double sum = h[ja * m + jb];
            for (std::size_t c = 0; c < b; ++c) sum -= ws.factor[a * p + c] * ws.factor[b * p + c];
            if (a == b) {
                const double diag = h[ja * m + ja];
                if (!(sum > kDependentPivot * diag) || !std::isfinite(sum)) return a;
                ws.factor[a * p + a] = std::sqrt(sum);
            } else {
                ws.factor[a * p + b] = sum / ws.factor[b * p + b];
            }
        }
    }
    return p;
}

/// s_P = H_PP^-1 g_P from the factor; s is zero off the positive set.
void solve_passive(const double* g, std::size_t m, NnlsWorkspace& ws) {
    const std::size_t p = ws.passive.size();
    ws.rhs.resize(p);
    for (std::size_t a = 0; a < p; ++a) {
        double sum = g[ws.passive[a]];
        for (std::size_t c = 0; c < a; ++c) sum -= ws.factor[a * p + c] * ws.rhs[c];
        ws.rhs[a] = sum / ws.factor[a * p + a];
    }
    for (std::size_t a = p; a-- > 0;) {
        double sum = ws.rhs[a];
        for (std::size_t c = a + 1; c < p; ++c) sum -= ws.factor[c * p + a] * ws.rhs[c];
        ws.rhs[a] = sum / ws.factor[a * p + a];
    }
    ws.s.assign(m, 0.0);
    for (std::size_t a = 0; a < p; ++a) ws.s[ws.passive[a]] = ws.rhs[a];
}

void drop(std::size_t position, NnlsWorkspace& ws) {
    ws.in_passive[ws.passive[position]] = 0;
    ws.passive.erase(ws.passive.begin() + static_cast<std::ptrdiff_t>(position));
}

/// Factors the positive set, dropping (and blocking) dependent constrained columns;
/// a dependent free column is set to zero and dropped as well.
void factor_dropping(const double* h, std::size_t m, double* x, NnlsWorkspace& ws) {
    for (;;) {
        const std::size_t bad = factor_passive(h, m, ws);
        if (bad == ws.passive.size()) return;
        const std::size_t j = ws.passive[bad];
        x[j] = 0.0;
        ws.blocked[j] = 1;
        drop(bad, ws);
    }
}

}  // namespace

NnlsOutcome nnls_gram(const double* h, const double* g, std::size_t m, std::size_t constrained, double* x,
                      NnlsWorkspace& ws, std::int32_t max_iterations) {
    NnlsOutcome out;
    const std::int32_t cap = max_iterations > 0 ? max_iterations : static_cast<std::int32_t>(3 * m + 10);
    ws.in_passive.assign(m, 0);
    ws.blocked.assign(m, 0);
    ws.passive.clear();
    for (std::size_t j = 0; j < m; ++j) {
        if (j >= constrained || x[j] > 0.0) {
            ws.passive.push_back(j);
            ws.in_passive[j] = 1;
        } else {
            x[j] = 0.0;
        }
    }
    // Gradients below this are rounding: about m ulps of the largest term of g - H x.
    double g_scale = 0.0;
    for (std::size_t j = 0; j < m; ++j) g_scale = std::max(g_scale, std::abs(g[j]));
    const double tolerance = 10.0 * static_cast<double>(m) * std::numeric_limits<double>::epsilon() * g_scale;

    // x <- s when s is feasible (true); otherwise x moves towards s until the first
    // constrained variable reaches zero, and every one at zero leaves the set.
    auto step_towards_solution = [&]() -> bool {
        double alpha = 1.0;
        std::size_t limiting = ws.passive.size();
        for (std::size_t a = 0; a < ws.passive.size(); ++a) {
            const std::size_t j = ws.passive[a];
            if (j >= constrained || ws.s[j] > 0.0) continue;
            const double step = x[j] / (x[j] - ws.s[j]);
            if (limiting == ws.passive.size() || step < alpha) {
                alpha = step;
                limiting = a;
            }
        }
        if (limiting == ws.passive.size()) {
            for (std::size_t j : ws.passive) x[j] = ws.s[j];
            return true;
        }
        for (std::size_t j : ws.passive) x[j] += alpha * (ws.s[j] - x[j]);
        x[ws.passive[limiting]] = 0.0;
        for (std::size_t a = ws.passive.size(); a-- > 0;) {
            const std::size_t j = ws.passive[a];
            if (j < constrained && !(x[j] > 0.0)) {
                x[j] = 0.0;
                drop(a, ws);
            }
        }
        return false;
    };
    auto solve_until_feasible = [&]() -> bool {
        do {
            if (++out.iterations > cap) return false;
            factor_dropping(h, m, x, ws);
            solve_passive(g, m, ws);
        } while (!step_towards_solution());
        return true;
    };

    // A warm start's positive set is made feasible first.
    if (!ws.passive.empty() && !solve_until_feasible()) {
        out.converged = false;
        return out;
    }
    for (;;) {
        // The constrained column of largest gradient g - H x enters.
        std::size_t entering = m;
        double best = tolerance;
        for (std::size_t j = 0; j < constrained; ++j) {
            if (ws.in_passive[j] || ws.blocked[j]) continue;
            double w = g[j];
            for (std::size_t k : ws.passive) w -= h[j * m + k] * x[k];
            if (w > best) {
                best = w;
                entering = j;
            }
        }
        if (entering == m) return out;
        if (++out.iterations > cap) {
            out.converged = false;
            return out;
        }
        ws.passive.push_back(entering);
        ws.in_passive[entering] = 1;
        const std::size_t size = ws.passive.size();
        factor_dropping(h, m, x, ws);
        if (ws.passive.size() < size) continue;  // dependent: blocked, the next column is tried
        solve_passive(g, m, ws);
        if (!(ws.s[entering] > 0.0)) {
            // Rounding made the entering column's own step non-positive: it cannot lower the objective.
            ws.blocked[entering] = 1;
            drop(size - 1, ws);
            continue;
        }
        // Blocks are lifted once the set has changed for good.
        std::fill(ws.blocked.begin(), ws.blocked.end(), std::uint8_t{0});
        if (!step_towards_solution() && !solve_until_feasible()) {
            out.converged = false;
            return out;
        }
    }
}

}  // namespace quandrel::distribution
