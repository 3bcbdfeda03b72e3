// PLACEHOLDER: not yet implemented.
#include "quandrel.hpp"

#include <stdexcept>

namespace quandrel {

std::complex<double> forward(const Integrand&, std::complex<double>, const TransformConfig&) {
    throw std::logic_error("not implemented");
}

std::complex<double> adaptive_gauss_kronrod(const ComplexIntegrand&, double, double, double, double, std::int32_t, std::int32_t) {
    throw std::logic_error("not implemented");
}

RealVector breakpoint_ladder(double, double) {
    throw std::logic_error("not implemented");
}

}  // namespace quandrel
