// Bindings of the inverse transforms (src/invert): a plan of the points at which
// F is needed and the combination of F's values there. The package evaluates F
// in Python between the two, so no Python is called from C++ and the numerical
// work runs without the interpreter lock.
#include <algorithm>
#include <complex>
#include <string>
#include <vector>

#include "engine_bindings.hpp"
#include "quandrel_invert.hpp"

namespace quandrel::engine_bindings {
namespace {

namespace inv = quandrel::invert;
using ComplexArray = py::array_t<std::complex<double>, py::array::c_style | py::array::forcecast>;
using RealArray = py::array_t<double, py::array::c_style | py::array::forcecast>;

constexpr const char* plan_doc =
    "inversion_plan(method, t, terms, period_factor) -> InversionPlan\n\n"
    "The points at which F is needed to invert at the times t (1-D, positive) with the\n"
    "given term count (0: the method's default); de Hoog's period is period_factor times\n"
    "the largest time of each group (1 to 4). ValueError for bad times, terms or factor.";
constexpr const char* terms_doc =
    "inversion_terms(method) -> (min, max, default, even_only): the admissible term counts.";
constexpr const char* combine_doc =
    "combine(values) -> (f, error, aliasing)\n\n"
    "f(t) and its estimated absolute error from the values of F at `points`; `aliasing`\n"
    "(de Hoog) is the part of the error due to growth of f beyond the times.";

template <class T>
py::array_t<T> to_array(const std::vector<T>& v) {
    py::array_t<T> out(static_cast<py::ssize_t>(v.size()));
    std::copy(v.begin(), v.end(), out.mutable_data());
    return out;
}

inv::Plan make_plan(const std::string& method, const RealArray& t, int terms, double period_factor) {
    if (t.ndim() != 1) throw py::value_error("quandrel::invert::plan: t must be one-dimensional");
    const inv::Method m = inv::parse_method(method);
    std::vector<double> times(t.data(), t.data() + t.size());
    py::gil_scoped_release release;
    return inv::plan(m, times, terms, period_factor);
}

py::tuple combine(const inv::Plan& plan, const ComplexArray& values) {
    std::vector<inv::Complex> v(values.data(), values.data() + values.size());
    inv::Inversion result;
    {
        py::gil_scoped_release release;
        result = inv::combine(plan, v);
    }
    return py::make_tuple(to_array(result.f), to_array(result.error), to_array(result.aliasing));
}

py::tuple terms(const std::string& method) {
    const inv::TermRange r = inv::term_range(inv::parse_method(method));
    return py::make_tuple(r.min, r.max, r.fallback, r.even);
}

}  // namespace

void register_inversion(py::module_& m) {
    py::class_<inv::Plan>(m, "InversionPlan")
        .def_property_readonly("method", [](const inv::Plan& p) { return std::string(inv::method_name(p.method)); })
        .def_readonly("terms", &inv::Plan::terms)
        .def_property_readonly("points", [](const inv::Plan& p) { return to_array(p.points); })
        .def_property_readonly("n_groups", [](const inv::Plan& p) { return p.groups.size(); })
        .def("combine", &combine, py::arg("values"), combine_doc);
    m.def("inversion_plan", &make_plan, py::arg("method"), py::arg("t"), py::arg("terms") = 0,
          py::arg("period_factor") = 2.0, plan_doc);
    m.def("inversion_terms", &terms, py::arg("method"), terms_doc);
}

}  // namespace quandrel::engine_bindings
