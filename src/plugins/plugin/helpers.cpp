// Small helpers of the Plugin class: Base64 encoding of the logo and qualification of registered
// identifiers.
#include "plugin/plugin.hpp"

#include <cstdint>
#include <cstring>

namespace kelto {

// Each group of three input bytes becomes one 24-bit number, cut into four 6-bit indexes into the
// alphabet.
std::string base64_encode(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Four characters per started group of three bytes, e.g. 4 bytes give (6 / 3) * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // Each byte goes through uint8_t before widening, so bytes above 127 are not sign-extended
        // into the high bits.
        const uint32_t n = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) |
                           uint32_t(uint8_t(bytes[i + 2]));
        out.push_back(kAlphabet[(n >> 18) & 63]);
        out.push_back(kAlphabet[(n >> 12) & 63]);
        out.push_back(kAlphabet[(n >> 6) & 63]);
        out.push_back(kAlphabet[n & 63]);
    }
    // One leftover byte gives two characters and "=="; two leftover bytes give three characters
    // and "=".
    const size_t rest = bytes.size() - i;
    if (rest > 0) {
        uint32_t n = uint32_t(uint8_t(bytes[i])) << 16;
        if (rest == 2) n |= uint32_t(uint8_t(bytes[i + 1])) << 8;
        out.push_back(kAlphabet[(n >> 18) & 63]);
        out.push_back(kAlphabet[(n >> 12) & 63]);
        out.push_back(rest == 2 ? kAlphabet[(n >> 6) & 63] : '=');
        out.push_back('=');
    }
    return out;
}

namespace {

// Copies ASCII text into `out`, turning spaces into "_" and capitals into small letters (what str.replace
// and str.lower do to ASCII text).
Py_UCS1* put_qualified(Py_UCS1* out, const Py_UCS1* text, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        const Py_UCS1 c = text[i];
        // Only A to Z are changed, which matches str.lower because both callers' inputs are ASCII
        // here.
        out[i] = c == ' ' ? Py_UCS1('_') : (c >= 'A' && c <= 'Z') ? Py_UCS1(c - 'A' + 'a') : c;
    }
    return out + length;
}

bool is_ascii_str(PyObject* value) {
    // Exact str only: a str subclass takes the general path, where its own __add__, replace and
    // lower apply.
    return PyUnicode_CheckExact(value) && PyUnicode_IS_ASCII(value);
}

}  // namespace

py::object qualify_identifier(py::handle pluginId, const char* separator, py::handle ownId) {
    // Identifiers are nearly always ASCII str: the result is then written in one pass, with no
    // intermediate strings.
    if (is_ascii_str(pluginId.ptr()) && is_ascii_str(ownId.ptr())) {
        const std::size_t prefixLength = static_cast<std::size_t>(PyUnicode_GET_LENGTH(pluginId.ptr()));
        const std::size_t separatorLength = std::strlen(separator);
        const std::size_t ownLength = static_cast<std::size_t>(PyUnicode_GET_LENGTH(ownId.ptr()));
        // Maximum character 127 makes a one-byte ASCII string, whose buffer can be filled in place
        // before it is returned; the separator is copied byte for byte, so it must be ASCII too.
        PyObject* made = PyUnicode_New(static_cast<Py_ssize_t>(prefixLength + separatorLength + ownLength), 127);
        if (made == nullptr) throw py::error_already_set();
        Py_UCS1* out = PyUnicode_1BYTE_DATA(made);
        out = put_qualified(out, PyUnicode_1BYTE_DATA(pluginId.ptr()), prefixLength);
        out = put_qualified(out, reinterpret_cast<const Py_UCS1*>(separator), separatorLength);
        put_qualified(out, PyUnicode_1BYTE_DATA(ownId.ptr()), ownLength);
        return py::reinterpret_steal<py::object>(made);
    }
    // Any other input is joined with +, so a non-text identifier raises TypeError.
    py::str sep(separator);
    py::object prefixed = py::reinterpret_steal<py::object>(PyNumber_Add(pluginId.ptr(), sep.ptr()));
    if (!prefixed) throw py::error_already_set();
    py::object whole = py::reinterpret_steal<py::object>(PyNumber_Add(prefixed.ptr(), ownId.ptr()));
    if (!whole) throw py::error_already_set();
    // The method names are interned once per process and reused on later calls.
    static PyObject* const kReplace = interned("replace");
    static PyObject* const kLower = interned("lower");
    py::object replaced = whole.attr(kReplace)(" ", "_");
    return replaced.attr(kLower)();
}

}  // namespace kelto
