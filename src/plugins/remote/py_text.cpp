// Text moved between Python strings and plain C++: UTF-8 views of str objects and str objects made from
// UTF-8, lone surrogates passing both ways unchanged.
#include "remote/py_text.hpp"

namespace kelto::text {

Utf8::Utf8(py::handle str) {
    if (!PyUnicode_Check(str.ptr())) throw py::type_error("expected str");
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(str.ptr(), &size);
    if (data != nullptr) {
        view_ = std::string_view(data, static_cast<std::size_t>(size));
        return;
    }
    // Lone surrogates cannot be held as strict UTF-8: encode them as they are.
    PyErr_Clear();
    py::object bytes =
        py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(str.ptr(), "utf-8", "surrogatepass"));
    if (!bytes) throw py::error_already_set();
    storage_.assign(PyBytes_AS_STRING(bytes.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
    view_ = storage_;
}

py::str to_str(std::string_view utf8) {
    PyObject* out = PyUnicode_DecodeUTF8(utf8.data(), static_cast<Py_ssize_t>(utf8.size()), "surrogatepass");
    if (out == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(out);
}

std::string str_of(py::handle value) {
    py::str text = py::str(value);
    return std::string(Utf8(text).view());
}

}  // namespace kelto::text
