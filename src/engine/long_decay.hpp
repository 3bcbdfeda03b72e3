// Fits of one long decay: sums over fixed chunks of samples on threads instead of
// basis matrices held on every sample.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "engine_internal.hpp"

namespace quandrel::engine::detail {

/// A decay of at least this many fitted samples (and no IRF, whose convolution runs
/// through every bin in order) is fitted by fit_long_decay: below it the per-sample
/// matrices of variable projection fit in cache and the short path is faster.
inline constexpr std::size_t kLongDecaySamples = std::size_t{1} << 16;

/// Samples summed together: sums are formed chunk by chunk and the chunks' partial
/// sums added in chunk order, so the bits depend on this size, never on the number
/// of threads. 4096 samples keep a chunk's columns (a dozen parameters) in L2.
inline constexpr std::size_t kLongDecayChunk = 4096;

/// True when the pixel driver hands this model's decays to fit_long_decay.
bool is_long_decay(const PreparedModel& model);

/// Fits one long decay y (weights w or nullptr) from the start rates and fills its
/// row `pixel` of `out`, as fit_pixel followed by report_pixel do for a short one,
/// on `threads` threads (the result does not depend on it).
void fit_long_decay(const PreparedModel& model, const double* y, const double* w, const double* start_rates,
                    std::size_t k, const FitOptions& options, std::size_t threads, FitResults& out,
                    std::size_t pixel);

}  // namespace quandrel::engine::detail
