// Module-level names used in annotations: T, RemoteUnion and PlatformType.
#include "surface/common.hpp"

namespace kelto {

void register_type_var_t(py::module_& m) {
    py::module_ typing = py::module_::import("typing");
    py::handle str = reinterpret_cast<PyObject*>(&PyUnicode_Type);
    py::handle list = reinterpret_cast<PyObject*>(&PyList_Type);
    // T may only be bound to str or to list[str]. Both types are taken from the C API type objects
    // rather than looked up in builtins.
    m.attr("T") = typing.attr("TypeVar")("T", str, list[str]);
}

void register_remote_union(py::module_& m) {
    py::module_ typing = py::module_::import("typing");
    // The two members are given as strings, which typing keeps as forward references, so neither
    // class needs to exist when this runs.
    m.attr("RemoteUnion") = typing.attr("Union")[py::make_tuple("RemotesAPI", "PluginRemote")];
}

void register_platform_type(py::module_& m) {
    py::module_ typing = py::module_::import("typing");
    py::object literal = typing.attr("Literal")[py::make_tuple("universal", "linux", "macos_intel", "macos_arm")];
    // PlatformType is a list whose items are each one of these four literal strings.
    m.attr("PlatformType") = typing.attr("List")[literal];
}

}  // namespace kelto
