// Methods written directly against the C API, for calls that servers make by the thousand (finding and
// registering blocks), where pybind11's dispatcher costs more than the method's own work. A fast method is
// an ordinary method descriptor in the class dict: subclasses override it, inspect.signature reads its
// text signature, its one argument is taken by position or by keyword, and C++ exceptions reach Python
// through pybind11's translators.
#pragma once

#include "surface/common.hpp"

namespace kelto {

// A method `name(self, argument)`: `call` receives self and the argument and returns the result.
struct FastMethod {
    const char* name;
    const char* argument;
    py::object (*call)(PyObject* self, py::handle argument);
};

namespace fast_method_detail {

// The one argument of a vectorcall, given by position or by keyword; nullptr with Python's own
// TypeError when the call does not match `name(self, argument)`.
PyObject* single_argument(const FastMethod& method, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

template <const FastMethod& M>
PyObject* entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* argument = single_argument(M, args, nargs, kwnames);
    if (argument == nullptr) return nullptr;
    try {
        return M.call(self, argument).release().ptr();
    } catch (...) {
        set_error_from_current_exception();
        return nullptr;
    }
}

void install(py::handle cls, const FastMethod& method, PyObject* (*entry)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*),
             const char* doc);

}  // namespace fast_method_detail

// Puts the fast method M into the dict of `cls` (a bound class), replacing any method of that name.
template <const FastMethod& M>
void def_fast_method(py::handle cls, const char* doc) {
    fast_method_detail::install(cls, M, &fast_method_detail::entry<M>, doc);
}

}  // namespace kelto
