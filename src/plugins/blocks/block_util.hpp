// Small helpers shared by the block files: dictionary access, garbage-collector support, and the test that
// tells whether an object still uses the SDK's own version of a method (so that C++ may run it directly) or
// a replacement (a subclass override, a monkeypatch, an instance attribute). Adopting a C++ value into a
// Python object is in surface/instances.hpp.
#pragma once

#include "surface/attributes.hpp"
#include "surface/common.hpp"
#include "surface/instances.hpp"

#include <string>
#include <utility>

namespace kelto::blocks {

// A new list of the given items.
template <class... Items>
py::list list_of(Items&&... items) {
    py::list result;
    (result.append(std::forward<Items>(items)), ...);
    return result;
}

// The C++ value of `self`, an instance of the bound class `type` or of a subclass: TypeError when it is
// not one, or when its __init__ never ran (an object made with cls.__new__(cls) holds no C++ value, and
// pybind11 would hand out a null reference). `expected` names the class while it is not registered yet.
template <class T>
T& value_of(py::handle self, PyTypeObject* type, const char* expected) {
    if (type == nullptr) {
        throw py::type_error(std::string("Expected a ") + expected + " object, not " + Py_TYPE(self.ptr())->tp_name);
    }
    return attribute_value_of<T>(self.ptr(), type);
}

// Garbage-collector support for a bound class whose C++ value T holds Python references: T provides
// `int traverse(visitproc, void*) const` and `void clear()`. Without it the collector cannot see cycles
// that pass through C++ members (a block and its PluginRemote refer to each other) and never frees them.
// Pass the result to the py::class_ constructor.
template <class T>
py::custom_type_setup gc_support() {
    return py::custom_type_setup([](PyHeapTypeObject* heapType) {
        PyTypeObject* type = &heapType->ht_type;
        type->tp_flags |= Py_TPFLAGS_HAVE_GC;
        type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) -> int {
            Py_VISIT(Py_TYPE(self));
            if (PyObject** dict = _PyObject_GetDictPtr(self)) Py_VISIT(*dict);
            // The collector walks every live object at each full collection: an instance of the bound
            // class itself is read directly, without pybind11's cast.
            try {
                const T* value = value_of_instance<T>(self, bound_type<T>());
                return value == nullptr ? 0 : value->traverse(visit, arg);
            } catch (...) {
                return 0;
            }
        };
        type->tp_clear = [](PyObject* self) -> int {
            if (PyObject** dict = _PyObject_GetDictPtr(self)) Py_CLEAR(*dict);
            if (!py::detail::is_holder_constructed(self)) return 0;
            try {
                py::handle(self).cast<T&>().clear();
            } catch (...) {
                PyErr_Clear();
            }
            return 0;
        };
    });
}

// Visits each py::object given (for traverse()).
template <class... Objects>
int visit_all(visitproc visit, void* arg, const Objects&... objects) {
    int result = 0;
    ((result = result ? result : (objects.ptr() ? visit(objects.ptr(), arg) : 0)), ...);
    return result;
}

// Sets each py::object given to None (for clear()).
template <class... Objects>
void clear_all(Objects&... objects) {
    ((objects = py::none()), ...);
}

// A method of a class as stored in its type dict, remembered after binding so that
// `uses_own_method` can compare what an object resolves.
struct OwnMethod {
    PyObject* name = nullptr;      // interned
    PyObject* function = nullptr;  // the object stored in the defining class's dict (borrowed; classes live forever)
    void capture(py::handle cls, const char* methodName);
};

// True when `self` resolves `method.name` to the SDK's own function (no override on its type or
// instance).
bool uses_own_method(py::handle self, const OwnMethod& method);

// dict.get(key, fallback) for a dict (subclasses through their own methods). Returns a new reference.
py::object dict_get(py::handle mapping, PyObject* key, py::handle fallback);
// mapping.get(key), or a null object when the key is absent.
py::object lookup(py::handle mapping, PyObject* key);

// mapping[key] (KeyError when an exact dict lacks it), without the generic protocol for exact dicts.
py::object item(py::handle mapping, PyObject* key);

// dict[key] = value without a lookup of __setitem__ for exact dicts.
void set_item(py::handle mapping, PyObject* key, py::handle value);

}  // namespace kelto::blocks
