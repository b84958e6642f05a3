// Raising Python exceptions from C++ with their exact class and message, optionally chained to the
// exception that caused them (`raise ... from cause`).
#pragma once

#include "common/python.hpp"

#include <string>

namespace kelto {

// An instance of the exception class `cls` built with one message argument.
py::object make_exception(py::handle cls, const std::string& message);

// Raises the given exception instance.
[[noreturn]] void raise_python(py::handle exception);

// Raises `exception` with `cause` as its __cause__ (and __context__), like `raise exception from cause`.
[[noreturn]] void raise_with_cause(py::handle exception, py::handle cause);

// Shorthands for the common case of a class plus message.
[[noreturn]] void raise_message(py::handle cls, const std::string& message);
// The same with a message that is already a Python str (kept exactly, lone surrogates included).
[[noreturn]] void raise_text(py::handle cls, py::handle message);
[[noreturn]] void raise_message_from(py::handle cls, const std::string& message, py::error_already_set& cause);

// The text of a value as str() gives it.
std::string text_of(py::handle value);

}  // namespace kelto
