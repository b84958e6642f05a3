// The server's modules (App, Server.RemotesManager, Server.FlowManager) are imported inside the operation
// that needs them, at the moment of the call, and never cached: the SDK must import without them and must
// follow whatever the server (or a test) has installed under those names.
#pragma once

#include "surface/common.hpp"

namespace kelto::host {

py::object import_attr(const char* module, const char* name);

// RemotesManager.LOCAL_REMOTE_NAME of Server.RemotesManager.
py::object local_remote_name();
// Server.RemotesManager.RemotesManager and Server.RemotesManager.CommandFailed.
py::object remotes_manager_class();
py::object command_failed_class();
// Server.FlowManager.Flow.
py::object flow_class();
// App.AppDelegate.
py::object app_delegate_class();

}  // namespace kelto::host
