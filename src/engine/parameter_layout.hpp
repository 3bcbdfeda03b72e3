// Where each parameter of a fit sits: the one place that counts them.
//
// A fit has K decays (amplitude A_j and rate lambda_j each), an optional fitted
// background b and an optional fitted IRF shift delta. They appear in three orders:
//   report order      (A_1, lambda_1, ..., A_K, lambda_K, b, delta): the covariance
//                     returned to users;
//   linear block      (A_1..K, b): what variable projection eliminates, and what a
//                     pixel owns in a global fit;
//   nonlinear block   (rate variables, delta): what variable projection iterates on,
//                     and what a global fit shares; the rate variables are those of
//                     RateMap (one per rate today).
// The Poisson objectives iterate on both blocks, linear first for one pixel
// (x = linear, nonlinear) and nonlinear first for a global fit (x = nonlinear,
// then each pixel's linear block).
#pragma once

#include <cstddef>

#include "engine_internal.hpp"

namespace quandrel::engine::detail {

struct ParameterLayout {
    std::size_t decays = 0;   ///< K
    bool background = false;  ///< b is fitted
    bool shift = false;       ///< delta is fitted

    static ParameterLayout of(const PreparedModel& model, std::size_t decays) {
        return ParameterLayout{decays, model.background == Background::fit, model.fit_shift};
    }

    // ---- sizes
    /// L: amplitudes, then b when fitted.
    std::size_t linear() const { return decays + (background ? 1 : 0); }
    /// q: rate variables, then delta when fitted.
    std::size_t nonlinear() const { return decays + (shift ? 1 : 0); }
    /// m: every parameter of one decay; the side of its covariance.
    std::size_t parameters() const { return linear() + nonlinear(); }

    // ---- report order
    std::size_t amplitude(std::size_t j) const { return 2 * j; }
    std::size_t rate(std::size_t j) const { return 2 * j + 1; }
    std::size_t background_index() const { return 2 * decays; }
    std::size_t shift_index() const { return 2 * decays + (background ? 1 : 0); }

    // ---- linear block
    /// Index of b in the linear block (valid when background).
    std::size_t linear_background() const { return decays; }

    // ---- nonlinear block
    /// Index of delta in the nonlinear block (valid when shift).
    std::size_t nonlinear_shift() const { return decays; }

    /// Report index of entry i of the linear block, then of entry i - L of the nonlinear block.
    std::size_t report_index(std::size_t i) const {
        const std::size_t l = linear();
        if (i < decays) return amplitude(i);
        if (i < l) return background_index();
        if (i - l < decays) return rate(i - l);
        return shift_index();
    }
};

}  // namespace quandrel::engine::detail
