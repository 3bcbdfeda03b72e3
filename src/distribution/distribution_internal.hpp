// Pieces of the inversion shared between its translation units: the failure
// helper, the solver of one signal along its regularisation path, and the static
// partition of signals over threads.
#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "quandrel_distribution.hpp"
#include "../engine/run_chunks.hpp"

namespace quandrel::distribution::detail {

[[noreturn]] void fail(const char* where, const std::string& what);

/// The weighted problem of one signal: A (n x cols, row-major), A^T A, L^T L and y_w.
struct WeightedProblem {
    const double* a = nullptr;
    const double* gram = nullptr;
    const double* penalty = nullptr;
    const double* y = nullptr;
    std::size_t samples = 0;
    std::size_t columns = 0;
    std::size_t constrained = 0;  ///< grid points; the columns beyond are free
    double scale = 0.0;           ///< sqrt(tr(A^T A over the grid) / grid points): lambda's unit
    const double* full_factor = nullptr;  ///< factor of H(full_factor_lambda) over every column, or nullptr
    double full_factor_lambda = 0.0;
};

/// Scratch of one thread.
struct SignalWork {
    RealVector h, g, x, best, inverse, weighted_kernel, gram;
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
