// Argument type checks, worded the same way in both modules:
//   Argument 'id' must be str, not int
//   Argument 'category' must be str or None, not list
// The checks run on every constructor call, so they are inline; only raising is out of line.
#pragma once

#include "common/python.hpp"

#include <string>

namespace kelto {

std::string type_name_of(py::handle value);

[[noreturn]] void raise_argument_type(const char* argument, const char* expected, py::handle value);

inline bool is_plain_int(py::handle value) {
    return PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr());
}

namespace argcheck_detail {
inline void require(bool ok, py::handle value, const char* argument, const char* expected) {
    if (!ok) raise_argument_type(argument, expected, value);
}
}  // namespace argcheck_detail

// Each check accepts instances of the type and of its subclasses, as isinstance does, unless it says
// otherwise.
inline void require_str(py::handle v, const char* a) {
    argcheck_detail::require(PyUnicode_Check(v.ptr()), v, a, "str");
}
inline void require_optional_str(py::handle v, const char* a) {
    argcheck_detail::require(v.is_none() || PyUnicode_Check(v.ptr()), v, a, "str or None");
}
inline void require_list(py::handle v, const char* a) {
    argcheck_detail::require(PyList_Check(v.ptr()), v, a, "list");
}
inline void require_optional_list(py::handle v, const char* a) {
    argcheck_detail::require(v.is_none() || PyList_Check(v.ptr()), v, a, "list or None");
}
inline void require_dict(py::handle v, const char* a) {
    argcheck_detail::require(PyDict_Check(v.ptr()), v, a, "dict");
}
inline void require_optional_dict(py::handle v, const char* a) {
    argcheck_detail::require(v.is_none() || PyDict_Check(v.ptr()), v, a, "dict or None");
}
// Exactly a dict / list (subclasses refused), for descriptions that must be plain JSON containers.
inline void require_exact_dict(py::handle v, const char* a) {
    argcheck_detail::require(PyDict_CheckExact(v.ptr()), v, a, "dict");
}
inline void require_exact_list(py::handle v, const char* a) {
    argcheck_detail::require(PyList_CheckExact(v.ptr()), v, a, "list");
}
// A plain integer: bool is refused even though it is an int subclass.
inline void require_int(py::handle v, const char* a) {
    argcheck_detail::require(is_plain_int(v), v, a, "int");
}
inline void require_optional_int(py::handle v, const char* a) {
    argcheck_detail::require(v.is_none() || is_plain_int(v), v, a, "int or None");
}
// isinstance(value, cls); `expected` names the class in the message.
void require_instance(py::handle value, py::handle cls, const char* argument, const char* expected);

}  // namespace kelto
