// Logging on the logger named "Kelto", fetched from the standard logging module at each call, with a
// %-style format and the values passed separately (so handlers and filters see the raw arguments).
#pragma once

#include "surface/common.hpp"

#include <utility>

namespace kelto::log {

py::object kelto_logger();

template <class... Args>
void at(const char* method, const char* format, Args&&... args) {
    kelto_logger().attr(method)(format, std::forward<Args>(args)...);
}

template <class... Args>
void debug(const char* format, Args&&... args) {
    at("debug", format, std::forward<Args>(args)...);
}
template <class... Args>
void warning(const char* format, Args&&... args) {
    at("warning", format, std::forward<Args>(args)...);
}
template <class... Args>
void error(const char* format, Args&&... args) {
    at("error", format, std::forward<Args>(args)...);
}

}  // namespace kelto::log
