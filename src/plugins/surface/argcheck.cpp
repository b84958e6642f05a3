/*
 * Checks the types of Python arguments and raises a TypeError worded the same way each time, such
 * as "Argument 'id' must be str, not int". Each public require_ function hands its expected-type
 * label and a predicate to one template, which lets None through only for the optional forms and
 * otherwise raises when the predicate fails. require_instance uses isinstance instead and passes
 * on any error that isinstance itself raises.
 */
#include "surface/argcheck.hpp"

namespace kelto {

// The message ends with this name, such as "int" for 5 or "NoneType" for None.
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

namespace {

template <class Check>
void require(py::handle value, const char* argument, const char* expected, bool allowNone, Check check) {
    // The None test comes before the predicate, so require_optional_str(None) passes while
    // require_str(None) reports "not NoneType".
    if (allowNone && value.is_none()) return;
    if (!check(value.ptr())) raise_argument_type(argument, expected, value);
}

// bool is a subclass of int, so PyLong_Check alone would accept True; it is refused here.
bool plain_int(PyObject* o) { return PyLong_Check(o) && !PyBool_Check(o); }
bool any_str(PyObject* o) { return PyUnicode_Check(o); }
bool any_list(PyObject* o) { return PyList_Check(o); }
bool any_dict(PyObject* o) { return PyDict_Check(o); }
bool exact_dict(PyObject* o) { return PyDict_CheckExact(o); }
bool exact_list(PyObject* o) { return PyList_CheckExact(o); }

}  // namespace

void require_str(py::handle v, const char* a) { require(v, a, "str", false, any_str); }
void require_optional_str(py::handle v, const char* a) { require(v, a, "str or None", true, any_str); }
void require_list(py::handle v, const char* a) { require(v, a, "list", false, any_list); }
void require_optional_list(py::handle v, const char* a) { require(v, a, "list or None", true, any_list); }
void require_dict(py::handle v, const char* a) { require(v, a, "dict", false, any_dict); }
void require_optional_dict(py::handle v, const char* a) { require(v, a, "dict or None", true, any_dict); }
void require_exact_dict(py::handle v, const char* a) { require(v, a, "dict", false, exact_dict); }
void require_exact_list(py::handle v, const char* a) { require(v, a, "list", false, exact_list); }
void require_int(py::handle v, const char* a) { require(v, a, "int", false, plain_int); }
void require_optional_int(py::handle v, const char* a) { require(v, a, "int or None", true, plain_int); }

void require_instance(py::handle value, py::handle cls, const char* argument, const char* expected) {
    // -1 means isinstance itself raised, for example through a custom __instancecheck__; that
    // pending Python exception is passed on rather than replaced by the TypeError.
    int result = PyObject_IsInstance(value.ptr(), cls.ptr());
    if (result < 0) throw py::error_already_set();
    if (result == 0) raise_argument_type(argument, expected, value);
}

}  // namespace kelto
