// The Poisson deviance of a global fit, summed over pixels, and its Fisher scoring
// on the block-arrow system of shared and per-pixel parameters.
#include "shared_deviance.hpp"

#include "log_array.hpp"
#include "processor.hpp"

#include <algorithm>
#include <cmath>
#ifdef QUANDREL_X86_KERNELS
#include <immintrin.h>
#endif

namespace quandrel::engine::detail {
SharedDeviance::SharedDeviance(const PreparedModel& model, const PixelData& data, const std::vector<std::uint8_t>& active,
               std::size_t chunks, bool nonnegative)
    : model_(model), data_(data), active_(active), chunks_(chunks), nonnegative_(nonnegative),
      layout_(ParameterLayout::of(model, data.components)), rate_map_(RateMap::of(model, data.components)) {
    k_ = data.components;
    l_ = layout_.linear();
    q_ = layout_.nonlinear();
    const std::size_t p = data.pixels;
    for (auto& s : states_) {
        s.rates.resize(k_);
        s.deviance.assign(p, 0.0);
    }
    block_ = l_ * l_ + l_ * q_ + q_ * q_ + l_ + q_;
    place_sums();
    for (auto& s : states_) s.blocks.assign(p * block_, 0.0);
    solved_.assign(p * (l_ * q_ + l_), 0.0);
    contrib_.assign(p * (q_ * q_ + q_ + 1), 0.0);
    valid_.assign(chunks, 1);
    // A pixel without counts has its deviance 2 sum mu at least 0, and 0 only with
    // every mean 0: zero amplitudes and background (the columns are independent),
    // whatever the shared parameters, which it therefore does not inform. Amplitudes
    // that may be negative would approach that point only through means driven to
    // 0 from above, each overshoot below 0 a rejected step for every pixel; it is held
    // there instead. (Non-negative amplitudes reach it by clipping.)
    if (!nonnegative) {
        const std::size_t n = model.samples;
        held_.assign(p, 0);
        run_chunks(p, chunks, [&](std::size_t first, std::size_t last, std::size_t) {
            for (std::size_t px = first; px < last; ++px) {
                if (!active[px]) continue;
                const double* y = data.values + px * n;
                held_[px] = std::all_of(y, y + n, [](double v) { return v == 0.0; }) ? 1 : 0;
            }
        });
    }
}

namespace {

/// Each sample's term of half the deviance, mu - y + y ln(y/mu) (mu where y = 0, 0
/// where mu <= 0); false when a mean is not admissible (negative, NaN, or 0 where y > 0).
bool deviance_terms_plain(const double* y, const double* mu, const double* logs, double* terms, std::size_t first,
                          std::size_t n) {
    bool admissible = true;
    for (std::size_t i = first; i < n; ++i) {
        const double m = mu[i];
        if (m > 0.0) {
            terms[i] = y[i] > 0.0 ? m - y[i] + y[i] * logs[i] : m;
        } else {
            terms[i] = 0.0;
            if (m < 0.0 || y[i] > 0.0 || std::isnan(m)) admissible = false;
        }
    }
    return admissible;
}

#ifdef QUANDREL_X86_KERNELS
/// The same terms four samples at a time, chosen by masks instead of branches.
__attribute__((target("avx2"))) bool deviance_terms_avx2(const double* y, const double* mu, const double* logs,
                                                         double* terms, std::size_t n) {
    const __m256d zero = _mm256_setzero_pd();
    __m256d bad = zero;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256d m = _mm256_loadu_pd(mu + i);
        const __m256d yy = _mm256_loadu_pd(y + i);
        const __m256d full = _mm256_add_pd(_mm256_sub_pd(m, yy), _mm256_mul_pd(yy, _mm256_loadu_pd(logs + i)));
        const __m256d counts = _mm256_cmp_pd(yy, zero, _CMP_GT_OQ);
        const __m256d positive = _mm256_cmp_pd(m, zero, _CMP_GT_OQ);
        _mm256_storeu_pd(terms + i, _mm256_and_pd(_mm256_blendv_pd(m, full, counts), positive));
        const __m256d wrong = _mm256_or_pd(_mm256_or_pd(_mm256_cmp_pd(m, zero, _CMP_LT_OQ), counts),
                                           _mm256_cmp_pd(m, m, _CMP_UNORD_Q));
        bad = _mm256_or_pd(bad, _mm256_andnot_pd(positive, wrong));
    }
    const bool admissible = _mm256_movemask_pd(bad) == 0;
    return deviance_terms_plain(y, mu, logs, terms, i, n) && admissible;
}
#endif

}  // namespace

bool deviance_terms(const double* y, const double* mu, const double* logs, double* terms, std::size_t n) {
#ifdef QUANDREL_X86_KERNELS
    if (has_avx2()) return deviance_terms_avx2(y, mu, logs, terms, n);
#endif
    return deviance_terms_plain(y, mu, logs, terms, 0, n);
}

bool SharedDeviance::evaluate(const double* x, double& objective) {
    State& s = *trial_;
    const std::size_t n = model_.samples;
    rate_map_.to_rates(x, s.rates.data());
    s.shift = layout_.shift ? x[layout_.nonlinear_shift()] : model_.shift;
    if (!compute_basis(model_, s.rates.data(), k_, s.shift, model_.fit_shift, s.basis)) return false;
    std::fill(valid_.begin(), valid_.end(), 1);
    // The step blocks of the trial point are formed in the same pass as its
    // deviance, from the same means: a trial is accepted far more often than not,
    // and linearise() then has only the shared sums left to do.
    run_chunks(data_.pixels, chunks_, [&](std::size_t first, std::size_t last, std::size_t chunk) {
        BlockScratch scratch(n, l_ + q_);
        for (std::size_t p = first; p < last; ++p) {
            if (cancelled(cancel_)) break;  // the run is discarded
            if (!active_[p]) continue;
            if (held(p)) {
                s.deviance[p] = 0.0;
                std::fill(s.blocks.begin() + static_cast<std::ptrdiff_t>(p * block_),
                          s.blocks.begin() + static_cast<std::ptrdiff_t>((p + 1) * block_), 0.0);
                continue;
            }
            const double* a = x + q_ + p * l_;
            means(s, a, scratch.mu.data());
            const double* mu = scratch.mu.data();
            const double* y = data_.values + p * n;
            // ln(y / mu) of every sample in one vector pass (1 where it is not
            // needed); pixel_block() overwrites both scratch arrays.
            const double* logs = scratch.f.data();
            log_ratios(y, mu, scratch.inv.data(), scratch.f.data(), n);
            double* terms = scratch.terms.data();
            // The terms are added in sample order (a sample without a term adds +0,
            // which leaves the sum, never -0, as it is): by pixel_block() beside its
            // divisions where the point is admissible.
            if (!deviance_terms(y, mu, logs, terms, n)) {
                double d = 0.0;
                for (std::size_t i = 0; i < n; ++i) d += terms[i];
                s.deviance[p] = 2.0 * d;
                valid_[chunk] = 0;
                continue;
            }
            s.deviance[p] = 2.0 * pixel_block(s, a, y, Curvature::step, scratch, s.blocks.data() + p * block_, terms);
        }
    });
    for (auto v : valid_) {
        if (!v) return false;
    }
    double total = 0.0;
    for (std::size_t p = 0; p < data_.pixels; ++p) total += s.deviance[p];
    objective = total;
    if (!std::isfinite(total)) return false;
    std::copy(x + q_, x + size(), s_linear(s));
    s.curvature = Curvature::step;
    return true;
}

void SharedDeviance::linearise() { prepare_blocks(Curvature::step); }

void SharedDeviance::information() { prepare_blocks(Curvature::information); }

void SharedDeviance::prepare_blocks(Curvature curvature) {
    State& s = *cur_;
    const std::size_t n = model_.samples;
    if (s.curvature != curvature) {
        run_chunks(data_.pixels, chunks_, [&](std::size_t first, std::size_t last, std::size_t) {
            BlockScratch scratch(n, l_ + q_);
            for (std::size_t p = first; p < last; ++p) {
                if (cancelled(cancel_)) break;  // the run is discarded
                if (!active_[p] || held(p)) continue;
                const double* a = s.linear.data() + p * l_;
                means(s, a, scratch.mu.data());
                pixel_block(s, a, data_.values + p * n, curvature, scratch, s.blocks.data() + p * block_);
            }
        });
        s.curvature = curvature;
    }
    // Shared sums in pixel order.
    fnn_.assign(q_ * q_, 0.0);
    gn_.assign(q_, 0.0);
    for (std::size_t p = 0; p < data_.pixels; ++p) {
        const double* fnn = s.blocks.data() + p * block_ + l_ * l_ + l_ * q_;
        for (std::size_t i = 0; i < q_ * q_; ++i) fnn_[i] += fnn[i];
        for (std::size_t i = 0; i < q_; ++i) gn_[i] += fnn[q_ * q_ + l_ + i];
    }
}

namespace {

// The sums of products of pixel_block() over the samples of one pixel, each in
// dot()'s order of additions: four partial sums by sample index mod 4, the samples
// past the last multiple of four added to the first, combined as (s0 + s1) + (s2 + s3);
// so each equals the dot() of its two columns bit for bit. One tile walks the samples
// once for several entries of one row r, its partial sums held in registers: the row's
// column over mu is formed per sample instead of stored, and every other column is
// loaded once per tile instead of once per entry. Lanes of SSE2 or AVX2 registers
// hold the four partial sums; each lane's products and sums are the scalar ones
// (no fused multiply-adds, -ffp-contract=off), so every path gives the same bits.

/// Adds the samples from `first` on (fewer than four) to lane 0 of the sums and
/// combines the lanes: out[e] for the E entries (col_r / mu) . cols[e], and, when G,
/// out[E] = col_r . f.
template <std::size_t E, bool G>
inline void finish_tile(double (&sum)[E + G][4], const double* col_r, const double* inv, const double* const* cols,
                        const double* f, std::size_t first, std::size_t n, double* out) {
    for (std::size_t i = first; i < n; ++i) {
        const double scaled = col_r[i] * inv[i];
        for (std::size_t e = 0; e < E; ++e) sum[e][0] += scaled * cols[e][i];
        if constexpr (G) sum[E][0] += col_r[i] * f[i];
    }
    for (std::size_t e = 0; e < E + G; ++e) out[e] = (sum[e][0] + sum[e][1]) + (sum[e][2] + sum[e][3]);
}

/// The tile in plain code, for processors without the kernels below.
struct PlainTiles {
    static constexpr std::size_t kWidth = 3;
    template <std::size_t E, bool G>
    static void tile(const double* col_r, const double* inv, const double* const* cols, const double* f,
                     std::size_t n, double* out) {
        double sum[E + G][4] = {};
        std::size_t i = 0;
        for (; i + 4 <= n; i += 4) {
            for (std::size_t m = 0; m < 4; ++m) {
                const double scaled = col_r[i + m] * inv[i + m];
                for (std::size_t e = 0; e < E; ++e) sum[e][m] += scaled * cols[e][i + m];
                if constexpr (G) sum[E][m] += col_r[i + m] * f[i + m];
            }
        }
        finish_tile<E, G>(sum, col_r, inv, cols, f, i, n, out);
    }
};

#ifdef QUANDREL_X86_KERNELS

/// Two SSE2 registers per entry (lanes 0-1 and 2-3): 16 registers hold three entries,
/// the gradient and the operands.
struct Sse2Tiles {
    static constexpr std::size_t kWidth = 3;
    template <std::size_t E, bool G>
    static void tile(const double* col_r, const double* inv, const double* const* cols, const double* f,
                     std::size_t n, double* out) {
        __m128d lo[E + G], hi[E + G];
        for (std::size_t e = 0; e < E + G; ++e) lo[e] = hi[e] = _mm_setzero_pd();
        std::size_t i = 0;
        for (; i + 4 <= n; i += 4) {
            const __m128d c0 = _mm_loadu_pd(col_r + i), c1 = _mm_loadu_pd(col_r + i + 2);
            const __m128d s0 = _mm_mul_pd(c0, _mm_loadu_pd(inv + i)), s1 = _mm_mul_pd(c1, _mm_loadu_pd(inv + i + 2));
            for (std::size_t e = 0; e < E; ++e) {
                lo[e] = _mm_add_pd(lo[e], _mm_mul_pd(s0, _mm_loadu_pd(cols[e] + i)));
                hi[e] = _mm_add_pd(hi[e], _mm_mul_pd(s1, _mm_loadu_pd(cols[e] + i + 2)));
            }
            if constexpr (G) {
                lo[E] = _mm_add_pd(lo[E], _mm_mul_pd(c0, _mm_loadu_pd(f + i)));
                hi[E] = _mm_add_pd(hi[E], _mm_mul_pd(c1, _mm_loadu_pd(f + i + 2)));
            }
        }
        double sum[E + G][4];
        for (std::size_t e = 0; e < E + G; ++e) {
            _mm_storeu_pd(sum[e], lo[e]);
            _mm_storeu_pd(sum[e] + 2, hi[e]);
        }
        finish_tile<E, G>(sum, col_r, inv, cols, f, i, n, out);
    }
};

/// One AVX2 register per entry: six entries, the gradient and the operands.
struct Avx2Tiles {
    static constexpr std::size_t kWidth = 6;
    template <std::size_t E, bool G>
    __attribute__((target("avx2"))) static void tile(const double* col_r, const double* inv, const double* const* cols,
                                                     const double* f, std::size_t n, double* out) {
        __m256d acc[E + G];
        for (std::size_t e = 0; e < E + G; ++e) acc[e] = _mm256_setzero_pd();
        std::size_t i = 0;
        for (; i + 4 <= n; i += 4) {
            const __m256d c = _mm256_loadu_pd(col_r + i);
            const __m256d scaled = _mm256_mul_pd(c, _mm256_loadu_pd(inv + i));
            for (std::size_t e = 0; e < E; ++e) {
                acc[e] = _mm256_add_pd(acc[e], _mm256_mul_pd(scaled, _mm256_loadu_pd(cols[e] + i)));
            }
            if constexpr (G) acc[E] = _mm256_add_pd(acc[E], _mm256_mul_pd(c, _mm256_loadu_pd(f + i)));
        }
        double sum[E + G][4];
        for (std::size_t e = 0; e < E + G; ++e) _mm256_storeu_pd(sum[e], acc[e]);
        finish_tile<E, G>(sum, col_r, inv, cols, f, i, n, out);
    }
};

#endif

/// One tile of `entries` (1..Tiles::kWidth) entries of a row, with the row's gradient when G.
template <class Tiles, bool G>
void row_tile(std::size_t entries, const double* col_r, const double* inv, const double* const* cols, const double* f,
              std::size_t n, double* out) {
    static_assert(Tiles::kWidth >= 3 && Tiles::kWidth <= 6, "tiles of 3 to 6 entries");
    switch (entries) {
        case 1: Tiles::template tile<1, G>(col_r, inv, cols, f, n, out); break;
        case 2: Tiles::template tile<2, G>(col_r, inv, cols, f, n, out); break;
        case 3: Tiles::template tile<3, G>(col_r, inv, cols, f, n, out); break;
        case 4: Tiles::template tile<(Tiles::kWidth > 3 ? 4 : 3), G>(col_r, inv, cols, f, n, out); break;
        case 5: Tiles::template tile<(Tiles::kWidth > 4 ? 5 : 3), G>(col_r, inv, cols, f, n, out); break;
        default: Tiles::template tile<Tiles::kWidth, G>(col_r, inv, cols, f, n, out); break;
    }
}

/// Row r's entries c = 0..r, then g_r, row after row, for the w columns `cols`.
template <class Tiles>
void block_sums(const double* const* cols, std::size_t w, const double* inv, const double* f, std::size_t n,
                double* out) {
    for (std::size_t r = 0; r < w; ++r) {
        // The gradient rides on the row's last tile.
        for (std::size_t c0 = 0; c0 <= r; c0 += Tiles::kWidth) {
            const std::size_t entries = std::min(Tiles::kWidth, r + 1 - c0);
            if (c0 + entries == r + 1) {
                row_tile<Tiles, true>(entries, cols[r], inv, cols + c0, f, n, out);
                out += entries + 1;
            } else {
                row_tile<Tiles, false>(entries, cols[r], inv, cols + c0, f, n, out);
                out += entries;
            }
        }
    }
}

/// The rate and shift columns of one pixel and 1/mu, 1 - y/mu (see pixel_block()),
/// compiled below for the base instruction set and for AVX2: the same operations.
struct PixelColumns {
    std::size_t n, k;
    const double* d_rate;   ///< k columns
    const double* d_shift;  ///< k columns; nullptr: no shift column
    const double* scales;   ///< k: the rate columns' factors
    const double* a;        ///< k amplitudes: the shift column's factors
    const double* mu;
    const double* y;
    double* rate_columns;  ///< k columns out
    double* shift_column;  ///< out when d_shift is given
    double* inv;
    double* f;
    const double* terms;  ///< a pixel's deviance terms to sum; nullptr: none
};

/// inv = 1/mu and f = 1 - y/mu (as 1 - y inv) where mu > 0, else 0; on AVX2 four
/// samples at a time, chosen by masks (the division by 1 where mu <= 0). With `terms`,
/// also their sum in sample order (a pixel's deviance): one chain of additions that
/// runs beside the divisions instead of after them.
[[gnu::always_inline]] inline double inverse_means(const double* mu, const double* y, double* inv, double* f,
                                                   std::size_t n, const double* terms = nullptr,
                                                   std::size_t first = 0, double sum = 0.0) {
    for (std::size_t i = first; i < n; ++i) {
        const double m = mu[i];
        const double v = m > 0.0 ? 1.0 / m : 0.0;
        inv[i] = v;
        f[i] = m > 0.0 ? 1.0 - y[i] * v : 0.0;
    }
    if (terms != nullptr) {
        for (std::size_t i = first; i < n; ++i) sum += terms[i];
    }
    return sum;
}

#ifdef QUANDREL_X86_KERNELS
template <bool Sum>
__attribute__((target("avx2"))) inline double inverse_means_avx2(const double* mu, const double* y, double* inv,
                                                                 double* f, std::size_t n, const double* terms) {
    const __m256d zero = _mm256_setzero_pd();
    const __m256d one = _mm256_set1_pd(1.0);
    double sum = 0.0;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256d m = _mm256_loadu_pd(mu + i);
        const __m256d positive = _mm256_cmp_pd(m, zero, _CMP_GT_OQ);
        const __m256d v = _mm256_and_pd(_mm256_div_pd(one, _mm256_blendv_pd(one, m, positive)), positive);
        _mm256_storeu_pd(inv + i, v);
        _mm256_storeu_pd(f + i, _mm256_and_pd(_mm256_sub_pd(one, _mm256_mul_pd(_mm256_loadu_pd(y + i), v)), positive));
        if constexpr (Sum) {
            sum += terms[i];
            sum += terms[i + 1];
            sum += terms[i + 2];
            sum += terms[i + 3];
        }
    }
    return inverse_means(mu, y, inv, f, n, Sum ? terms : nullptr, i, sum);
}
#endif

/// build_columns() for K components in one walk over the samples: each value is
/// formed by the same operations in the same order as in the walk per column.
template <std::size_t K, bool Shift>
[[gnu::always_inline]] inline void build_columns_fused(const PixelColumns& c) {
    const std::size_t n = c.n;
    const double* __restrict d_rate = c.d_rate;
    const double* __restrict d_shift = c.d_shift;
    double* __restrict rate_columns = c.rate_columns;
    double* __restrict shift_column = c.shift_column;
    double scales[K], a[K];
    for (std::size_t j = 0; j < K; ++j) {
        scales[j] = c.scales[j];
        a[j] = c.a[j];
    }
    for (std::size_t i = 0; i < n; ++i) {
        double shift = 0.0;
        for (std::size_t j = 0; j < K; ++j) {
            rate_columns[j * n + i] = scales[j] * d_rate[j * n + i];
            if constexpr (Shift) shift += a[j] * d_shift[j * n + i];
        }
        if constexpr (Shift) shift_column[i] = shift;
    }
}

template <std::size_t K>
[[gnu::always_inline]] inline void build_columns_fused(const PixelColumns& c) {
    if (c.d_shift != nullptr) {
        build_columns_fused<K, true>(c);
    } else {
        build_columns_fused<K, false>(c);
    }
}

[[gnu::always_inline]] inline void build_columns(const PixelColumns& c) {
    switch (c.k) {
        case 1: build_columns_fused<1>(c); return;
        case 2: build_columns_fused<2>(c); return;
        case 3: build_columns_fused<3>(c); return;
        default: break;
    }
    const std::size_t n = c.n;
    for (std::size_t j = 0; j < c.k; ++j) {
        const double scale = c.scales[j];
        const double* dc = c.d_rate + j * n;
        double* col = c.rate_columns + j * n;
        for (std::size_t i = 0; i < n; ++i) col[i] = scale * dc[i];
    }
    if (c.d_shift != nullptr) {
        double* col = c.shift_column;
        std::fill(col, col + n, 0.0);
        for (std::size_t j = 0; j < c.k; ++j) {
            const double aj = c.a[j];
            const double* ds = c.d_shift + j * n;
            for (std::size_t i = 0; i < n; ++i) col[i] += aj * ds[i];
        }
    }
}

#ifdef QUANDREL_X86_KERNELS
__attribute__((target("avx2"))) void build_columns_avx2(const PixelColumns& c) { build_columns(c); }
#endif

/// The columns, then the sums (block_sums()) with the kernels this processor runs;
/// returns the sum of c.terms in sample order (0 without them).
double pixel_sums(const PixelColumns& c, const double* const* cols, std::size_t w, double* out) {
#ifdef QUANDREL_X86_KERNELS
    double sum = 0.0;
    if (has_avx2()) {
        build_columns_avx2(c);
        sum = c.terms != nullptr ? inverse_means_avx2<true>(c.mu, c.y, c.inv, c.f, c.n, c.terms)
                                 : inverse_means_avx2<false>(c.mu, c.y, c.inv, c.f, c.n, nullptr);
        block_sums<Avx2Tiles>(cols, w, c.inv, c.f, c.n, out);
    } else {
        build_columns(c);
        sum = inverse_means(c.mu, c.y, c.inv, c.f, c.n, c.terms);
        block_sums<Sse2Tiles>(cols, w, c.inv, c.f, c.n, out);
    }
    return sum;
#else
    build_columns(c);
    const double sum = inverse_means(c.mu, c.y, c.inv, c.f, c.n, c.terms);
    block_sums<PlainTiles>(cols, w, c.inv, c.f, c.n, out);
    return sum;
#endif
}

}  // namespace

void mean_inverses(const double* mu, const double* y, double* inv, double* f, std::size_t n) {
#ifdef QUANDREL_X86_KERNELS
    if (has_avx2()) {
        inverse_means_avx2<false>(mu, y, inv, f, n, nullptr);
        return;
    }
#endif
    inverse_means(mu, y, inv, f, n);
}

// One pixel's blocks H = sum (1/mu) dmu dmu^T and g = sum (1 - y/mu) dmu (half the
// expected Hessian and half the gradient of its deviance), split into F_aa, F_anu,
// F_nunu, g_a, g_nu; for the steps with the rate derivatives in the rate variables,
// for the covariance in lambda itself. The sums over samples are block_sums()'s.
double SharedDeviance::pixel_block(const State& s, const double* a, const double* y, Curvature curvature,
                                   BlockScratch& scratch, double* blk, const double* terms) const {
    const std::size_t n = model_.samples;
    const std::size_t w = l_ + q_;
    const bool in_variables = curvature == Curvature::step;
    double* built = scratch.cols.data();
    // Column c of the derivatives of the means: the basis columns and the ones of
    // the background are read where they are; the rate and shift columns, which
    // carry this pixel's amplitudes, are built in the scratch.
    const double** cols = scratch.columns.data();
    double* scales = scratch.scales.data();
    for (std::size_t j = 0; j < k_; ++j) {
        cols[j] = s.basis.columns.data() + j * n;
        cols[l_ + j] = built + j * n;
        scales[j] = a[j] * (in_variables ? rate_map_.slope(j, s.rates.data()) : 1.0);
    }
    if (l_ > k_) cols[k_] = scratch.ones.data();
    if (model_.fit_shift) cols[l_ + k_] = built + k_ * n;
    const PixelColumns columns{n,
                               k_,
                               s.basis.d_rate.data(),
                               model_.fit_shift ? s.basis.d_shift.data() : nullptr,
                               scales,
                               a,
                               scratch.mu.data(),
                               y,
                               built,
                               built + k_ * n,
                               scratch.inv.data(),
                               scratch.f.data(),
                               terms};
    double* sums = scratch.sums.data();
    const double terms_sum = pixel_sums(columns, cols, w, sums);
    for (std::size_t e = 0; e < scatter_.size() / 2; ++e) {
        blk[scatter_[2 * e]] = sums[e];
        blk[scatter_[2 * e + 1]] = sums[e];
    }
    return terms_sum;
}

/// Damped step by elimination of the pixel blocks; see the class comment.
bool SharedDeviance::step(double damping, double* p, double& predicted) {
    std::fill(valid_.begin(), valid_.end(), 1);
    const std::size_t cw = q_ * q_ + q_ + 1;
    // Pass 1: per pixel [X y] = F~_aa^-1 [F_anu g_a] (one solve for the q + 1 columns),
    // and F_nua X, F_nua y.
    const std::size_t r = q_ + 1;
    run_chunks(data_.pixels, chunks_, [&](std::size_t first, std::size_t last, std::size_t chunk) {
        RealVector fac(l_ * l_);
        for (std::size_t px = first; px < last; ++px) {
            if (cancelled(cancel_)) break;  // the run is discarded
            double* con = contrib_.data() + px * cw;
            std::fill(con, con + cw, 0.0);
            if (!active_[px] || held(px)) continue;
            const double* faa = cur_->blocks.data() + px * block_;
            const double* fan = faa + l_ * l_;
            const double* ga = fan + l_ * q_ + q_ * q_;
            double* xs = solved_.data() + px * l_ * r;  // l x (q + 1): X, then y in the last column
            std::copy(faa, faa + l_ * l_, fac.begin());
            for (std::size_t i = 0; i < l_; ++i) fac[i * l_ + i] += damping * damping_scale(faa[i * l_ + i]);
            if (!cholesky(fac.data(), l_)) {
                valid_[chunk] = 0;
                continue;
            }
            for (std::size_t i = 0; i < l_; ++i) {
                std::copy(fan + i * q_, fan + (i + 1) * q_, xs + i * r);
                xs[i * r + q_] = ga[i];
            }
            cholesky_solve_columns(fac.data(), l_, xs, r);
            for (std::size_t row = 0; row < q_; ++row) {
                for (std::size_t c = 0; c < r; ++c) {
                    double v = 0.0;
                    for (std::size_t i = 0; i < l_; ++i) v += fan[i * q_ + row] * xs[i * r + c];
                    con[c < q_ ? row * q_ + c : q_ * q_ + row] = v;
                }
            }
        }
    });
    for (auto v : valid_) {
        if (!v) return false;
    }
    RealVector schur(fnn_), rhs(gn_);
    for (std::size_t i = 0; i < q_; ++i) schur[i * q_ + i] += damping * damping_scale(fnn_[i * q_ + i]);
    for (std::size_t px = 0; px < data_.pixels; ++px) {
        const double* con = contrib_.data() + px * cw;
        for (std::size_t i = 0; i < q_ * q_; ++i) schur[i] -= con[i];
        for (std::size_t i = 0; i < q_; ++i) rhs[i] -= con[q_ * q_ + i];
    }
    if (!cholesky(schur.data(), q_)) return false;
    for (std::size_t i = 0; i < q_; ++i) p[i] = -rhs[i];
    cholesky_solve(schur.data(), q_, p);
    // Pass 2: each pixel's step and its share of the predicted decrease.
    run_chunks(data_.pixels, chunks_, [&](std::size_t first, std::size_t last, std::size_t) {
        for (std::size_t px = first; px < last; ++px) {
            if (cancelled(cancel_)) break;  // the run is discarded
            double* dp = p + q_ + px * l_;
            double* con = contrib_.data() + px * cw;
            if (!active_[px] || held(px)) {
                std::fill(dp, dp + l_, 0.0);
                con[cw - 1] = 0.0;
                continue;
            }
            const double* faa = cur_->blocks.data() + px * block_;
            const double* fan = faa + l_ * l_;
            const double* xs = solved_.data() + px * l_ * r;
            for (std::size_t i = 0; i < l_; ++i) {
                double v = xs[i * r + q_];
                for (std::size_t c = 0; c < q_; ++c) v += xs[i * r + c] * p[c];
                dp[i] = -v;
            }
            double pred = 0.0;
            for (std::size_t i = 0; i < l_; ++i) {
                double v = 0.0;
                for (std::size_t j = 0; j < l_; ++j) v += faa[i * l_ + j] * dp[j];
                double cross = 0.0;
                for (std::size_t c = 0; c < q_; ++c) cross += fan[i * q_ + c] * p[c];
                pred += dp[i] * v + 2.0 * dp[i] * cross +
                        2.0 * damping * damping_scale(faa[i * l_ + i]) * dp[i] * dp[i];
            }
            con[cw - 1] = pred;
        }
    });
    double total = 0.0;
    for (std::size_t px = 0; px < data_.pixels; ++px) total += contrib_[px * cw + cw - 1];
    for (std::size_t r = 0; r < q_; ++r) {
        double v = 0.0;
        for (std::size_t c = 0; c < q_; ++c) v += fnn_[r * q_ + c] * p[c];
        total += p[r] * v + 2.0 * damping * damping_scale(fnn_[r * q_ + r]) * p[r] * p[r];
    }
    predicted = total;
    return true;
}

void SharedDeviance::place_sums() {
    // Offsets in a pixel's blocks: F_aa, F_anu, F_nunu, g_a, g_nu.
    const std::size_t fan = l_ * l_, fnn = fan + l_ * q_, ga = fnn + q_ * q_, gn = ga + l_;
    const auto at = [&](std::size_t r, std::size_t c) -> std::size_t {
        if (r < l_ && c < l_) return r * l_ + c;
        if (r < l_) return fan + r * q_ + (c - l_);
        return fnn + (r - l_) * q_ + (c - l_);  // r, c >= l_: (r >= l_, c < l_) is stored as (c, r)
    };
    scatter_.clear();
    for (std::size_t r = 0; r < l_ + q_; ++r) {
        for (std::size_t c = 0; c <= r; ++c) {
            const bool cross = r >= l_ && c < l_;  // only its transpose is stored, in F_anu
            scatter_.push_back(cross ? at(c, r) : at(r, c));
            scatter_.push_back(at(c, r));
        }
        const std::size_t g = r < l_ ? ga + r : gn + (r - l_);
        scatter_.push_back(g);
        scatter_.push_back(g);
    }
}

namespace {

/// mu = b + a_1 c_1 + ... + a_K c_K, added in that order, in one walk over the samples.
template <std::size_t K>
[[gnu::always_inline]] inline void means_fused(const double* __restrict columns, const double* a, double b,
                                               std::size_t n, double* __restrict mu) {
    double coef[K];
    for (std::size_t j = 0; j < K; ++j) coef[j] = a[j];
    for (std::size_t i = 0; i < n; ++i) {
        double v = b;
        for (std::size_t j = 0; j < K; ++j) v += coef[j] * columns[j * n + i];
        mu[i] = v;
    }
}

[[gnu::always_inline]] inline void means_of(const double* columns, const double* a, double b, std::size_t k,
                                            std::size_t n, double* mu) {
    switch (k) {
        case 1: means_fused<1>(columns, a, b, n, mu); return;
        case 2: means_fused<2>(columns, a, b, n, mu); return;
        case 3: means_fused<3>(columns, a, b, n, mu); return;
        default: break;
    }
    for (std::size_t i = 0; i < n; ++i) mu[i] = b;
    for (std::size_t j = 0; j < k; ++j) {
        const double* c = columns + j * n;
        for (std::size_t i = 0; i < n; ++i) mu[i] += a[j] * c[i];
    }
}

#ifdef QUANDREL_X86_KERNELS
__attribute__((target("avx2"))) void means_avx2(const double* columns, const double* a, double b, std::size_t k,
                                                std::size_t n, double* mu) {
    means_of(columns, a, b, k, n, mu);
}
#endif

}  // namespace

void SharedDeviance::means(const State& s, const double* a, double* mu) const {
    const std::size_t n = model_.samples;
    const double b = model_.background_value + (l_ > k_ ? a[k_] : 0.0);
#ifdef QUANDREL_X86_KERNELS
    if (has_avx2()) {
        means_avx2(s.basis.columns.data(), a, b, k_, n, mu);
        return;
    }
#endif
    means_of(s.basis.columns.data(), a, b, k_, n, mu);
}

}  // namespace quandrel::engine::detail
