// The report of a global fit, one function per objective that ended it.
#pragma once

#include <cstdint>
#include <vector>

#include "engine_internal.hpp"
#include "shared_deviance.hpp"
#include "shared_projection.hpp"

namespace quandrel::engine::detail {

/// Reports a global Poisson fit: rates and shift, per pixel amplitudes, background,
/// deviance, Pearson chi^2 and the blocks of the inverse Fisher information.
void report_shared_poisson(const PreparedModel& model, const PixelData& data, const std::vector<std::uint8_t>& active,
                           std::size_t chunks, SharedDeviance& deviance, std::int32_t iterations, bool converged,
                           StopReason stop, FitResults& out);

/// Reports a global least-squares fit from the projection's current point (its
/// products prepared there): per pixel the amplitudes, the residual sum of squares
/// as objective and chi^2, and the covariance from the Schur complement.
void report_shared_squares(const PreparedModel& model, const PixelData& data, const std::vector<std::uint8_t>& active,
                           std::size_t chunks, const SharedProjection& problem, std::int32_t iterations,
                           bool converged, StopReason stop, FitResults& out);

/// The global chi^2: the pixels' chi^2 summed in pixel order.
void sum_chi2(const std::vector<std::uint8_t>& active, FitResults& out);

}  // namespace quandrel::engine::detail
