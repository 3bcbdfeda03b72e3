// Method names, term counts, and the dispatch of plan() and combine().
#include "invert/methods.hpp"

#include <cmath>
#include <stdexcept>
#include <string>

namespace quandrel::invert {

Method parse_method(const std::string& name) {
    if (name == "dehoog") return Method::dehoog;
    if (name == "talbot") return Method::talbot;
    if (name == "euler") return Method::euler;
    if (name == "stehfest") return Method::stehfest;
    throw std::invalid_argument("quandrel::invert: unknown method '" + name +
                                "' (dehoog, talbot, euler or stehfest)");
}

const char* method_name(Method method) {
    switch (method) {
        case Method::dehoog: return "dehoog";
        case Method::talbot: return "talbot";
        case Method::euler: return "euler";
        case Method::stehfest: return "stehfest";
    }
    return "?";
}

// Defaults: the counts that reach the best accuracy double precision allows on
// smooth transforms (see docs/inversion.md); the bounds keep the error estimate's
// second, smaller count meaningful and the growth of rounding errors in check.
//   de Hoog: M, with 2M + 1 points per group of times;
//   Talbot: nodes on the upper half of the contour, i.e. points per time;
//   Euler: M, with 2M + 1 points per time;
//   Stehfest: N, even, with N points per time.
TermRange term_range(Method method) {
    switch (method) {
        case Method::dehoog: return {6, 60, 32, false};
        case Method::talbot: return {4, 40, 14, false};
        case Method::euler: return {4, 30, 18, false};
        case Method::stehfest: return {4, 20, 16, true};
    }
    return {};
}

Plan plan(Method method, const std::vector<double>& t, int terms) { return plan(method, t, terms, 2.0); }

Plan plan(Method method, const std::vector<double>& t, int terms, double period_factor) {
    const TermRange range = term_range(method);
    const std::string who = std::string("quandrel::invert::plan (") + method_name(method) + "): ";
    if (t.empty()) throw std::invalid_argument(who + "no times");
    for (double ti : t) {
        if (!(std::isfinite(ti) && ti > 0.0)) throw std::invalid_argument(who + "times must be positive and finite");
    }
    if (terms == 0) terms = range.fallback;
    if (terms < range.min || terms > range.max || (range.even && terms % 2 != 0)) {
        throw std::invalid_argument(who + "terms must be " + (range.even ? "even and " : "") + "between " +
                                    std::to_string(range.min) + " and " + std::to_string(range.max) + ", got " +
                                    std::to_string(terms));
    }
    if (!(period_factor >= 1.0 && period_factor <= 4.0)) {
        throw std::invalid_argument(who + "period_factor must be between 1 and 4");
    }
    Plan p;
    p.period_factor = period_factor;
    p.method = method;
    p.terms = terms;
    p.t = t;
    switch (method) {
        case Method::dehoog: detail::dehoog_points(p); break;
        case Method::talbot: detail::talbot_points(p); break;
        case Method::euler: detail::euler_points(p); break;
        case Method::stehfest: detail::stehfest_points(p); break;
    }
    return p;
}

Inversion combine(const Plan& plan, const std::vector<Complex>& values) {
    if (values.size() != plan.points.size()) {
        throw std::invalid_argument("quandrel::invert::combine: " + std::to_string(values.size()) +
                                    " values for " + std::to_string(plan.points.size()) + " points");
    }
    switch (plan.method) {
        case Method::dehoog: return detail::dehoog_combine(plan, values);
        case Method::talbot: return detail::talbot_combine(plan, values);
        case Method::euler: return detail::euler_combine(plan, values);
        case Method::stehfest: return detail::stehfest_combine(plan, values);
    }
    return {};
}

}  // namespace quandrel::invert
