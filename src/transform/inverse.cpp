// PLACEHOLDER: not yet implemented.
#include "quandrel.hpp"

#include <stdexcept>

namespace quandrel {

std::int32_t stehfest_terms(std::int32_t) {
    throw std::logic_error("not implemented");
}

RealVector stehfest_weights(std::int32_t) {
    throw std::logic_error("not implemented");
}

RealVector inverse_weeks(const LaplaceFunction&, const RealVector&, std::int32_t) {
    throw std::logic_error("not implemented");
}

}  // namespace quandrel
