// PLACEHOLDER: not yet implemented.
#include "quandrel.hpp"

#include <stdexcept>

namespace quandrel {

ComplexVector forward_parallel(const Integrand&, const ComplexVector&, const TransformConfig&) {
    throw std::logic_error("not implemented");
}

ComplexVector forward_parallel(const Integrand&, const ComplexVector&, const TransformConfig&, std::uint32_t) {
    throw std::logic_error("not implemented");
}

}  // namespace quandrel
