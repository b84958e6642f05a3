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

// JSON text of a value, written by the standard library with an indent of 4 (the text form of
// variables, blocks and connections).
py::str json_text(py::handle value);

}  // namespace kelto
