// quandrel._engine: the native extras beyond the top-level module, used by the
// pure-Python package. Each part registers its own functions.
#include "engine_bindings.hpp"

PYBIND11_MODULE(_engine, m) {
    m.doc() = "Native fitting engine and numerical inverse Laplace transforms of the quandrel package";
    quandrel::engine_bindings::register_constants(m);
    quandrel::engine_bindings::register_fit_record(m);
    quandrel::engine_bindings::register_fitting(m);
    quandrel::engine_bindings::register_inversion(m);
    quandrel::engine_bindings::register_distribution(m);
    quandrel::engine_bindings::register_decomposition(m);
}
