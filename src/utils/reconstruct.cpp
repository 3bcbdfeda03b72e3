// Synthesis of a signal, or of its Laplace transform, from a component list.
// reconstruct is also the model evaluator of both decompositions, so its
// summation order (components in list order, from 0.0) is part of every
// residual they compute.
#include "quandrel.hpp"

#include <cmath>
#include <cstddef>
#include <limits>

namespace quandrel {

RealVector reconstruct(const Components& components, const RealVector& t_eval) {
    // Filled in index order, each element written once (no zero fill first:
    // the sum for each time starts from 0.0 below).
    RealVector result;
    result.reserve(t_eval.size());
    for (const double tau : t_eval) {
        double sum = 0.0;
        for (const ExponentialComponent& c : components) {
            const double e = std::exp((-c.rate) * tau);
            double term = e * c.amplitude;
            // Exactly zero marks a plain decay (its phase is ignored); a NaN
            // frequency counts as oscillatory and makes the term NaN.
            if (c.frequency != 0.0) term = term * std::cos(c.frequency * tau + c.phase);
            sum = sum + term;
        }
        result.push_back(sum);
    }
    return result;
}

ComplexVector reconstruct_laplace(const Components& components, const ComplexVector& s_eval) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    ComplexVector result(s_eval.size(), std::complex<double>(0.0, 0.0));
    for (std::size_t i = 0; i < s_eval.size(); ++i) {
        const double s_re = s_eval[i].real();
        const double s_im = s_eval[i].imag();
        double sum_re = 0.0;
        double sum_im = 0.0;
        for (const ExponentialComponent& c : components) {
            // Denominator s + lambda - i*omega = p + i*q.
            const double p = s_re + c.rate;
            const double q = s_im - c.frequency;
            // On (or within 1e-30 of) the pole, or with a NaN modulus, the
            // component contributes nothing.
            if (!(std::hypot(p, q) > 1e-30)) continue;

            // A / (p + iq) by scaled (Smith) division: divide through by the
            // larger part so that p*p + q*q is never formed and cannot overflow.
            const double A = c.amplitude;
            double re;
            double im;
            if (std::isnan(p) || std::isnan(q)) {
                re = nan;
                im = nan;
            } else if (std::fabs(p) > std::fabs(q)) {
                const double r = q / p;
                const double w = p + q * r;
                if (std::isnan(w) || w == 0.0) {
                    re = nan;
                    im = nan;
                } else {
                    re = A / w;
                    im = -A * r / w;
                }
            } else {
                const double r = p / q;
                const double w = q + p * r;
                if (std::isnan(w) || w == 0.0) {
                    re = nan;
                    im = nan;
                } else {
                    re = A * r / w;
                    im = -A / w;
                }
            }
            sum_re = sum_re + re;
            sum_im = sum_im + im;
        }
        result[i] = std::complex<double>(sum_re, sum_im);
    }
    return result;
}

}  // namespace quandrel
