// ln(y / mu) over a pixel's samples for the Poisson deviances, on AVX2 where the
// processor has it (log_array.hpp: the same bits on every vector width).
#include "log_array.hpp"

#include "processor.hpp"

namespace quandrel::engine::detail {
namespace {

void log_ratios_generic(const double* y, const double* mu, double* ratio, double* logs, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) ratio[i] = mu[i] > 0.0 && y[i] > 0.0 ? y[i] / mu[i] : 1.0;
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
