// The decay model's constants and rules, given to the Python layer once so that it
// reads them instead of retyping them (include/quandrel_decay_model.hpp,
// include/quandrel_engine.hpp).
#include <cstring>
#include <string>

#include "engine_bindings.hpp"
#include "quandrel_decay_model.hpp"
#include "engine/long_decay.hpp"
#include "quandrel_engine.hpp"

namespace quandrel::engine_bindings {
namespace {

using Array = py::array_t<double, py::array::c_style | py::array::forcecast>;
using engine::RealVector;

// Docstring of parameter_count as Python sees it; a 'fixed' background adds no parameter, because
// the binding below maps it to none.
constexpr const char* kParameterCountDoc =
    "Parameters of one decay's fit: K amplitudes and rates, the background when fitted ('fit'), the IRF\n"
    "shift when fitted; the side of fit_decays' covariance.";
constexpr const char* kDecayComponentsDoc =
    "Decay times 1/rate, log times ln(1/rate) and significances |A|/sum|A| of plain decays, in the given\n"
    "order, by the rules of the decay model: a rate that is not positive has decay time +inf and log time\n"
    "-inf; an all-zero total leaves each significance |A|.";

// Checks the background string here, then hands the count to engine::parameter_count.
std::size_t parameter_count_binding(std::size_t components, const std::string& background, bool fit_shift) {
    if (background != "none" && background != "fit" && background != "fixed") {
        throw py::value_error("quandrel._engine.parameter_count: background must be 'none', 'fit' or 'fixed', got '" +
                              background + "'");
    }
    // Only 'fit' adds a background parameter, so 'fixed' and 'none' both map to Background::none
    // and give the same count.
    return engine::parameter_count(components, background == "fit" ? engine::Background::fit
                                                                   : engine::Background::none,
                                   fit_shift);
}

py::tuple decay_components_binding(const Array& amplitudes, const Array& rates) {
    // Empty arrays of equal length pass, and give three empty arrays back.
    if (amplitudes.ndim() != 1 || rates.ndim() != 1 || amplitudes.size() != rates.size()) {
        throw py::value_error("quandrel._engine.decay_components: amplitudes and rates must be one-dimensional "
                              "and of the same length");
    }
    // Both arrays are c_style and forcecast to double, so data()[j] indexes them directly.
    const auto k = static_cast<std::size_t>(rates.size());
    Components components;
    for (std::size_t j = 0; j < k; ++j) components.push_back(decay_component(amplitudes.data()[j], rates.data()[j]));
    // Runs after every component is built, because each significance divides by the sum over all
    // of them; amplitudes 1 and -3 give 0.25 and 0.75.
    normalise_significances(components);
    // New arrays owned by Python, filled element by element in the input's order.
    py::array_t<double> decay_time(static_cast<py::ssize_t>(k)), log_time(static_cast<py::ssize_t>(k)),
        significance(static_cast<py::ssize_t>(k));
    for (std::size_t j = 0; j < k; ++j) {
        decay_time.mutable_data()[j] = components[j].decay_time;
        log_time.mutable_data()[j] = components[j].log_time;
        significance.mutable_data()[j] = components[j].significance;
    }
    // Tuple order is decay time, log time, significance, matching the docstring.
    return py::make_tuple(decay_time, log_time, significance);
}

constexpr const char* kLeastSquaresWeightsDoc =
    "Weights 1/sigma of the least-squares fit that starts a fit of counts (noise='poisson'): Neyman's\n"
    "1/sqrt(max(y, 1)); None for noise='gaussian', which keeps the user's weights.";

// Returns py::object because the result is either None or an array.
py::object least_squares_weights_binding(const Array& values, const std::string& noise) {
    if (values.ndim() != 1) {
        throw py::value_error("quandrel._engine.least_squares_weights: values must be one-dimensional");
    }
    // Any string other than 'gaussian' or 'poisson' raises ValueError, and case counts.
    engine::Noise which = engine::Noise::gaussian;
    if (noise == "poisson") {
        which = engine::Noise::poisson;
    } else if (noise != "gaussian") {
        throw py::value_error("quandrel._engine.least_squares_weights: noise must be 'gaussian' or 'poisson', got '" +
                              noise + "'");
    }
    // Copies the samples into a RealVector, so the engine never holds a pointer into the NumPy
    // buffer.
    const std::optional<RealVector> w =
        engine::least_squares_weights(RealVector(values.data(), values.data() + values.size()), which);
    // An empty optional becomes Python None, the 'gaussian' case where the caller's own weights
    // stay.
    if (!w) return py::none();
    py::array_t<double> out(static_cast<py::ssize_t>(w->size()));
    // The empty check skips memcpy when there is nothing to copy.
    if (!w->empty()) std::memcpy(out.mutable_data(), w->data(), w->size() * sizeof(double));
    return std::move(out);
}

}  // namespace

// Exposes the decay model's constants as module attributes and binds the three helpers above.
void register_constants(py::module_& m) {
    m.attr("MAD_TO_SIGMA") = kMadToSigma;
    m.attr("SAME_RATE") = kSameRate;
    m.attr("ROUNDING_ULPS") = engine::kRoundingUlps;
    // background and fit_shift are keyword-only, so parameter_count(3) means three components with
    // no background and no shift.
    m.def("parameter_count", &parameter_count_binding, kParameterCountDoc, py::arg("components"), py::kw_only(),
          py::arg("background") = "none", py::arg("fit_shift") = false);
    m.def("least_squares_weights", &least_squares_weights_binding, kLeastSquaresWeightsDoc, py::arg("values"),
          py::kw_only(), py::arg("noise"));
    // amplitudes and rates are positional and must be given in that order.
    m.def("decay_components", &decay_components_binding, kDecayComponentsDoc, py::arg("amplitudes"),
          py::arg("rates"));
    // Decays of at least this many fitted samples run on every thread, chunk by chunk.
    m.attr("LONG_DECAY_SAMPLES") = quandrel::engine::detail::kLongDecaySamples;
}

}  // namespace quandrel::engine_bindings
