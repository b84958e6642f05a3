// The module object, its attributes read at call time, and the JSON text form of values.
#include "surface/common.hpp"

namespace kelto {

py::module_ plugins_module() {
    // The module as sys.modules holds it (what an import returns), without the import machinery's cost.
    static PyObject* const kName = interned("KeltoAPI.plugins");
    if (PyObject* module = PyImport_GetModule(kName)) return py::reinterpret_steal<py::module_>(module);
    if (PyErr_Occurred()) throw py::error_already_set();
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
