// Conversions between NumPy arrays and the native vectors the routines see.
#pragma once

#include "pybind.hpp"
#include "quandrel.hpp"

namespace quandrel::bindings {

/// Every element of the array in logical row-major order, whatever its shape,
/// strides or alignment (a 0-d array gives one element). The array is only read.
RealVector array_to_vector(const py::array_t<double>& array);
ComplexVector array_to_complex_vector(const py::array_t<std::complex<double>>& array);

/// A new one-dimensional, contiguous float64 array that owns a copy of values.
py::array_t<double> vector_to_array(const RealVector& values);

}  // namespace quandrel::bindings
