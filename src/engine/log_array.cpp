// ln(y / mu) over a pixel's samples for the Poisson deviances, on AVX2 where the
// processor has it (log_array.hpp: the same bits on every vector width).
#include "log_array.hpp"

#include "processor.hpp"

#include <limits>
#ifdef QUANDREL_X86_KERNELS
#include <immintrin.h>
#endif

namespace quandrel::engine::detail {
namespace {

void log_ratios_generic(const double* y, const double* mu, double* ratio, double* logs, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) ratio[i] = mu[i] > 0.0 && y[i] > 0.0 ? y[i] / mu[i] : 1.0;
    log_array(ratio, logs, n);
}

#ifdef QUANDREL_X86_KERNELS
/// The ratios four at a time, chosen by masks (the division by 1 where a ratio is not
/// needed), with a flag for any ratio outside the normal range; the logarithm's loop;
/// and std::log's values only if a ratio needs them.
__attribute__((target("avx2"))) void log_ratios_avx2(const double* y, const double* mu, double* ratio, double* logs,
                                                     std::size_t n) {
    const __m256d zero = _mm256_setzero_pd();
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d smallest = _mm256_set1_pd(std::numeric_limits<double>::min());
    const __m256d largest = _mm256_set1_pd(std::numeric_limits<double>::max());
    __m256d normal = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256d yy = _mm256_loadu_pd(y + i);
        const __m256d m = _mm256_loadu_pd(mu + i);
        const __m256d both = _mm256_and_pd(_mm256_cmp_pd(m, zero, _CMP_GT_OQ), _mm256_cmp_pd(yy, zero, _CMP_GT_OQ));
        const __m256d r = _mm256_blendv_pd(one, _mm256_div_pd(yy, _mm256_blendv_pd(one, m, both)), both);
        _mm256_storeu_pd(ratio + i, r);
        normal = _mm256_and_pd(normal, _mm256_and_pd(_mm256_cmp_pd(r, smallest, _CMP_GE_OQ),
                                                     _mm256_cmp_pd(r, largest, _CMP_LE_OQ)));
    }
    bool all_normal = _mm256_movemask_pd(normal) == 0xF;
    for (; i < n; ++i) {
        const bool needed = (mu[i] > 0.0) & (y[i] > 0.0);
        ratio[i] = needed ? y[i] / mu[i] : 1.0;
        all_normal = all_normal && ratio[i] >= std::numeric_limits<double>::min() &&
                     ratio[i] <= std::numeric_limits<double>::max();
    }
    if (all_normal) {
        log_array_normal(ratio, logs, n);
    } else {
        log_array(ratio, logs, n);
    }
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
