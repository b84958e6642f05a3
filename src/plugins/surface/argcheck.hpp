// One place that checks argument types and words the TypeError the same way everywhere:
//   Argument 'id' must be str, not int
//   Argument 'category' must be str or None, not list
#pragma once

#include "surface/common.hpp"

namespace kelto {

std::string type_name_of(py::handle value);

[[noreturn]] void raise_argument_type(const char* argument, const char* expected, py::handle value);

// Accepts instances of the type and of its subclasses, as isinstance does.
void require_str(py::handle value, const char* argument);
void require_optional_str(py::handle value, const char* argument);
void require_list(py::handle value, const char* argument);
void require_optional_list(py::handle value, const char* argument);
void require_dict(py::handle value, const char* argument);
void require_optional_dict(py::handle value, const char* argument);
// Exactly a dict / list (subclasses refused), for descriptions that must be plain JSON containers.
void require_exact_dict(py::handle value, const char* argument);
void require_exact_list(py::handle value, const char* argument);
// A plain integer: bool is refused even though it is an int subclass.
void require_int(py::handle value, const char* argument);
void require_optional_int(py::handle value, const char* argument);
// isinstance(value, cls); `expected` names the class in the message.
void require_instance(py::handle value, py::handle cls, const char* argument, const char* expected);

inline bool is_plain_int(py::handle value) {
    return PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr());
}

}  // namespace kelto
