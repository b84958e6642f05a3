// The out-of-line helpers of common/python.hpp (instance dictionaries of new objects).
#include "common/python.hpp"

namespace kelto {

py::dict instance_dict_copy(py::handle obj) {
    PyObject* dict = instance_dict(obj);
    if (dict == nullptr) return py::dict();
    // This is a shallow copy, so the values are shared with the live __dict__.
    PyObject* copy = PyDict_Copy(dict);
    if (copy == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::dict>(copy);
}

void install_instance_dict(py::handle obj, py::handle dict) {
    // Nothing happens for a null handle or an empty dict, so objects without extra attributes
    // never get a __dict__ created.
    if (!dict || PyDict_GET_SIZE(dict.ptr()) == 0) return;
    PyObject* current = instance_dict(obj);
    if (current != nullptr) {
        // An existing __dict__ is merged in place; keys in `dict` overwrite equal keys already
        // there.
        if (PyDict_Update(current, dict.ptr()) < 0) throw py::error_already_set();
        return;
    }
    // The given dict object itself becomes the instance's __dict__, not a copy of it.
    if (PyObject_GenericSetDict(obj.ptr(), dict.ptr(), nullptr) < 0) throw py::error_already_set();
}

}  // namespace kelto
