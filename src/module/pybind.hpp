// The one place the binding layer includes pybind11.
#pragma once

#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

namespace py = pybind11;

namespace quandrel::bindings {

void register_records(py::module_& m);
void register_functions(py::module_& m);
void register_utils(py::module_& utils);

}  // namespace quandrel::bindings
