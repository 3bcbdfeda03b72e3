// Active-set NNLS on the normal equations. A start with grid points in its set (a
// neighbouring signal's set, or every point) is corrected first by block exchanges
// (exchange_blocks: every violation of the optimality conditions swapped at once,
// usually two or three solves); a cold start, or block exchanges that stop making
// progress, go on by Lawson-Hanson in the Bro-De Jong form: the positive set grows by
// the column of largest gradient and shrinks by interpolating back to the feasible
// region whenever an unconstrained solve on it turns a variable non-positive. Free
// variables (the background) stay in the set always.
//
// The Cholesky factor F of H over the positive set is only ever computed, entry by
// entry, from H and the rows above: F_ab = (H_ab - F_a[0, b) . F_b[0, b)) / F_bb.
// Row a depends on the first a + 1 members only, so a column that enters at the end
// costs one row, and when one leaves at position k the rows above k stay and the rows
// below keep their first k entries (they move up one place). A solve ends with its
// set in the canonical order (order_columns; the start's set is in that order, the
// entered columns are sorted into place the same way), so its factor, and its solution, are the same
// bits however the set was reached: a warm start saves work, never changes a result.
// For the same reason a row computed once for an ordered prefix can be kept and copied
// into any later factor that begins with that prefix (FactorMemo).
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "distribution_internal.hpp"
#include "../engine/processor.hpp"

namespace quandrel::distribution {
namespace {

using detail::dot;
using detail::dots;
using Node = std::int32_t;
constexpr Node kNone = FactorMemo::kNone;

/// A Cholesky pivot below this fraction of its diagonal entry means the column lies
/// in the span of the earlier ones to within the rounding of H (a few hundred ulps).
constexpr double kDependentPivot = 1e-13;

/// The order every solve ends its set in: the free columns first (never the one a
/// dependent pivot is found at), then the grid points outward from the grid's middle.
/// A spectrum's set is mostly a run of grid points about its peaks, which change at
/// their ends from signal to signal: in this order those come last in the factor, and
/// the rows for the run's middle, and the forward substitution through them, stay.
void order_columns(std::size_t m, std::size_t constrained, NnlsWorkspace& ws) {
    if (ws.rank.size() == m && ws.ordered_constrained == constrained) return;
    ws.by_rank.clear();
    for (std::size_t j = constrained; j < m; ++j) ws.by_rank.push_back(j);
    // Distance 2|j - (constrained - 1)/2| from the middle; the lower index first on a tie.
    const auto distance = [&](std::size_t j) {
        const std::size_t twice = 2 * j;
        return twice >= constrained - 1 ? twice - (constrained - 1) : (constrained - 1) - twice;
    };
    const std::size_t grid_start = ws.by_rank.size();
    for (std::size_t j = 0; j < constrained; ++j) ws.by_rank.push_back(j);
    std::sort(ws.by_rank.begin() + static_cast<std::ptrdiff_t>(grid_start), ws.by_rank.end(),
              [&](std::size_t a, std::size_t b) { return distance(a) != distance(b) ? distance(a) < distance(b) : a < b; });
    ws.rank.assign(m, 0);
    for (std::size_t r = 0; r < m; ++r) ws.rank[ws.by_rank[r]] = r;
    ws.ordered_constrained = constrained;
}

/// Walks the memo along the set as it is ordered, from the first row without a node:
/// a complete row the memo lacks is stored, an incomplete one it holds is copied in.
/// Stops at the first incomplete row the memo lacks (the rows after it lack theirs too).
void recall_rows(std::size_t m, NnlsWorkspace& ws) {
    FactorMemo* memo = ws.memo;
    if (memo == nullptr) return;
    const std::size_t p = ws.passive.size();
    double* f = ws.factor.data();
    for (std::size_t a = 0; a < p; ++a) {
        if (ws.node[a] != kNone) continue;
        const Node parent = a == 0 ? kNone : ws.node[a - 1];
        if (a > 0 && parent == kNone) return;
        const std::size_t j = ws.passive[a];
        // Only sets in the canonical order are kept: every solve ends on one, while the
        // orders met on the way (entered columns at the end) seldom recur.
        if (a > 0 && ws.rank[j] < ws.rank[ws.passive[a - 1]]) return;
        Node n = memo->find(parent, j);
        double* fa = f + a * m;
        if (ws.known[a] == a + 1) {
            if (n == kNone) n = memo->add(parent, j, fa);
        } else if (n != kNone) {
            const double* row = memo->row(n);
            std::copy(row, row + a + 1, fa);
            ws.known[a] = a + 1;
        }
        if (n == kNone) return;
        ws.node[a] = n;
    }
}

/// Completes the factor (stride m): the entries each row lacks (ws.known), column by
/// column. The entries of one column in different rows are independent, so their
/// divisions and short products overlap where a row-by-row order would chain them.
/// Returns the position of the first dependent column, or passive.size() on success.
std::size_t factor_passive(const double* h, std::size_t m, NnlsWorkspace& ws) {
    recall_rows(m, ws);
    const std::size_t p = ws.passive.size();
    // The rows that lack entries, in order; a row leaves the list once complete.
    std::vector<std::size_t>& rows = ws.incomplete;
    rows.clear();
    std::size_t first = p;
    for (std::size_t a = 0; a < p; ++a) {
        if (ws.known[a] <= a) {
            rows.push_back(a);
            first = std::min(first, ws.known[a]);
        }
    }
    double* f = ws.factor.data();
    std::size_t done = 0;  // rows[0, done) are complete
    for (std::size_t b = first; b < p && done < rows.size(); ++b) {
        double* fb = f + b * m;
        const std::size_t jb = ws.passive[b];
        if (rows[done] == b) {
            const double hbb = h[jb * m + jb];
            const double sum = hbb - dot(fb, fb, b);
            if (!(sum > kDependentPivot * hbb) || !std::isfinite(sum)) {
                recall_rows(m, ws);
                return b;
            }
            fb[b] = std::sqrt(sum);
            ws.known[b] = b + 1;
            ++done;
        }
        const double pivot = fb[b];
        for (std::size_t r = done; r < rows.size(); ++r) {
            const std::size_t a = rows[r];
            if (ws.known[a] > b) continue;
            double* fa = f + a * m;
            fa[b] = (h[ws.passive[a] * m + jb] - dot(fa, fb, b)) / pivot;
            ws.known[a] = b + 1;
        }
    }
    recall_rows(m, ws);
    return p;
}

/// s_P = H_PP^-1 g_P from the factor; s is zero off the positive set. F z = g_P is
/// solved from the first entry that is not current (rows above a change keep theirs),
/// then F^T s = z by columns of F^T (the rows of F, contiguous): once s_a is final, its
/// multiple of row a leaves every earlier unknown. Both substitutions multiply by the
/// reciprocals of the diagonal, divided out first: independent divisions overlap,
/// where dividing inside the substitutions puts each on the chain of the unknowns.
void solve_passive(const double* g, std::size_t m, NnlsWorkspace& ws) {
    const std::size_t p = ws.passive.size();
    const double* f = ws.factor.data();
    double* reciprocal = ws.reciprocal.data();
    for (std::size_t a = 0; a < p; ++a) reciprocal[a] = 1.0 / f[a * m + a];
    double* z = ws.forward.data();
    for (std::size_t a = ws.forward_rows; a < p; ++a) {
        const double* fa = f + a * m;
        z[a] = (g[ws.passive[a]] - dot(fa, z, a)) * reciprocal[a];
    }
    ws.forward_rows = p;
    double* u = ws.rhs.data();
    std::copy(z, z + p, u);
    // Four rows at a time: their own unknowns first, then one pass over the earlier
    // ones, which still take the four rows' multiples one at a time in the same order.
    std::size_t a = p;
    for (; a >= 4; a -= 4) {
        const double* f3 = f + (a - 1) * m;
        const double* f2 = f + (a - 2) * m;
        const double* f1 = f + (a - 3) * m;
        const double* f0 = f + (a - 4) * m;
        const double u3 = u[a - 1] *= reciprocal[a - 1];
        u[a - 2] -= f3[a - 2] * u3;
        u[a - 3] -= f3[a - 3] * u3;
        u[a - 4] -= f3[a - 4] * u3;
        const double u2 = u[a - 2] *= reciprocal[a - 2];
        u[a - 3] -= f2[a - 3] * u2;
        u[a - 4] -= f2[a - 4] * u2;
        const double u1 = u[a - 3] *= reciprocal[a - 3];
        u[a - 4] -= f1[a - 4] * u1;
        const double u0 = u[a - 4] *= reciprocal[a - 4];
        for (std::size_t c = 0; c + 4 < a; ++c) u[c] = (((u[c] - f3[c] * u3) - f2[c] * u2) - f1[c] * u1) - f0[c] * u0;
    }
    for (; a-- > 0;) {
        const double* fa = f + a * m;
        u[a] *= reciprocal[a];
        const double ua = u[a];
        for (std::size_t c = 0; c < a; ++c) u[c] -= fa[c] * ua;
    }
    for (std::size_t j : ws.previous) ws.s[j] = 0.0;
    for (std::size_t a = 0; a < p; ++a) ws.s[ws.passive[a]] = u[a];
    ws.previous = ws.passive;
}

/// Column j enters the set at its end: its row is the only one to compute.
void enter(std::size_t j, NnlsWorkspace& ws) {
    ws.passive.push_back(j);
    ws.known.push_back(0);
    ws.node.push_back(kNone);
    ws.in_passive[j] = 1;
}

/// Puts the set in the canonical order. The rows keep their entries left of the first
/// position whose member changes; the rest is computed again by the next solve.
void sort_passive(std::size_t m, NnlsWorkspace& ws) {
    const std::size_t p = ws.passive.size();
    const std::vector<std::size_t>& rank = ws.rank;
    std::size_t first = 0;
    while (first + 1 < p && rank[ws.passive[first]] < rank[ws.passive[first + 1]]) ++first;
    if (first + 1 >= p) return;
    // Positions [0, first] are in order; the members after them are sorted into place.
    ws.order.resize(p);
    for (std::size_t a = 0; a < p; ++a) ws.order[a] = a;
    std::sort(ws.order.begin(), ws.order.end(),
              [&](std::size_t a, std::size_t b) { return rank[ws.passive[a]] < rank[ws.passive[b]]; });
    std::size_t same = 0;
    while (same < p && ws.order[same] == same) ++same;
    // Rows from `same` on move; each keeps its first `same` entries (the members above
    // it are unchanged), copied through the scratch rows.
    const std::size_t moved = p - same;
    ws.rows.resize(moved * (same + 1));
    ws.members.resize(moved);
    ws.known_moved.resize(moved);
    const double* f = ws.factor.data();
    for (std::size_t r = 0; r < moved; ++r) {
        const std::size_t from = ws.order[same + r];
        ws.members[r] = ws.passive[from];
        ws.known_moved[r] = std::min(ws.known[from], same);
        std::copy(f + from * m, f + from * m + ws.known_moved[r], ws.rows.begin() + static_cast<std::ptrdiff_t>(r * (same + 1)));
    }
    double* out = ws.factor.data();
    for (std::size_t r = 0; r < moved; ++r) {
        const std::size_t a = same + r;
        ws.passive[a] = ws.members[r];
        ws.known[a] = ws.known_moved[r];
        ws.node[a] = kNone;
        std::copy(ws.rows.begin() + static_cast<std::ptrdiff_t>(r * (same + 1)),
                  ws.rows.begin() + static_cast<std::ptrdiff_t>(r * (same + 1) + ws.known[a]), out + a * m);
    }
    ws.forward_rows = std::min(ws.forward_rows, same);
}

/// Removes every member whose flag in ws.leaving (indexed by column) is set, and
/// clears the flags. The rows that stay keep their entries left of the first
/// removed position (rows above it are unchanged).
void leave_flagged(std::size_t m, NnlsWorkspace& ws) {
    std::size_t kept = 0;
    std::size_t first = ws.passive.size();
    double* f = ws.factor.data();
    for (std::size_t a = 0; a < ws.passive.size(); ++a) {
        const std::size_t j = ws.passive[a];
        if (ws.leaving[j]) {
            ws.leaving[j] = 0;
            ws.in_passive[j] = 0;
            first = std::min(first, a);
            continue;
        }
        if (kept != a) {
            const std::size_t known = std::min(ws.known[a], first);
            std::copy(f + a * m, f + a * m + known, f + kept * m);
            ws.known[kept] = known;
            ws.node[kept] = kNone;
            ws.passive[kept] = j;
        }
        ++kept;
    }
    ws.passive.resize(kept);
    ws.known.resize(kept);
    ws.node.resize(kept);
    ws.forward_rows = std::min(ws.forward_rows, first);
}

/// Factors the positive set, dropping (and blocking) dependent columns.
void factor_dropping(const double* h, std::size_t m, double* x, NnlsWorkspace& ws) {
    for (;;) {
        const std::size_t bad = factor_passive(h, m, ws);
        if (bad == ws.passive.size()) return;
        const std::size_t j = ws.passive[bad];
        x[j] = 0.0;
        ws.blocked[j] = 1;
        ws.leaving[j] = 1;
        leave_flagged(m, ws);
    }
}

/// ws.gradient_j = (g - H v)_j for the constrained columns outside the positive set, the
/// only ones read; v is zero off the set, so each is an inner product of a row of H
/// (symmetric: contiguous) with v over the span of the set only.
void gradient(const double* h, const double* g, std::size_t m, std::size_t constrained, const double* v,
              NnlsWorkspace& ws) {
    std::size_t lo = m;
    std::size_t hi = 0;
    for (std::size_t k : ws.passive) {
        lo = std::min(lo, k);
        hi = std::max(hi, k + 1);
    }
    const std::size_t span = hi > lo ? hi - lo : 0;
    std::vector<std::size_t>& outside = ws.outside;
    outside.clear();
    for (std::size_t j = 0; j < constrained; ++j) {
        if (!ws.in_passive[j]) outside.push_back(j);
    }
    double* hv = ws.products.data();
    dots(h + lo, m, outside.data(), outside.size(), v + lo, span, hv);
    double* w = ws.gradient.data();
    for (std::size_t k = 0; k < outside.size(); ++k) w[outside[k]] = g[outside[k]] - hv[k];
}

/// Makes the set the columns flagged in ws.in_passive, in the canonical order. The rows
/// above the first position whose member changes stay; the others are computed again
/// (or recalled from the memo).
void take_flagged_set(NnlsWorkspace& ws) {
    const std::size_t p = ws.passive.size();
    std::vector<std::size_t>& next = ws.members;
    next.clear();
    for (std::size_t j : ws.by_rank) {
        if (ws.in_passive[j]) next.push_back(j);
    }
    std::size_t first = 0;
    while (first < p && first < next.size() && ws.passive[first] == next[first]) ++first;
    ws.passive.swap(next);
    const std::size_t q = ws.passive.size();
    ws.known.resize(q);
    ws.node.resize(q);
    for (std::size_t a = first; a < q; ++a) {
        ws.known[a] = 0;
        ws.node[a] = kNone;
    }
    ws.forward_rows = std::min(ws.forward_rows, first);
}

/// Block principal pivoting (J. J. Judice, F. M. Pires, Comput. Oper. Res. 21 (1994)
/// 587; L. F. Portugal, J. J. Judice, L. N. Vicente, Math. Comp. 63 (1994) 625): solved
/// on the set, every constrained member that comes out non-positive leaves and every
/// column outside whose gradient is above the tolerance enters, all at once, for as long
/// as the number of such violations falls (or within kBlockChances exchanges of its
/// last fall). From a neighbouring signal's set this ends in two or three solves where
/// single exchanges take one per column that differs. Every set is kept in the
/// canonical order, so the rows of recurring prefixes come from the memo. Returns false
/// when it stops short of the optimum (violations not falling, the cap, or a dependent
/// column, when the set before the last exchange is put back): the caller goes on from
/// the set as it is, one column at a time.
constexpr int kBlockChances = 3;

bool exchange_blocks(const double* h, const double* g, std::size_t m, std::size_t constrained, double* x,
                     NnlsWorkspace& ws, NnlsOutcome& out, std::int32_t cap, double tolerance) {
    std::size_t fewest = m + 1;
    int chances = kBlockChances;
    std::vector<std::size_t>& exchanged = ws.exchanged;
    exchanged.clear();
    for (;;) {
        if (out.iterations + 1 > cap) return false;
        ++out.iterations;
        if (factor_passive(h, m, ws) != ws.passive.size()) {
            // A column dependent on the others: the set before the exchange goes on, and
            // the columns it brought in enter one at a time, where a dependent one is
            // found as it enters.
            for (std::size_t j : exchanged) ws.in_passive[j] ^= 1;
            if (!exchanged.empty()) take_flagged_set(ws);
            return false;
        }
        solve_passive(g, m, ws);
        gradient(h, g, m, constrained, ws.s.data(), ws);
        const double* w = ws.gradient.data();
        std::vector<std::size_t>& violated = ws.violated;
        violated.clear();
        for (std::size_t j = 0; j < constrained; ++j) {
            if (ws.in_passive[j] ? !(ws.s[j] > 0.0) : w[j] > tolerance) violated.push_back(j);
        }
        if (violated.empty()) {
            for (std::size_t j : ws.passive) x[j] = ws.s[j];
            return true;
        }
        if (violated.size() < fewest) {
            fewest = violated.size();
            chances = kBlockChances;
        } else if (chances-- == 0) {
            return false;
        }
        exchanged.swap(violated);
        for (std::size_t j : exchanged) ws.in_passive[j] ^= 1;
        take_flagged_set(ws);
    }
}

NnlsOutcome solve_nnls(const double* h, const double* g, std::size_t m, std::size_t constrained, double* x,
                       NnlsWorkspace& ws, std::int32_t max_iterations);

#ifdef QUANDREL_X86_KERNELS
/// The solver with every call inlined and compiled for AVX2: wider registers for the
/// same operations in the same order (no fused multiply-adds), so the same bits.
__attribute__((target("avx2"), flatten)) NnlsOutcome solve_nnls_avx2(const double* h, const double* g, std::size_t m,
                                                                      std::size_t constrained, double* x,
                                                                      NnlsWorkspace& ws, std::int32_t max_iterations) {
    return solve_nnls(h, g, m, constrained, x, ws, max_iterations);
}
#endif

}  // namespace

NnlsOutcome nnls_gram(const double* h, const double* g, std::size_t m, std::size_t constrained, double* x,
                      NnlsWorkspace& ws, std::int32_t max_iterations) {
#ifdef QUANDREL_X86_KERNELS
    if (ws.vector_kernels && engine::detail::has_avx2()) {
        return solve_nnls_avx2(h, g, m, constrained, x, ws, max_iterations);
    }
#endif
    return solve_nnls(h, g, m, constrained, x, ws, max_iterations);
}

namespace {

/// A memo keeps about this many full factors' rows (and nodes) before it is emptied, and
/// at most kMemoMaxEntries entries (4 MiB).
constexpr std::size_t kMemoFactors = 256;
constexpr std::size_t kMemoMaxEntries = std::size_t{1} << 19;
/// Slots of a memo's table when it is bound to a new size (doubled as it fills).
constexpr std::size_t kMemoFirstSlots = 256;
/// The first block of rows holds this many full factors; blocks double from there to
/// kMemoBlockEntries entries (256 KiB), or the columns when more.
constexpr std::size_t kMemoFirstBlockFactors = 4;
constexpr std::size_t kMemoBlockEntries = std::size_t{1} << 15;

}  // namespace

void FactorMemo::bind(const void* gram, double lambda, std::size_t columns) {
    if (gram_ == gram && lambda_ == lambda && columns_ == columns && !table_.empty() && !full_) return;
    if (columns_ != columns || table_.empty()) {
        columns_ = columns;
        entry_budget_ = std::min(kMemoMaxEntries, kMemoFactors * columns * (columns + 1) / 2);
        node_budget_ = std::min(entry_budget_, kMemoFactors * columns);
        // The table starts small and doubles as nodes come (a one-signal call fills
        // little); clear() below empties it.
        table_.resize(kMemoFirstSlots);
        blocks_.clear();  // their size follows the columns
    }
    gram_ = gram;
    lambda_ = lambda;
    clear();
}

void FactorMemo::clear() {
    nodes_.clear();
    block_ = 0;
    filled_ = 0;
    entries_ = 0;
    full_ = false;
    std::fill(table_.begin(), table_.end(), kNone);
    ++generation_;
}

std::size_t FactorMemo::slot(std::int32_t parent, std::size_t column) const {
    const std::size_t mask = table_.size() - 1;
    // Fibonacci hashing of the pair (parent, column): neighbouring keys spread apart.
    const std::uint64_t key = static_cast<std::uint64_t>(parent + 1) * columns_ + column;
    std::size_t i = static_cast<std::size_t>((key * 0x9E3779B97F4A7C15ULL) >> 32) & mask;
    for (;;) {
        const std::int32_t n = table_[i];
        if (n == kNone) return i;
        const Node& node = nodes_[static_cast<std::size_t>(n)];
        if (node.parent == parent && node.column == column) return i;
        i = (i + 1) & mask;
    }
}

void FactorMemo::grow_table() {
    table_.assign(2 * table_.size(), kNone);
    for (std::size_t n = 0; n < nodes_.size(); ++n) {
        table_[slot(nodes_[n].parent, nodes_[n].column)] = static_cast<std::int32_t>(n);
    }
}

std::int32_t FactorMemo::find(std::int32_t parent, std::size_t column) const {
    if (table_.empty()) return kNone;
    if (parent != kNone) {
        const Node& up = nodes_[static_cast<std::size_t>(parent)];
        if (column == std::size_t{up.column} + 1) return up.next;
    }
    return table_[slot(parent, column)];
}

std::int32_t FactorMemo::add(std::int32_t parent, std::size_t column, const double* row) {
    const std::uint32_t depth = parent == kNone ? 0 : nodes_[static_cast<std::size_t>(parent)].depth + 1;
    if (table_.empty()) return kNone;
    const std::size_t length = depth + 1;
    if (nodes_.size() >= node_budget_ || entries_ + length > entry_budget_) {
        full_ = true;
        return kNone;
    }
    std::size_t i = slot(parent, column);
    if (table_[i] != kNone) return table_[i];
    if (2 * (nodes_.size() + 1) > table_.size()) {
        grow_table();
        i = slot(parent, column);
    }
    Node node;
    node.parent = parent;
    node.column = static_cast<std::uint32_t>(column);
    node.depth = depth;
    if (block_ < blocks_.size() && filled_ + length > blocks_[block_].size) {
        ++block_;
        filled_ = 0;
    }
    if (block_ == blocks_.size()) {
        // Blocks double up to kMemoBlockEntries, from one that holds a few full factors.
        const std::size_t first = std::max(kMemoFirstBlockFactors * columns_ * (columns_ + 1) / 2, columns_);
        const std::size_t size = blocks_.empty() ? first : std::max(std::min(2 * blocks_.back().size, kMemoBlockEntries), columns_);
        blocks_.push_back(Block{std::unique_ptr<double[]>(new double[size]), size});
    }
    double* out = blocks_[block_].data.get() + filled_;
    std::copy(row, row + length, out);
    filled_ += length;
    entries_ += length;
    node.row = out;
    node.value = std::numeric_limits<double>::quiet_NaN();
    const auto id = static_cast<std::int32_t>(nodes_.size());
    table_[i] = id;
    if (parent != kNone && column == std::size_t{nodes_[static_cast<std::size_t>(parent)].column} + 1) {
        nodes_[static_cast<std::size_t>(parent)].next = id;
    }
    nodes_.push_back(node);
    return id;
}

bool full_factor(const double* h, std::size_t m, std::size_t constrained, RealVector& factor) {
    NnlsWorkspace ws;
    ws.factor.assign(m * m, 0.0);
    order_columns(m, constrained, ws);
    ws.passive = ws.by_rank;
    ws.known.assign(m, 0);
    ws.node.assign(m, kNone);
    const bool ok = factor_passive(h, m, ws) == m;
    factor.swap(ws.factor);
    return ok;
}

namespace {

NnlsOutcome solve_nnls(const double* h, const double* g, std::size_t m, std::size_t constrained, double* x,
                       NnlsWorkspace& ws, std::int32_t max_iterations) {
    NnlsOutcome out;
    const std::int32_t cap = max_iterations > 0 ? max_iterations : static_cast<std::int32_t>(3 * m + 10);
    ws.in_passive.assign(m, 0);
    ws.blocked.assign(m, 0);
    ws.leaving.assign(m, 0);
    ws.previous.clear();
    ws.s.assign(m, 0.0);
    ws.gradient.resize(m);
    ws.products.resize(m);
    ws.factor.resize(m * m);
    ws.forward.resize(m);
    ws.rhs.resize(m);
    ws.reciprocal.resize(m);
    ws.forward_rows = 0;
    // The start's set, in the canonical order. Rows of the previous call's factor stay
    // for as long as its set and the start's agree (same H: entry by entry the same rows).
    order_columns(m, constrained, ws);
    const bool reuse = ws.same_matrix && ws.known.size() == ws.passive.size();
    std::size_t common = reuse ? ws.passive.size() : 0;
    std::size_t count = 0;
    for (std::size_t j : ws.by_rank) {
        if (j >= constrained || x[j] > 0.0) {
            if (count < common && ws.passive[count] != j) common = count;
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
    common = std::min(common, count);
    ws.passive.resize(count);
    ws.known.resize(count);
    // Nodes of kept rows stay when they are of the same memo, not emptied since.
    const bool same_memo = reuse && ws.memo != nullptr && ws.memo_of == ws.memo &&
                           ws.memo_generation == ws.memo->generation() && ws.node.size() >= common;
    ws.node.resize(count);
    for (std::size_t a = 0; a < count; ++a) {
        ws.known[a] = a < common ? std::min(ws.known[a], common) : 0;
        if (!same_memo || a >= common || ws.known[a] != a + 1) ws.node[a] = kNone;
    }
    ws.memo_of = ws.memo;
    ws.memo_generation = ws.memo != nullptr ? ws.memo->generation() : 0;
    if (ws.start_factor != nullptr && count == m) {
        // The lower triangle only: row a holds a + 1 entries.
        for (std::size_t a = 0; a < m; ++a) {
            std::copy(ws.start_factor + a * m, ws.start_factor + a * m + a + 1,
                      ws.factor.begin() + static_cast<std::ptrdiff_t>(a * m));
            ws.known[a] = a + 1;
        }
    }
    // Gradients below this are rounding: about m ulps of the largest term of g - H x.
    double g_scale = 0.0;
    for (std::size_t j = 0; j < m; ++j) g_scale = std::max(g_scale, std::abs(g[j]));
    const double tolerance = 10.0 * static_cast<double>(m) * std::numeric_limits<double>::epsilon() * g_scale;
    // A start with grid points (a neighbour's set, or all of them) is corrected in blocks.
    if (count > m - constrained && exchange_blocks(h, g, m, constrained, x, ws, out, cap, tolerance)) return out;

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
        bool leaving = false;
        for (std::size_t j : ws.passive) {
            if (j < constrained && !(ws.s[j] > 0.0)) {
                ws.leaving[j] = 1;
                leaving = true;
            }
        }
        if (!leaving) break;
        leave_flagged(m, ws);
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
        for (std::size_t j : ws.passive) {
            if (j < constrained && !(x[j] > 0.0)) {
                x[j] = 0.0;
                ws.leaving[j] = 1;
            }
        }
        leave_flagged(m, ws);
        return false;
    };

    for (;;) {
        // The constrained column of largest gradient g - H x enters.
        gradient(h, g, m, constrained, x, ws);
        const double* w = ws.gradient.data();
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
            // Entering columns were appended: the set in the canonical order, its factor and
            // x on it make the result independent of the path (see the header).
            sort_passive(m, ws);
            factor_dropping(h, m, x, ws);
            solve_passive(g, m, ws);
            for (std::size_t j : ws.passive) x[j] = j < constrained && !(ws.s[j] > 0.0) ? 0.0 : ws.s[j];
            return out;
        }
        if (++out.iterations > cap) {
            out.converged = false;
            return out;
        }
        const std::size_t size = ws.passive.size() + 1;
        enter(entering, ws);
        factor_dropping(h, m, x, ws);
        if (ws.passive.size() < size) continue;  // dependent: blocked, the next column is tried
        solve_passive(g, m, ws);
        if (!(ws.s[entering] > 0.0)) {
            // Rounding made the entering column's own step non-positive: it cannot lower the objective.
            ws.blocked[entering] = 1;
            ws.leaving[entering] = 1;
            leave_flagged(m, ws);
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

}  // namespace

}  // namespace quandrel::distribution
