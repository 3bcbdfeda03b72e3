#include "conversions.hpp"

#include <cstring>
#include <vector>

namespace quandrel::bindings {
namespace {

// Walks the array like an odometer over its row-major indices, following the
// strides, so views, reversed and Fortran-ordered arrays flatten exactly like
// their contiguous copies. memcpy reads each element: buffers such as
// np.frombuffer(b, 'f8', offset=1) are legitimately unaligned.
template <typename T>
std::vector<T> flatten(const py::array_t<T>& array) {
    std::vector<T> out(static_cast<std::size_t>(array.size()));
    if (out.empty()) return out;
    const py::ssize_t ndim = array.ndim();
    const py::ssize_t* shape = array.shape();
    const py::ssize_t* strides = array.strides();
    std::vector<py::ssize_t> index(static_cast<std::size_t>(ndim), 0);
    const char* p = reinterpret_cast<const char*>(array.data());
    for (auto& element : out) {
        std::memcpy(&element, p, sizeof(T));
        for (py::ssize_t d = ndim - 1; d >= 0; --d) {
            const auto du = static_cast<std::size_t>(d);
            if (++index[du] < shape[d]) {
                p += strides[d];
                break;
            }
            p -= strides[d] * (shape[d] - 1);
            index[du] = 0;
        }
    }
    return out;
}

}  // namespace

RealVector array_to_vector(const py::array_t<double>& array) { return flatten(array); }

ComplexVector array_to_complex_vector(const py::array_t<std::complex<double>>& array) { return flatten(array); }

py::array_t<double> vector_to_array(const RealVector& values) {
    py::array_t<double> out(static_cast<py::ssize_t>(values.size()));
    if (!values.empty()) std::memcpy(out.mutable_data(), values.data(), values.size() * sizeof(double));
    return out;
}

}  // namespace quandrel::bindings
