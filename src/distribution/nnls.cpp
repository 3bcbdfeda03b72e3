// Lawson-Hanson active-set NNLS on the normal equations (Bro-De Jong form): the
// positive set grows by the column of largest gradient and shrinks by interpolating
// back to the feasible region whenever an unconstrained solve on it turns a
// variable non-positive. Free variables (the background) stay in the set always.
//
// The Cholesky factor of H restricted to the positive set is kept in the set's
// insertion order: row a depends on the first a + 1 members only, so a column that
// enters costs one new row (O(p^2)) and a column that leaves invalidates the rows
// from its position on, which are recomputed at the next solve.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "distribution_internal.hpp"

namespace quandrel::distribution {
namespace {

using detail::dot;

/// A Cholesky pivot below this fraction of its diagonal entry means the column lies
/// in the span of the earlier ones to within the rounding of H (a few hundred ulps).
constexpr double kDependentPivot = 1e-13;

/// Completes the factor (stride m) from row ws.valid_rows. Returns the position of the
/// first dependent column, or passive.size() on success.
///
/// F_ab = (H_ab - F_a[0, b) . F_b[0, b)) / F_bb column by column: the entries of one
/// column in the rows still to be computed are independent of each other, so the
/// divisions and short products overlap where a row-by-row order would chain them
/// (each entry of a row waits for the previous one). Every entry is the same
/// expression as in the row order, so the bits do not depend on the order.
std::size_t factor_passive(const double* h, std::size_t m, NnlsWorkspace& ws) {
    const std::size_t p = ws.passive.size();
    const std::size_t first = ws.valid_rows;
    // Rows computed here are canonical when every row before them is.
    const bool canonical = ws.canonical_rows == first;
    double* f = ws.factor.data();
    for (std::size_t b = 0; b < p; ++b) {
        double* fb = f + b * m;
        const std::size_t jb = ws.passive[b];
        if (b >= first) {
            const double hbb = h[jb * m + jb];
            const double sum = hbb - dot(fb, fb, b);
            if (!(sum > kDependentPivot * hbb) || !std::isfinite(sum)) return b;
            fb[b] = std::sqrt(sum);
            ws.valid_rows = b + 1;
            if (canonical) ws.canonical_rows = b + 1;
        }
        const double pivot = fb[b];
        for (std::size_t a = std::max(b + 1, first); a < p; ++a) {
            double* fa = f + a * m;
            fa[b] = (h[ws.passive[a] * m + jb] - dot(fa, fb, b)) / pivot;
        }
    }
    return p;
}

/// s_P = H_PP^-1 g_P from the factor; s is zero off the positive set.
void solve_passive(const double* g, std::size_t m, NnlsWorkspace& ws) {
    const std::size_t p = ws.passive.size();
    const double* f = ws.factor.data();
    ws.rhs.resize(p);
    double* z = ws.rhs.data();
    // F z = g_P by rows, then F^T s = z by columns of F^T (the rows of F, contiguous):
    // once z_a is final, its multiple of row a leaves every earlier unknown.
    for (std::size_t a = 0; a < p; ++a) {
        const double* fa = f + a * m;
        z[a] = (g[ws.passive[a]] - dot(fa, z, a)) / fa[a];
    }
    for (std::size_t a = p; a-- > 0;) {
        const double* fa = f + a * m;
        z[a] /= fa[a];
        const double za = z[a];
        for (std::size_t c = 0; c < a; ++c) z[c] -= fa[c] * za;
    }
    for (std::size_t j : ws.previous) ws.s[j] = 0.0;
    for (std::size_t a = 0; a < p; ++a) ws.s[ws.passive[a]] = ws.rhs[a];
    ws.previous = ws.passive;
}

/// Removes the member at `position` from the positive set. The factor's rows before it
/// stay; the valid rows after it move up one, without their entry in the removed
/// column z, and the block they form is updated by z z^T, since H over the remaining
/// set equals that block times its transpose plus z z^T: a rank-one Cholesky update
/// by plane rotations (G. H. Golub, C. F. Van Loan, "Matrix Computations", 4th ed.,
/// sec. 6.5.4), O(p^2) where refactoring the rows would be O(p^3).
void drop(std::size_t position, NnlsWorkspace& ws) {
    ws.in_passive[ws.passive[position]] = 0;
    ws.passive.erase(ws.passive.begin() + static_cast<std::ptrdiff_t>(position));
    if (position >= ws.valid_rows) return;
    ws.canonical_rows = std::min(ws.canonical_rows, position);
    const std::size_t m = ws.in_passive.size();
    const std::size_t rows = ws.valid_rows - 1;  // valid rows after the removal
    double* f = ws.factor.data();
    RealVector& z = ws.rhs;
    z.resize(rows - position);
    for (std::size_t a = position; a < rows; ++a) {
        const double* from = f + (a + 1) * m;
        double* to = f + a * m;
        z[a - position] = from[position];
        std::copy(from, from + position, to);
        std::copy(from + position + 1, from + a + 2, to + position);
    }
    ws.valid_rows = rows;
    for (std::size_t i = position; i < rows; ++i) {
        double* fi = f + i * m;
        const double zi = z[i - position];
        const double r = std::sqrt(fi[i] * fi[i] + zi * zi);
        if (!(r > 0.0) || !std::isfinite(r)) {
            ws.valid_rows = i;  // out of range for this form: those rows are factored again
            return;
        }
        const double c = r / fi[i];
        const double s = zi / fi[i];
        fi[i] = r;
        for (std::size_t a = i + 1; a < rows; ++a) {
            double& fai = f[a * m + i];
            double& za = z[a - position];
            fai = (fai + s * za) / c;
            za = c * za - s * fai;
        }
    }
}

/// Removes every member whose flag in `leaving` (indexed by column) is set. The rows
/// before the first removed position stay; the later ones are factored again by the
/// next solve, which costs less than a rotation per member once several leave at
/// once (a cold start from every column drops most of them in one pass).
void drop_many(const std::vector<std::uint8_t>& leaving, NnlsWorkspace& ws) {
    std::size_t kept = 0;
    std::size_t first = ws.passive.size();
    for (std::size_t a = 0; a < ws.passive.size(); ++a) {
        const std::size_t j = ws.passive[a];
        if (leaving[j]) {
            ws.in_passive[j] = 0;
            first = std::min(first, a);
        } else {
            ws.passive[kept++] = j;
        }
    }
    ws.passive.resize(kept);
    ws.valid_rows = std::min(ws.valid_rows, first);
    ws.canonical_rows = std::min(ws.canonical_rows, first);
}

/// Factors the positive set, dropping (and blocking) dependent columns.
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

/// Brings a solution to the canonical form: the set in increasing order, the factor's
/// rows computed from H (rows that already are, in that order, are kept), x = s on it.
/// x then depends on H, g and the set alone. A member that the reordered solve leaves
/// non-positive (a rounding tie at the boundary) is set to zero.
void canonicalise(const double* h, const double* g, std::size_t m, std::size_t constrained, double* x,
                  NnlsWorkspace& ws) {
    const std::size_t p = ws.passive.size();
    ws.order.assign(ws.passive.begin(), ws.passive.end());
    std::sort(ws.order.begin(), ws.order.end());
    std::size_t same = 0;
    while (same < p && ws.order[same] == ws.passive[same]) ++same;
    if (same == p && ws.canonical_rows == p) return;
    ws.passive.swap(ws.order);
    ws.valid_rows = std::min({ws.valid_rows, ws.canonical_rows, same});
    ws.canonical_rows = ws.valid_rows;
    factor_dropping(h, m, x, ws);
    solve_passive(g, m, ws);
    for (std::size_t j : ws.passive) x[j] = j < constrained && !(ws.s[j] > 0.0) ? 0.0 : ws.s[j];
}

}  // namespace

bool full_factor(const double* h, std::size_t m, RealVector& factor) {
    NnlsWorkspace ws;
    ws.factor.assign(m * m, 0.0);
    for (std::size_t j = 0; j < m; ++j) ws.passive.push_back(j);
    const bool ok = factor_passive(h, m, ws) == m;
    factor.swap(ws.factor);
    return ok;
}

NnlsOutcome nnls_gram(const double* h, const double* g, std::size_t m, std::size_t constrained, double* x,
                      NnlsWorkspace& ws, std::int32_t max_iterations) {
    NnlsOutcome out;
    const std::int32_t cap = max_iterations > 0 ? max_iterations : static_cast<std::int32_t>(3 * m + 10);
    ws.in_passive.assign(m, 0);
    ws.blocked.assign(m, 0);
    ws.leaving.assign(m, 0);
    ws.previous.clear();
    ws.s.assign(m, 0.0);
    ws.gradient.resize(m);
    ws.factor.resize(m * m);
    // Rows of the previous call's factor that the start shares (same H, same leading
    // members in the same order) stay; the start's set is in increasing order.
    const bool reuse = ws.same_matrix && ws.passive.size() <= m;
    std::size_t kept = reuse ? std::min(ws.valid_rows, ws.canonical_rows) : 0;
    std::size_t count = 0;
    for (std::size_t j = 0; j < m; ++j) {
        if (j >= constrained || x[j] > 0.0) {
            if (count < kept && ws.passive[count] != j) kept = count;
            if (count < ws.passive.size()) {
                ws.passive[count] = j;
            } else {
                ws.passive.push_back(j);
            }
            ++count;
            ws.in_passive[j] = 1;
        }
        x[j] = 0.0;
    }
    ws.passive.resize(count);
    ws.valid_rows = std::min(kept, count);
    ws.canonical_rows = ws.valid_rows;
    if (ws.start_factor != nullptr && ws.passive.size() == m) {
        // The lower triangle only: row a holds a + 1 entries.
        for (std::size_t a = 0; a < m; ++a) {
            std::copy(ws.start_factor + a * m, ws.start_factor + a * m + a + 1,
                      ws.factor.begin() + static_cast<std::ptrdiff_t>(a * m));
        }
        ws.valid_rows = m;
        ws.canonical_rows = m;
    }
    // Gradients below this are rounding: about m ulps of the largest term of g - H x.
    double g_scale = 0.0;
    for (std::size_t j = 0; j < m; ++j) g_scale = std::max(g_scale, std::abs(g[j]));
    const double tolerance = 10.0 * static_cast<double>(m) * std::numeric_limits<double>::epsilon() * g_scale;

    // The start's positive set is a guess: solved on it, every constrained variable that
    // comes out non-positive leaves at once, until the solution is positive on the set.
    // That is a feasible point, minimal on its support, from which the outer loop below
    // restores optimality (R. Bro, S. De Jong, J. Chemometrics 11 (1997) 393).
    for (;;) {
        if (++out.iterations > cap) {
            out.converged = false;
            return out;
        }
        factor_dropping(h, m, x, ws);
        solve_passive(g, m, ws);
        std::size_t leaving = 0;
        std::size_t last = 0;
        for (std::size_t a = 0; a < ws.passive.size(); ++a) {
            const std::size_t j = ws.passive[a];
            ws.leaving[j] = j < constrained && !(ws.s[j] > 0.0) ? 1 : 0;
            if (ws.leaving[j]) {
                ++leaving;
                last = a;
            }
        }
        if (leaving == 0) break;
        if (leaving == 1) {
            ws.leaving[ws.passive[last]] = 0;
            drop(last, ws);
        } else {
            drop_many(ws.leaving, ws);
        }
    }
    for (std::size_t j : ws.passive) x[j] = ws.s[j];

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

    for (;;) {
        // The constrained column of largest gradient g - H x enters. H is symmetric, so
        // H x is a sum of rows of H over the positive set: contiguous, and vectorised.
        double* w = ws.gradient.data();
        std::copy(g, g + constrained, w);
        for (std::size_t k : ws.passive) {
            const double* row = h + k * m;
            const double xk = x[k];
            for (std::size_t j = 0; j < constrained; ++j) w[j] -= row[j] * xk;
        }
        std::size_t entering = m;
        double best = tolerance;
        for (std::size_t j = 0; j < constrained; ++j) {
            if (ws.in_passive[j] || ws.blocked[j]) continue;
            if (w[j] > best) {
                best = w[j];
                entering = j;
            }
        }
        if (entering == m) {
            canonicalise(h, g, m, constrained, x, ws);
            return out;
        }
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
        while (!step_towards_solution()) {
            if (++out.iterations > cap) {
                out.converged = false;
                return out;
            }
            factor_dropping(h, m, x, ws);
            solve_passive(g, m, ws);
        }
    }
}

}  // namespace quandrel::distribution
