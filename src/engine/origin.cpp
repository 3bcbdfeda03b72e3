// The time origin of reported amplitudes: the engine fits in a local origin t_ref
// (no underflow for a window that starts late) and reports at t = 0 of the data.
#include <algorithm>
#include <cmath>
#include <vector>

#include "engine_internal.hpp"
#include "parameter_layout.hpp"

namespace quandrel::engine::detail {

bool to_data_origin(const PreparedModel& model, std::size_t k, std::size_t m, const double* rates,
                    const double* amplitudes_ref, const double* cov_ref, double* amplitudes, double* cov) {
    bool finite = true;
    for (std::size_t j = 0; j < k; ++j) {
        amplitudes[j] = amplitudes_ref[j] * std::exp(rates[j] * model.t_ref);
        finite = finite && std::isfinite(amplitudes[j]);
    }
    if (model.t_ref == 0.0) {
        std::copy(cov_ref, cov_ref + m * m, cov);
        return finite;
    }
    // T acts on the pairs (A_j, lambda_j): row A_j is (e_j, t_ref A_j), row lambda_j is (0, 1).
    const ParameterLayout layout = ParameterLayout::of(model, k);
    std::vector<std::size_t> decay_of(m, k);  // the decay whose amplitude sits at a report index
    for (std::size_t j = 0; j < k; ++j) decay_of[layout.amplitude(j)] = j;
    const auto row = [&](std::size_t a, const double* c, std::size_t col) {
        if (decay_of[a] < k) {
            const std::size_t j = decay_of[a];
            const double e = std::exp(rates[j] * model.t_ref);
            return e * c[a * m + col] + model.t_ref * amplitudes[j] * c[layout.rate(j) * m + col];
        }
        return c[a * m + col];
    };
    std::vector<double> half(m * m);  // T C
    for (std::size_t a = 0; a < m; ++a) {
        for (std::size_t c = 0; c < m; ++c) half[a * m + c] = row(a, cov_ref, c);
    }
    // (T C) T^T = (T (T C)^T)^T; T C T^T is symmetric, so apply T to the columns.
    for (std::size_t a = 0; a < m; ++a) {
        for (std::size_t c = 0; c < m; ++c) {
            double v = half[a * m + c];
            if (decay_of[c] < k) {
                const std::size_t j = decay_of[c];
                v = std::exp(rates[j] * model.t_ref) * half[a * m + c] +
                    model.t_ref * amplitudes[j] * half[a * m + layout.rate(j)];
            }
            cov[a * m + c] = v;
        }
    }
    // A covariance that was finite in the local origin and is not at t = 0 overflowed
    // on the way (an undetermined one is infinite in both and says so elsewhere).
    const bool was_finite = std::all_of(cov_ref, cov_ref + m * m, [](double v) { return std::isfinite(v); });
    const bool is_finite = std::all_of(cov, cov + m * m, [](double v) { return std::isfinite(v); });
    return finite && (!was_finite || is_finite);
}

}  // namespace quandrel::engine::detail
