// The one attribute mechanism of the SDK classes: a small C-level data descriptor per attribute that
// reads and writes a py::object held in the instance's C++ value.
//
// It replaces pybind11 properties because it is about three times faster to read and to assign (no
// argument conversion or overload dispatch on each access; see benchmarks/bench_attributes.py). Each
// class family supplies a slot function that finds the storage of an attribute in an instance; an empty
// slot reads as the descriptor's class-level value (which is also what reading the attribute on the
// class gives), or raises AttributeError when there is none.
#pragma once

#include "surface/common.hpp"

#include <cstddef>
#include <string>
#include <type_traits>
#include <typeinfo>

namespace kelto {

struct AttributeDescriptor;

enum class AttributeAccess { Read, Write, Delete };

// The storage of the attribute in `self`, or nullptr with a Python exception set (an instance of
// another class, an instance whose __init__ has not run).
using AttributeSlot = py::object* (*)(const AttributeDescriptor& descriptor, PyObject* self, AttributeAccess access);

struct AttributeDescriptor {
    PyObject_HEAD PyObject* name;  // interned
    PyTypeObject* owner;           // the class that declares the attribute (strong reference)
    PyObject* classValue;          // the class-level value, or nullptr (strong reference)
    AttributeSlot slot;
    std::size_t index;        // which attribute, for slot functions shared by several
    PyTypeObject* valueType;  // assigned values must be instances of it (py::list members), or nullptr
    bool deletable;           // `del obj.name` empties the slot; otherwise AttributeError
};

// Installs a descriptor on `cls` as the attribute `name`.
void install_attribute(py::handle cls, PyObject* name, AttributeSlot slot, std::size_t index,
                       PyObject* classValue = nullptr, bool deletable = false, PyTypeObject* valueType = nullptr);

// Sets the AttributeError of an attribute that `object` does not have; returns nullptr.
PyObject* set_missing_attribute(PyObject* object, PyObject* name);

// The Python class bound to the C++ class T (looked up once; T is bound before any instance exists).
template <class T>
PyTypeObject* bound_type() {
    static PyTypeObject* const type = py::detail::get_type_info(typeid(T))->type;
    return type;
}

// Whether the C++ value of `self` is held directly, as a value of the bound class `type`: `self` is an
// instance of `type` or of a Python subclass whose only bound base is `type`, and its __init__ has run.
inline bool holds_value_directly(PyObject* self, PyTypeObject* type) {
    auto* inst = reinterpret_cast<py::detail::instance*>(self);
    if (!inst->simple_layout || !inst->simple_holder_constructed) return false;
    if (Py_TYPE(self) == type) return true;
    if (!PyType_IsSubtype(Py_TYPE(self), type)) return false;
    const auto& bases = py::detail::all_type_info(Py_TYPE(self));
    return bases.size() == 1 && bases[0]->type == type;
}

// The C++ value of type T of an initialised instance of the bound class `type` or of a subclass (read
// directly when held directly, otherwise through pybind11's cast), or nullptr for any other object.
template <class T>
T* value_of_instance(PyObject* self, PyTypeObject* type) {
    if (holds_value_directly(self, type)) {
        return static_cast<T*>(reinterpret_cast<py::detail::instance*>(self)->simple_value_holder[0]);
    }
    if (!PyObject_TypeCheck(self, type) || !py::detail::is_holder_constructed(self)) return nullptr;
    return &py::handle(self).cast<T&>();
}

// The C++ value of type T of an instance of the bound class `type` or of a subclass. TypeError when it is
// not such an instance or its __init__ never ran (an object made with cls.__new__(cls) holds no C++ value).
template <class T>
T& attribute_value_of(PyObject* self, PyTypeObject* type) {
    if (T* value = value_of_instance<T>(self, type)) return *value;
    if (!PyObject_TypeCheck(self, type)) {
        throw py::type_error(std::string("Expected a ") + _PyType_Name(type) + " object, not " +
                             Py_TYPE(self)->tp_name);
    }
    throw py::type_error(std::string("This ") + Py_TYPE(self)->tp_name +
                         " object is not initialised (its __init__ was not called)");
}

// Slot function of a py::object (or py::list, py::dict) member of the bound class T; the descriptor's
// owner is T's class.
template <class T, auto Member>
py::object* member_slot(const AttributeDescriptor& descriptor, PyObject* self, AttributeAccess) {
    try {
        return &(attribute_value_of<T>(self, descriptor.owner).*Member);
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

// Slot function of a class whose attributes are listed in a table, `T::members()[index].second` being a
// py::object member of T.
template <class T>
py::object* table_member_slot(const AttributeDescriptor& descriptor, PyObject* self, AttributeAccess) {
    try {
        return &(attribute_value_of<T>(self, descriptor.owner).*(T::members()[descriptor.index].second));
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

// The Python type that a member of C++ type M must hold, or nullptr for any object.
template <class M>
PyTypeObject* member_value_type() {
    if constexpr (std::is_same_v<M, py::list>)
        return &PyList_Type;
    else if constexpr (std::is_same_v<M, py::dict>)
        return &PyDict_Type;
    else {
        static_assert(std::is_same_v<M, py::object>, "attributes are py::object, py::list or py::dict members");
        return nullptr;
    }
}

template <class T, class M>
M member_type_of(M T::*);

// A read-write attribute `name` backed by the member `Member` of T (a py::object, py::list or py::dict).
template <class T, auto Member, class Class>
void def_member_attribute(Class& cls, const char* name) {
    using M = decltype(member_type_of(Member));
    install_attribute(cls, interned(name), &member_slot<T, Member>, 0, nullptr, false, member_value_type<M>());
}

}  // namespace kelto
