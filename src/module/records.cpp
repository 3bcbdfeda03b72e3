// The three record classes: a no-argument constructor, one read-write
// attribute per field in declared order, and __repr__.
#include "pybind.hpp"
#include "quandrel.hpp"

#include <cstdio>
#include <string>

namespace quandrel::bindings {
namespace {

constexpr const char* kTransformConfigDoc = "Configuration for adaptive Gauss-Kronrod quadrature.";
constexpr const char* kDecomposeConfigDoc = "Configuration for the exponential-component decomposition.";
constexpr const char* kExponentialComponentDoc =
    "A single exponential (or oscillatory-exponential) mode detected in a signal.";

// Fixed notation, six decimals, never an exponent. Sized by a first pass:
// 1e308 prints with more than 300 digits.
std::string fixed6(double value) {
    const int length = std::snprintf(nullptr, 0, "%.6f", value);
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    std::snprintf(text.data(), text.size(), "%.6f", value);
    text.resize(static_cast<std::size_t>(length));
    return text;
}

std::string repr(const TransformConfig& c) {
    return "<TransformConfig tol=" + fixed6(c.tol) + " rel_tol=" + fixed6(c.rel_tol) +
           " max_levels=" + std::to_string(c.max_levels) + ">";
}

std::string repr(const DecomposeConfig& c) {
    return "<DecomposeConfig wavelet=" + c.wavelet + " n_scales=" + std::to_string(c.n_scales) +
           " n_log_points=" + std::to_string(c.n_log_points) + ">";
}

std::string repr(const ExponentialComponent& c) {
    return "<ExponentialComponent amplitude=" + fixed6(c.amplitude) + " rate=" + fixed6(c.rate) +
           " decay_time=" + fixed6(c.decay_time) + " significance=" + fixed6(c.significance) + ">";
}

// __repr__ takes the instance as it comes. The record caster (pybind.hpp)
// refuses an instance made by __new__ without __init__, and pybind11's message
// for a refused argument shows repr() of the arguments, which would call this
// method again, and again, until the stack overflows. Such an instance prints
// as "<Name uninitialised>" instead.
template <typename Record>
std::string checked_repr(py::handle self, const char* name) {
    if (!py::isinstance<Record>(self))
        throw py::type_error(std::string("__repr__ requires a ") + name + " instance");
    py::detail::make_caster<Record> caster;
    if (!caster.load(self, false)) return std::string("<") + name + " uninitialised>";
    return repr(py::detail::cast_op<const Record&>(caster));
}

}  // namespace

void register_records(py::module_& m) {
    py::class_<TransformConfig>(m, "TransformConfig", kTransformConfigDoc)
        .def(py::init<>())
        .def_readwrite("tol", &TransformConfig::tol)
        .def_readwrite("rel_tol", &TransformConfig::rel_tol)
        .def_readwrite("max_levels", &TransformConfig::max_levels)
        .def_readwrite("t_max", &TransformConfig::t_max)
        .def("__repr__", [](py::handle self) { return checked_repr<TransformConfig>(self, "TransformConfig"); });

    py::class_<DecomposeConfig>(m, "DecomposeConfig", kDecomposeConfigDoc)
        .def(py::init<>())
        .def_readwrite("wavelet", &DecomposeConfig::wavelet)
        .def_readwrite("n_scales", &DecomposeConfig::n_scales)
        .def_readwrite("scale_min", &DecomposeConfig::scale_min)
        .def_readwrite("scale_max", &DecomposeConfig::scale_max)
        .def_readwrite("n_log_points", &DecomposeConfig::n_log_points)
        .def_readwrite("ridge_threshold", &DecomposeConfig::ridge_threshold)
        .def_readwrite("min_ridge_len", &DecomposeConfig::min_ridge_len)
        .def_readwrite("noise_sigma", &DecomposeConfig::noise_sigma)
        .def_readwrite("snr_threshold", &DecomposeConfig::snr_threshold)
        .def_readwrite("use_aic", &DecomposeConfig::use_aic)
        .def_readwrite("disable_als", &DecomposeConfig::disable_als)
        .def("__repr__", [](py::handle self) { return checked_repr<DecomposeConfig>(self, "DecomposeConfig"); });

    py::class_<ExponentialComponent>(m, "ExponentialComponent", kExponentialComponentDoc)
        .def(py::init<>())
        .def_readwrite("amplitude", &ExponentialComponent::amplitude)
        .def_readwrite("rate", &ExponentialComponent::rate)
        .def_readwrite("decay_time", &ExponentialComponent::decay_time)
        .def_readwrite("frequency", &ExponentialComponent::frequency)
        .def_readwrite("phase", &ExponentialComponent::phase)
        .def_readwrite("significance", &ExponentialComponent::significance)
        .def_readwrite("log_time", &ExponentialComponent::log_time)
        .def("__repr__",
             [](py::handle self) { return checked_repr<ExponentialComponent>(self, "ExponentialComponent"); });
}

}  // namespace quandrel::bindings
