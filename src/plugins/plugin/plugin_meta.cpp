// PluginMetaModel: the validated content of a plugin's plugin.meta file. A real pydantic model, made at
// import by calling pydantic's model metaclass with a namespace built here; pydantic's defaults apply
// (unknown keys ignored, standard validation and coercion).
#include "plugin/plugin.hpp"

namespace kelto {

void register_plugin_meta_model(py::module_& m) {
    py::module_ pydantic = py::module_::import("pydantic");
    py::module_ typing = py::module_::import("typing");
    py::object baseModel = pydantic.attr("BaseModel");
    py::object field = pydantic.attr("Field");
    py::handle str = reinterpret_cast<PyObject*>(&PyUnicode_Type);
    py::object optional = typing.attr("Optional");
    py::object optionalStr = optional[str];
    py::object optionalStrList = optional[typing.attr("List")[str]];

    py::dict annotations;
    for (const char* name : {"id", "name", "description", "author", "version", "pluginFile"}) annotations[name] = str;
    annotations["minKeltoVersion"] = optionalStr;
    annotations["maxKeltoVersion"] = optionalStr;
    annotations["platforms"] = optional[m.attr("PlatformType")];
    annotations["externalURL"] = optionalStr;
    annotations["dependencies"] = optionalStrList;
    annotations["pluginRequires"] = optionalStrList;

    py::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = "PluginMetaModel";
    ns["__doc__"] = "The metadata of a plugin";
    ns["__annotations__"] = annotations;
    ns["minKeltoVersion"] = py::none();
    ns["maxKeltoVersion"] = py::none();
    // Every record gets lists of its own: the defaults are made by factories, never shared.
    ns["platforms"] = field(py::arg("default_factory") = py::cpp_function(
                                []() {
                                    py::list platforms;
                                    platforms.append("universal");
                                    return platforms;
                                },
                                py::name("default_platforms")));
    ns["externalURL"] = py::none();
    // A factory of ours rather than `list`: pydantic reads the signature of each factory when it builds
    // the class, and reading a builtin's costs the first use of the tokenizer at import time.
    py::cpp_function emptyList([]() { return py::list(); }, py::name("empty_list"));
    ns["dependencies"] = field(py::arg("default_factory") = emptyList);
    ns["pluginRequires"] = field(py::arg("default_factory") = emptyList);

    py::handle metaclass = reinterpret_cast<PyObject*>(Py_TYPE(baseModel.ptr()));
    m.attr("PluginMetaModel") = metaclass("PluginMetaModel", py::make_tuple(baseModel), ns);
}

}  // namespace kelto
