// The per-sample kernels of the global Poisson fit against plain loops written out
// here: the same bits through the processor's dispatch (AVX2 masks where it has
// them) for every kind of sample a trial point can produce, and the solve of several
// right-hand sides against one solve per column.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "engine/engine_internal.hpp"
#include "engine/log_array.hpp"
#include "engine/shared_deviance.hpp"

namespace {

namespace qd = quandrel::engine::detail;

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

/// Counts and means with every case the masks must sort: zero counts, zero, negative,
/// NaN and tiny means, on lengths that leave a tail after the vectors.
struct Samples {
    std::vector<double> y, mu;
};

Samples samples(std::size_t n, unsigned seed) {
    std::mt19937_64 rng(seed);
    std::poisson_distribution<int> counts(2.0);
    std::uniform_real_distribution<double> means(1e-3, 40.0);
    Samples s{std::vector<double>(n), std::vector<double>(n)};
    const double specials[] = {0.0, -0.0, -1e-300, -2.0, std::numeric_limits<double>::quiet_NaN(),
                               std::numeric_limits<double>::denorm_min(), 1e300};
    for (std::size_t i = 0; i < n; ++i) {
        s.y[i] = counts(rng);
        s.mu[i] = i % 5 == 3 ? specials[(i / 5) % 7] : means(rng);
    }
    return s;
}

TEST(GlobalKernels, DevianceTermsEqualThePlainLoopAndFlagInadmissibleMeans) {
    for (std::size_t n : {1u, 3u, 4u, 7u, 256u, 1001u}) {
        for (bool with_bad : {false, true}) {
            SCOPED_TRACE(testing::Message() << "n " << n << " inadmissible means " << with_bad);
            Samples s = samples(n, static_cast<unsigned>(n));
            if (!with_bad) {
                for (std::size_t i = 0; i < n; ++i) {
                    if (!(s.mu[i] > 0.0)) s.mu[i] = s.y[i] > 0.0 ? 1.5 : 0.0;  // zero means only where y = 0
                }
            }
            std::vector<double> ratio(n), logs(n), terms(n, -7.0);
            qd::log_ratios(s.y.data(), s.mu.data(), ratio.data(), logs.data(), n);
            const bool admissible = qd::deviance_terms(s.y.data(), s.mu.data(), logs.data(), terms.data(), n);
            bool want_admissible = true;
            for (std::size_t i = 0; i < n; ++i) {
                const double m = s.mu[i], y = s.y[i];
                double want = 0.0;
                if (m > 0.0) {
                    want = y > 0.0 ? m - y + y * logs[i] : m;
                } else if (m < 0.0 || y > 0.0 || std::isnan(m)) {
                    want_admissible = false;
                }
                EXPECT_TRUE(same_bits(terms[i], want)) << "i " << i << " mu " << m << " y " << y;
            }
            EXPECT_EQ(admissible, want_admissible);
            // Only the last sample inadmissible: a flag set in the tail loop, or in the last vector.
            if (with_bad) {
                Samples t = samples(n, 99);
                for (std::size_t i = 0; i < n; ++i) t.mu[i] = 2.0;
                t.mu[n - 1] = -1.0;
                qd::log_ratios(t.y.data(), t.mu.data(), ratio.data(), logs.data(), n);
                EXPECT_FALSE(qd::deviance_terms(t.y.data(), t.mu.data(), logs.data(), terms.data(), n));
            }
        }
    }
}

TEST(GlobalKernels, LogRatiosOnExtremeMeansEqualThePlainLoop) {
    // Ratios that underflow or overflow (means of 1e300 and of the smallest subnormal)
    // leave the logarithm's normal range: their values come from std::log.
    for (std::size_t n : {2u, 4u, 9u, 256u}) {
        for (bool extreme : {false, true}) {
            SCOPED_TRACE(testing::Message() << "n " << n << " extreme " << extreme);
            Samples s = samples(n, static_cast<unsigned>(7 * n));
            for (std::size_t i = 0; i < n; ++i) {
                if (!extreme && !(s.mu[i] > 1e-3 && s.mu[i] < 1e3)) s.mu[i] = 0.0;
            }
            if (extreme) {
                s.y[n - 1] = 5.0;
                s.mu[n - 1] = std::numeric_limits<double>::denorm_min();  // in the tail or the last vector
            }
            std::vector<double> ratio(n), logs(n), want_ratio(n), want(n);
            for (std::size_t i = 0; i < n; ++i) {
                want_ratio[i] = s.mu[i] > 0.0 && s.y[i] > 0.0 ? s.y[i] / s.mu[i] : 1.0;
            }
            qd::log_array(want_ratio.data(), want.data(), n);
            qd::log_ratios(s.y.data(), s.mu.data(), ratio.data(), logs.data(), n);
            for (std::size_t i = 0; i < n; ++i) {
                EXPECT_TRUE(same_bits(logs[i], want[i])) << "i " << i << " mu " << s.mu[i] << " y " << s.y[i];
            }
            if (extreme) {
                EXPECT_EQ(logs[n - 1], std::log(5.0 / std::numeric_limits<double>::denorm_min()));
            }
        }
    }
}

TEST(GlobalKernels, MeanInversesEqualThePlainLoop) {
    for (std::size_t n : {1u, 5u, 8u, 256u, 1003u}) {
        SCOPED_TRACE(testing::Message() << "n " << n);
        const Samples s = samples(n, static_cast<unsigned>(3 * n));
        std::vector<double> inv(n, -7.0), f(n, -7.0);
        qd::mean_inverses(s.mu.data(), s.y.data(), inv.data(), f.data(), n);
        for (std::size_t i = 0; i < n; ++i) {
            const double m = s.mu[i];
            const double want_inv = m > 0.0 ? 1.0 / m : 0.0;
            const double want_f = m > 0.0 ? 1.0 - s.y[i] * want_inv : 0.0;
            EXPECT_TRUE(same_bits(inv[i], want_inv)) << "i " << i << " mu " << m;
            EXPECT_TRUE(same_bits(f[i], want_f)) << "i " << i << " mu " << m;
        }
    }
}

TEST(GlobalKernels, SolveOfSeveralColumnsEqualsOneSolvePerColumn) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (std::size_t m : {1u, 2u, 3u, 5u}) {
        for (std::size_t r : {1u, 4u, 7u}) {
            SCOPED_TRACE(testing::Message() << "m " << m << " columns " << r);
            // A well-conditioned symmetric positive definite matrix, factored once.
            std::vector<double> a(m * m);
            for (std::size_t i = 0; i < m; ++i) {
                for (std::size_t j = 0; j <= i; ++j) a[i * m + j] = a[j * m + i] = 0.1 * u(rng);
                a[i * m + i] += 2.0;
            }
            ASSERT_TRUE(qd::cholesky(a.data(), m));
            std::vector<double> b(m * r);
            for (double& v : b) v = u(rng) * 1e3;
            std::vector<double> together = b;
            qd::cholesky_solve_columns(a.data(), m, together.data(), r);
            for (std::size_t c = 0; c < r; ++c) {
                std::vector<double> column(m);
                for (std::size_t i = 0; i < m; ++i) column[i] = b[i * r + c];
                qd::cholesky_solve(a.data(), m, column.data());
                for (std::size_t i = 0; i < m; ++i) EXPECT_TRUE(same_bits(together[i * r + c], column[i]));
            }
        }
    }
}

}  // namespace
