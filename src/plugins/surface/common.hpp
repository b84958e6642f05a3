// Shared includes and small conventions for the KeltoAPI.plugins extension module.
#pragma once

#include "common/python.hpp"

#include <pybind11/pybind11.h>

#include <string>
#include <string_view>

namespace py = pybind11;

namespace kelto {

// The module object is created once and lives for the whole process; attributes that plugin code or
// tests may monkeypatch (get_unique_dir_name, ResetRemoteException, the classes themselves) are read
// from it at call time.
py::module_ plugins_module();

// An attribute of KeltoAPI.plugins, read at the moment of the call.
py::object sdk_attr(const char* name);

// An attribute of KeltoAPI.plugins named by an interned str, read at the moment of the call: from the
// module's dict when it is there (what setattr and monkeypatching change), through getattr otherwise.
py::object sdk_attr(PyObject* internedName);

// isinstance(value, cls) for one value and any number of classes. When cls is a class whose metaclass
// keeps type's own __instancecheck__ and value's class is its type (no __class__ override), the answer
// is the subclass test, computed without the generic protocol's method call.
class InstanceCheck {
public:
    explicit InstanceCheck(py::handle value);
    bool of(py::handle cls) const;

private:
    PyObject* value_;
    bool classIsType_;  // value.__class__ is type(value)
};

inline bool isinstance_of(py::handle value, py::handle cls) {
    return InstanceCheck(value).of(cls);
}

// Sets the Python error for the C++ exception being handled, as pybind11 does for its own functions (its
// registered translators included). For C-level entry points (descriptors, fast methods); call it from a
// catch block.
void set_error_from_current_exception();

// JSON text of a value, written by the standard library with an indent of 4 (the text form of
// variables, blocks and connections).
py::str json_text(py::handle value);

}  // namespace kelto
