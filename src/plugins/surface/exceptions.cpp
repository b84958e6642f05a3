// The SDK's exception classes. They are ordinary Python exception classes (created with type(), based on
// Exception) whose constructors are C++ functions, so they can be raised, caught, subclassed and pickled
// like any exception written in Python.
#include "common/argcheck.hpp"
#include "surface/common.hpp"

namespace kelto {

namespace {

// pybind11 treats a function named "__init__" as the constructor of one of its own classes; these are
// plain Python exception classes, so the initialiser carries another name and is stored as __init__.
constexpr const char* kInitName = "init_exception";

py::object make_exception_class(py::module_& m, const char* name, const char* doc) {
    py::dict ns;
    ns["__doc__"] = doc;
    ns["__module__"] = m.attr("__name__");
    py::handle type = reinterpret_cast<PyObject*>(&PyType_Type);
    return type(name, py::make_tuple(py::handle(PyExc_Exception)), ns);
}

void init_exception(py::handle self, py::handle message) {
    py::handle(PyExc_Exception).attr("__init__")(self, message);
}

}  // namespace

void register_unique_variable_id_exception(py::module_& m) {
    py::object cls = make_exception_class(m, "UniqueVariableIDException",
                                          "Exception that is raised when a variable ID is not unique inside a block.");
    setattr(cls, "__init__",
            py::cpp_function(
                [](py::handle self, py::object message, py::object variableId) {
                    require_str(message, "message");
                    require_str(variableId, "variableId");
                    init_exception(self, message);
                    self.attr("variableId") = variableId;
                },
                py::name(kInitName), py::is_method(cls), py::arg("message"), py::arg("variableId") = "Unknown"));
    setattr(cls, "__reduce__",
            py::cpp_function(
                [](py::handle self) {
                    return py::make_tuple(py::type::of(self),
                                          py::make_tuple(self.attr("args")[py::int_(0)], self.attr("variableId")));
                },
                py::name("__reduce__"), py::is_method(cls)));
    m.attr("UniqueVariableIDException") = cls;
}

void register_output_id_not_found(py::module_& m) {
    m.attr("OutputIDNotFound") = make_exception_class(
        m, "OutputIDNotFound", "Exception raised when an output ID is not found in the block after calling setOutput.");
}

void register_block_not_found_error(py::module_& m) {
    py::object cls = make_exception_class(m, "BlockNotFoundError", "Exception raised when a block is not found.");
    setattr(cls, "__init__",
            py::cpp_function(
                [](py::handle self, py::object blockID) {
                    require_str(blockID, "blockID");
                    init_exception(self, py::str("Block with ID '") + blockID + py::str("' not found."));
                    self.attr("blockID") = blockID;
                },
                py::name(kInitName), py::is_method(cls), py::arg("blockID")));
    setattr(
        cls, "__reduce__",
        py::cpp_function(
            [](py::handle self) { return py::make_tuple(py::type::of(self), py::make_tuple(self.attr("blockID"))); },
            py::name("__reduce__"), py::is_method(cls)));
    m.attr("BlockNotFoundError") = cls;
}

}  // namespace kelto
