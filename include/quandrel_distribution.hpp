// Distributions of decay times: the non-negative, regularised inversion of
// sampled decays onto a logarithmic grid of decay times.
//
// Model. For decay times tau_1 < ... < tau_m (a geometric grid) the data are
//
//   y_i ~ sum_j K_ij x_j (+ b),   K_ij = exp(-t_i / tau_j)                 (point samples)
//                                 K_ij = (1/Delta) int_bin_i exp(-t / tau_j) dt  (binned counts)
//
// with the spectrum x >= 0 (amplitudes at t = 0 of the data) and an optional constant
// background b of either sign. The kernel columns are the fitting engine's basis
// (quandrel::engine::basis at the rates 1/tau_j), so a point sample and a bin mean are
// computed by one rule for fits and distributions alike.
//
// Regularised problem (Tikhonov): with weights w_i (1/sigma_i, all ones without
// them), A = W K and y_w = W y,
//
//   x(lambda) = argmin_{x >= 0} |A x - y_w|^2 + lambda^2 |L x|^2,
//
// L = I (penalty "identity") or the second differences (L x)_j = x_j - 2 x_(j+1) + x_(j+2)
// (penalty "smooth"); the background is never penalised. This is the least-squares
// problem of the augmented matrix [A; lambda L], solved on its normal equations
// H = A^T A + lambda^2 L^T L, g = A^T y_w by an active-set method: block principal
// pivoting from a warm start (L. F. Portugal, J. J. Judice, L. N. Vicente, Math. Comp.
// 63 (1994) 625), and otherwise that of Lawson and Hanson (C. L. Lawson, R. J. Hanson,
// "Solving Least Squares Problems", 1974, ch. 23) in the Gram form of R. Bro and
// S. De Jong (J. Chemometrics 11 (1997) 393). A^T A is formed once and shared by every
// signal whose weights are the same; each solve along the regularisation path starts
// from the previous solution's active set.
//
// Choice of lambda per signal (L = the penalty's matrix, P = the positive set):
//   chi2:   the smallest lambda with chi2(lambda) >= factor * chi2(0) (factor 1.02 by
//           default, the rule of the multi-echo MRI literature), found by a bracketed
//           regula falsi in ln lambda;
//   gcv:    the minimum of G(lambda) = n chi2(lambda) / (n - df(lambda))^2,
//           df = tr(H_PP^-1 (A^T A)_PP) (+1 for the background), on a log grid then
//           refined by golden sections;
//   lcurve: the point of largest curvature of (ln |A x - y_w|, ln |L x|) on a log grid;
//           a curvature below kMinCornerCurvature, or a largest one at the grid's ends,
//           is no corner (flagged).
// Results are computed signal by signal on native threads with a static partition, so
// they are the same bits for every thread count.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace quandrel::distribution {

using RealVector = std::vector<double>;

enum class Penalty : std::uint8_t { identity, smooth };
enum class Criterion : std::uint8_t { given, gcv, lcurve, chi2 };

/// Outcome of one signal.
enum class Status : std::int8_t {
    ok = 0,
    non_finite = 1,     ///< a value or a weight is not finite, or the result overflowed: NaN results
    no_signal = 2,      ///< the weighted data are all zero: a zero spectrum, NaN lambda
    not_converged = 3,  ///< the active-set iteration cap was reached in some solve
};

/// Grid points when none are asked for.
inline constexpr std::size_t kDefaultGridPoints = 100;
/// The default grid ends at this many times the last sample time.
inline constexpr double kGridEndFactor = 4.0;
/// ... and at the last time itself when a background is fitted: over the record, a
/// decay slower than it is nearly a constant plus a slope, and those columns trade
/// against the background column almost one for one (on 48 echoes at SNR 100, the
/// background's spread across noise draws halves when the grid stops there).
inline constexpr double kGridEndFactorWithBackground = 1.0;
/// Default chi2 factor of the chi2 criterion.
inline constexpr double kDefaultChi2Factor = 1.02;
/// lambda searched over [10^kPathFirstDecade, 10^kPathLastDecade] times the kernel's
/// scale sqrt(tr(A^T A) / m): far below it the penalty is lost in the rounding of
/// A^T A, far above it the spectrum is the penalty's null space.
inline constexpr double kPathFirstDecade = -7.0;
inline constexpr double kPathLastDecade = 1.0;
/// Points per decade of the GCV and L-curve grids.
inline constexpr double kPathPointsPerDecade = 4.0;
/// Curvature (in the natural-log plane) below which an L-curve has no corner: a
/// corner rounded over more than about five e-folds of either norm.
inline constexpr double kMinCornerCurvature = 0.2;

/// Geometric grid of n points from lo to hi (lo, hi > 0; n >= 1; n = 1 gives lo).
RealVector log_grid(double lo, double hi, std::size_t n);

/// The decay times the sampling resolves: from the first sample spacing (of the sorted
/// distinct times) to kGridEndFactor times the last time (kGridEndFactorWithBackground
/// with a background column). Throws for fewer than two distinct times or a last time <= 0.
struct GridRange {
    double lo = 0.0;
    double hi = 0.0;
};
GridRange default_range(const RealVector& times, bool background = false, const char* where = "default_range");

/// What is inverted.
struct KernelSetup {
    RealVector times;        ///< sample times (bin start times when binned); time units
    bool binned = false;     ///< uniform bins of width times[1] - times[0]
    RealVector decay_times;  ///< the grid, increasing, positive; time units
    bool background = false; ///< a constant background column (unconstrained, unpenalised)
    Penalty penalty = Penalty::identity;
};

/// Kernel matrix, samples x columns row-major; columns = grid points (+1 background,
/// last). Throws std::invalid_argument prefixed by `where` for a bad grid or times.
RealVector kernel_matrix(const KernelSetup& setup, const char* where = "kernel_matrix");

/// L^T L over the columns (zero row and column for the background), columns x columns.
RealVector penalty_gram(std::size_t grid_points, bool background, Penalty penalty);

/// Signals to invert: row-major views owned by the caller, read only.
struct SignalData {
    const double* values = nullptr;   ///< signals x samples
    std::size_t signals = 0;
    std::size_t samples = 0;
    const double* weights = nullptr;  ///< 1/sigma: weight_rows x samples; nullptr: all ones
    std::size_t weight_rows = 0;      ///< 1 (shared) or signals
};

struct Options {
    Criterion criterion = Criterion::chi2;
    double lambda = 0.0;                     ///< Criterion::given: the lambda used; >= 0
    double chi2_factor = kDefaultChi2Factor; ///< Criterion::chi2: > 1
    std::int32_t max_iterations = 0;         ///< active-set steps per solve; 0: 3 x columns
    bool keep_curves = false;                ///< keep each signal's regularisation curve
    std::size_t threads = 0;                 ///< 0: hardware concurrency
    /// AVX2 builds of the solver where the processor has them; false: the baseline
    /// instructions. The same operations in the same order: the same bits either way.
    bool vector_kernels = true;
};

/// The curve lambda was chosen on: one entry per solve, in the order of the search.
struct Curve {
    RealVector lambda;
    RealVector chi2;       ///< |A x - y_w|^2
    RealVector penalty;    ///< |L x|^2
    RealVector criterion;  ///< G(lambda) for gcv, the curvature for lcurve, chi2 / chi2(0) for chi2
};

/// Results, one row per signal; signals that fail hold NaN and their status.
struct Results {
    std::size_t signals = 0;
    std::size_t grid_points = 0;
    RealVector spectra;      ///< signals x grid points, amplitudes at t = 0 of the data
    RealVector background;   ///< signals; 0 without a background column
    RealVector lambda;       ///< the chosen lambda
    RealVector chi2;         ///< |A x - y_w|^2 at the chosen lambda
    RealVector chi2_min;     ///< |A x - y_w|^2 of the unregularised solve (chi2 criterion; NaN otherwise)
    RealVector penalty;      ///< |L x|^2 at the chosen lambda
    RealVector dof;          ///< effective parameters tr(influence) at the chosen lambda
    std::vector<std::uint8_t> corner;  ///< lcurve: 1 when a corner was found (1 for other criteria)
    std::vector<Status> status;
    std::vector<Curve> curves;  ///< per signal when keep_curves
};

/// Inverts every signal. Throws std::invalid_argument with messages starting with
/// `where` on invalid input (shapes, grid, weights, options).
Results invert_signals(const KernelSetup& setup, const SignalData& data, const Options& options,
                       const char* where = "invert_signals");

// ---------------------------------------------------------------- solver pieces

/// Rows of Cholesky factors of one matrix H, kept by the ordered columns they belong
/// to. Row a of the factor of an ordered set depends on H and the set's first a + 1
/// members only, and is always computed by the same rule (see NnlsWorkspace::known),
/// so a row is stored once under its prefix (a trie: a node per prefix, its row, its
/// parent the prefix one shorter) and copied into any later factor of a set that
/// begins with that prefix. The signals of a batch solved at one lambda end on a few
/// hundred sets that share most of their prefixes: their factors are then mostly
/// looked up instead of computed, with the same bits. A thread owns its memos; one is
/// emptied when it is bound to another matrix or when its rows fill its budget.
class FactorMemo {
public:
    static constexpr std::int32_t kNone = -1;  ///< no node (and the root's parent)
    /// Binds the memo to H (identified by the caller: its shared A^T A and lambda) of
    /// `columns` columns; emptied when that differs from the current binding, or when
    /// the memo refused a row since it was last emptied (it is full).
    void bind(const void* gram, double lambda, std::size_t columns);
    /// The node of the prefix `parent` (kNone: the empty prefix) followed by column, or kNone.
    std::int32_t find(std::int32_t parent, std::size_t column) const;
    /// Stores row (depth(parent) + 2 entries) under that prefix; kNone when the budget is spent.
    std::int32_t add(std::int32_t parent, std::size_t column, const double* row);
    const double* row(std::int32_t node) const { return nodes_[static_cast<std::size_t>(node)].row; }
    /// A value the caller keeps for the whole set ending at node (NaN until set).
    double& value(std::int32_t node) { return nodes_[static_cast<std::size_t>(node)].value; }
    /// Changes whenever the memo is emptied: node numbers held from before are void.
    std::uint64_t generation() const { return generation_; }

private:
    struct Node {
        std::int32_t parent = kNone;
        std::uint32_t column = 0;
        std::uint32_t depth = 0;  ///< position of the row in its factor: depth + 1 entries
        /// The child whose column follows this node's (column + 1), or kNone: the sets of
        /// a smooth spectrum are mostly runs of consecutive grid points, walked without hashing.
        std::int32_t next = kNone;
        const double* row = nullptr;  ///< in one of blocks_
        double value = 0.0;
    };
    void clear();
    void grow_table();
    /// The table slot of (parent, column): its node, or the free slot where it would go.
    std::size_t slot(std::int32_t parent, std::size_t column) const;
    const void* gram_ = nullptr;
    double lambda_ = 0.0;
    std::size_t columns_ = 0;
    std::size_t entry_budget_ = 0;  ///< entries of rows before the memo is emptied
    std::size_t node_budget_ = 0;   ///< nodes before the memo is emptied
    bool full_ = false;             ///< an add was refused: the next binding empties the memo
    std::uint64_t generation_ = 0;
    std::vector<Node> nodes_;
    /// The rows, in blocks that are kept when the memo is emptied (no copy as it grows,
    /// no new pages once a thread has filled it); a row never straddles two blocks.
    struct Block {
        std::unique_ptr<double[]> data;  ///< not initialised: only written rows are read
        std::size_t size = 0;
    };
    std::vector<Block> blocks_;
    std::size_t block_ = 0;    ///< the block being filled
    std::size_t filled_ = 0;   ///< entries used in blocks_[block_]
    std::size_t entries_ = 0;  ///< entries stored since the memo was emptied
    /// Open addressing on (parent, column), linear probing: node numbers, kNone free.
    std::vector<std::int32_t> table_;
};

/// Scratch of the active-set solver, reused between solves of one thread.
struct NnlsWorkspace {
    std::vector<std::size_t> passive;   ///< positive set (in the canonical order on return)
    std::vector<std::size_t> previous;  ///< the set of the last solve (where s is non-zero)
    std::vector<std::uint8_t> in_passive;
    std::vector<std::uint8_t> blocked;  ///< columns found dependent on the positive set
    std::vector<std::uint8_t> leaving;  ///< columns about to leave the set (scratch)
    RealVector s, factor, rhs, forward, gradient, reciprocal;
    /// Per row a of factor (stride m): how many of its leading entries are computed for
    /// the set as it is (a + 1: the row is complete). Every entry is computed from H
    /// and the rows above it by one formula, never updated, so a complete factor is the
    /// same bits for the same set whatever changes led to it.
    std::vector<std::size_t> known;
    std::size_t forward_rows = 0;       ///< leading entries of forward (F z = g_P) that are current
    std::vector<std::size_t> incomplete;                    ///< scratch: rows lacking entries
    std::vector<std::size_t> order, members, known_moved;  ///< scratch of the final sort
    std::vector<std::size_t> exchanged, violated;           ///< scratch of the block exchanges
    std::vector<std::size_t> outside;                       ///< scratch: the columns off the set
    RealVector products;                                    ///< scratch: their rows of H times x
    RealVector rows;                                        ///< scratch of the final sort
    /// Set by the caller: H is the matrix of the previous call on this workspace, whose
    /// positive set and factor are still here, so the rows the new start shares with it
    /// are kept (a warm start from a neighbouring signal's solution at the same lambda).
    bool same_matrix = false;
    /// The Cholesky factor of H over every column in index order (stride m), shared by
    /// the solves of a batch that start from the full set with the same H; nullptr: none.
    const double* start_factor = nullptr;
    /// Set by the caller: nnls_gram runs its AVX2 build where the processor has it.
    bool vector_kernels = true;
    /// Set by the caller: the memo of factor rows of this H, or nullptr for none.
    FactorMemo* memo = nullptr;
    /// The canonical order of the columns (free ones first, then the grid points outward
    /// from the grid's middle) and each column's rank in it, for ordered_constrained.
    std::vector<std::size_t> by_rank, rank;
    std::size_t ordered_constrained = 0;
    /// Per row a: its node in memo when the row is complete and stored there (else
    /// FactorMemo::kNone), valid for memo_of at memo_generation only.
    std::vector<std::int32_t> node;
    const FactorMemo* memo_of = nullptr;
    std::uint64_t memo_generation = 0;
};

/// The lower Cholesky factor of H (m x m) over every column in the solver's canonical
/// order (constrained grid columns, the rest free), rows of stride m, by the solver's own
/// rule; false when a column is dependent on the earlier ones.
bool full_factor(const double* h, std::size_t m, std::size_t constrained, RealVector& factor);

struct NnlsOutcome {
    std::int32_t iterations = 0;
    bool converged = true;
};

/// min 1/2 x^T H x - g^T x subject to x_j >= 0 for j < constrained (the others free):
/// H m x m row-major symmetric positive semi-definite, g of m. The positive entries of
/// x on entry are a guess of the positive set (a warm start; all zero: a cold start);
/// x receives the solution. On return ws.passive and ws.factor (rows of stride m, the
/// lower Cholesky factor of H over ws.passive in that order) describe the solution's
/// positive set, in the canonical order (see NnlsWorkspace::by_rank), with its factor
/// computed from H alone, so x
/// depends on H, g and the final set only, not on the start or the path (the same bits
/// for a warm and a cold start that end on the same set). max_iterations <= 0 means
/// 3 m + 10.
NnlsOutcome nnls_gram(const double* h, const double* g, std::size_t m, std::size_t constrained, double* x,
                      NnlsWorkspace& ws, std::int32_t max_iterations = 0);

}  // namespace quandrel::distribution
