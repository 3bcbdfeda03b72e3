// Natural logarithms of an array in one pass the compiler turns into vector
// instructions: the per-sample deviance of a large fit spends most of its time in
// scalar log() calls otherwise.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>

namespace quandrel::engine::detail {

/// log_array() for values in the normal positive range only (others give garbage
/// there, which the caller replaces).
inline void log_array_normal(const double* x, double* out, std::size_t n) {
    constexpr double ln2_hi = 0x1.62e42feep-1;
    constexpr double ln2_lo = 0x1.a39ef35793c76p-33;
    constexpr double lg1 = 0x1.5555555555593p-1;
    constexpr double lg2 = 0x1.999999997fa04p-2;
    constexpr double lg3 = 0x1.2492494229359p-2;
    constexpr double lg4 = 0x1.c71c51d8e78afp-3;
    constexpr double lg5 = 0x1.7466496cb03dep-3;
    constexpr double lg6 = 0x1.39a09d078c69fp-3;
    constexpr double lg7 = 0x1.2f112df3e5244p-3;
    constexpr std::uint64_t shift = std::uint64_t{0x3ff00000 - 0x3fe6a09e} << 32;
    constexpr std::uint64_t mantissa = 0x000fffffffffffffULL;
    constexpr std::uint64_t low_mantissa_bound = std::uint64_t{0x3fe6a09e} << 32;
    constexpr std::uint64_t two52_bits = 0x4330000000000000ULL;  // 2^52
    for (std::size_t i = 0; i < n; ++i) {
        std::uint64_t ix;
        std::memcpy(&ix, x + i, sizeof ix);
        ix += shift;
        // 2^52 + (biased exponent): the exponent as a double without an integer conversion.
        const std::uint64_t kbits = (ix >> 52) | two52_bits;
        double kd;
        std::memcpy(&kd, &kbits, sizeof kd);
        const double k = (kd - 0x1p52) - 1023.0;
        const std::uint64_t mbits = (ix & mantissa) + low_mantissa_bound;
        double m;
        std::memcpy(&m, &mbits, sizeof m);
        const double f = m - 1.0;
        const double hfsq = 0.5 * f * f;
        const double s = f / (2.0 + f);
        const double z = s * s;
        const double w = z * z;
        const double t1 = w * (lg2 + w * (lg4 + w * lg6));
        const double t2 = z * (lg1 + w * (lg3 + w * (lg5 + w * lg7)));
        const double r = t2 + t1;
        out[i] = s * (hfsq + r) + k * ln2_lo - hfsq + f + k * ln2_hi;
    }
}

/// out[i] = ln x[i], within one unit in the last place (the reduction and minimax
/// polynomial of fdlibm's e_log.c: x = 2^k m with m in [sqrt(2)/2, sqrt(2)),
/// s = f / (2 + f) for f = m - 1, ln m = f - f^2/2 + s (f^2/2 + R(s^2))). Only IEEE
/// additions, multiplications and one division per value, so the bits are the same
/// whatever the vector width. Values outside the normal positive range (zero,
/// subnormal, negative, infinite, NaN) take std::log.
inline void log_array(const double* x, double* out, std::size_t n) {
    log_array_normal(x, out, n);
    for (std::size_t i = 0; i < n; ++i) {
        if (!(x[i] >= std::numeric_limits<double>::min() && x[i] <= std::numeric_limits<double>::max())) {
            out[i] = std::log(x[i]);
        }
    }
}

/// logs[i] = ln(y[i] / mu[i]) where both are positive, else 0 (ratio: scratch of n
/// values), with the widest vectors this processor has: the same bits on every width.
void log_ratios(const double* y, const double* mu, double* ratio, double* logs, std::size_t n);

}  // namespace quandrel::engine::detail
