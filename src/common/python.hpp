// Small helpers over the Python C API that both extension modules use: interned names, truthiness and
// the instance dictionary of an object. They sit on hot paths, so they are defined inline here.
#pragma once

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace kelto {

// An interned str that lives as long as the process (dictionary keys, attribute names). The reference
// is deliberately never released: these names outlive the interpreter's module teardown.
inline PyObject* interned(const char* text) {
    PyObject* s = PyUnicode_InternFromString(text);
    if (s == nullptr) throw py::error_already_set();
    return s;
}

// The same name as a py::str (a new reference to the interned object).
inline py::str interned_str(const char* text) {
    return py::reinterpret_borrow<py::str>(interned(text));
}

// bool(value), with a failing __bool__/__len__ raised as the Python exception.
inline bool truthy(py::handle value) {
    const int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw py::error_already_set();
    return result != 0;
}

// The instance __dict__ of `obj`, or nullptr when it has none yet (never creates one).
inline PyObject* instance_dict(py::handle obj) {
    PyObject** slot = _PyObject_GetDictPtr(obj.ptr());
    return slot == nullptr ? nullptr : *slot;
}

// The instance __dict__ itself, or a new empty dict when the object has none yet.
inline py::object instance_dict_or_empty(py::handle obj) {
    PyObject* dict = instance_dict(obj);
    return dict == nullptr ? py::dict() : py::reinterpret_borrow<py::object>(dict);
}

// A shallow copy of the instance __dict__ (an empty dict when there is none).
py::dict instance_dict_copy(py::handle obj);

// Adds the entries of `dict` to the instance dict of `obj`, creating it when needed (nothing when
// `dict` is empty).
void install_instance_dict(py::handle obj, py::handle dict);

}  // namespace kelto
