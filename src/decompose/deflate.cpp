// PLACEHOLDER: not yet implemented.
#include "quandrel.hpp"

#include <stdexcept>

namespace quandrel {

Components decompose_deflate(const RealVector&, const RealVector&, const DecomposeConfig&, std::int32_t, double) {
    throw std::logic_error("not implemented");
}

}  // namespace quandrel
