// What the variables need of VariableTypes: membership and equality checks, and the text sent in the
// "type" key. Members and plain texts (the common cases) are decided here without calling the
// enumeration's __eq__; any other object goes through VariableTypes equality.
#include "surface/enums.hpp"
#include "variables/variable.hpp"

#include <vector>

namespace kelto::variables {

namespace {

// Filled once by init_type_cache and never released; special and specialValue are indexed by the
// integer value of TypeMember and borrow from members, whose entries hold the strong references.
struct TypeCache {
    PyTypeObject* cls = nullptr;
    std::vector<std::pair<PyObject*, PyObject*>> members;  // member, value string (strong references)
    PyObject* special[5] = {};                             // TypeMember order
    PyObject* specialValue[5] = {};
};
TypeCache g_types;

// Linear search by identity; returns a borrowed value string, or null for any object that is not a
// cached member.
PyObject* value_of_member(PyObject* member) {
    for (const auto& [m, value] : g_types.members) {
        if (m == member) return value;
    }
    return nullptr;
}

bool same_text(PyObject* a, PyObject* b) {
    if (a == b) return true;
    int result = PyUnicode_Compare(a, b);
    // PyUnicode_Compare also returns -1 for "less than", so only a set error means failure.
    if (result == -1 && PyErr_Occurred()) throw py::error_already_set();
    return result == 0;
}

}  // namespace

void init_type_cache(py::handle variableTypes) {
    g_types.cls = reinterpret_cast<PyTypeObject*>(Py_NewRef(variableTypes.ptr()));
    py::dict members = py::dict(variableTypes.attr("__members__"));
    for (auto item : members) {
        py::object value = py::reinterpret_borrow<py::object>(item.second).attr("_value_");
        g_types.members.emplace_back(Py_NewRef(item.second.ptr()), value.release().ptr());
    }
    // This order must follow TypeMember's enumerators, because type_member and type_equals index
    // special by casting a TypeMember to int.
    const char* specials[5] = {"STRING_LIST", "NUMBER_LIST", "LIST", "_GROUP", "_LIST"};
    for (int i = 0; i < 5; ++i) {
        PyObject* member = members[specials[i]].ptr();
        g_types.special[i] = member;
        g_types.specialValue[i] = value_of_member(member);
    }
}

bool is_type_member(py::handle value) {
    return Py_TYPE(value.ptr()) == g_types.cls;
}

py::handle type_member(TypeMember member) {
    return g_types.special[static_cast<int>(member)];
}

bool type_equals(py::handle value, TypeMember member) {
    const int i = static_cast<int>(member);
    PyObject* target = g_types.special[i];
    PyObject* v = value.ptr();
    if (v == target) return true;
    // A different member never equals the target and needs no __eq__ call, and an exact str is
    // compared to the target's value; only other objects reach the enumeration's equality.
    if (Py_TYPE(v) == g_types.cls) return false;  // another member: values are distinct
    if (PyUnicode_CheckExact(v)) return same_text(v, g_types.specialValue[i]);
    int equal = PyObject_RichCompareBool(target, v, Py_EQ);
    if (equal < 0) throw py::error_already_set();
    return equal != 0;
}

bool is_valid_type(py::handle value) {
    PyObject* v = value.ptr();
    if (Py_TYPE(v) == g_types.cls) return true;
    // Exact strings are valid when equal to any member's value; str subclasses and other objects
    // are decided by VariableTypes equality.
    if (PyUnicode_CheckExact(v)) {
        for (const auto& member : g_types.members) {
            if (same_text(v, member.second)) return true;
        }
        return false;
    }
    return equals_any_variable_type(value);
}

py::object type_text(py::handle value) {
    PyObject* v = value.ptr();
    if (PyUnicode_CheckExact(v)) return py::reinterpret_borrow<py::object>(v);
    if (Py_TYPE(v) == g_types.cls) {
        if (PyObject* text = value_of_member(v)) return py::reinterpret_borrow<py::object>(text);
    }
    // Objects that are neither exact str nor cached members are sent as str(value).
    PyObject* text = PyObject_Str(v);
    if (text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(text);
}

}  // namespace kelto::variables
