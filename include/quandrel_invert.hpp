// Numerical inverse Laplace transforms in double precision.
//
// No callable crosses this interface: a Plan lists every point s_k at which the
// transform F is needed for a set of times, the caller evaluates F there in one
// batch, and combine() turns the values into f(t) with an error estimate. Four
// methods share that shape:
//   de Hoog   - Fourier series on a line Re s = gamma, accelerated by the
//               quotient-difference algorithm (de Hoog, Knight & Stokes 1982,
//               SIAM J. Sci. Stat. Comput. 3:357); times are grouped so that
//               one series serves every time of a group;
//   Talbot    - trapezoidal rule on a cotangent contour with the optimised
//               parameters of Weideman (2006) and Weideman & Trefethen (2007);
//   Euler     - Fourier series summed by Euler's method in the unified framework
//               of Abate & Whitt (2006), INFORMS J. Comput. 18:408;
//   Stehfest  - Gaver-Stehfest (Stehfest 1970) with exact rational weights.
// Nothing here knows about Python.
#pragma once

#include <complex>
#include <cstddef>
#include <string>
#include <vector>

namespace quandrel::invert {

using Complex = std::complex<double>;

enum class Method { dehoog, talbot, euler, stehfest };

/// The admissible term counts of a method and the one used when none is given.
struct TermRange {
    int min = 0;
    int max = 0;
    int fallback = 0;
    bool even = false;  ///< only even counts (Stehfest)
};

/// Method from its name ("dehoog", "talbot", "euler", "stehfest"); std::invalid_argument otherwise.
Method parse_method(const std::string& name);
const char* method_name(Method method);
TermRange term_range(Method method);

/// One de Hoog Fourier series: the times it serves and its period and abscissa.
struct SeriesGroup {
    double period = 0.0;               ///< T: the series has period 2T in t
    double gamma = 0.0;                ///< abscissa of the line Re s = gamma
    std::size_t first_point = 0;       ///< index of F(gamma) in Plan::points
    std::vector<std::size_t> members;  ///< indices into Plan::t
};

/// Where F is needed to invert at the times t. Built by plan() only.
struct Plan {
    Method method = Method::dehoog;
    int terms = 0;                    ///< the method's term count (see term_range)
    std::vector<double> t;            ///< times, positive and finite
    std::vector<Complex> points;      ///< every s_k at which F is needed, one batch
    std::vector<SeriesGroup> groups;  ///< de Hoog only
    double period_factor = 2.0;       ///< de Hoog: the period T of a group per its largest time
};

/// f(t) at the plan's times and an estimate of its absolute error.
struct Inversion {
    std::vector<double> f;
    std::vector<double> error;
    /// The part of `error` due to growth of f beyond the times (de Hoog's aliasing
    /// term, read from the series continued past each group; zero for the other
    /// methods). Dominant, it means a singularity of F with positive real part.
    std::vector<double> aliasing;
};

/// The points for the given times and term count (0: the method's default).
/// std::invalid_argument for an empty, non-positive or non-finite time or a term
/// count outside term_range(method).
Plan plan(Method method, const std::vector<double>& t, int terms);
/// The same with de Hoog's period T = period_factor * (largest time of a group),
/// between 1 and 4 (2: the default, the authors' choice): a second series with another
/// period and abscissa, whose difference from the first checks both. Other methods
/// ignore it.
Plan plan(Method method, const std::vector<double>& t, int terms, double period_factor);

/// f(t) from the values of F at plan.points; std::invalid_argument when the
/// number of values differs from the number of points.
Inversion combine(const Plan& plan, const std::vector<Complex>& values);

/// The exact Gaver-Stehfest weights V_1..V_n for even n (rounded once to double).
std::vector<double> stehfest_weights(int n);

}  // namespace quandrel::invert
