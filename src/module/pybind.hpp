// The one place the binding layer includes pybind11.
#pragma once

#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include "quandrel.hpp"

namespace py = pybind11;

namespace pybind11::detail {

// A record instance made by Record.__new__ without __init__ holds no struct.
// pybind11's own caster would then hand the routine freshly allocated,
// uninitialised memory as the record (garbage sizes, a garbage std::string).
// Such an instance is refused instead, like an argument of the wrong type:
// TypeError "incompatible function arguments" from a function and from an
// attribute of the instance (its repr, records.cpp, names it uninitialised).
template <typename Record>
class initialised_record_caster : public type_caster_base<Record> {
public:
    bool load(handle src, bool convert) {
        if (isinstance<Record>(src)) {
            auto* inst = reinterpret_cast<instance*>(src.ptr());
            const value_and_holder v_h = inst->get_value_and_holder(get_type_info(typeid(Record)), false);
            if (v_h.inst == nullptr || !v_h.holder_constructed()) return false;
        }
        return type_caster_base<Record>::load(src, convert);
    }
};

template <>
class type_caster<quandrel::TransformConfig> : public initialised_record_caster<quandrel::TransformConfig> {};
template <>
class type_caster<quandrel::DecomposeConfig> : public initialised_record_caster<quandrel::DecomposeConfig> {};
template <>
class type_caster<quandrel::ExponentialComponent>
    : public initialised_record_caster<quandrel::ExponentialComponent> {};

}  // namespace pybind11::detail

namespace quandrel::bindings {

void register_records(py::module_& m);
void register_functions(py::module_& m);
void register_utils(py::module_& utils);

}  // namespace quandrel::bindings
