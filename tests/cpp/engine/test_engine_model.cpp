// The decay model of the fitting engine: the binned-exponential recursion against
// direct integration, the bin factors across their two formulas, the IRF shift,
// and the validation messages.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/engine_internal.hpp"
#include "quandrel_engine.hpp"

namespace {

namespace qe = quandrel::engine;
using qe::RealVector;

RealVector bin_starts(std::size_t n, double width, double start = 0.0) {
    RealVector t(n);
    for (std::size_t i = 0; i < n; ++i) t[i] = start + width * static_cast<double>(i);
    return t;
}

// Mean over bin i of the convolution of a unit-sum piecewise-constant IRF (density
// g_k / width on bin k) with exp(-rate t), integrated directly: the inner integral
// in closed form, the outer one by composite Simpson over `steps` pieces in long
// double (error ~ (width/steps)^4 rate^4 / 180).
std::vector<long double> direct_binned(const RealVector& g, double width, double rate, int steps) {
    const std::size_t n = g.size();
    std::vector<long double> out(n);
    const long double r = rate;
    const auto response = [&](long double x) {
        long double total = 0.0L;
        for (std::size_t k = 0; k < n; ++k) {
            const long double lo = std::min<long double>(static_cast<long double>(k) * width, x);
            const long double hi = std::min<long double>(static_cast<long double>(k + 1) * width, x);
            total += g[k] / width * (std::exp(-r * (x - hi)) - std::exp(-r * (x - lo))) / r;
        }
        return total;
    };
    for (std::size_t i = 0; i < n; ++i) {
        const long double a = static_cast<long double>(i) * width;
        const long double h = static_cast<long double>(width) / steps;
        long double sum = response(a) + response(a + width);
        for (int s = 1; s < steps; ++s) sum += (s % 2 == 1 ? 4.0L : 2.0L) * response(a + h * s);
        out[i] = sum * h / 3.0L / width;
    }
    return out;
}

TEST(EngineModel, BinnedIrfRecursionMatchesDirectIntegration) {
    const std::size_t n = 20;
    const double width = 0.05;
    RealVector irf(n, 0.0);
    // A peaked response with a tail, unit sum after the engine normalises it.
    for (std::size_t i = 0; i < n; ++i) irf[i] = std::exp(-0.5 * std::pow((static_cast<double>(i) - 5.0) / 1.3, 2));
    double sum = 0.0;
    for (double v : irf) sum += v;
    for (double& v : irf) v /= sum;
    qe::DecayModel model;
    model.times = bin_starts(n, width, 0.0);
    model.binned = true;
    model.irf = irf;
    // x = rate * width from 5e-5 (series) through 1 (the switch) to 10 (closed form).
    for (double rate : {1e-3, 2.0, 19.999, 20.001, 200.0}) {
        SCOPED_TRACE(rate);
        const qe::BasisValues b = qe::basis(model, {rate});
        const std::vector<long double> ref = direct_binned(irf, width, rate, 4000);
        long double peak = 0.0L;
        for (long double v : ref) peak = std::max(peak, v);
        for (std::size_t i = 0; i < n; ++i) {
            // Simpson with 4000 pieces: below 1e-12 of the peak for rate * width <= 10.
            EXPECT_NEAR(b.columns[i], static_cast<double>(ref[i]), 1e-12 * static_cast<double>(peak)) << i;
        }
    }
}

TEST(EngineModel, BinFactorsAreContinuousAcrossTheirTwoFormulas) {
    // rate * width crosses 1, where the series gives way to the closed forms: the
    // columns and rate derivatives on either side differ by their slope only.
    qe::DecayModel model;
    model.times = bin_starts(30, 0.1);
    model.binned = true;
    const double below = 10.0 * (1.0 - 1e-9);
    const double above = 10.0 * (1.0 + 1e-9);
    const qe::BasisValues lo = qe::basis(model, {below});
    const qe::BasisValues hi = qe::basis(model, {above});
    for (std::size_t i = 0; i < 30; ++i) {
        const double slope = lo.d_rate[i] * (above - below);
        EXPECT_NEAR(hi.columns[i], lo.columns[i] + slope, 1e-14 * std::abs(lo.columns[0])) << i;
    }
}

TEST(EngineModel, ShiftByWholeBinsMovesTheColumns) {
    // A shift of exactly two bins equals the unshifted columns two bins later.
    qe::DecayModel model;
    model.times = bin_starts(40, 0.25);
    model.binned = true;
    model.irf.assign(40, 0.0);
    model.irf[3] = 1.0;
    model.irf[4] = 0.5;
    const qe::BasisValues base = qe::basis(model, {0.7, 3.0});
    model.shift = 0.5;
    const qe::BasisValues moved = qe::basis(model, {0.7, 3.0});
    for (std::size_t i = 2; i < 40; ++i) {
        for (std::size_t j = 0; j < 2; ++j) EXPECT_EQ(moved.columns[i * 2 + j], base.columns[(i - 2) * 2 + j]);
    }
    EXPECT_EQ(moved.columns[0], 0.0);
}

TEST(EngineModel, PointSamplesInAnyOrderAndLateWindows) {
    // Samples in any order, far from t = 0: the columns are computed from the
    // earliest sample and scaled back once.
    qe::DecayModel model;
    model.times = {803.0, 800.0, 801.5};
    const RealVector mu = qe::evaluate(model, {0.5}, {1e300}, 0.0);
    EXPECT_NEAR(mu[1], 1e300 * std::exp(-400.0), 1e-13 * mu[1]);
    EXPECT_NEAR(mu[0] / mu[1], std::exp(-1.5), 1e-15);
    EXPECT_NEAR(mu[2] / mu[1], std::exp(-0.75), 1e-15);
}

TEST(EngineModel, InvalidModelsAreRejectedWithTheirMessage) {
    struct Case {
        const char* name;
        qe::DecayModel model;
        const char* message;
    };
    qe::DecayModel uneven;
    uneven.times = {0.0, 1.0, 2.5};
    uneven.binned = true;
    qe::DecayModel irf_points;
    irf_points.times = {0.0, 1.0};
    irf_points.irf = {1.0, 0.0};
    qe::DecayModel zero_irf;
    zero_irf.times = {0.0, 1.0};
    zero_irf.binned = true;
    zero_irf.irf = {0.0, 0.0};
    qe::DecayModel shift_alone;
    shift_alone.times = {0.0, 1.0};
    shift_alone.fit_shift = true;
    const Case cases[] = {
        {"empty", qe::DecayModel{}, "where: times must not be empty"},
        {"uneven", uneven, "where: bins must be uniform (times[i+1] - times[i] == times[1] - times[0])"},
        {"irf_points", irf_points, "where: an IRF needs binned=True"},
        {"zero_irf", zero_irf, "where: irf must not be all zeros"},
        {"shift_alone", shift_alone, "where: fit_shift=True needs an IRF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            qe::basis(c.model, {1.0}, "where");
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

// ---------------------------------------------------------------- dense algebra

TEST(EngineDense, InverseOfAWellConditionedMatrix) {
    // [[4, 2], [2, 3]]^-1 = [[3, -2], [-2, 4]] / 8, exact in binary.
    const double a[] = {4.0, 2.0, 2.0, 3.0};
    double inv[4];
    double scratch[8];
    ASSERT_TRUE(qe::detail::symmetric_inverse(a, 2, inv, scratch));
    EXPECT_DOUBLE_EQ(inv[0], 0.375);
    EXPECT_DOUBLE_EQ(inv[1], -0.25);
    EXPECT_DOUBLE_EQ(inv[2], -0.25);
    EXPECT_DOUBLE_EQ(inv[3], 0.5);
}

TEST(EngineDense, RankDeficientMatricesGiveInfinity) {
    // Exactly singular, numerically singular (condition ~1e15) and a zero diagonal.
    const std::vector<std::vector<double>> cases = {
        {1.0, 2.0, 2.0, 4.0},
        {1.0, 1.0 - 1e-15, 1.0 - 1e-15, 1.0},
        {0.0, 0.0, 0.0, 1.0},
    };
    for (const auto& a : cases) {
        double inv[4];
        double scratch[8];
        EXPECT_FALSE(qe::detail::symmetric_inverse(a.data(), 2, inv, scratch));
        for (double v : inv) EXPECT_TRUE(std::isinf(v) && v > 0);
    }
}

TEST(EngineDense, GramSchmidtFactorsAndDetectsDependentColumns) {
    // Columns (1, 1, 1, 1) and (0, 1, 2, 3): Q^T Q = I and Q R = A.
    const std::vector<double> a = {1.0, 1.0, 1.0, 1.0, 0.0, 1.0, 2.0, 3.0};
    std::vector<double> q = a;
    double r[4];
    ASSERT_TRUE(qe::detail::gram_schmidt(q.data(), 4, 2, r));
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_NEAR(q[i] * r[0], a[i], 1e-15);
        EXPECT_NEAR(q[i] * r[1] + q[4 + i] * r[3], a[4 + i], 1e-15);
    }
    EXPECT_NEAR(qe::detail::dot(q.data(), q.data() + 4, 4), 0.0, 1e-16);
    std::vector<double> dependent = {1.0, 2.0, 3.0, 2.0, 4.0, 6.0};
    EXPECT_FALSE(qe::detail::gram_schmidt(dependent.data(), 3, 2, r));
}

// Rows four at a time, with their partial sums as vector lanes: each result must be
// dot()'s bits, for lengths with and without a tail, any number of rows (a remainder
// of one to three) and rows given in any order.
TEST(EngineDense, DotsOfSeveralRowsAreTheBitsOfDot) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> value(-1.0, 1.0);
    const std::size_t stride = 37;
    std::vector<double> base(23 * stride), v(stride);
    for (double& x : base) x = value(rng) * std::exp(30.0 * value(rng));
    for (double& x : v) x = value(rng);
    for (std::size_t n : {0u, 1u, 3u, 4u, 7u, 8u, 33u, 37u}) {
        for (std::size_t count : {1u, 4u, 5u, 7u, 23u}) {
            std::vector<std::size_t> index(count);
            for (std::size_t k = 0; k < count; ++k) index[k] = (k * 5 + 3) % 23;
            std::vector<double> out(count);
            qe::detail::dots(base.data(), stride, index.data(), count, v.data(), n, out.data());
            for (std::size_t k = 0; k < count; ++k) {
                const double expected = qe::detail::dot(base.data() + index[k] * stride, v.data(), n);
                EXPECT_EQ(std::memcmp(&out[k], &expected, sizeof expected), 0) << n << " " << count << " " << k;
            }
        }
    }
}

}  // namespace
