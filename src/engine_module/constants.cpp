// The decay model's constants, given to the Python layer once so that it reads
// them instead of retyping them (include/quandrel_decay_model.hpp).
#include "engine_bindings.hpp"
#include "quandrel_decay_model.hpp"
#include "engine/long_decay.hpp"

namespace quandrel::engine_bindings {

void register_constants(py::module_& m) {
    m.attr("MAD_TO_SIGMA") = kMadToSigma;
    m.attr("SAME_RATE") = kSameRate;
    m.attr("MIN_RATE") = kMinRate;
    m.attr("RATE_RANGE_FACTOR") = kRateRangeFactor;
    // Decays of at least this many fitted samples run on every thread, chunk by chunk.
    m.attr("LONG_DECAY_SAMPLES") = quandrel::engine::detail::kLongDecaySamples;
}

}  // namespace quandrel::engine_bindings
