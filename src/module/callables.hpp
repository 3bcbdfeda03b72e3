// The two Python callables the numerical core may call: the integrand f(t)
// of forward / forward_batch and the transform F(s) of inverse_weeks.
//
// Contract: one Python call per evaluation, on the calling thread (which holds
// the interpreter lock), nothing cached. A Python exception raised by the call
// becomes py::error_already_set and unwinds through the native routine to the
// caller unchanged; a result that does not convert raises pybind11's cast error.
// The wrappers borrow the callable: the binding's argument keeps it alive for
// the whole call and no routine keeps a wrapper beyond its return.
#pragma once

#include "pybind.hpp"

#include <complex>

namespace quandrel::bindings {

namespace detail {
inline py::object call_one(py::handle callable, PyObject* arg) {
    if (arg == nullptr) throw py::error_already_set();
    // The slot before the argument lets the callee prepend `self` without a copy.
    PyObject* args[2] = {nullptr, arg};
    PyObject* result =
        PyObject_Vectorcall(callable.ptr(), args + 1, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr);
    Py_DECREF(arg);
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}
}  // namespace detail

/// f(t) with t passed as a Python float; the result converts by the float
/// protocol, then float(obj) for other numbers.
class PythonIntegrand {
public:
    explicit PythonIntegrand(py::handle f) : f_(f) {}
    double operator()(double t) const {
        const py::object value = detail::call_one(f_, PyFloat_FromDouble(t));
        if (PyFloat_CheckExact(value.ptr())) return PyFloat_AS_DOUBLE(value.ptr());
        return value.cast<double>();
    }

private:
    py::handle f_;
};

/// F(s) with s passed as a Python complex; the result converts by the complex protocol.
class PythonLaplaceFunction {
public:
    explicit PythonLaplaceFunction(py::handle F) : F_(F) {}
    std::complex<double> operator()(std::complex<double> s) const {
        const py::object value = detail::call_one(F_, PyComplex_FromDoubles(s.real(), s.imag()));
        return value.cast<std::complex<double>>();
    }

private:
    py::handle F_;
};

}  // namespace quandrel::bindings
