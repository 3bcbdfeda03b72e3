// decompose_deflate: plain decays added one rate at a time, refined jointly.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "quandrel.hpp"
#include "test_signals.hpp"

namespace {

using quandrel::testing::linear_times;
using quandrel::testing::decays;
using quandrel::Components;
using quandrel::DecomposeConfig;
using quandrel::RealVector;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

void expect_same(const Components& a, const Components& b) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t j = 0; j < a.size(); ++j) {
        SCOPED_TRACE(j);
        EXPECT_EQ(a[j].amplitude, b[j].amplitude);
        EXPECT_EQ(a[j].rate, b[j].rate);
        EXPECT_EQ(a[j].significance, b[j].significance);
    }
}

// 2*exp(-0.5 t) on [0.1, 10]: the first candidate grid (0.025 .. 40) holds
// a rate near 0.5, the refinement lands on it, and the residual falls below
// E * 1e-6, so one component remains. Reference: the generating values.
TEST(DecomposeDeflate, RecoversSingleDecay) {
    const RealVector t = linear_times(100, 0.1, 10.0);
    const Components out = quandrel::decompose_deflate(t, decays(t, {{2.0, 0.5}}), DecomposeConfig(), 5, 1e-6);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_NEAR(out[0].amplitude, 2.0, 1e-6);
    EXPECT_NEAR(out[0].rate, 0.5, 1e-6);
    EXPECT_EQ(out[0].significance, 1.0);
    EXPECT_EQ(out[0].frequency, 0.0);
    EXPECT_EQ(out[0].phase, 0.0);
    EXPECT_EQ(out[0].decay_time, 1.0 / out[0].rate);
    EXPECT_EQ(out[0].log_time, std::log(out[0].decay_time));
}

// Two well separated decays, found one after the other; the residual
// criterion keeps both. Reference: the generating values (with 1e-6 the
// loop stops after two rates, refined to about 1e-3 relative).
TEST(DecomposeDeflate, RecoversTwoDecays) {
    const RealVector t = linear_times(300, 0.02, 20.0);
    const Components out =
        quandrel::decompose_deflate(t, decays(t, {{1.0, 0.2}, {3.0, 5.0}}), DecomposeConfig(), 5, 1e-6);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_NEAR(out[0].rate, 5.0, 5e-2);  // larger amplitude first
    EXPECT_NEAR(out[0].amplitude, 3.0, 1e-2);
    EXPECT_NEAR(out[1].rate, 0.2, 2e-3);
    EXPECT_NEAR(out[1].amplitude, 1.0, 1e-2);
    EXPECT_NEAR(out[0].significance + out[1].significance, 1.0, 1e-15);
}

// Vectors the routine cannot pair up are rejected before anything is read;
// empty t and f together are a signal without energy.
TEST(DecomposeDeflate, InputShapes) {
    struct Case {
        const char* name;
        RealVector t, f;
        const char* message;  // nullptr: empty result
    };
    const Case cases[] = {
        {"both empty", {}, {}, nullptr},
        {"t empty", {}, {1.0, 2.0}, "quandrel::decompose_deflate: t is empty but f is not"},
        {"f empty", {1.0, 2.0}, {}, "quandrel::decompose_deflate: f has fewer values than t"},
        {"f shorter", {1.0, 2.0, 3.0}, {1.0, 0.5}, "quandrel::decompose_deflate: f has fewer values than t"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.message == nullptr) {
            EXPECT_TRUE(quandrel::decompose_deflate(c.t, c.f, DecomposeConfig(), 5, 1e-6).empty());
            continue;
        }
        try {
            quandrel::decompose_deflate(c.t, c.f, DecomposeConfig(), 5, 1e-6);
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

// A longer f: its extra values count in the signal energy only. With a
// tolerance too small to matter the fits see the first m samples alone, so
// the result equals that of the truncated f; a tail holding 1e6 times the
// signal's energy lifts the stopping energy above the residual after the
// first component.
TEST(DecomposeDeflate, LongerFEntersOnlyTheEnergy) {
    const RealVector t = linear_times(200, 0.02, 20.0);
    const RealVector f = decays(t, {{1.0, 0.2}, {3.0, 5.0}});
    double energy = 0.0;
    for (const double v : f) energy += v * v;
    RealVector longer = f;
    longer.push_back(std::sqrt(energy * 1e6));
    DecomposeConfig keep_all;
    keep_all.use_aic = false;

    const Components reference = quandrel::decompose_deflate(t, f, keep_all, 5, 1e-300);
    ASSERT_GE(reference.size(), 2u);
    expect_same(quandrel::decompose_deflate(t, longer, keep_all, 5, 1e-300), reference);
    EXPECT_EQ(quandrel::decompose_deflate(t, longer, keep_all, 5, 1e-6).size(), 1u);
    EXPECT_GE(quandrel::decompose_deflate(t, f, keep_all, 5, 1e-6).size(), 2u);
}

// Out-of-range settings take their fallbacks: a budget below 1 is 5, a
// tolerance not above 0 is 1e-6; a tolerance above 1 stops before the first
// iteration; a budget of 1 or 2 caps the list.
TEST(DecomposeDeflate, SettingFallbacks) {
    const RealVector t = linear_times(200, 0.01, 30.0);
    const RealVector f = decays(t, {{1.0, 0.1}, {1.0, 1.0}, {1.0, 10.0}});
    DecomposeConfig keep_all;
    keep_all.use_aic = false;
    const Components five = quandrel::decompose_deflate(t, f, keep_all, 5, 1e-12);
    ASSERT_GE(five.size(), 3u);
    for (const int budget : {0, -3}) {
        SCOPED_TRACE(budget);
        expect_same(quandrel::decompose_deflate(t, f, keep_all, budget, 1e-12), five);
    }
    const Components default_tol = quandrel::decompose_deflate(t, f, keep_all, 5, 1e-6);
    for (const double tol : {0.0, -1.0}) {
        SCOPED_TRACE(tol);
        expect_same(quandrel::decompose_deflate(t, f, keep_all, 5, tol), default_tol);
    }
    EXPECT_TRUE(quandrel::decompose_deflate(t, f, keep_all, 5, 1.5).empty());
    for (const int budget : {1, 2}) {
        SCOPED_TRACE(budget);
        EXPECT_EQ(quandrel::decompose_deflate(t, f, keep_all, budget, 1e-12).size(),
                  static_cast<std::size_t>(budget));
    }
}

// Without the model-order cut the list is every component in significance
// order, significances summing to 1; the cut keeps a prefix of that list.
TEST(DecomposeDeflate, ModelOrderCutKeepsAPrefix) {
    const RealVector t = linear_times(200, 0.01, 30.0);
    // A weak third decay that the criterion (a factor e^6 in the residual)
    // does not pay for.
    const RealVector f = decays(t, {{1.0, 0.1}, {1.0, 1.0}, {1e-4, 10.0}});
    DecomposeConfig keep_all;
    keep_all.use_aic = false;
    const Components all = quandrel::decompose_deflate(t, f, keep_all, 5, 1e-15);
    const Components cut = quandrel::decompose_deflate(t, f, DecomposeConfig(), 5, 1e-15);
    ASSERT_GE(all.size(), 2u);
    double total = 0.0;
    for (std::size_t j = 0; j < all.size(); ++j) {
        total += all[j].significance;
        if (j > 0) {
            EXPECT_GE(all[j - 1].significance, all[j].significance);
        }
        EXPECT_EQ(all[j].frequency, 0.0);
    }
    EXPECT_NEAR(total, 1.0, 1e-12);
    ASSERT_LE(cut.size(), all.size());
    EXPECT_GE(cut.size(), 1u);
    expect_same(cut, Components(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(cut.size())));
}

// Nothing is validated beyond the shapes: zero signals give an empty list,
// NaN samples stop the search (no fit beats a NaN residual), a NaN
// tolerance never stops it early, a time of 0 makes the top rate infinite.
TEST(DecomposeDeflate, DegenerateInputsFlowThrough) {
    const RealVector t = linear_times(50, 0.1, 10.0);
    const RealVector f = decays(t, {{2.0, 0.5}});
    RealVector nan_f = f;
    nan_f[4] = kNaN;
    RealVector zero_t = t;
    zero_t[0] = 0.0;
    RealVector negative_t = t;
    negative_t[0] = -1.0;
    const DecomposeConfig cfg;
    EXPECT_TRUE(quandrel::decompose_deflate(t, RealVector(t.size(), 0.0), cfg, 5, 1e-6).empty());
    EXPECT_TRUE(quandrel::decompose_deflate(t, RealVector(t.size(), 1e-16), cfg, 5, 1e-6).empty());
    EXPECT_TRUE(quandrel::decompose_deflate(t, nan_f, cfg, 5, 1e-6).empty());
    const Components nan_tol = quandrel::decompose_deflate(t, f, cfg, 3, kNaN);
    EXPECT_GE(nan_tol.size(), 1u);
    EXPECT_LE(nan_tol.size(), 3u);
    EXPECT_NO_THROW(quandrel::decompose_deflate(zero_t, f, cfg, 5, 1e-6));
    EXPECT_NO_THROW(quandrel::decompose_deflate(negative_t, f, cfg, 5, 1e-6));
    EXPECT_NO_THROW(quandrel::decompose_deflate({1.0}, {1.0}, cfg, 5, 1e-6));
}

}  // namespace
