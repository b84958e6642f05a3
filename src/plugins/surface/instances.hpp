// Instances of bound classes that the SDK gives a C++ value itself (copies, pickled state, blocks'
// own __init__), rather than through pybind11's constructors.
//
// pybind11 keeps a table of every live instance by the address of its C++ value, so that converting a
// C++ pointer back to Python finds the existing object. The SDK never converts pointers of its block
// and variable classes back to Python (it always holds the Python objects themselves), so their
// instances can stay out of that table: an entry costs a hash-table node per object, an insertion when
// the object is made and a search when it is freed, and both get dearer as the table grows with the
// objects of a large flow. An instance left out of the table is freed without searching it.
//
// One thing the table also does: pybind11's constructors (py::init, py::pickle) ignore a repeated
// __init__ or __setstate__ on an instance that is in it. A class whose instances are made unlisted must
// therefore not rely on that, or must guard its initialisers itself (see `holds_own_value`).
#pragma once

#include "surface/common.hpp"

#include <memory>
#include <string>
#include <type_traits>
#include <typeinfo>

namespace kelto {

enum class InstanceTable {
    Listed,    // entered in pybind11's table, as pybind11's own constructors do
    Unlisted,  // left out of it
};

// Gives `v_h`'s instance the holder of the value already stored in `v_h.value_ptr()`, entering the
// instance in pybind11's table or not. pybind11 enters only an instance that is not marked as entered;
// the mark is cleared again afterwards, so that freeing the instance does not look for it.
inline void init_instance_holder(py::detail::value_and_holder& v_h, InstanceTable table) {
    if (table == InstanceTable::Listed) {
        v_h.type->init_instance(v_h.inst, nullptr);
        return;
    }
    v_h.set_instance_registered(true);
    try {
        v_h.type->init_instance(v_h.inst, nullptr);
    } catch (...) {
        v_h.set_instance_registered(false);
        throw;
    }
    v_h.set_instance_registered(false);
}

// Whether `self` already holds an initialised C++ value of the bound class `type` (its __init__ or
// __setstate__ has run).
inline bool holds_own_value(py::handle self, PyTypeObject* type) {
    const py::detail::type_info* info = py::detail::get_type_info(type);
    if (info == nullptr || !PyObject_TypeCheck(self.ptr(), type)) return false;
    auto* inst = reinterpret_cast<py::detail::instance*>(self.ptr());
    return inst->get_value_and_holder(info, false).holder_constructed();
}

// An instance of the Python type `type` (a bound class or a Python subclass of one) that takes over
// `value`. The C++ type of `value` (its dynamic type, for polymorphic classes) must be the bound class
// nearest to `type`; otherwise TypeError. Neither __new__ nor __init__ of Python code runs: this is how
// copies of SDK objects keep their Python subclass.
template <class Base>
py::object adopt_value(PyTypeObject* type, std::unique_ptr<Base> value, InstanceTable table) {
    const std::type_info& dynamicType = typeid(*value);
    py::detail::type_info* info = py::detail::get_type_info(type);
    if (info == nullptr || *info->cpptype != dynamicType) {
        throw py::type_error(std::string("Cannot create a ") + type->tp_name + " from a C++ " + dynamicType.name() +
                             " value");
    }
    PyObject* made = type->tp_new(type, py::tuple().ptr(), nullptr);
    if (made == nullptr) throw py::error_already_set();
    py::object obj = py::reinterpret_steal<py::object>(made);
    auto* inst = reinterpret_cast<py::detail::instance*>(made);
    auto v_h = inst->get_value_and_holder(info);
    if constexpr (std::is_polymorphic_v<Base>) {
        v_h.value_ptr() = dynamic_cast<void*>(value.release());
    } else {
        v_h.value_ptr() = value.release();
    }
    init_instance_holder(v_h, table);
    return obj;
}

}  // namespace kelto
