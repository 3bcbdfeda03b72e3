// ln(y / mu) over a pixel's samples for the Poisson deviances, on AVX2 where the
// processor has it (log_array.hpp: the same bits on every vector width).
#include "log_array.hpp"

#include "processor.hpp"

namespace quandrel::engine::detail {
namespace {

[[gnu::always_inline]] inline void log_ratios_generic(const double* y, const double* mu, double* ratio, double* logs, std::size_t n) {
    // The division on every sample (by 1 where the ratio is not needed), so that it
    // runs on vectors.
    for (std::size_t i = 0; i < n; ++i) {
        const bool both = (mu[i] > 0.0) & (y[i] > 0.0);
        const double r = y[i] / (both ? mu[i] : 1.0);
        ratio[i] = both ? r : 1.0;
    }
    log_array(ratio, logs, n);
}

#ifdef QUANDREL_X86_KERNELS
__attribute__((target("avx2"))) void log_ratios_avx2(const double* y, const double* mu, double* ratio, double* logs,
                                                     std::size_t n) {
    log_ratios_generic(y, mu, ratio, logs, n);
}
#endif

}  // namespace

void log_ratios(const double* y, const double* mu, double* ratio, double* logs, std::size_t n) {
#ifdef QUANDREL_X86_KERNELS
    if (has_avx2()) {
        log_ratios_avx2(y, mu, ratio, logs, n);
        return;
    }
#endif
    log_ratios_generic(y, mu, ratio, logs, n);
}

}  // namespace quandrel::engine::detail
