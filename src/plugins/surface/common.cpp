// The module object, its attributes read at call time, and the JSON text form of values.
#include "surface/common.hpp"

namespace kelto {

py::module_ plugins_module() {
    // The module as sys.modules holds it (what an import returns), without the import machinery's cost.
    // Once found there it is kept: the module object is never replaced (an extension module cannot be
    // reloaded), and asking sys.modules again costs more than some of the calls that need it.
    static PyObject* found = nullptr;
    if (found != nullptr) return py::reinterpret_borrow<py::module_>(found);
    static PyObject* const kName = interned("KeltoAPI.plugins");
    if (PyObject* module = PyImport_GetModule(kName)) {
        found = module;  // the reference taken here is the one kept
        return py::reinterpret_borrow<py::module_>(found);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::module_::import("KeltoAPI.plugins");
}

py::object sdk_attr(const char* name) {
    return plugins_module().attr(name);
}

py::object sdk_attr(PyObject* internedName) {
    py::module_ module = plugins_module();
    if (PyObject* value = PyDict_GetItemWithError(PyModule_GetDict(module.ptr()), internedName)) {
        return py::reinterpret_borrow<py::object>(value);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return module.attr(internedName);
}

InstanceCheck::InstanceCheck(py::handle value) : value_(value.ptr()) {
    static PyObject* const kClass = interned("__class__");
    static PyObject* const objectClass = _PyType_Lookup(&PyBaseObject_Type, kClass);
    classIsType_ = _PyType_Lookup(Py_TYPE(value_), kClass) == objectClass;
}

bool InstanceCheck::of(py::handle cls) const {
    static PyObject* const kInstanceCheck = interned("__instancecheck__");
    static PyObject* const typeInstanceCheck = _PyType_Lookup(&PyType_Type, kInstanceCheck);
    // isinstance answers an exact match before anything else.
    if (reinterpret_cast<PyObject*>(Py_TYPE(value_)) == cls.ptr()) return true;
    if (classIsType_ && PyType_Check(cls.ptr())) {
        PyTypeObject* meta = Py_TYPE(cls.ptr());
        if (meta == &PyType_Type || _PyType_Lookup(meta, kInstanceCheck) == typeInstanceCheck) {
            return PyType_IsSubtype(Py_TYPE(value_), reinterpret_cast<PyTypeObject*>(cls.ptr())) != 0;
        }
    }
    const int result = PyObject_IsInstance(value_, cls.ptr());
    if (result < 0) throw py::error_already_set();
    return result != 0;
}

void set_error_from_current_exception() {
    try {
        throw;
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (...) {
        py::detail::try_translate_exceptions();
    }
}

py::str json_text(py::handle value) {
    static const char* const kIndent = "indent";
    py::object dumps = py::module_::import("json").attr("dumps");
    return dumps(value, py::arg(kIndent) = 4);
}

}  // namespace kelto
