// Iterative-deflation decomposition: plain decays are added one rate at a
// time from a logarithmic grid of candidates, each addition followed by the
// joint refinement of all rates.
#include "quandrel.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace quandrel {
namespace {

constexpr int kCandidates = 100;

// Sum of squared residuals over the first t.size() samples, written out
// like reconstruct for plain decays: exp((-rate)*t) * amplitude, summed over
// the components in list order.
double residual_energy(const Components& components, const RealVector& t, const RealVector& f) {
    double residual = 0.0;
    for (std::size_t i = 0; i < t.size(); ++i) {
        double model = 0.0;
        for (const auto& c : components) model = model + std::exp((-c.rate) * t[i]) * c.amplitude;
        const double d = f[i] - model;
        residual = residual + d * d;
    }
    return residual;
}

bool near_found_rate(double lambda, const RealVector& rates) {
    // Within 5 % of a found rate, measured relative to that rate.
    for (const double r : rates) {
        if (std::abs(lambda - r) / r < 0.05) return true;
    }
    return false;
}

}  // namespace

Components decompose_deflate(const RealVector& t, const RealVector& f, const DecomposeConfig& cfg,
                             std::int32_t max_components, double energy_tol) {
    // Both empty is a zero-energy signal (empty result below). Every fit
    // reads f[i] for each time and the rate range needs a time, so an empty
    // t with samples, or fewer samples than times, cannot be analysed; a
    // longer f is fine (its extra values count only in the signal energy).
    if (t.empty() && !f.empty()) throw std::invalid_argument("quandrel::decompose_deflate: t is empty but f is not");
    if (f.size() < t.size()) throw std::invalid_argument("quandrel::decompose_deflate: f has fewer values than t");

    const std::int32_t budget = max_components > 0 ? max_components : 5;
    // Written as "<= 0" so that a NaN tolerance stays NaN.
    const double tol = energy_tol <= 0.0 ? 1e-6 : energy_tol;

    double E = 0.0;
    for (const double v : f) E = E + v * v;
    if (E < 1e-30) return {};

    // Smallest and largest time, scanned like std::min_element/max_element.
    double t_min = t[0];
    double t_max = t[0];
    for (const double v : t) {
        if (v < t_min) t_min = v;
        if (t_max < v) t_max = v;
    }
    const double lambda_lo = std::max(1e-6, 0.25 / t_max);
    const double lambda_hi = 4.0 / t_min;

    const double target = E * tol;
    double residual = E;
    RealVector rates;
    Components components;
    std::int32_t iterations = 0;
    while (!(target > residual)) {
        double best_rss = residual;
        double best_rate = -1.0;
        const double ratio = lambda_hi / lambda_lo;
        for (int i = 0; i < kCandidates; ++i) {
            const double lambda = std::pow(ratio, static_cast<double>(i) / 99.0) * lambda_lo;
            if (near_found_rate(lambda, rates)) continue;
            RealVector trial = rates;
            trial.push_back(lambda);
            const double rss = fit_amplitudes(trial, t, f).second;
            // Strictly smaller only: among equal residuals the earlier candidate stays.
            if (rss < best_rss) {
                best_rss = rss;
                best_rate = lambda;
            }
        }
        if (best_rate < 0.0) break;
        // A new rate must remove at least 2 % of the current residual.
        if (0.02 * residual > residual - best_rss) break;
        rates.push_back(best_rate);

        const RealVector amplitudes = fit_amplitudes(rates, t, f).first;
        components.assign(rates.size(), ExponentialComponent{});
        for (std::size_t j = 0; j < rates.size(); ++j) {
            ExponentialComponent& c = components[j];
            c.amplitude = amplitudes[j];
            c.rate = rates[j];
            c.decay_time = rates[j] > 0.0 ? 1.0 / rates[j] : 0.0;
            c.frequency = 0.0;
            c.phase = 0.0;
            c.significance = std::abs(c.amplitude);
            c.log_time = std::log(rates[j] > 0.0 ? c.decay_time : 1.0);
        }
        // Runs in every iteration, whatever cfg.disable_als says.
        refine_als(components, t, f);
        for (std::size_t j = 0; j < components.size(); ++j) rates[j] = components[j].rate;
        residual = residual_energy(components, t, f);

        ++iterations;
        if (iterations >= budget) break;
    }

    if (components.empty()) return {};
    double S = 0.0;
    for (const auto& c : components) S = S + std::abs(c.amplitude);
    if (S < 1e-15) return {};
    for (auto& c : components) c.significance = std::abs(c.amplitude) / S;
    sort_by_significance(components);
    if (cfg.use_aic && components.size() >= 2) select_model_order(components, t, f);
    return components;
}

}  // namespace quandrel
