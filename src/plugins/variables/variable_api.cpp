// What the rest of the module uses of variables: instances of the four classes are served from their
// slots, anything else (Python subclasses, duck-typed objects) through attribute lookup.
#include "variables/variable_api.hpp"

#include "variables/variable_ops.hpp"

namespace kelto {

using namespace variables;

namespace {

// Reports false when the class has not been registered yet, so callers may ask before
// registration; instances of Python subclasses count as instances.
bool instance_of(py::handle value, PyTypeObject* cls) {
    return cls != nullptr && PyObject_TypeCheck(value.ptr(), cls);
}

// Calls `object.name(argument)` by method lookup, so a subclass override is the one that runs; a
// failed call turns the pending Python exception into `error_already_set`.
py::object call_method(py::handle object, PyObject* name, py::handle argument) {
    PyObject* result = PyObject_CallMethodOneArg(object.ptr(), name, argument.ptr());
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

}  // namespace

bool is_plugin_variable(py::handle value) {
    return instance_of(value, classes().plain);
}
bool is_variable_group(py::handle value) {
    return instance_of(value, classes().group);
}
bool is_variable_list(py::handle value) {
    return instance_of(value, classes().list);
}

// Only instances of the four classes themselves are copied in C++; any other object runs its own
// `copy()`, so an override on a Python subclass takes effect.
py::object variable_copy(py::handle variable) {
    Kind kind;
    if (exact_kind(variable.ptr(), kind)) return copy_for_placement(variable);
    PyObject* result = PyObject_CallMethodNoArgs(variable.ptr(), names().copy);
    if (result == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(result);
}

// Instances of the C++ classes are copied in C++ through a VariableCopier built on `copier`, which
// shares its memo. Anything else is handed to `copier` itself.
py::object variable_deep_copy(py::handle variable, DeepCopier& copier) {
    Kind kind;
    if (!exact_kind(variable.ptr(), kind)) return copier(variable);
    VariableCopier shared(copier);
    return deep_copy(variable, shared);
}

py::object variable_to_dict(py::handle variable, bool minimal) {
    Kind kind;
    if (exact_kind(variable.ptr(), kind)) return to_dict(ref_of(variable), kind, minimal);
    return call_method(variable, names().toDict, minimal ? Py_True : Py_False);
}

void variable_receive_value(py::handle variable, py::handle value) {
    Kind kind;
    const bool exact = exact_kind(variable.ptr(), kind);
    // For an exact instance the kind decides. For anything else, isinstance against the registered
    // classes decides, and the group test runs before the list test.
    if (exact ? kind == Kind::Group : is_variable_group(variable)) {
        if (exact)
            update_in_group(ref_of(variable), value);
        else
            call_method(variable, names().updateInGroup, value);
    } else if (exact ? kind == Kind::List : is_variable_list(variable)) {
        if (exact)
            update_in_list(ref_of(variable), value);
        else
            call_method(variable, names().updateInList, value);
    } else {
        // A plain variable stores the value through the VarRef: straight into the slot for the
        // four classes, by setattr for a Python subclass.
        ref_of(variable).set(Value, value);
    }
}

py::object variable_id(py::handle variable) {
    return ref_of(variable).get(Id);
}
bool variable_disabled(py::handle variable) {
    return ref_of(variable).truthy(Disabled);
}
py::object variable_value(py::handle variable) {
    return ref_of(variable).get(Value);
}

// A real list comes back as the same object, so changes to it change the group. Any other iterable
// is copied into a new list, and a non-iterable raises.
py::list group_members(py::handle group) {
    py::object members = ref_of(group).get(Variables);
    if (PyList_Check(members.ptr())) return py::reinterpret_borrow<py::list>(members);
    PyObject* list = PySequence_List(members.ptr());
    if (list == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(list);
}

void variable_set_placed_id(py::handle variable, py::handle placedID) {
    ref_of(variable).set(PlacedID, placedID);
}

}  // namespace kelto
