// De Hoog, Knight & Stokes (1982), SIAM J. Sci. Stat. Comput. 3:357: the Bromwich
// integral on the line Re s = gamma discretised as a Fourier series of period 2T,
//   f(t) ~ e^(gamma t)/T [a_0/2 + sum_k Re(a_k z^k)],  a_k = F(gamma + i k pi/T),  z = e^(i pi t/T),
// whose partial sums are accelerated by the diagonal Pade approximant that the
// quotient-difference algorithm builds as a continued fraction in z, closed by
// the authors' improved remainder. The coefficients depend on F only, so one
// series serves every time t < 2T; times are grouped within a factor of three so
// that each series is used where it is accurate (t between T/6 and T/2).
//
// A series samples F only up to the frequency 2M pi/T, which shrinks as t grows.
// An f that oscillates (F with singularities near +-i omega) is invisible to a
// series whose band ends below omega: F looks smooth there, and every approximant
// agrees on a wrong value (sin t at t = 100 inverts to 0 with an estimate of 1e-12).
// So the series is accepted only where |F| has stopped rising before the band
// ends (its last quarter stays below its largest value before) and stays below
// that beyond it, probed on the same line at 2, 4, ... 2^probe_count times the
// band's end; otherwise F has structure the series does not resolve, and the error
// of the group's values is unbounded (infinite estimate). F of an ordinary f falls
// off beyond its features, so a resolved series passes.
#include "invert/methods.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <limits>
#include <numeric>

namespace quandrel::invert::detail {
namespace {

// A group holds the times in (t_max/3, t_max].
constexpr double group_ratio = 3.0;
// Relative size of the discretisation (aliasing) error e^(-2 gamma T) f(t + 2T):
// gamma = -ln(alias_target)/(2T). Smaller values amplify rounding by e^(gamma t).
constexpr double alias_target = 1e-14;
// The error estimate compares the approximant of order M with that of order M - 4.
constexpr int estimate_order_step = 4;
// The aliasing estimate reads the continued series beyond the group, at these
// multiples of T, to follow a growing f (two samples at each end of the span, so
// that a zero of an oscillating f does not pass for growth); values there below
// rounding_margin times the rounding level eps e^(gamma t)/T sum|a_k| are noise.
constexpr std::array<double, 4> beyond_at = {1.0, 1.125, 1.375, 1.5};
constexpr double rounding_margin = 100.0;
// Probes of F beyond the band, at 2^j times its end frequency, j = 1..probe_count:
// up to 4096 times the band, past the features of F that the series of the
// smallest times of a call usually sees.
constexpr std::size_t probe_count = 12;

// The qd table amplifies rounding errors by ~1e4 at M = 30 (the rhombus rules
// subtract nearly equal quotients); carried in extended precision it leaves the
// error set by F's values alone (5e-13 instead of 1e-11 for 1/sqrt(s)). Where long
// double is double (MSVC, Apple arm64) the accuracy is the lower one.
// Plain formulas: std::complex's operators check every product and quotient for
// infinities through a library call, which made the table several times slower.
struct Wide {
    long double re = 0.0L;
    long double im = 0.0L;
};
Wide operator+(Wide a, Wide b) { return {a.re + b.re, a.im + b.im}; }
Wide operator-(Wide a, Wide b) { return {a.re - b.re, a.im - b.im}; }
Wide operator-(Wide a) { return {-a.re, -a.im}; }
Wide operator*(Wide a, Wide b) { return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }
Wide operator*(long double x, Wide a) { return {x * a.re, x * a.im}; }
// Quotient through |b|^2 with one division: in long double (range 1e+-4932) the
// square of any value built from doubles neither overflows nor underflows.
Wide operator/(Wide a, Wide b) {
    const long double inv = 1.0L / (b.re * b.re + b.im * b.im);
    return {(a.re * b.re + a.im * b.im) * inv, (a.im * b.re - a.re * b.im) * inv};
}

// long double to double; beyond double's range (a breakdown of the qd table, where
// the conversion itself would be undefined) it gives infinity.
double narrow(long double x) {
    const long double limit = std::numeric_limits<double>::max();
    if (x > limit) return std::numeric_limits<double>::infinity();
    if (x < -limit) return -std::numeric_limits<double>::infinity();
    return static_cast<double>(x);  // NaN passes through
}

// Continued-fraction coefficients d_0..d_2M of the Pade approximant to
// sum_k a_k z^k (a_0 already halved), by the rhombus rules of the qd algorithm.
std::vector<Wide> qd_coefficients(const std::vector<Wide>& a, int M) {
    const auto n = static_cast<std::size_t>(2 * M);
    std::vector<Wide> d(n + 1);
    std::vector<Wide> q(n), e(n + 1);
    for (std::size_t i = 0; i < n; ++i) q[i] = a[i + 1] / a[i];
    d[0] = a[0];
    for (std::size_t r = 1; r <= static_cast<std::size_t>(M); ++r) {
        for (std::size_t i = 0; i + 2 * r <= n; ++i) e[i] = q[i + 1] - q[i] + e[i + 1];
        d[2 * r - 1] = -q[0];
        d[2 * r] = -e[0];
        for (std::size_t i = 0; i + 2 * r + 1 <= n; ++i) q[i] = q[i + 1] * e[i + 1] / e[i];
    }
    return d;
}

// The continued fraction d_0/(1 + d_1 z/(1 + d_2 z/(1 + ... d_(2m-1) z/(1 + R)))) of
// order m at z_j = e^(i phase_j), closed by the remainder R = h (sqrt(1 + d_2m z/h^2) - 1),
// h = (1 + (d_(2m-1) - d_2m) z)/2, and evaluated from its tail,
//   u = R,  u = d_k z/(1 + u) for k = 2m-1..1,  value = d_0/(1 + u).
// Backward, in double, it keeps the accuracy that the forward recurrence for the
// Pade numerator and denominator keeps only in extended precision (those cancel).
// The quotients are scale-free (only d_0 carries the size of F), so |1 + u|^2 stays
// far from overflow. The inner loop runs over the points, for the vector units.
std::vector<double> continued_fraction(const std::vector<Complex>& d, int m, const std::vector<double>& zr,
                                       const std::vector<double>& zi) {
    const std::size_t n = static_cast<std::size_t>(2 * m), count = zr.size();
    std::vector<double> ur(count), ui(count);
    for (std::size_t j = 0; j < count; ++j) {
        const Complex z(zr[j], zi[j]);
        const Complex h = 0.5 * (1.0 + (d[n - 1] - d[n]) * z);
        const Complex x = d[n] * z / (h * h);
        const Complex R = h * x / (std::sqrt(1.0 + x) + 1.0);  // h (sqrt(1 + x) - 1) without cancellation
        ur[j] = R.real();
        ui[j] = R.imag();
    }
    for (std::size_t k = n - 1; k >= 1; --k) {
        const double dr = d[k].real(), di = d[k].imag();
        for (std::size_t j = 0; j < count; ++j) {
            const double nr = dr * zr[j] - di * zi[j], ni = dr * zi[j] + di * zr[j];  // d_k z
            const double br = 1.0 + ur[j], bi = ui[j];
            const double inv = 1.0 / (br * br + bi * bi);
            ur[j] = (nr * br + ni * bi) * inv;
            ui[j] = (ni * br - nr * bi) * inv;
        }
    }
    std::vector<double> value(count);
    for (std::size_t j = 0; j < count; ++j) value[j] = (d[0] / Complex(1.0 + ur[j], ui[j])).real();
    return value;
}

}  // namespace

void dehoog_points(Plan& plan) {
    const std::size_t series = static_cast<std::size_t>(2 * plan.terms + 1);
    std::vector<std::size_t> order(plan.t.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), [&](std::size_t i, std::size_t j) { return plan.t[i] > plan.t[j]; });
    const double pi = std::acos(-1.0);
    for (std::size_t next = 0; next < order.size();) {
        SeriesGroup g;
        const double t_max = plan.t[order[next]];
        while (next < order.size() && plan.t[order[next]] * group_ratio > t_max) g.members.push_back(order[next++]);
        g.period = plan.period_factor * t_max;  // 2 t_max: the period the authors recommend
        g.gamma = -std::log(alias_target) / (2.0 * g.period);
        g.first_point = plan.points.size();
        for (std::size_t k = 0; k < series; ++k) {
            plan.points.emplace_back(g.gamma, pi * static_cast<double>(k) / g.period);
        }
        const double band = pi * static_cast<double>(series - 1) / g.period;
        for (std::size_t j = 1; j <= probe_count; ++j) plan.points.emplace_back(g.gamma, std::ldexp(band, static_cast<int>(j)));
        plan.groups.push_back(std::move(g));
    }
}

Inversion dehoog_combine(const Plan& plan, const std::vector<Complex>& values) {
    const int M = plan.terms;
    const int M_reduced = M - estimate_order_step;
    const std::size_t n_t = plan.t.size();
    Inversion out{std::vector<double>(n_t), std::vector<double>(n_t), std::vector<double>(n_t)};
    const double pi = std::acos(-1.0);
    const double eps = std::numeric_limits<double>::epsilon();
    for (const SeriesGroup& g : plan.groups) {
        std::vector<Wide> a;
        double magnitude = 0.0;  // sum |a_k|: the size of the terms whose rounding errors add up
        for (std::size_t k = 0; k <= 2 * static_cast<std::size_t>(M); ++k) {
            const Complex ak = values[g.first_point + k];
            a.push_back({ak.real(), ak.imag()});
            magnitude += std::abs(ak);
        }
        a[0] = 0.5L * a[0];
        // F identically zero on the line: f = 0 with no error (the qd quotients would be 0/0).
        if (magnitude == 0.0) continue;
        // |F| at the end of the band (its last quarter) above its largest value before,
        // or anywhere beyond the band above its largest value in it: F still rises
        // where the series stops, towards structure it does not resolve.
        const auto n_series = 2 * static_cast<std::size_t>(M) + 1;
        const std::size_t last_quarter = n_series - n_series / 4;
        double before_end = 0.0, at_end = 0.0, beyond_band = 0.0;
        for (std::size_t k = 0; k < n_series; ++k) {
            double& top = k < last_quarter ? before_end : at_end;
            top = std::max(top, std::abs(values[g.first_point + k]));
        }
        for (std::size_t j = 0; j < probe_count; ++j) {
            beyond_band = std::max(beyond_band, std::abs(values[g.first_point + n_series + j]));
        }
        const bool resolved = !(at_end > before_end || beyond_band > std::max(before_end, at_end));
        std::vector<Complex> d;
        for (const Wide& dk : qd_coefficients(a, M)) d.emplace_back(narrow(dk.re), narrow(dk.im));
        // The series at the group's times and, for the aliasing estimate, beyond them.
        std::vector<double> t(beyond_at.begin(), beyond_at.end());
        for (double& ti : t) ti *= g.period;
        for (std::size_t i : g.members) t.push_back(plan.t[i]);
        std::vector<double> zr, zi;
        for (double ti : t) {
            zr.push_back(std::cos(pi * ti / g.period));
            zi.push_back(std::sin(pi * ti / g.period));
        }
        const std::vector<double> full = continued_fraction(d, M, zr, zi);
        const std::vector<double> reduced = continued_fraction(d, M_reduced, zr, zi);
        // |f| beyond the group, less what rounding alone makes of it.
        std::array<double, beyond_at.size()> beyond{};
        for (std::size_t k = 0; k < beyond.size(); ++k) {
            const double scale = std::exp(g.gamma * t[k]) / g.period;
            beyond[k] = std::max(0.0, std::abs(scale * full[k]) - rounding_margin * eps * scale * magnitude);
        }
        const double near = std::max(beyond[0], beyond[1]), far = std::max(beyond[2], beyond[3]);
        // Growth e^(ct) from the first two samples to the last two (c = 2 gamma when f
        // only rises above rounding there: the series cannot resolve it).
        const double span = 0.5 * (t[2] + t[3] - t[0] - t[1]);
        double rate = 0.0;
        if (far > near) rate = near > 0.0 ? std::log(far / near) / span : 2.0 * g.gamma;
        for (std::size_t j = beyond.size(); j < t.size(); ++j) {
            const std::size_t i = g.members[j - beyond.size()];
            const double scale = std::exp(g.gamma * t[j]) / g.period;
            out.f[i] = scale * full[j];
            // Rounding: eps per term of the series, accumulated over the 2M levels of
            // the continued fraction like a random walk.
            const double rounding = std::sqrt(2.0 * M) * eps * scale * magnitude;
            // Aliasing e^(-2 gamma T) f(t + 2T), f continued from the last sample at the rate c.
            out.aliasing[i] = alias_target * far * std::exp(rate * (t[j] + 2.0 * g.period - t[3]));
            out.error[i] = std::abs(scale * (full[j] - reduced[j])) + rounding + out.aliasing[i];
            if (!resolved) out.error[i] = std::numeric_limits<double>::infinity();
        }
    }
    return out;
}

}  // namespace quandrel::invert::detail
