// Helpers shared by the files of the variable operations (construction, copies, dictionaries, updates).
#pragma once

#include "variables/variable.hpp"

namespace kelto::variables {

inline void put(py::dict& d, PyObject* key, py::handle value) {
    if (PyDict_SetItem(d.ptr(), key, value.ptr()) < 0) throw py::error_already_set();
}

// Calls f on each element of a list (re-reading its size, so that changes made meanwhile are safe) or
// of any other iterable.
template <class F>
void for_each_item(py::handle sequence, F&& f) {
    PyObject* seq = sequence.ptr();
    if (PyList_Check(seq)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq); ++i) {
            py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(seq, i));
            f(item);
        }
        return;
    }
    py::object iterator = py::reinterpret_steal<py::object>(PyObject_GetIter(seq));
    if (!iterator) throw py::error_already_set();
    while (PyObject* next = PyIter_Next(iterator.ptr())) {
        py::object item = py::reinterpret_steal<py::object>(next);
        f(item);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
}

// Dictionaries and copies of groups and lists recurse into their members without passing through the
// interpreter; this keeps Python's recursion limit in force (a group holding itself raises RecursionError).
class RecursionGuard {
public:
    explicit RecursionGuard(const char* where) {
        if (Py_EnterRecursiveCall(where) != 0) throw py::error_already_set();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
};

inline bool has_entries(py::handle d) {
    return PyDict_Check(d.ptr()) && PyDict_GET_SIZE(d.ptr()) > 0;
}

}  // namespace kelto::variables
