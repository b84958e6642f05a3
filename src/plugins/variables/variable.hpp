// Internal model of the variable classes (PluginVariable, CustomVariable, VariableGroup, VariableList).
//
// Every instance keeps its attributes in one fixed array of Python references, one slot per attribute
// name; a slot that was never assigned is empty and reads as the class-level value of that attribute
// (id, placedID, _isOriginal, showInCanvas, variables, _isCustom, buttonTitle), exactly like an
// attribute declared on a Python class. A small C-level data descriptor per attribute gives Python code
// read, write and delete access to the slots, and answers the class-level value when read on the class.
//
// The four C++ classes share the storage: the derived classes add no members, so a pointer to any of
// them is also a pointer to the base (standard-layout classes, pointer-interconvertible with their base).
//
// Instances of the four classes themselves are served directly from the slots. Instances of Python
// subclasses go through the attribute protocol (getattr/setattr) wherever an attribute is read or
// written, so class attributes, properties and overrides declared by the subclass take effect.
#pragma once

#include "surface/common.hpp"

#include <array>
#include <cstddef>
#include <type_traits>

namespace kelto::variables {

enum Field : std::size_t {
    Id,
    Name,
    Description,
    Type,
    DefaultValue,
    Value,
    AllowedValues,
    Category,
    Disabled,
    Required,
    Placeholder,
    ShowInCanvas,
    PlacedID,
    IsOriginal,
    Variables,    // VariableGroup
    Prototypes,   // VariableList
    CustomPage,   // CustomVariable
    IsCustom,     // CustomVariable
    ButtonTitle,  // CustomVariable
    FieldCount
};

enum class Kind { Plain, Custom, Group, List };

struct PluginVariable {
    std::array<py::object, FieldCount> slots;
};
struct CustomVariable : PluginVariable {};
struct VariableGroup : PluginVariable {};
struct VariableList : PluginVariable {};

static_assert(std::is_standard_layout_v<PluginVariable> && std::is_standard_layout_v<CustomVariable> &&
                  std::is_standard_layout_v<VariableGroup> && std::is_standard_layout_v<VariableList>,
              "the variable classes must stay pointer-interconvertible with their base");

// --- Names, class-level values and the registered classes -------------------------------------------

// Attribute name of a slot (interned).
PyObject* field_name(Field field);
// Class-level value of a slot, or nullptr when the attribute has none.
PyObject* field_default(Field field);
// Slot index of an attribute name, or FieldCount.
Field field_of_name(py::handle name);
// Whether a slot is an attribute of instances of the given kind.
bool field_applies(Kind kind, Field field);

// Interned strings used as dictionary keys and method names.
struct Names {
    PyObject* id;
    PyObject* value;
    PyObject* type;
    PyObject* defaultValue;
    PyObject* name;
    PyObject* category;
    PyObject* description;
    PyObject* allowedValues;
    PyObject* disabled;
    PyObject* required;
    PyObject* placeholder;
    PyObject* placedID;
    PyObject* showInCanvas;
    PyObject* variables;
    PyObject* isCustom;
    PyObject* customPage;
    PyObject* buttonTitle;
    PyObject* toDict;
    PyObject* copy;
    PyObject* toDictPage;  // "_toDict"
    PyObject* updateInGroup;
    PyObject* updateInList;
    PyObject* items;
    PyObject* dunderDict;
    PyObject* dunderNew;
    PyObject* dunderSetstate;
};
const Names& names();

// The Python classes, set as each one is registered.
struct Classes {
    PyTypeObject* plain = nullptr;
    PyTypeObject* custom = nullptr;
    PyTypeObject* group = nullptr;
    PyTypeObject* list = nullptr;
};
Classes& classes();

// Creates the interned names, the slot descriptor type and the class-level values (once).
void init_field_support();
// Installs one descriptor per slot named in `fields` on the class.
void install_descriptors(py::handle cls, std::initializer_list<Field> fields);
// pybind11 custom type set-up: garbage collection also visits and clears the slots.
void enable_slot_gc(PyHeapTypeObject* heapType);

// --- Instances ----------------------------------------------------------------------------------------

// The storage of a variable instance (any of the four classes or a Python subclass), nullptr while its
// __init__ has not run yet. `object` must be an instance of PluginVariable.
PluginVariable* storage_of(PyObject* object);

// Kind of an instance of one of the four classes itself; false for anything else (Python subclasses).
bool exact_kind(PyObject* object, Kind& kind);
Kind kind_of_instance(PyObject* object);  // by isinstance, for subclasses too

// Read and write access to one variable: the slots for the four classes, the attribute protocol for
// Python subclasses.
class VarRef {
public:
    VarRef(py::handle object, PluginVariable* storage, bool exact)
        : object_(object), storage_(storage), exact_(exact) {}

    py::handle object() const { return object_; }
    bool exact() const { return exact_; }
    PluginVariable* storage() const { return storage_; }

    py::object get(Field field) const;
    void set(Field field, py::handle value) const;
    bool truthy(Field field) const;

private:
    py::handle object_;
    PluginVariable* storage_;
    bool exact_;
};

// A VarRef for `object`, checking that it is an instance of `cls` (TypeError otherwise) and that it has
// been initialised.
VarRef ref_checked(py::handle object, PyTypeObject* cls, const char* className);
// A VarRef without type check, for objects known to be instances of PluginVariable.
VarRef ref_of(py::handle object);

// --- VariableTypes ------------------------------------------------------------------------------------

// Caches the VariableTypes class and the members the variables need (called once, at registration).
void init_type_cache(py::handle variableTypes);
bool is_type_member(py::handle value);
// `value == member` under VariableTypes equality; `member` is one of the cached members below.
enum class TypeMember { StringList, NumberList, List, Group, InternalList };
bool type_equals(py::handle value, TypeMember member);
py::handle type_member(TypeMember member);
// `value` equals one of VariableTypes.getTypes().
bool is_valid_type(py::handle value);
// Text form of a type for the variable dictionary: the value string of a member, the text itself for a
// plain str, str(value) otherwise.
py::object type_text(py::handle value);

}  // namespace kelto::variables
