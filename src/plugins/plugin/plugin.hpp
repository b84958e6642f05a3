// The Plugin class: identity and plugin.meta (plugin.cpp), block and page registries (registries.cpp),
// configuration store (config_store.cpp) and preset flows (preset_flows.cpp).
#pragma once

#include "plugin/registry_index.hpp"
#include "surface/common.hpp"

#include <string>
#include <string_view>

namespace kelto {

// State of a Plugin. `pluginMeta` and `logo` are not members: `pluginMeta` lives in the instance
// dictionary (absent until plugin.meta is loaded, so reading it before then raises AttributeError and
// dir() does not list it), and `logo` in the instance dictionary over the class default None.
struct Plugin {
    py::object id;
    py::object actions;
    py::list views;
    py::list blocks = make_registry_list();
    py::list pages;
    py::list configs;
    py::object filename;
    py::object path;
    // Finds blocks by identifier in `blocks` without scanning it while it is unchanged.
    RegistryIndex blockIndex;
};

using PluginClass = py::class_<Plugin>;

void bind_registries(PluginClass& cls);
void bind_config_store(PluginClass& cls);
void bind_preset_flows(PluginClass& cls);

// Registration qualifies an identifier as prefix + own identifier, with every space turned into "_"
// and the whole lower-cased (Python's str.lower, as identifiers may hold any text). `prefix` is the
// plugin identifier followed by "." (blocks and pages) or ".config." (configuration blocks); the
// concatenation follows Python's rules, so a non-text identifier raises TypeError.
py::object qualify_identifier(py::handle pluginId, const char* separator, py::handle ownId);

// The standard Base64 encoding (RFC 4648 alphabet, with padding, no line breaks).
std::string base64_encode(std::string_view bytes);

}  // namespace kelto
