// Slot storage of variables: the slot function of their attribute descriptors, the class-level values,
// access to an instance's storage and garbage-collection support for the references held in the slots.
#include "variables/variable.hpp"

#include "surface/attributes.hpp"

namespace kelto::variables {

namespace {

// The names in Field order: entry i is the attribute name of field i. The array must hold exactly
// FieldCount entries, in the order of the Field enumeration.
constexpr const char* kFieldNames[FieldCount] = {
    "id",        "name",       "description", "type",        "defaultValue", "value",    "allowedValues",
    "category",  "disabled",   "required",    "placeholder", "showInCanvas", "placedID", "_isOriginal",
    "variables", "prototypes", "customPage",  "_isCustom",   "buttonTitle",
};

// Interned names and class-level values, both indexed by Field and held for the module's life. A
// null default means the attribute has no class value, so reading its empty slot raises
// AttributeError.
PyObject* g_fieldNames[FieldCount] = {};
PyObject* g_fieldDefaults[FieldCount] = {};
Names g_names{};
Classes g_classes{};
bool g_initialised = false;

// --- Attribute access ------------------------------------------------------------------------------------

// The slot of one attribute in an instance. An instance whose __init__ has not run reads every attribute
// as its class-level value, and cannot be assigned to.
py::object* variable_slot(const AttributeDescriptor& d, PyObject* object, AttributeAccess access) {
    // A descriptor copied onto an unrelated class is refused with the same message CPython gives.
    if (!PyObject_TypeCheck(object, d.owner)) {
        PyErr_Format(PyExc_TypeError, "descriptor '%U' for '%.100s' objects doesn't apply to a '%.100s' object", d.name,
                     d.owner->tp_name, Py_TYPE(object)->tp_name);
        return nullptr;
    }
    // storage_of gives null until __init__ has created the instance's storage.
    PluginVariable* storage = storage_of(object);
    if (storage != nullptr) return &storage->slots[d.index];
    if (access == AttributeAccess::Read) {
        // This is a function-local static, so every read on an uninitialised instance shares one
        // null object. Assignment never reaches it, because it is refused below.
        static py::object empty;  // stays null: reads fall back to the class-level value
        return &empty;
    }
    PyErr_Format(PyExc_TypeError, "%.100s.__init__() must be called before '%U' is assigned", d.owner->tp_name, d.name);
    return nullptr;
}

// --- Garbage collection ---------------------------------------------------------------------------------

int variable_traverse(PyObject* self, visitproc visit, void* arg) {
    // pybind11's own traversal runs first. A nonzero result from the visitor stops the walk and is
    // passed back.
    if (int result = py::detail::pybind11_traverse(self, visit, arg)) return result;
    if (PluginVariable* storage = storage_of(self)) {
        // Py_VISIT skips slots that are null.
        for (auto& slot : storage->slots) Py_VISIT(slot.ptr());
    }
    return 0;
}

int variable_clear(PyObject* self) {
    if (PluginVariable* storage = storage_of(self)) {
        for (auto& slot : storage->slots) {
            // The reference is moved into a temporary and dropped at the end of the iteration. The
            // slot is therefore already null when a destructor that this release triggers runs.
            py::object old = std::move(slot);
        }
    }
    return py::detail::pybind11_clear(self);
}

}  // namespace

PyObject* field_name(Field field) {
    return g_fieldNames[field];
}
PyObject* field_default(Field field) {
    return g_fieldDefaults[field];
}

Field field_of_name(py::handle name) {
    // A name that is not a string matches no field. FieldCount is the "no match" answer.
    if (!PyUnicode_Check(name.ptr())) return FieldCount;
    for (std::size_t i = 0; i < FieldCount; ++i) {
        // The first pass compares only pointers, so a name that is the same interned object
        // matches without any string comparison.
        if (g_fieldNames[i] == name.ptr()) return static_cast<Field>(i);
    }
    for (std::size_t i = 0; i < FieldCount; ++i) {
        // PyUnicode_Compare returns -1 both for "less than" and on error, so PyErr_Occurred tells
        // the two apart.
        int equal = PyUnicode_Compare(g_fieldNames[i], name.ptr());
        if (equal == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (equal == 0) return static_cast<Field>(i);
    }
    return FieldCount;
}

bool field_applies(Kind kind, Field field) {
    switch (field) {
        // Each kind-specific field applies only to its own kind. Every other field applies to all
        // kinds.
        case Variables: return kind == Kind::Group;
        case Prototypes: return kind == Kind::List;
        case CustomPage:
        case IsCustom:
        case ButtonTitle: return kind == Kind::Custom;
        default: return true;
    }
}

const Names& names() {
    return g_names;
}
Classes& classes() {
    return g_classes;
}

void init_field_support() {
    // A repeat call does nothing, so the names and defaults are created only once.
    if (g_initialised) return;
    for (std::size_t i = 0; i < FieldCount; ++i) g_fieldNames[i] = interned(kFieldNames[i]);

    // Fields not given a value here keep a null default.
    g_fieldDefaults[Id] = interned("baseplugin.variable");
    g_fieldDefaults[PlacedID] = PyLong_FromLong(0);
    g_fieldDefaults[IsOriginal] = Py_NewRef(Py_True);
    g_fieldDefaults[ShowInCanvas] = Py_NewRef(Py_False);
    // This single list is returned by reads on every group whose slot is empty. Mutating it
    // through one such group therefore changes it for all of them.
    g_fieldDefaults[Variables] = PyList_New(0);  // VariableGroup.variables, one list declared on the class
    g_fieldDefaults[IsCustom] = Py_NewRef(Py_True);
    g_fieldDefaults[ButtonTitle] = Py_NewRef(Py_None);
    // Only the int and the list are checked here for a failed allocation.
    if (g_fieldDefaults[PlacedID] == nullptr || g_fieldDefaults[Variables] == nullptr) throw py::error_already_set();

    // Aggregate initialisation assigns these positionally, so their order must match the member
    // order of Names.
    g_names = Names{
        interned("id"),
        interned("value"),
        interned("type"),
        interned("defaultValue"),
        interned("name"),
        interned("category"),
        interned("description"),
        interned("allowedValues"),
        interned("disabled"),
        interned("required"),
        interned("placeholder"),
        interned("placedID"),
        interned("showInCanvas"),
        interned("variables"),
        interned("isCustom"),
        interned("customPage"),
        interned("buttonTitle"),
        interned("toDict"),
        interned("copy"),
        interned("_toDict"),
        interned("_updateVariablesInGroup"),
        interned("_updateVariablesInList"),
        interned("items"),
        interned("__dict__"),
        interned("__new__"),
        interned("__setstate__"),
    };
    // The flag is set last, so a throw above leaves it false and a later call tries again.
    g_initialised = true;
}

void install_descriptors(py::handle cls, std::initializer_list<Field> fields) {
    for (Field field : fields) {
        // Each descriptor receives its field as the slot index and the field's default as its
        // class-level value.
        install_attribute(cls, g_fieldNames[field], &variable_slot, field, g_fieldDefaults[field], true);
    }
}

void enable_slot_gc(PyHeapTypeObject* heapType) {
    PyTypeObject* type = &heapType->ht_type;
    // The flag and the two hooks let the collector see the references held in the slots, and break
    // cycles through them.
    type->tp_flags |= Py_TPFLAGS_HAVE_GC;
    type->tp_traverse = variable_traverse;
    type->tp_clear = variable_clear;
}

PluginVariable* storage_of(PyObject* object) {
    auto* inst = reinterpret_cast<py::detail::instance*>(object);
    // With a simple layout the instance has a single bound type, so its value is the first holder
    // entry.
    if (inst->simple_layout) return static_cast<PluginVariable*>(inst->simple_value_holder[0]);
    // A Python class deriving from a variable class and from another bound class: find our part.
    for (auto& vh : py::detail::values_and_holders(inst)) {
        // This returns the first value whose bound type is the plain class or derives from it.
        if (PyType_IsSubtype(vh.type->type, g_classes.plain)) return static_cast<PluginVariable*>(vh.value_ptr());
    }
    return nullptr;
}

bool exact_kind(PyObject* object, Kind& kind) {
    PyTypeObject* type = Py_TYPE(object);
    // Only the exact bound types match. An instance of a Python subclass returns false and leaves
    // kind unset.
    if (type == g_classes.plain)
        kind = Kind::Plain;
    else if (type == g_classes.custom)
        kind = Kind::Custom;
    else if (type == g_classes.group)
        kind = Kind::Group;
    else if (type == g_classes.list)
        kind = Kind::List;
    else
        return false;
    return true;
}

Kind kind_of_instance(PyObject* object) {
    Kind kind;
    if (exact_kind(object, kind)) return kind;
    // Subclasses are matched by trying Custom, Group and List in turn before falling back to
    // Plain. The null checks cover calls made before those classes are registered.
    if (g_classes.custom != nullptr && PyObject_TypeCheck(object, g_classes.custom)) return Kind::Custom;
    if (g_classes.group != nullptr && PyObject_TypeCheck(object, g_classes.group)) return Kind::Group;
    if (g_classes.list != nullptr && PyObject_TypeCheck(object, g_classes.list)) return Kind::List;
    return Kind::Plain;
}

py::object VarRef::get(Field field) const {
    // For an exact instance the slot is read directly. An empty slot falls back to the class-level
    // value, and raises AttributeError when there is none.
    if (exact_) {
        const py::object& slot = storage_->slots[field];
        if (slot) return slot;
        if (PyObject* classValue = g_fieldDefaults[field]) return py::reinterpret_borrow<py::object>(classValue);
        set_missing_attribute(object_.ptr(), g_fieldNames[field]);
        throw py::error_already_set();
    }
    // Subclass instances go through getattr, so their properties and overriding class attributes
    // take effect.
    PyObject* value = PyObject_GetAttr(object_.ptr(), g_fieldNames[field]);
    if (value == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

void VarRef::set(Field field, py::handle value) const {
    if (exact_) {
        // The old value is released only when this function returns, after the slot already holds
        // the new one.
        py::object old = std::move(storage_->slots[field]);
        storage_->slots[field] = py::reinterpret_borrow<py::object>(value);
        return;
    }
    if (PyObject_SetAttr(object_.ptr(), g_fieldNames[field], value.ptr()) < 0) throw py::error_already_set();
}

bool VarRef::truthy(Field field) const {
    py::object value = get(field);
    int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw py::error_already_set();
    return result != 0;
}

VarRef ref_checked(py::handle object, PyTypeObject* cls, const char* className) {
    if (!PyObject_TypeCheck(object.ptr(), cls)) {
        throw py::type_error(std::string("a '") + className + "' object is required, not '" +
                             Py_TYPE(object.ptr())->tp_name + "'");
    }
    PluginVariable* storage = storage_of(object.ptr());
    // A subclass instance is accepted here, but only if __init__ has created its storage.
    if (storage == nullptr) throw py::type_error(std::string(className) + ".__init__() has not been called");
    Kind kind;
    // Whether the type is exact decides if the VarRef reads slots directly or goes through getattr
    // and setattr.
    return VarRef(object, storage, exact_kind(object.ptr(), kind));
}

VarRef ref_of(py::handle object) {
    Kind kind;
    if (exact_kind(object.ptr(), kind)) {
        PluginVariable* storage = storage_of(object.ptr());
        if (storage == nullptr) throw py::type_error("PluginVariable.__init__() has not been called");
        return VarRef(object, storage, true);
    }
    // A non-exact instance gets no storage pointer, and its storage is not checked here. Every
    // access then goes through getattr and setattr.
    return VarRef(object, nullptr, false);
}

}  // namespace kelto::variables
