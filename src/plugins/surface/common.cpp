// The module object, its attributes read at call time, and the JSON text form of values.
#include "surface/common.hpp"

namespace kelto {

py::module_ plugins_module() {
    return py::module_::import("KeltoAPI.plugins");
}

py::object sdk_attr(const char* name) {
    return plugins_module().attr(name);
}

py::str json_text(py::handle value) {
    static const char* const kIndent = "indent";
    py::object dumps = py::module_::import("json").attr("dumps");
    return dumps(value, py::arg(kIndent) = 4);
}

}  // namespace kelto
