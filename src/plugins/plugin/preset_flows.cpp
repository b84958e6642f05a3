// Preset flows: the ".flow" files of the plugin's "Flows" folder, each read and summarised by the
// server's Flow class (imported when needed) and tagged with the plugin that ships it.
#include "plugin/files.hpp"
#include "plugin/plugin.hpp"
#include "surface/host.hpp"
#include "surface/logging.hpp"

namespace kelto {

namespace {

py::list preset_flows(py::object self) {
    Plugin& plugin = self.cast<Plugin&>();
    py::list flows;
    py::object flowsDir = files::join(plugin.path, "Flows");
    if (!files::exists(flowsDir)) return flows;

    py::object flowClass = host::flow_class();
    py::module_ os = py::module_::import("os");
    py::object join = os.attr("path").attr("join");
    py::str extension(".flow");
    for (py::handle name : os.attr("listdir")(flowsDir)) {
        if (!name.attr("endswith")(extension).cast<bool>()) continue;
        py::object filePath = join(flowsDir, name);
        py::object flow;
        try {
            flow = flowClass.attr("read")(filePath);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            log::error("Error reading preset flow file %s: %s", filePath, e.value());
            continue;
        }
        flows.append(flowClass.attr("flowProperties")(flow, py::arg("pluginID") = plugin.id,
                                                      py::arg("pluginName") = self.attr("pluginMeta").attr("name")));
    }
    return flows;
}

}  // namespace

void bind_preset_flows(PluginClass& cls) {
    cls.def_property_readonly("_flows", &preset_flows, "The preset flows shipped in the plugin's Flows folder.");
}

}  // namespace kelto
