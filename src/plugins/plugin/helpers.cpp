// Small helpers of the Plugin class: Base64 encoding of the logo and qualification of registered
// identifiers.
#include "plugin/plugin.hpp"

#include <cstdint>

namespace kelto {

std::string base64_encode(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const uint32_t n = (uint32_t(uint8_t(bytes[i])) << 16) | (uint32_t(uint8_t(bytes[i + 1])) << 8) |
                           uint32_t(uint8_t(bytes[i + 2]));
        out.push_back(kAlphabet[(n >> 18) & 63]);
        out.push_back(kAlphabet[(n >> 12) & 63]);
        out.push_back(kAlphabet[(n >> 6) & 63]);
        out.push_back(kAlphabet[n & 63]);
    }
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

py::object qualify_identifier(py::handle pluginId, const char* separator, py::handle ownId) {
    py::str sep(separator);
    py::object prefixed = py::reinterpret_steal<py::object>(PyNumber_Add(pluginId.ptr(), sep.ptr()));
    if (!prefixed) throw py::error_already_set();
    py::object whole = py::reinterpret_steal<py::object>(PyNumber_Add(prefixed.ptr(), ownId.ptr()));
    if (!whole) throw py::error_already_set();
    static PyObject* const kReplace = interned("replace");
    static PyObject* const kLower = interned("lower");
    py::object replaced = whole.attr(kReplace)(" ", "_");
    return replaced.attr(kLower)();
}

}  // namespace kelto
