// Deep copy of Python values with one memo per copy: lists and dicts in C++, anything else through
// copy.deepcopy.
#include "surface/deep_copy.hpp"

namespace kelto {

bool is_immutable_scalar(py::handle value) {
    PyObject* o = value.ptr();
    return o == Py_None || PyBool_Check(o) || PyLong_CheckExact(o) || PyFloat_CheckExact(o) ||
           PyUnicode_CheckExact(o) || PyBytes_CheckExact(o) || PyComplex_CheckExact(o) || o == Py_Ellipsis;
}

namespace {

// copy.deepcopy, looked up once (an import per copy costs more than copying a small object). Set under
// the GIL; no function-local static, whose guard could deadlock if the import let another thread run.
PyObject* g_deepcopy = nullptr;

py::object standard_deepcopy() {
    if (g_deepcopy == nullptr) {
        py::object function = py::module_::import("copy").attr("deepcopy");
        if (g_deepcopy == nullptr) g_deepcopy = function.release().ptr();
    }
    return py::reinterpret_borrow<py::object>(g_deepcopy);
}

}  // namespace

DeepCopier::DeepCopier() : DeepCopier(py::dict()) {}

DeepCopier::DeepCopier(py::dict memo) : memo_(std::move(memo)), deepcopy_(standard_deepcopy()) {}

py::object DeepCopier::remembered(py::handle value) const {
    py::int_ key(reinterpret_cast<std::uintptr_t>(value.ptr()));
    PyObject* found = PyDict_GetItemWithError(memo_.ptr(), key.ptr());
    if (found == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::object();
    }
    return py::reinterpret_borrow<py::object>(found);
}

void DeepCopier::keep_alive(py::handle original) {
    py::int_ memoKey(reinterpret_cast<std::uintptr_t>(memo_.ptr()));
    PyObject* kept = PyDict_GetItemWithError(memo_.ptr(), memoKey.ptr());
    if (kept == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        py::list fresh;
        memo_[memoKey] = fresh;
        kept = fresh.ptr();
    }
    if (PyList_Append(kept, original.ptr()) < 0) throw py::error_already_set();
}

void DeepCopier::remember(py::handle original, py::handle copy) {
    py::int_ key(reinterpret_cast<std::uintptr_t>(original.ptr()));
    if (PyDict_SetItem(memo_.ptr(), key.ptr(), copy.ptr()) < 0) throw py::error_already_set();
    keep_alive(original);
}

namespace {

// Whether every item of a list (keys and values of a dict) is an immutable scalar: their copy is then the
// container's entries themselves, and making it runs no code that could change the original.
bool holds_scalars_only(PyObject* container) {
    if (PyList_CheckExact(container)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(container); ++i) {
            if (!is_immutable_scalar(PyList_GET_ITEM(container, i))) return false;
        }
        return true;
    }
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* item = nullptr;
    while (PyDict_Next(container, &position, &key, &item)) {
        if (!is_immutable_scalar(key) || !is_immutable_scalar(item)) return false;
    }
    return true;
}

}  // namespace

py::object DeepCopier::copy_list(py::handle value) {
    if (holds_scalars_only(value.ptr())) {
        py::object result = py::reinterpret_steal<py::object>(PyList_GetSlice(value.ptr(), 0, PY_SSIZE_T_MAX));
        if (!result) throw py::error_already_set();
        remember(value, result);
        return result;
    }
    py::list result;
    remember(value, result);
    // Iterate by index and re-read the size: the original may change while elements are copied
    // (a __deepcopy__ of an element can run arbitrary code).
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value.ptr()); ++i) {
        py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(value.ptr(), i));
        py::object copied = (*this)(item);
        if (PyList_Append(result.ptr(), copied.ptr()) < 0) throw py::error_already_set();
    }
    return result;
}

py::object DeepCopier::copy_dict(py::handle value) {
    py::dict result;
    remember(value, result);
    if (holds_scalars_only(value.ptr())) {
        if (PyDict_Update(result.ptr(), value.ptr()) < 0) throw py::error_already_set();
        return result;
    }
    // A snapshot of the items keeps the walk safe against changes made by copied values.
    py::list items = py::reinterpret_steal<py::list>(PyDict_Items(value.ptr()));
    if (!items) throw py::error_already_set();
    for (py::handle pair : items) {
        py::object key = (*this)(PyTuple_GET_ITEM(pair.ptr(), 0));
        py::object item = (*this)(PyTuple_GET_ITEM(pair.ptr(), 1));
        if (PyDict_SetItem(result.ptr(), key.ptr(), item.ptr()) < 0) throw py::error_already_set();
    }
    return result;
}

py::object DeepCopier::operator()(py::handle value) {
    if (is_immutable_scalar(value)) return py::reinterpret_borrow<py::object>(value);
    if (py::object known = remembered(value)) return known;
    if (PyList_CheckExact(value.ptr())) return copy_list(value);
    if (PyDict_CheckExact(value.ptr())) return copy_dict(value);
    return deepcopy_(value, memo_);
}

}  // namespace kelto
