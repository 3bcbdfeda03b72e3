// PLACEHOLDER: not yet implemented.
#include "quandrel.hpp"

#include <stdexcept>

namespace quandrel {

CubicSpline build_cubic_spline(const RealVector&, const RealVector&) {
    throw std::logic_error("not implemented");
}

double evaluate_spline(const CubicSpline&, double) {
    throw std::logic_error("not implemented");
}

ComplexVector forward_discrete(const RealVector&, const RealVector&, const ComplexVector&, const TransformConfig&) {
    throw std::logic_error("not implemented");
}

}  // namespace quandrel
