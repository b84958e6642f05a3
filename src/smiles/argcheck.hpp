// Argument type checks of the smiles module, worded like the rest of the SDK:
//   Argument 'smiles' must be str, not int
//   Argument 'group' must be str or None, not list
// The smiles module is built on its own (it shares no code with KeltoAPI.plugins), hence this small copy.
#pragma once

#include <pybind11/pybind11.h>

namespace kelto::smiles {

namespace py = pybind11;

[[noreturn]] void raise_argument_type(const char* argument, const char* expected, py::handle value);

// Each check accepts instances of the type and of its subclasses, as isinstance does.
inline void require_str(py::handle value, const char* argument) {
    if (!PyUnicode_Check(value.ptr())) raise_argument_type(argument, "str", value);
}

inline void require_optional_str(py::handle value, const char* argument) {
    if (!value.is_none() && !PyUnicode_Check(value.ptr())) raise_argument_type(argument, "str or None", value);
}

inline void require_list(py::handle value, const char* argument) {
    if (!PyList_Check(value.ptr())) raise_argument_type(argument, "list", value);
}

inline void require_dict(py::handle value, const char* argument) {
    if (!PyDict_Check(value.ptr())) raise_argument_type(argument, "dict", value);
}

}  // namespace kelto::smiles
