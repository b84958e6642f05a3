// The host application's classes and names, imported at the moment they are needed.
#include "surface/host.hpp"

namespace kelto::host {

py::object import_attr(const char* module, const char* name) {
    return py::module_::import(module).attr(name);
}

py::object remotes_manager_class() {
    return import_attr("Server.RemotesManager", "RemotesManager");
}
py::object command_failed_class() {
    return import_attr("Server.RemotesManager", "CommandFailed");
}
py::object local_remote_name() {
    return remotes_manager_class().attr("LOCAL_REMOTE_NAME");
}
py::object flow_class() {
    return import_attr("Server.FlowManager", "Flow");
}
py::object app_delegate_class() {
    return import_attr("App", "AppDelegate");
}

}  // namespace kelto::host
