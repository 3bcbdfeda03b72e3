// The decay model: validation, the basis columns with their derivatives (point
// samples, bins, bins convolved with a shifted IRF) and the model values.
#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

#include "engine_internal.hpp"

namespace quandrel::engine {
namespace detail {
namespace {

[[noreturn]] void fail(const char* where, const std::string& what) {
    throw std::invalid_argument(std::string(where) + ": " + what);
}

// 1e-6: bin starts from a float time axis (arange, linspace) repeat the first
// width to ~1e-12 relative; anything beyond this is a different width.
constexpr double kUniformTolerance = 1e-6;

// Bins between exact exponentials in the product recursion of binned decays.
constexpr std::size_t kReseed = 16;

/// E = exp(-x), phi = (1 - E)/x, psi = (1 - phi)/x and their x-derivatives.
struct BinFactors {
    double e, phi, dphi, psi, dpsi;
};

// Below x = 1 the closed forms of phi', psi and psi' cancel, so their Taylor series
// are summed instead: phi = sum (-x)^k/(k+1)!, psi = sum (-x)^k/(k+2)!; 20 terms
// reach 1/22! < 1e-21 at x = 1.
BinFactors bin_factors(double x) {
    BinFactors f{};
    f.e = std::exp(-x);
    if (x < 1.0) {
        double power = 1.0;  // (-x)^k
        double fact1 = 1.0;  // (k+1)!
        double fact2 = 2.0;  // (k+2)!
        f.phi = 0.0;
        f.psi = 0.0;
        f.dphi = 0.0;
        f.dpsi = 0.0;
        double power_m1 = 0.0;  // (-1)^k x^(k-1) * k, derivative of (-x)^k
        for (int k = 0; k < 20; ++k) {
            f.phi += power / fact1;
            f.psi += power / fact2;
            f.dphi += power_m1 / fact1;
            f.dpsi += power_m1 / fact2;
            power_m1 = -static_cast<double>(k + 1) * power;
            power *= -x;
            fact1 *= static_cast<double>(k + 2);
            fact2 *= static_cast<double>(k + 3);
        }
        return f;
    }
    f.phi = -std::expm1(-x) / x;
    f.dphi = (f.e - f.phi) / x;
    f.psi = (1.0 - f.phi) / x;
    f.dpsi = -(f.dphi + f.psi) / x;
    return f;
}

// Whether every value is finite: v - v is 0 for a finite v and NaN otherwise, and a
// sum that meets a NaN stays NaN. Four independent sums and no branch per value keep
// the pass about as fast as the loads.
bool all_finite(const RealVector& values) {
    const double* v = values.data();
    const std::size_t n = values.size();
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        s0 += v[i] - v[i];
        s1 += v[i + 1] - v[i + 1];
        s2 += v[i + 2] - v[i + 2];
        s3 += v[i + 3] - v[i + 3];
    }
    for (; i < n; ++i) s0 += v[i] - v[i];
    return !std::isnan((s0 + s1) + (s2 + s3));
}

// g_delta(t) = g(t - delta) on the bins, linear between neighbouring bins, and its
// delta-derivative (exact: the interpolation is linear in delta within a bin).
void shift_irf(const RealVector& g, double delta, double width, RealVector& out, RealVector& slope) {
    const std::size_t n = g.size();
    out.resize(n);  // every entry written below
    slope.resize(n);
    const double bins = std::clamp(delta / width, -static_cast<double>(n) - 2.0, static_cast<double>(n) + 2.0);
    const double whole = std::floor(bins);
    const double frac = bins - whole;
    const auto offset = static_cast<long long>(whole);
    const auto at = [&](long long i) { return i >= 0 && i < static_cast<long long>(n) ? g[static_cast<std::size_t>(i)] : 0.0; };
    for (std::size_t i = 0; i < n; ++i) {
        const long long src = static_cast<long long>(i) - offset;
        const double here = at(src);
        const double before = at(src - 1);
        out[i] = (1.0 - frac) * here + frac * before;
        slope[i] = (before - here) / width;
    }
}

// Exact recursion for a binned exponential convolved with a piecewise-constant
// input g (unit sum): H_0 = 0, H_(i+1) = E H_i + phi g_i, c_i = phi H_i + psi g_i.
// Also the lambda-derivative of c (differentiated recursion, dE/dlambda = -Delta E)
// and, when `gs` is given, the same recursion driven by gs (c is linear in g).
void convolve_binned(const BinFactors& f, double width, const RealVector& g, const RealVector* gs, double* c,
                     double* dc, double* cs) {
    double h = 0.0;
    double dh = 0.0;
    double hs = 0.0;
    for (std::size_t i = 0; i < g.size(); ++i) {
        c[i] = f.phi * h + f.psi * g[i];
        dc[i] = width * (f.dphi * h + f.dpsi * g[i]) + f.phi * dh;
        dh = f.e * dh - width * f.e * h + width * f.dphi * g[i];
        h = f.e * h + f.phi * g[i];
        if (gs != nullptr) {
            cs[i] = f.phi * hs + f.psi * (*gs)[i];
            hs = f.e * hs + f.phi * (*gs)[i];
        }
    }
}

}  // namespace

PreparedModel prepare_model(const DecayModel& model, const char* where) {
    PreparedModel p;
    const std::size_t n = model.times.size();
    if (n == 0) fail(where, "times must not be empty");
    for (double t : model.times) {
        if (!std::isfinite(t)) fail(where, "times must be finite");
    }
    p.binned = model.binned;
    if (model.binned) {
        if (n < 2) fail(where, "binned=True needs at least 2 bins");
        p.width = model.times[1] - model.times[0];
        if (!(p.width > 0.0)) fail(where, "bin start times must increase");
        for (std::size_t i = 1; i < n; ++i) {
            if (std::abs(model.times[i] - model.times[i - 1] - p.width) > kUniformTolerance * p.width) {
                fail(where, "bins must be uniform (times[i+1] - times[i] == times[1] - times[0])");
            }
        }
    }
    if (!model.irf.empty()) {
        if (!model.binned) fail(where, "an IRF needs binned=True");
        if (model.irf.size() != n) fail(where, "irf must have the same length as times");
        double sum = 0.0;
        for (double g : model.irf) {
            if (!std::isfinite(g) || g < 0.0) fail(where, "irf must be finite and non-negative");
            sum += g;
        }
        if (!(sum > 0.0)) fail(where, "irf must not be all zeros");
        p.irf.resize(n);
        for (std::size_t i = 0; i < n; ++i) p.irf[i] = model.irf[i] / sum;
    } else if (model.fit_shift) {
        fail(where, "fit_shift=True needs an IRF");
    }
    if (!std::isfinite(model.shift)) fail(where, "shift must be finite");
    if (!std::isfinite(model.background_value)) fail(where, "background_value must be finite");
    p.shift = model.shift;
    p.fit_shift = model.fit_shift;
    p.background = model.background;
    p.background_value = model.background == Background::fixed ? model.background_value : 0.0;
    const std::size_t stop = model.window_stop == 0 ? n : model.window_stop;
    if (!(model.window_first < stop && stop <= n)) {
        fail(where, "window must satisfy 0 <= first < stop <= samples, got (" + std::to_string(model.window_first) +
                        ", " + std::to_string(stop) + ") for " + std::to_string(n) + " samples");
    }
    p.total = n;
    p.first = model.window_first;
    p.samples = stop - model.window_first;
    const auto window_begin = model.times.begin() + static_cast<std::ptrdiff_t>(p.first);
    const auto window_end = model.times.begin() + static_cast<std::ptrdiff_t>(stop);
    // With an IRF the time zero is the IRF's; otherwise the earliest sample fitted.
    p.t_ref = p.irf.empty() ? *std::min_element(window_begin, window_end) : 0.0;
    p.t_window = p.irf.empty() ? p.t_ref : model.times[p.first];
    p.local_times.resize(n);
    for (std::size_t i = 0; i < n; ++i) p.local_times[i] = model.times[i] - p.t_ref;
    return p;
}

bool compute_basis(const PreparedModel& model, const double* rates, std::size_t k, double delta, bool with_shift,
                   Basis& out) {
    const std::size_t n = model.samples;
    const std::size_t total = model.total;
    const bool windowed = n != total;
    // Sized before anything can fail, so that a caller that reads the columns after
    // a failed call reads NaN (or the values that were not finite), never outside
    // them. On success every entry is written, so the sizes alone are set up front
    // and the NaN written only where the call gives up before computing.
    const bool shift_columns = with_shift && !model.irf.empty();
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    out.columns.resize(n * k);
    out.d_rate.resize(n * k);
    if (shift_columns) out.d_shift.resize(n * k);
    // Without a window the columns are computed in place; with one, on every sample
    // first (the convolution runs from the first bin), then the window is copied out.
    RealVector& columns = windowed ? out.full_columns : out.columns;
    RealVector& d_rate = windowed ? out.full_d_rate : out.d_rate;
    RealVector& d_shift = windowed ? out.full_d_shift : out.d_shift;
    if (windowed) {
        columns.resize(total * k);
        d_rate.resize(total * k);
        if (shift_columns) d_shift.resize(total * k);
    } else {
        out.full_columns.clear();
        out.full_d_rate.clear();
        out.full_d_shift.clear();
    }
    const auto give_up = [&] {
        for (RealVector* v : {&out.columns, &out.d_rate, &columns, &d_rate}) std::fill(v->begin(), v->end(), nan);
        if (shift_columns) {
            std::fill(out.d_shift.begin(), out.d_shift.end(), nan);
            std::fill(d_shift.begin(), d_shift.end(), nan);
        }
        return false;
    };
    if (!std::isfinite(delta)) return give_up();
    // A rate of exactly 0 (ln lambda underflowed) is a constant column, which the
    // caller judges; a negative or non-finite one has no column.
    for (std::size_t j = 0; j < k; ++j) {
        if (!(rates[j] >= 0.0) || !std::isfinite(rates[j])) return give_up();
    }
    if (!model.irf.empty()) {
        shift_irf(model.irf, delta, model.width, out.irf_shifted, out.irf_shifted_slope);
    }
    for (std::size_t j = 0; j < k; ++j) {
        const double rate = rates[j];
        double* c = columns.data() + j * total;
        double* dc = d_rate.data() + j * total;
        if (!model.irf.empty()) {
            const BinFactors f = bin_factors(rate * model.width);
            convolve_binned(f, model.width, out.irf_shifted, shift_columns ? &out.irf_shifted_slope : nullptr, c, dc,
                            shift_columns ? d_shift.data() + j * total : nullptr);
        } else if (model.binned) {
            // Mean of exp(-lambda t) over bin i, [s, s + Delta] with s = (i - first) Delta
            // in the local origin: E^(i - first) phi(lambda Delta). Powers by repeated
            // multiplication, restarted from exp() every kReseed bins and at the window
            // start, so that rounding grows to at most kReseed ulps.
            const BinFactors f = bin_factors(rate * model.width);
            double decay = 1.0;
            for (std::size_t i = 0; i < total; ++i) {
                const double s = (static_cast<double>(i) - static_cast<double>(model.first)) * model.width;
                decay = i % kReseed == 0 || i == model.first ? std::exp(-rate * s) : decay * f.e;
                c[i] = decay * f.phi;
                dc[i] = decay * (model.width * f.dphi - s * f.phi);
            }
        } else {
            for (std::size_t i = 0; i < total; ++i) {
                const double s = model.local_times[i];
                c[i] = std::exp(-rate * s);
                dc[i] = -s * c[i];
            }
        }
    }
    if (windowed) {
        for (std::size_t j = 0; j < k; ++j) {
            const auto from = static_cast<std::ptrdiff_t>(j * total + model.first);
            const auto to = static_cast<std::ptrdiff_t>(j * n);
            const auto len = static_cast<std::ptrdiff_t>(n);
            std::copy(columns.begin() + from, columns.begin() + from + len, out.columns.begin() + to);
            std::copy(d_rate.begin() + from, d_rate.begin() + from + len, out.d_rate.begin() + to);
            if (shift_columns) {
                std::copy(d_shift.begin() + from, d_shift.begin() + from + len, out.d_shift.begin() + to);
            }
        }
    }
    // Only the window's values enter the fit; outside it the model may overflow
    // (a decay extrapolated far before the window) without harm.
    return all_finite(out.columns) && all_finite(out.d_rate);
}

}  // namespace detail

namespace {

void check_rates(const RealVector& rates, const char* where) {
    for (double r : rates) {
        if (!(r > 0.0) || !std::isfinite(r)) detail::fail(where, "rates must be positive and finite");
    }
}

}  // namespace

BasisValues basis(const DecayModel& model, const RealVector& rates, const char* where) {
    const detail::PreparedModel p = detail::prepare_model(model, where);
    check_rates(rates, where);
    const std::size_t n = p.samples;
    const std::size_t k = rates.size();
    detail::Basis b;
    detail::compute_basis(p, rates.data(), k, p.shift, true, b);
    BasisValues out;
    out.columns.assign(n * k, 0.0);
    out.d_rate.assign(n * k, 0.0);
    out.d_shift.assign(n * k, 0.0);
    for (std::size_t j = 0; j < k; ++j) {
        // Back to the data's origin: c(t) = c_ref(t - t_ref) exp(-lambda t_ref).
        const double scale = std::exp(-rates[j] * p.t_ref);
        for (std::size_t i = 0; i < n; ++i) {
            const double c = b.columns[j * n + i] * scale;
            out.columns[i * k + j] = c;
            out.d_rate[i * k + j] = b.d_rate[j * n + i] * scale - p.t_ref * c;
            if (!p.irf.empty()) out.d_shift[i * k + j] = b.d_shift[j * n + i];
        }
    }
    return out;
}

RealVector evaluate(const DecayModel& model, const RealVector& rates, const RealVector& amplitudes,
                    double background, const char* where) {
    const detail::PreparedModel p = detail::prepare_model(model, where);
    check_rates(rates, where);
    if (amplitudes.size() != rates.size()) detail::fail(where, "amplitudes and rates must have the same length");
    const std::size_t n = p.samples;
    const std::size_t k = rates.size();
    detail::Basis b;
    detail::compute_basis(p, rates.data(), k, p.shift, false, b);
    RealVector mu(n, background);
    for (std::size_t j = 0; j < k; ++j) {
        const double a_ref = amplitudes[j] * std::exp(-rates[j] * p.t_ref);
        for (std::size_t i = 0; i < n; ++i) mu[i] += a_ref * b.columns[j * n + i];
    }
    return mu;
}

}  // namespace quandrel::engine
