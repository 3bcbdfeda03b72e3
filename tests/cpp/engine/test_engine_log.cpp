// The vectorised logarithm of the Poisson deviances: within one unit in the last
// place of std::log over the whole range of doubles, std::log's values where the
// reduction does not apply, and the same bits through the processor's dispatch as
// through the plain loop.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "engine/log_array.hpp"

namespace {

namespace qd = quandrel::engine::detail;

std::int64_t ulps_apart(double a, double b) {
    std::int64_t ia = 0, ib = 0;
    std::memcpy(&ia, &a, sizeof a);
    std::memcpy(&ib, &b, sizeof b);
    return ia > ib ? ia - ib : ib - ia;
}

TEST(EngineLog, WithinOneUlpOfTheLibraryOverEveryBinade) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> exponent(-1022.0, 1023.0), near_one(-1e-3, 1e-3), unit(0.5, 2.0);
    std::vector<double> x;
    for (int i = 0; i < 200000; ++i) {
        x.push_back(std::exp2(exponent(rng)));
        x.push_back(1.0 + near_one(rng));  // where ln x is small and cancellation would show
        x.push_back(unit(rng));
    }
    // The edges of the reduction's interval, the normal range and exact powers of two.
    for (double v : {1.0, std::sqrt(0.5), std::sqrt(2.0), std::nextafter(std::sqrt(2.0), 0.0), 2.0, 0.5, 1024.0,
                     std::numeric_limits<double>::min(), std::numeric_limits<double>::max()}) {
        x.push_back(v);
    }
    std::vector<double> got(x.size());
    qd::log_array(x.data(), got.data(), x.size());
    std::int64_t worst = 0;
    for (std::size_t i = 0; i < x.size(); ++i) worst = std::max(worst, ulps_apart(got[i], std::log(x[i])));
    EXPECT_LE(worst, 1);
    double one = -1.0;
    const double x1 = 1.0;
    qd::log_array(&x1, &one, 1);
    EXPECT_EQ(one, 0.0);  // ln 1 is exactly 0: samples without a term add nothing
}

TEST(EngineLog, OutsideTheNormalRangeTheLibrarysValues) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<double> x = {0.0, -0.0, -1.0, inf, -inf, nan, std::numeric_limits<double>::denorm_min(),
                                   std::numeric_limits<double>::min() / 3.0};
    std::vector<double> got(x.size());
    qd::log_array(x.data(), got.data(), x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double want = std::log(x[i]);
        if (std::isnan(want)) {
            EXPECT_TRUE(std::isnan(got[i])) << x[i];
        } else {
            EXPECT_EQ(got[i], want) << x[i];
        }
    }
}

TEST(EngineLog, RatiosThroughTheDispatchEqualThePlainLoop) {
    // Counts and means as a deviance sees them, with zeros on either side; odd lengths
    // leave a tail after the widest vectors.
    for (std::size_t n : {1u, 3u, 7u, 256u, 1001u}) {
        std::mt19937_64 rng(n);
        std::poisson_distribution<int> counts(3.0);
        std::uniform_real_distribution<double> means(1e-3, 50.0);
        std::vector<double> y(n), mu(n), ratio(n), logs(n), plain(n), want(n);
        for (std::size_t i = 0; i < n; ++i) {
            y[i] = counts(rng);
            mu[i] = i % 11 == 5 ? 0.0 : means(rng);
            want[i] = mu[i] > 0.0 && y[i] > 0.0 ? y[i] / mu[i] : 1.0;
        }
        qd::log_ratios(y.data(), mu.data(), ratio.data(), logs.data(), n);
        qd::log_array(want.data(), plain.data(), n);
        for (std::size_t i = 0; i < n; ++i) {
            EXPECT_EQ(std::memcmp(&logs[i], &plain[i], sizeof(double)), 0) << "n " << n << " i " << i;
            if (!(mu[i] > 0.0 && y[i] > 0.0)) {
                EXPECT_EQ(logs[i], 0.0);
            }
        }
    }
}

}  // namespace
