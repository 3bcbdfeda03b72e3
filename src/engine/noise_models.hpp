// The noise models of the engine as one table: what each asks of the data, how its
// least-squares fit is weighted, what it adds to the information matrix and to
// Pearson's chi^2. A new model is one entry here (and, when it has its own
// objective like the Poisson deviance, that objective).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>

#include "levenberg_marquardt.hpp"

namespace quandrel::engine::detail {

struct NoiseModel {
    Noise noise;
    /// The user may give weights 1/sigma.
    bool takes_weights;
    /// The data are counts: they must not be negative.
    bool counts;
    /// The least-squares fit is only the start of a fit of the deviance.
    bool deviance;
    /// Relative tolerance of the least-squares fit (final fit or start point).
    double least_squares_tolerance;
    /// Weight 1/sigma of the least-squares fit for a sample of value y, or nullptr
    /// when the user's weights (ones without them) are kept.
    double (*start_weight)(double y);
    /// Weight s_i of one sample in the information sum s_i dmu dmu^T at mean mu:
    /// w^2 for least squares, 1/mu for Poisson (0 where mu <= 0: no information).
    double (*information)(double mu, double w);
    /// Sample's term of Pearson's chi^2 at mean mu with information weight s.
    double (*chi2_term)(double y, double mu, double s);
};

/// Neyman's variance estimate max(y, 1) of a count as a least-squares weight.
inline double neyman_weight(double y) { return 1.0 / std::sqrt(std::max(y, 1.0)); }

inline constexpr NoiseModel kNoiseModels[] = {
    {Noise::gaussian, true, false, false, kObjectiveTolerance, nullptr,
     [](double, double w) { return w * w; },
     [](double y, double mu, double s) { return s * (y - mu) * (y - mu); }},
    // The Poisson least-squares start only needs to be near the optimum: the
    // deviance iteration converges to the full tolerance from there.
    {Noise::poisson, false, true, true, kStartTolerance, neyman_weight,
     [](double mu, double) { return mu > 0.0 ? 1.0 / mu : 0.0; },
     [](double y, double mu, double s) { return mu > 0.0 ? (y - mu) * (y - mu) * s : 0.0; }},
};

/// The table's entry for `noise`.
inline const NoiseModel& noise_model(Noise noise) {
    for (const NoiseModel& entry : kNoiseModels) {
        if (entry.noise == noise) return entry;
    }
    return kNoiseModels[0];
}

}  // namespace quandrel::engine::detail
