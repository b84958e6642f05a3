// Argument parsing, error translation and installation of the methods declared in fast_method.hpp.
#include "surface/fast_method.hpp"

#include <cstring>
#include <string>

namespace kelto {

namespace fast_method_detail {

// The messages count self as Python does: two positional arguments give "takes 2 positional
// arguments but 3 were given". The returned pointer is borrowed from `args`.
PyObject* single_argument(const FastMethod& method, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    // Strips the offset flag bit that vectorcall may set in nargs.
    const Py_ssize_t positional = PyVectorcall_NARGS(nargs);
    const Py_ssize_t keywords = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    if (positional > 1) {
        PyErr_Format(PyExc_TypeError, "%s() takes 2 positional arguments but %zd were given", method.name,
                     positional + 1);
        return nullptr;
    }
    PyObject* argument = positional == 1 ? args[0] : nullptr;
    for (Py_ssize_t i = 0; i < keywords; ++i) {
        PyObject* name = PyTuple_GET_ITEM(kwnames, i);
        if (PyUnicode_CompareWithASCIIString(name, method.argument) != 0) {
            PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", method.name, name);
            return nullptr;
        }
        if (argument != nullptr) {
            PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", method.name, method.argument);
            return nullptr;
        }
        // Keyword values follow the positional ones in `args`.
        argument = args[positional + i];
    }
    // The error is set and nullptr returned, which entry checks before calling.
    if (argument == nullptr) {
        PyErr_Format(PyExc_TypeError, "%s() missing 1 required positional argument: '%s'", method.name,
                     method.argument);
    }
    return argument;
}

// The "name($self, arg)\n--\n\n" prefix is the form from which CPython derives __text_signature__
// for inspect.signature. The definition and docstring are heap-allocated and not freed, because
// the descriptor keeps pointers to both.
void install(py::handle cls, const FastMethod& method, PyObject* (*entry)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*),
             const char* doc) {
    // The definition and its docstring live as long as the class, that is for the whole process.
    const std::string text = std::string(method.name) + "($self, " + method.argument + ")\n--\n\n" + doc;
    auto* docstring = new char[text.size() + 1];
    std::memcpy(docstring, text.c_str(), text.size() + 1);
    // METH_FASTCALL | METH_KEYWORDS matches entry's vectorcall signature; the cast through
    // void(*)() only changes the pointer's declared type.
    auto* definition = new PyMethodDef{method.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(entry)),
                                       METH_FASTCALL | METH_KEYWORDS, docstring};
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    py::object descriptor = py::reinterpret_steal<py::object>(PyDescr_NewMethod(type, definition));
    if (!descriptor) throw py::error_already_set();
    // setattr on the class replaces an attribute of the same name, such as a method bound earlier
    // by pybind11.
    if (PyObject_SetAttrString(cls.ptr(), method.name, descriptor.ptr()) < 0) throw py::error_already_set();
}

}  // namespace fast_method_detail

}  // namespace kelto
