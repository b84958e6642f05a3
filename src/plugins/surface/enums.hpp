// Tests against the VariableTypes enumeration shared by the areas of the module.
#pragma once

#include "surface/common.hpp"

namespace kelto {

// True when `value` equals one of VariableTypes.getTypes() under the enumeration's equality (so the
// value text of a member, such as "number", counts).
bool equals_any_variable_type(py::handle value);

}  // namespace kelto
