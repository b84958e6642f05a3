// Raising Python exceptions with their exact class and message, optionally chained to a cause.
#include "common/errors.hpp"

namespace kelto {

// The message goes through py::str, so it is decoded as UTF-8 before the class is called with it
// as its single argument.
py::object make_exception(py::handle cls, const std::string& message) {
    return cls(py::str(message));
}

void raise_python(py::handle exception) {
    // The pending error is set to the instance's own type and the instance itself.
    // error_already_set then takes it over, so pybind11 hands that same object back to Python.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.ptr())), exception.ptr());
    throw py::error_already_set();
}

void raise_with_cause(py::handle exception, py::handle cause) {
    // PyException_SetCause/SetContext steal a reference each.
    PyException_SetCause(exception.ptr(), py::reinterpret_borrow<py::object>(cause).release().ptr());
    // The cause is stored twice, as __cause__ and as __context__. Setting __cause__ also sets
    // __suppress_context__, as `raise ... from` does.
    PyException_SetContext(exception.ptr(), py::reinterpret_borrow<py::object>(cause).release().ptr());
    raise_python(exception);
}

void raise_message(py::handle cls, const std::string& message) {
    raise_python(make_exception(cls, message));
}

void raise_text(py::handle cls, py::handle message) {
    raise_python(cls(message));
}

void raise_message_from(py::handle cls, const std::string& message, py::error_already_set& cause) {
    // cause.value() is the exception instance held by the caught C++ exception.
    raise_with_cause(make_exception(cls, message), cause.value());
}

std::string text_of(py::handle value) {
    return py::str(value).cast<std::string>();
}

}  // namespace kelto
