// The binding layer of the native extras (fitting engine, inverse transforms):
// the module `quandrel._engine`. Only this folder and src/module include pybind11.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

namespace py = pybind11;

namespace quandrel::engine {
struct FitResults;
}

namespace quandrel::engine_bindings {

/// The FitRecord of one fit_decays call (samples: of every pixel, for the model values).
py::object make_fit_record(const engine::FitResults& results, bool shared, std::size_t samples, bool model_values);
void register_fit_record(py::module_& m);

void register_constants(py::module_& m);
void register_fitting(py::module_& m);
void register_inversion(py::module_& m);
void register_distribution(py::module_& m);
void register_decomposition(py::module_& m);

}  // namespace quandrel::engine_bindings
