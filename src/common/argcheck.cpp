// The out-of-line part of the argument checks: the TypeError they raise, and the isinstance check.
#include "common/argcheck.hpp"

namespace kelto {

std::string type_name_of(py::handle value) {
    return Py_TYPE(value.ptr())->tp_name;
}

void raise_argument_type(const char* argument, const char* expected, py::handle value) {
    std::string message = "Argument '";
    message += argument;
    message += "' must be ";
    message += expected;
    message += ", not ";
    message += type_name_of(value);
    throw py::type_error(message);
}

void require_instance(py::handle value, py::handle cls, const char* argument, const char* expected) {
    const int result = PyObject_IsInstance(value.ptr(), cls.ptr());
    if (result < 0) throw py::error_already_set();
    if (result == 0) raise_argument_type(argument, expected, value);
}

}  // namespace kelto
