// The out-of-line block helpers: capturing the SDK's own methods, override detection and dictionary
// access that honours dict subclasses.
#include "blocks/block_util.hpp"

namespace kelto::blocks {

// Looks only in cls's own type dict, not its bases, so the method must be defined on cls itself; a
// missing entry raises runtime_error naming it. The stored function is borrowed.
void OwnMethod::capture(py::handle cls, const char* methodName) {
    name = interned(methodName);
    PyObject* typeDict = reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict;
    function = PyDict_GetItemWithError(typeDict, name);
    if (function == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        throw std::runtime_error(std::string("method not bound: ") + methodName);
    }
}

bool uses_own_method(py::handle self, const OwnMethod& method) {
    // Identity against the captured function catches subclass overrides and methods replaced on a
    // class; an instance-dict entry with the name is then checked, since it would shadow the
    // method.
    if (_PyType_Lookup(Py_TYPE(self.ptr()), method.name) != method.function) return false;
    PyObject* dict = instance_dict(self);
    // An absent or empty instance dict cannot shadow anything, so the dict lookup is skipped.
    if (dict == nullptr || PyDict_GET_SIZE(dict) == 0) return true;
    PyObject* found = PyDict_GetItemWithError(dict, method.name);
    if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
    return found == nullptr;
}

py::object dict_get(py::handle mapping, PyObject* key, py::handle fallback) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* found = PyDict_GetItemWithError(mapping.ptr(), key);
        if (found == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return py::reinterpret_borrow<py::object>(fallback);
        }
        return py::reinterpret_borrow<py::object>(found);
    }
    // Dict subclasses and other mappings use their own get method, so their overrides take effect.
    return mapping.attr("get")(py::handle(key), fallback);
}

py::object lookup(py::handle mapping, PyObject* key) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* found = PyDict_GetItemWithError(mapping.ptr(), key);
        if (found == nullptr && PyErr_Occurred()) throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(found);
    }
    // Non-dicts need a membership test and then a subscript, with two lookups, so a missing key
    // yields a null object rather than KeyError.
    int has = PySequence_Contains(mapping.ptr(), key);
    if (has < 0) throw py::error_already_set();
    return has ? py::reinterpret_borrow<py::object>(mapping)[py::handle(key)] : py::object();
}

py::object item(py::handle mapping, PyObject* key) {
    if (PyDict_CheckExact(mapping.ptr())) {
        PyObject* found = PyDict_GetItemWithError(mapping.ptr(), key);
        if (found != nullptr) return py::reinterpret_borrow<py::object>(found);
        // The key is wrapped in a tuple so a tuple key is not unpacked into several KeyError
        // arguments.
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, py::make_tuple(py::handle(key)).ptr());
        throw py::error_already_set();
    }
    PyObject* found = PyObject_GetItem(mapping.ptr(), key);
    if (found == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(found);
}

void set_item(py::handle mapping, PyObject* key, py::handle value) {
    int rc = PyDict_CheckExact(mapping.ptr()) ? PyDict_SetItem(mapping.ptr(), key, value.ptr())
                                              : PyObject_SetItem(mapping.ptr(), key, value.ptr());
    if (rc < 0) throw py::error_already_set();
}

}  // namespace kelto::blocks
