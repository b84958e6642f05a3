/*
 * Builds the TypeError message shared by the smiles argument checks, naming the argument, the
 * expected types and the value's actual type name.
 */
#include "smiles/argcheck.hpp"

#include <string>

namespace kelto::smiles {

void raise_argument_type(const char* argument, const char* expected, py::handle value) {
    std::string message = "Argument '";
    message += argument;
    message += "' must be ";
    message += expected;
    message += ", not ";
    message += Py_TYPE(value.ptr())->tp_name;
    throw py::type_error(message);
}

}  // namespace kelto::smiles
