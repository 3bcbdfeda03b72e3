// Module-level functions, in registration order. Each binding converts its
// arguments (arrays to private vectors, callables to the wrappers), calls the
// routine on the calling thread with the interpreter lock held, and converts
// the result. Native exceptions are translated by pybind11's standard mapping.
#include "callables.hpp"
#include "conversions.hpp"
#include "pybind.hpp"
#include "quandrel.hpp"

namespace quandrel::bindings {
namespace {

constexpr const char* kForwardDoc =
    "Compute F(s) = \u222b\u2080^\u221e f(t) exp(-st) dt via adaptive Gauss-Kronrod quadrature.";
constexpr const char* kForwardBatchDoc =
    "Compute F(s) for an array of complex frequencies (sequential evaluation, GIL-safe).";
constexpr const char* kForwardDiscreteDoc =
    "Forward Laplace transform from discrete samples (cubic-spline interpolated).";
constexpr const char* kInverseWeeksDoc = "Approximate inverse Laplace transform via Weeks\u2013Laguerre method.";
constexpr const char* kDecomposeDoc =
    "Decompose a time-series into exponential components using wavelet ridges in log-plane.";
constexpr const char* kDecomposeDeflateDoc =
    "Decompose using iterative deflation: extracts dominant mode from residual repeatedly, then joint ALS "
    "refinement.";
constexpr const char* kReconstructDoc =
    "Reconstruct f(t) = \u03a3 A_k exp(-\u03bb_k t) from ExponentialComponent list.";
constexpr const char* kReconstructLaplaceDoc =
    "Compute F(s) = \u03a3 A_k / (s + \u03bb_k) analytically from ExponentialComponent list.";

using RealArray = py::array_t<double>;
using ComplexArray = py::array_t<std::complex<double>>;

// `f` and `F` are plain objects: any object is accepted and first called
// during the computation, so forward(5, -1.0) reports the domain error.
std::complex<double> forward_binding(const py::object& f, std::complex<double> s, const TransformConfig& cfg) {
    return forward(Integrand(PythonIntegrand(f)), s, cfg);
}

ComplexVector forward_batch_binding(const py::object& f, const ComplexArray& s_vals, const TransformConfig& cfg) {
    const ComplexVector points = array_to_complex_vector(s_vals);
    const Integrand integrand(PythonIntegrand{f});
    ComplexVector result;
    result.reserve(points.size());
    for (const auto& s : points) result.push_back(forward(integrand, s, cfg));
    return result;
}

ComplexVector forward_discrete_binding(const RealArray& t, const RealArray& f, const ComplexArray& s_vals,
                                       const TransformConfig& cfg) {
    const ComplexVector points = array_to_complex_vector(s_vals);
    const RealVector values = array_to_vector(f);
    const RealVector times = array_to_vector(t);
    return forward_discrete(times, values, points, cfg);
}

// sigma, b and cfg are accepted and converted like any argument, and unused.
RealVector inverse_weeks_binding(const py::object& F, const RealArray& t_eval, double /*sigma*/, double /*b*/,
                                 std::int32_t N, const TransformConfig& /*cfg*/) {
    const RealVector times = array_to_vector(t_eval);
    return inverse_weeks(LaplaceFunction(PythonLaplaceFunction(F)), times, N);
}

Components decompose_binding(const RealArray& t, const RealArray& f, const DecomposeConfig& cfg) {
    return decompose(array_to_vector(t), array_to_vector(f), cfg);
}

Components decompose_deflate_binding(const RealArray& t, const RealArray& f, const DecomposeConfig& cfg,
                                     std::int32_t max_components, double energy_tol) {
    return decompose_deflate(array_to_vector(t), array_to_vector(f), cfg, max_components, energy_tol);
}

RealVector reconstruct_binding(const Components& components, const RealArray& t_eval) {
    return reconstruct(components, array_to_vector(t_eval));
}

ComplexVector reconstruct_laplace_binding(const Components& components, const ComplexArray& s_eval) {
    return reconstruct_laplace(components, array_to_complex_vector(s_eval));
}

}  // namespace

void register_functions(py::module_& m) {
    m.def("forward", &forward_binding, kForwardDoc, py::arg("f"), py::arg("s"),
          py::arg("cfg") = TransformConfig());
    m.def("forward_batch", &forward_batch_binding, kForwardBatchDoc, py::arg("f"), py::arg("s_vals"),
          py::arg("cfg") = TransformConfig());
    m.def("forward_discrete", &forward_discrete_binding, kForwardDiscreteDoc, py::arg("t"), py::arg("f"),
          py::arg("s_vals"), py::arg("cfg") = TransformConfig());
    m.def("inverse_weeks", &inverse_weeks_binding, kInverseWeeksDoc, py::arg("F"), py::arg("t_eval"),
          py::arg("sigma") = 0.0, py::arg("b") = 0.0, py::arg("N") = 64, py::arg("cfg") = TransformConfig());
    m.def("decompose", &decompose_binding, kDecomposeDoc, py::arg("t"), py::arg("f"),
          py::arg("cfg") = DecomposeConfig());
    m.def("decompose_deflate", &decompose_deflate_binding, kDecomposeDeflateDoc, py::arg("t"), py::arg("f"),
          py::arg("cfg") = DecomposeConfig(), py::arg("max_components") = 5, py::arg("energy_tol") = 1e-06);
    m.def("reconstruct", &reconstruct_binding, kReconstructDoc, py::arg("components"), py::arg("t_eval"));
    m.def("reconstruct_laplace", &reconstruct_laplace_binding, kReconstructLaplaceDoc, py::arg("components"),
          py::arg("s_eval"));
}

}  // namespace quandrel::bindings
