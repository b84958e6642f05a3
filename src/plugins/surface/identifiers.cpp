// Normalisation of block and variable identifiers (the text form the server stores).
#include "surface/identifiers.hpp"

#include "common/argcheck.hpp"

namespace kelto {

namespace {

bool ascii_alnum(Py_UCS4 c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

py::str normalise_identifier(py::handle text) {
    require_str(text, "id");
    // str.lower() first, exactly as Python does it (some characters change length when lowered, and a
    // few non-ASCII capitals lower to ASCII letters); then the replacement works on code points.
    py::object lowered = py::reinterpret_borrow<py::object>(text).attr("lower")();
    PyObject* s = lowered.ptr();
    const Py_ssize_t length = PyUnicode_GET_LENGTH(s);
    const int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    std::string out;
    out.reserve(static_cast<size_t>(length));
    for (Py_ssize_t i = 0; i < length; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        out.push_back(ascii_alnum(c) ? static_cast<char>(c) : '_');
    }
    return py::str(out);
}

}  // namespace kelto
