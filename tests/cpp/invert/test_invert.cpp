// The inverse transforms: the exact Stehfest weights, the points each method asks
// for, closed-form pairs inverted by every method, the error estimate (growth of f
// beyond the times included), and the messages for unusable arguments.
#include "quandrel_invert.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace inv = quandrel::invert;
using inv::Complex;
using inv::Method;

void expect_invalid(const std::function<void()>& call, const std::string& message) {
    try {
        call();
        ADD_FAILURE() << "no exception, expected: " << message;
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), message);
    }
}

// F at every point of the plan, then the combination.
inv::Inversion invert(Method method, const std::vector<double>& t, const std::function<Complex(Complex)>& F,
                      int terms = 0) {
    const inv::Plan p = inv::plan(method, t, terms);
    std::vector<Complex> values;
    for (const Complex& s : p.points) values.push_back(F(s));
    return inv::combine(p, values);
}

std::vector<double> linspace(double a, double b, int n) {
    std::vector<double> out;
    for (int i = 0; i < n; ++i) out.push_back(a + (b - a) * i / (n - 1));
    return out;
}

TEST(StehfestWeights, AreTheExactRationalsRoundedOnce) {
    // The exact V_k for N = 16, rounded to double, made with Python's fractions:
    //   h = N//2; V_k = (-1)**(k+h) * sum(Fraction(j**h * factorial(2*j), factorial(h-j)
    //       * factorial(j) * factorial(j-1) * factorial(k-j) * factorial(2*j-k))
    //       for j in range((k+1)//2, min(k, h)+1)); print(float(V_k).hex())
    // (the same holds for every even N up to 20).
    const double exact[] = {
        -0x1.a01a01a01a01ap-12, 0x1.111e11e11e11ep+1,  -0x1.1382222222222p+9,  0x1.05b8527d27d28p+15,
        -0x1.8ccf238e38e39p+19, 0x1.33802f8888889p+23, -0x1.1764c9be93e94p+26, 0x1.435a3b012b12bp+28,
        -0x1.f5e3d4823a83bp+29, 0x1.0d4b9da12aaabp+31, -0x1.9546abc0ddddep+31, 0x1.ab0fb63b66666p+31,
        -0x1.34ee1f82bbbbcp+31, 0x1.248d2d9311111p+30, -0x1.46db6db6db6dbp+28, 0x1.46db6db6db6dbp+25,
    };
    const std::vector<double> V = inv::stehfest_weights(16);
    ASSERT_EQ(V.size(), 16u);
    for (std::size_t k = 0; k < V.size(); ++k) EXPECT_EQ(V[k], exact[k]) << "V_" << k + 1;
    // N = 2: V = (2, -2), the Post-Widder difference.
    EXPECT_EQ(inv::stehfest_weights(2), (std::vector<double>{2.0, -2.0}));
    for (int n : {0, 3, 22}) {
        expect_invalid([n] { inv::stehfest_weights(n); },
                       "quandrel::invert::stehfest_weights: n must be even and between 2 and 20, got " +
                           std::to_string(n));
    }
}

TEST(InversionPlan, PointsOfEachMethod) {
    const double pi = std::acos(-1.0), ln2 = std::log(2.0);
    // de Hoog: groups of times in (t_max/3, t_max], 2M + 1 points gamma + i k pi/T on
    // the line gamma = -ln(1e-14)/(2T), T = 2 t_max (3 t_max for the check's series),
    // then 12 probes on the same line at 2^j times the band's end 2M pi/T.
    for (const double factor : {2.0, 3.0}) {
        SCOPED_TRACE(factor);
        const inv::Plan d = inv::plan(Method::dehoog, {1.2, 2.5, 3.0, 0.9}, 6, factor);
        ASSERT_EQ(d.groups.size(), 2u);
        EXPECT_EQ(d.groups[0].members, (std::vector<std::size_t>{2, 1, 0}));
        EXPECT_EQ(d.groups[1].members, (std::vector<std::size_t>{3}));
        ASSERT_EQ(d.points.size(), 2u * 25u);
        for (std::size_t g = 0; g < 2; ++g) {
            const double T = factor * (g == 0 ? 3.0 : 0.9);
            const double gamma = -std::log(1e-14) / (2.0 * T);
            EXPECT_EQ(d.groups[g].period, T);
            EXPECT_EQ(d.groups[g].first_point, 25 * g);
            for (std::size_t k = 0; k < 13; ++k) {
                EXPECT_EQ(d.points[25 * g + k], Complex(gamma, pi * static_cast<double>(k) / T));
            }
            for (int j = 1; j <= 12; ++j) {
                EXPECT_EQ(d.points[25 * g + 12 + static_cast<std::size_t>(j)], Complex(gamma, std::ldexp(12 * pi / T, j)));
            }
        }
    }
    EXPECT_EQ(inv::plan(Method::dehoog, {1.0}, 6).points, inv::plan(Method::dehoog, {1.0}, 6, 2.0).points);
    // Stehfest: k ln2/t on the real axis; Talbot and Euler: their nodes scaled by 1/t,
    // n + (n - 2) and (2M + 1) + (2M - 3) per time.
    const inv::Plan s = inv::plan(Method::stehfest, {2.0}, 4);
    EXPECT_EQ(s.points, (std::vector<Complex>{{ln2 / 2, 0}, {2 * ln2 / 2, 0}, {3 * ln2 / 2, 0}, {4 * ln2 / 2, 0}}));
    const inv::Plan t1 = inv::plan(Method::talbot, {1.0, 4.0}, 8), e1 = inv::plan(Method::euler, {1.0, 4.0}, 5);
    ASSERT_EQ(t1.points.size(), 2u * 14u);
    ASSERT_EQ(e1.points.size(), 2u * 18u);
    for (std::size_t k = 0; k < 14; ++k) EXPECT_EQ(t1.points[14 + k], t1.points[k] / 4.0);
    for (std::size_t k = 0; k < 18; ++k) EXPECT_EQ(e1.points[18 + k], e1.points[k] / 4.0);
    EXPECT_EQ(e1.points[0], Complex(5 * std::log(10.0) / 3, 0.0));
}

struct Pair {
    const char* name;
    std::function<Complex(Complex)> F;
    std::function<double(double)> f;
    double t_min, t_max;
};

const Pair pairs[] = {
    {"exp", [](Complex s) { return 1.0 / (s + 1.0); }, [](double t) { return std::exp(-t); }, 0.1, 10},
    {"inverse-sqrt", [](Complex s) { return 1.0 / std::sqrt(s); },
     [](double t) { return 1.0 / std::sqrt(std::acos(-1.0) * t); }, 0.1, 10},
    {"ramp", [](Complex s) { return 1.0 / (s * s); }, [](double t) { return t; }, 0.1, 10},
    {"t-exp", [](Complex s) { return 1.0 / ((s + 2.0) * (s + 2.0)); }, [](double t) { return t * std::exp(-2 * t); },
     0.1, 10},
    {"erfc", [](Complex s) { return std::exp(-std::sqrt(s)) / s; },
     [](double t) { return std::erfc(1 / (2 * std::sqrt(t))); }, 0.1, 10},
    {"sin", [](Complex s) { return 1.0 / (s * s + 1.0); }, [](double t) { return std::sin(t); }, 0.5, 20},
};

TEST(Inversion, ClosedFormPairs) {
    // Largest error / max|f| on 40 times; measured: de Hoog <= 5e-13 (sin t 2e-12),
    // Talbot <= 2e-14, Euler <= 1e-10, Stehfest <= 2e-4 (sin t: de Hoog only). The
    // bounds leave room for libm's exp and sqrt differing in the last bit, which de
    // Hoog's qd table amplifies ~1e4-fold; its bound is the target, 1e-11.
    struct Bound {
        Method method;
        double bound;
    };
    for (const Bound& b : {Bound{Method::dehoog, 1e-11}, Bound{Method::talbot, 1e-12}, Bound{Method::euler, 1e-9},
                           Bound{Method::stehfest, 2e-3}}) {
        for (const Pair& p : pairs) {
            if (std::string(p.name) == "sin" && b.method != Method::dehoog) continue;
            SCOPED_TRACE(std::string(inv::method_name(b.method)) + " " + p.name);
            const std::vector<double> t = linspace(p.t_min, p.t_max, 40);
            const inv::Inversion r = invert(b.method, t, p.F);
            double scale = 0.0, worst = 0.0;
            for (std::size_t i = 0; i < t.size(); ++i) {
                scale = std::max(scale, std::abs(p.f(t[i])));
                worst = std::max(worst, std::abs(r.f[i] - p.f(t[i])));
                EXPECT_GE(r.error[i], 0.0);
            }
            EXPECT_LE(worst, b.bound * scale);
        }
    }
}

TEST(Inversion, RepeatsExactly) {
    const std::vector<double> t = linspace(0.1, 10, 17);
    for (Method m : {Method::dehoog, Method::talbot, Method::euler, Method::stehfest}) {
        const inv::Inversion a = invert(m, t, pairs[1].F), b = invert(m, t, pairs[1].F);
        EXPECT_EQ(a.f, b.f);
        EXPECT_EQ(a.error, b.error);
    }
}

TEST(Inversion, GrowthBeyondTheTimesIsInTheEstimate) {
    // e^t at t = 5: de Hoog's aliasing error e^(-2 gamma T) e^(t + 2T), with
    // gamma T = -ln(1e-14)/2 and T = 10, is 1e-14 e^25 = 7.2e-4; the estimate, read
    // from the series continued past the group, matches it within a factor of two
    // and is almost all aliasing.
    const auto F = [](Complex s) { return 1.0 / (s - 1.0); };
    const inv::Inversion r = invert(Method::dehoog, {5.0}, F);
    const double actual = std::abs(r.f[0] - std::exp(5.0));
    EXPECT_NEAR(actual, 1e-14 * std::exp(25.0), 0.05 * actual);
    EXPECT_GT(r.error[0], 0.5 * actual);
    EXPECT_LT(r.error[0], 2.0 * actual);
    EXPECT_GT(r.aliasing[0], 0.99 * r.error[0]);
    // e^t on [0.1, 1]: the damping outweighs the growth; accurate, estimate small.
    const std::vector<double> t = linspace(0.1, 1.0, 10);
    const inv::Inversion small = invert(Method::dehoog, t, F);
    for (std::size_t i = 0; i < t.size(); ++i) {
        EXPECT_NEAR(small.f[i], std::exp(t[i]), 1e-12 * std::exp(t[i]));
        EXPECT_LT(small.error[i], 1e-10);
    }
    // A bounded f has no aliasing term beyond rounding.
    const inv::Inversion bounded = invert(Method::dehoog, {1.0, 2.0}, pairs[0].F);
    EXPECT_LT(bounded.aliasing[0], 1e-15);
    EXPECT_EQ(invert(Method::talbot, {5.0}, F).aliasing[0], 0.0);
}

TEST(Inversion, OscillationBeyondTheBandHasNoFiniteEstimate) {
    // sin t at t = 1000: the series of 32 terms samples F up to 64 pi/T = 0.05, where
    // F = 1/(s^2 + 1) is flat; the poles at +-i lie beyond it. The probes see |F| rise
    // beyond the band, so the estimate is infinite instead of the 1e-13 that the two
    // approximants (both near 0) agree on. At t = 5 the band holds the poles.
    const inv::Inversion far = invert(Method::dehoog, {1000.0}, pairs[5].F);
    EXPECT_TRUE(std::isinf(far.error[0]));
    const inv::Inversion near = invert(Method::dehoog, {5.0}, pairs[5].F);
    EXPECT_LT(std::abs(near.f[0] - std::sin(5.0)), near.error[0] + 1e-15);
    EXPECT_LT(near.error[0], 1e-10);
}

TEST(Inversion, ZeroTransformGivesZero) {
    // F = 0 everywhere: de Hoog's quotients would be 0/0; f = 0 with no error.
    for (Method m : {Method::dehoog, Method::talbot, Method::euler, Method::stehfest}) {
        const inv::Inversion r = invert(m, {0.5, 3.0}, [](Complex) { return Complex(0.0, 0.0); });
        EXPECT_EQ(r.f, (std::vector<double>{0.0, 0.0}));
        EXPECT_EQ(r.error, (std::vector<double>{0.0, 0.0}));
    }
}

TEST(Inversion, NonFiniteValuesGiveNonFiniteResultsNotCrashes) {
    // The package refuses such values before combine(); here they must only propagate.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (Method m : {Method::dehoog, Method::talbot, Method::euler, Method::stehfest}) {
        const inv::Inversion r = invert(m, {1.0}, [nan](Complex) { return Complex(nan, 0.0); });
        EXPECT_FALSE(std::isfinite(r.f[0]));
    }
}

TEST(Inversion, ExtremeTimesRunWithoutUndefinedBehaviour) {
    // At t = 1e300 de Hoog's coefficients F(gamma + i k pi/T) are all ~1 and the qd
    // table breaks down (differences of equal quotients); near the largest double T
    // overflows. Results may be meaningless (the package warns), but the sanitizer
    // build must see no overflowing conversion or out-of-range access.
    for (Method m : {Method::dehoog, Method::talbot, Method::euler, Method::stehfest}) {
        for (double t : {1e-300, 1e300, 1.7e308}) {
            SCOPED_TRACE(std::string(inv::method_name(m)) + " t = " + std::to_string(t));
            const inv::Inversion r = invert(m, {t}, pairs[0].F);
            ASSERT_EQ(r.f.size(), 1u);
            if (std::isfinite(r.f[0])) {
                EXPECT_LE(std::abs(r.f[0]), 2.0);
            }
        }
    }
}

TEST(InversionPlan, RejectsBadTimesTermsAndValueCounts) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    expect_invalid([] { inv::plan(Method::dehoog, {}, 0); }, "quandrel::invert::plan (dehoog): no times");
    for (double bad : {0.0, -1.0, nan, inf}) {
        expect_invalid([bad] { inv::plan(Method::talbot, {1.0, bad}, 0); },
                       "quandrel::invert::plan (talbot): times must be positive and finite");
    }
    expect_invalid([] { inv::plan(Method::dehoog, {1.0}, 5); },
                   "quandrel::invert::plan (dehoog): terms must be between 6 and 60, got 5");
    expect_invalid([] { inv::plan(Method::euler, {1.0}, 31); },
                   "quandrel::invert::plan (euler): terms must be between 4 and 30, got 31");
    expect_invalid([] { inv::plan(Method::stehfest, {1.0}, 15); },
                   "quandrel::invert::plan (stehfest): terms must be even and between 4 and 20, got 15");
    expect_invalid([] { inv::plan(Method::talbot, {1.0}, -3); },
                   "quandrel::invert::plan (talbot): terms must be between 4 and 40, got -3");
    for (double factor : {0.5, 4.5, std::numeric_limits<double>::quiet_NaN()}) {
        expect_invalid([factor] { inv::plan(Method::dehoog, {1.0}, 0, factor); },
                       "quandrel::invert::plan (dehoog): period_factor must be between 1 and 4");
    }
    expect_invalid([] { inv::parse_method("weeks"); },
                   "quandrel::invert: unknown method 'weeks' (dehoog, talbot, euler or stehfest)");
    const inv::Plan p = inv::plan(Method::stehfest, {1.0}, 4);
    expect_invalid([&p] { inv::combine(p, std::vector<Complex>(3)); },
                   "quandrel::invert::combine: 3 values for 4 points");
    for (const char* name : {"dehoog", "talbot", "euler", "stehfest"}) {
        EXPECT_STREQ(inv::method_name(inv::parse_method(name)), name);
        const inv::TermRange r = inv::term_range(inv::parse_method(name));
        EXPECT_EQ(inv::plan(inv::parse_method(name), {1.0}, 0).terms, r.fallback);
    }
}

}  // namespace
