// The attribute descriptor type shared by the SDK classes: reading, assigning and deleting through a
// class family's slot function.
#include "surface/attributes.hpp"

namespace kelto {

namespace {

// Created on the first install_attribute call and never released.
PyTypeObject* g_descriptorType = nullptr;

// The cast holds because every descriptor is made by PyObject_New with a basic size of
// sizeof(AttributeDescriptor), which starts with PyObject_HEAD.
AttributeDescriptor& descriptor_of(PyObject* self) {
    return *reinterpret_cast<AttributeDescriptor*>(self);
}

PyObject* descriptor_get(PyObject* self, PyObject* object, PyObject* /*type*/) {
    const AttributeDescriptor& d = descriptor_of(self);
    if (object == nullptr) {
        // Read on the class: the class-level value, or the descriptor itself when there is none.
        PyObject* result = d.classValue != nullptr ? d.classValue : self;
        return Py_NewRef(result);
    }
    // A null slot means the slot function already set an exception, so returning nullptr passes it
    // on; a slot holding no object falls back to classValue, and AttributeError is raised when
    // that is missing too.
    py::object* slot = d.slot(d, object, AttributeAccess::Read);
    if (slot == nullptr) return nullptr;
    PyObject* value = slot->ptr() != nullptr ? slot->ptr() : d.classValue;
    if (value == nullptr) return set_missing_attribute(object, d.name);
    return Py_NewRef(value);
}

int descriptor_set(PyObject* self, PyObject* object, PyObject* value) {
    const AttributeDescriptor& d = descriptor_of(self);
    // The checks run in this order: the deleter, then the value type, then the slot lookup. A
    // wrongly typed value therefore raises TypeError even on an instance whose __init__ never ran.
    if (value == nullptr && !d.deletable) {
        PyErr_Format(PyExc_AttributeError, "property '%U' of '%s' object has no deleter", d.name,
                     _PyType_Name(Py_TYPE(object)));
        return -1;
    }
    // PyObject_TypeCheck accepts subclasses, so an instance of a list subclass may be stored in a
    // py::list member.
    if (value != nullptr && d.valueType != nullptr && !PyObject_TypeCheck(value, d.valueType)) {
        PyErr_Format(PyExc_TypeError, "Attribute '%U' must be %s, not %s", d.name, _PyType_Name(d.valueType),
                     Py_TYPE(value)->tp_name);
        return -1;
    }
    py::object* slot = d.slot(d, object, value == nullptr ? AttributeAccess::Delete : AttributeAccess::Write);
    if (slot == nullptr) return -1;
    // Deleting an empty slot raises AttributeError even when a class-level value exists.
    if (value == nullptr && !*slot) {
        set_missing_attribute(object, d.name);
        return -1;
    }
    // Swap first, release the old value afterwards: its finaliser may run arbitrary code.
    py::object old = std::move(*slot);
    // Moving out of the slot leaves it empty, and that is how Delete clears it.
    if (value != nullptr) *slot = py::reinterpret_borrow<py::object>(value);
    return 0;
}

void descriptor_dealloc(PyObject* self) {
    AttributeDescriptor& d = descriptor_of(self);
    PyTypeObject* type = Py_TYPE(self);
    Py_XDECREF(reinterpret_cast<PyObject*>(d.owner));
    Py_XDECREF(d.classValue);
    type->tp_free(self);
    // Instances of a heap type hold a reference to their type, so it is released last, after the
    // memory is freed.
    Py_DECREF(type);
}

PyObject* descriptor_repr(PyObject* self) {
    const AttributeDescriptor& d = descriptor_of(self);
    // For example "<attribute 'id' of 'Job' objects>".
    return PyUnicode_FromFormat("<attribute '%U' of '%s' objects>", d.name, d.owner->tp_name);
}

PyObject* descriptor_name(PyObject* self, void*) {
    return Py_NewRef(descriptor_of(self).name);
}

PyGetSetDef descriptor_getset[] = {
    {"__name__", descriptor_name, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot descriptor_slots[] = {
    {Py_tp_descr_get, reinterpret_cast<void*>(descriptor_get)},
    {Py_tp_descr_set, reinterpret_cast<void*>(descriptor_set)},
    {Py_tp_dealloc, reinterpret_cast<void*>(descriptor_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(descriptor_repr)},
    {Py_tp_getset, reinterpret_cast<void*>(descriptor_getset)},
    {0, nullptr},
};

// Without Py_TPFLAGS_BASETYPE the descriptor type cannot be subclassed.
PyType_Spec descriptor_spec = {
    "KeltoAPI.plugins.attribute",
    static_cast<int>(sizeof(AttributeDescriptor)),
    0,
    Py_TPFLAGS_DEFAULT,
    descriptor_slots,
};

PyTypeObject* descriptor_type() {
    if (g_descriptorType == nullptr) {
        PyObject* type = PyType_FromSpec(&descriptor_spec);
        if (type == nullptr) throw py::error_already_set();
        g_descriptorType = reinterpret_cast<PyTypeObject*>(type);  // kept for the life of the process
    }
    return g_descriptorType;
}

}  // namespace

// Returns nullptr so that a getter can return this call's result directly.
PyObject* set_missing_attribute(PyObject* object, PyObject* name) {
    PyErr_Format(PyExc_AttributeError, "'%.100s' object has no attribute '%U'", Py_TYPE(object)->tp_name, name);
    return nullptr;
}

void install_attribute(py::handle cls, PyObject* name, AttributeSlot slot, std::size_t index, PyObject* classValue,
                       bool deletable, PyTypeObject* valueType) {
    // PyObject_New leaves the fields uninitialised, so every field is set below before the object
    // is stored anywhere.
    auto* d = PyObject_New(AttributeDescriptor, descriptor_type());
    if (d == nullptr) throw py::error_already_set();
    d->name = name;
    d->owner = reinterpret_cast<PyTypeObject*>(Py_NewRef(cls.ptr()));
    d->classValue = Py_XNewRef(classValue);
    d->slot = slot;
    d->index = index;
    d->valueType = valueType;
    d->deletable = deletable;
    // After this steal, the class keeps the only reference once SetAttr succeeds. If SetAttr
    // fails, dropping the descriptor runs descriptor_dealloc, which releases owner and classValue.
    py::object descriptor = py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(d));
    if (PyObject_SetAttr(cls.ptr(), name, descriptor.ptr()) < 0) throw py::error_already_set();
}

}  // namespace kelto
