// What the rest of the module uses of variables (blocks, the configuration store, the custom-block
// parsers). Each operation works on any PluginVariable, including instances of Python subclasses: where
// the class (or a subclass) may override the operation (copy, toDict, _updateVariablesInGroup,
// _updateVariablesInList), a Python subclass is served through attribute lookup on the object so that
// overrides take effect, and an instance of the C++ classes themselves is served directly in C++.
#pragma once

#include "surface/common.hpp"
#include "surface/deep_copy.hpp"

namespace kelto {

bool is_plugin_variable(py::handle value);
bool is_variable_group(py::handle value);
bool is_variable_list(py::handle value);

// variable.copy(): a deep, independent copy whose _isOriginal is false.
py::object variable_copy(py::handle variable);

// A deep copy that keeps _isOriginal as it is and shares `copier`'s memo, for copies of larger objects
// that hold variables (what copy.deepcopy does, without leaving C++ for the variable classes themselves).
py::object variable_deep_copy(py::handle variable, DeepCopier& copier);

// variable.toDict(minimal): the variable dictionary.
py::object variable_to_dict(py::handle variable, bool minimal);

// Gives a variable the value the host sent for it: a VariableGroup takes it through
// _updateVariablesInGroup, a VariableList through _updateVariablesInList, any other variable stores it
// as its value.
void variable_receive_value(py::handle variable, py::handle value);

// Attribute access shared by blocks: the variable's id, disabled flag, value; group members.
py::object variable_id(py::handle variable);
bool variable_disabled(py::handle variable);
py::object variable_value(py::handle variable);
// The members of a VariableGroup (its `variables` list itself).
py::list group_members(py::handle group);
// Sets placedID on a variable.
void variable_set_placed_id(py::handle variable, py::handle placedID);

}  // namespace kelto
