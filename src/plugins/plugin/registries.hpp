// Lookups shared by the registries of blocks, pages and configuration blocks.
#pragma once

#include "surface/common.hpp"

namespace kelto {

// isinstance(value, KeltoAPI.plugins.<className>), the class read at call time (className interned).
bool is_sdk_instance(py::handle value, PyObject* className);

// The first entry of `registry` whose `id` equals `id` (ordinary equality), or a null object. Errors
// raised while reading entries propagate.
py::object find_by_id(py::handle registry, py::handle id);

}  // namespace kelto
