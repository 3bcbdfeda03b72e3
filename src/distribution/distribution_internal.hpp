// Pieces of the inversion shared between its translation units: the failure
// helper, the solver of one signal along its regularisation path, and the static
// partition of signals over threads.
#pragma once

#include <cstddef>
#include <exception>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "quandrel_distribution.hpp"
#include "../engine/engine_internal.hpp"
#include "../engine/run_chunks.hpp"

namespace quandrel::distribution::detail {

[[noreturn]] void fail(const char* where, const std::string& what);

/// The engine's inner product: four interleaved partial sums in a fixed order.
using engine::detail::dot;
using engine::detail::dots;

/// A non-zero entry of L^T L (row, column, value): a band of width 1 (identity) or 5
/// (second differences), so the penalty enters H and x^T L^T L x entry by entry.
struct PenaltyEntry {
    std::size_t row = 0;
    std::size_t col = 0;
    double value = 0.0;
};
using PenaltyEntries = std::vector<PenaltyEntry>;

/// The non-zero entries of a columns x columns matrix, row by row.
PenaltyEntries nonzero_entries(const RealVector& matrix, std::size_t columns);

/// The weighted problem of one signal: A^T (cols x n, row-major: each column of A
/// contiguous), A^T A, the entries of L^T L and y_w.
struct WeightedProblem {
    const double* at = nullptr;
    const double* gram = nullptr;
    bool gram_shared = false;  ///< the batch's A^T A, the same for every signal of this thread
    const PenaltyEntries* penalty = nullptr;
    const double* y = nullptr;
    std::size_t samples = 0;
    std::size_t columns = 0;
    std::size_t constrained = 0;  ///< grid points; the columns beyond are free
    double scale = 0.0;           ///< sqrt(tr(A^T A over the grid) / grid points): lambda's unit
    const double* full_factor = nullptr;  ///< factor of H(full_factor_lambda) over every column, or nullptr
    double full_factor_lambda = 0.0;
};

/// The positive set and its factor at the end of a signal's first solve at one lambda
/// (lambda = 0, or the first regularised one), kept for the next signal's first solve
/// at that lambda on the same shared A^T A: a search along the path overwrites the
/// solver's own copy before the next signal starts.
struct StartSnapshot {
    double lambda = std::numeric_limits<double>::quiet_NaN();  ///< NaN: empty
    const double* gram = nullptr;
    std::vector<std::size_t> passive;
    RealVector factor;  ///< the lower triangle, row a (a + 1 entries) at a (a + 1) / 2
};

/// Scratch of one thread.
struct SignalWork {
    RealVector h, g, x, best, inverse, residual, weighted_columns, gram;
    std::vector<std::size_t> position;
    std::vector<std::size_t> columns;  ///< 0, 1, ..., columns - 1
    const double* h_source = nullptr;  ///< the shared A^T A that h holds off the penalty's band
    /// The last solve on nnls: its lambda (NaN when it did not converge) and the shared
    /// A^T A it was on (nullptr: a signal's own). The next signal's solve at that lambda
    /// starts from its positive set, whose factor is still in nnls.
    double last_lambda = std::numeric_limits<double>::quiet_NaN();
    const double* last_gram = nullptr;
    /// Starts for a signal's unregularised solve [0] and its first regularised one [1].
    StartSnapshot starts[2];
    /// Factor rows of the unregularised [0] and first regularised [1] solves.
    FactorMemo memos[2];
    NnlsWorkspace nnls;
};

/// What one signal's inversion gives; x is left in work.x.
struct SignalOutcome {
    double lambda = 0.0;
    double chi2 = 0.0;
    double chi2_min = 0.0;
    double penalty = 0.0;
    double dof = 0.0;
    bool corner = true;
    bool converged = true;
};

/// The first regularised lambda a signal's search solves at, the same for every signal
/// of a batch with the same kernel scale: the given lambda, the largest of the GCV and
/// L-curve paths, or the chi2 criterion's first guess. A batch with shared weights
/// factors H over every column there once (a cold start's first factor).
double first_regularised_lambda(const Options& options, double scale);

SignalOutcome invert_one(const WeightedProblem& problem, const Options& options, SignalWork& work, Curve* curve);

/// Runs body(first, last) over `chunks` contiguous ranges of [0, count) on as many
/// threads (inline for one), then rethrows the first exception of any range. The
/// partition depends on nothing but count and chunks, so each signal is computed by
/// the same instructions whatever the thread count.
template <class Body>
void run_chunks(std::size_t count, std::size_t chunks, Body body) {
    engine::detail::run_chunks(count, chunks, [&](std::size_t first, std::size_t last, std::size_t) {
        body(first, last);
    });
}

}  // namespace quandrel::distribution::detail
