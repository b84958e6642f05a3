// Configuration store of a Plugin: its configuration blocks, their values as blocks read them, and the
// JSON file (path chosen by the server) in which the values persist.
//
// File layout: one JSON object written by the standard library's json.dumps with an indent of 4 (ASCII
// escapes, keys in insertion order, no final line break). It holds creation entries (qualified
// configuration block id -> that block's variables at creation) and value entries (variable id -> value)
// merged in by saves. Every write replaces the file as a whole (files::replace_text), so a crash never
// leaves a half-written file. A file whose text is not a JSON object is corrupt: loading moves it to
// configPath + ".bak" and starts afresh.
#include "common/argcheck.hpp"
#include "common/errors.hpp"
#include "plugin/files.hpp"
#include "plugin/plugin.hpp"
#include "plugin/registries.hpp"
#include "surface/logging.hpp"
#include "variables/variable_api.hpp"

namespace kelto {

namespace {

py::object attr(py::handle object, const char* name) {
    return object.attr(name);
}

void write_config_file(py::handle configPath, py::handle content) {
    // The text is complete before the file is touched: a value that cannot be written leaves the old file.
    py::object text = py::module_::import("json").attr("dumps")(content, py::arg("indent") = 4);
    files::replace_text(configPath, text);
}

// The configuration file's top-level object. Raises the standard library's JSONDecodeError when the text
// is not JSON or holds another JSON value than an object, UnicodeDecodeError when it is not UTF-8.
py::dict read_config_file(py::handle configPath) {
    py::module_ json = py::module_::import("json");
    py::object text = files::read_text(configPath);
    py::object content = json.attr("loads")(text);
    if (!PyDict_Check(content.ptr())) {
        py::object error = json.attr("JSONDecodeError")("Expecting a JSON object at the top level", text, 0);
        raise_python(error);
    }
    return py::reinterpret_borrow<py::dict>(content);
}

// True for the errors that mark the configuration file as corrupt.
bool is_corrupt_file_error(py::error_already_set& e) {
    return e.matches(py::module_::import("json").attr("JSONDecodeError")) || e.matches(PyExc_UnicodeDecodeError);
}

void add_config(Plugin& plugin, py::object config) {
    static PyObject* const kPluginConfig = interned("PluginConfig");
    if (!is_sdk_instance(config, kPluginConfig)) return;
    static PyObject* const kId = interned("id");
    py::object qualified = qualify_identifier(plugin.id, ".config.", config.attr(kId));
    config.attr(kId) = qualified;
    try {
        if (find_by_id(plugin.configs, qualified)) return;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    plugin.configs.append(config);
}

py::object get_config(Plugin& plugin, py::object id) {
    require_str(id, "id");
    py::object found = find_by_id(plugin.configs, id);
    if (!found) raise_message(PyExc_Exception, "Config " + text_of(id) + " not found.");
    return found;
}

py::dict config_values(Plugin& plugin) {
    static PyObject* const kId = interned("id");
    py::dict values;
    py::object parse;
    for (py::handle config : plugin.configs) {
        if (!parse) parse = sdk_attr("PluginBlock").attr("_parseVariablesForBlockAccess");
        for (py::handle variable : attr(config, "_getVariables")()) {
            values[variable.attr(kId)] = parse(variable);
        }
    }
    return values;
}

void create_config(Plugin& plugin, py::object configPath) {
    require_str(configPath, "configPath");
    if (plugin.configs.empty()) return;
    log::debug("Creating config file for plugin %s at %s", plugin.id, configPath);
    static PyObject* const kId = interned("id");
    static PyObject* const kVariables = interned("variables");
    py::dict content;
    for (py::handle config : plugin.configs) content[config.attr(kId)] = config.attr(kVariables);
    write_config_file(configPath, content);
}

void update_configs(py::object self, py::object configPath) {
    require_str(configPath, "configPath");
    Plugin& plugin = self.cast<Plugin&>();
    if (plugin.configs.empty()) return;
    if (!files::exists(configPath)) self.attr("_createConfig")(configPath);

    py::dict stored;
    try {
        stored = read_config_file(configPath);
    } catch (py::error_already_set& e) {
        if (!is_corrupt_file_error(e)) throw;
        py::object backupPath = configPath + py::str(".bak");
        py::module_::import("os").attr("replace")(configPath, backupPath);
        self.attr("_createConfig")(configPath);
        log::error(
            "Error reading config file %s.The config file has been moved to %s and a new config file has "
            "been created",
            configPath, backupPath);
    }

    static PyObject* const kId = interned("id");
    for (py::handle config : plugin.configs) {
        for (py::handle variable : attr(config, "_getVariables")()) {
            // A group and a list take the stored value through their own update operations.
            py::object id = variable.attr(kId);
            if (stored.contains(id)) variable_receive_value(variable, stored[id]);
        }
    }
}

void save_config(py::object self, py::object configPath, py::object valuesToSave) {
    require_str(configPath, "configPath");
    require_dict(valuesToSave, "valuesToSave");
    Plugin& plugin = self.cast<Plugin&>();
    if (!plugin.configs.empty()) {
        if (!files::exists(configPath)) self.attr("_createConfig")(configPath);
        py::dict stored = read_config_file(configPath);
        for (auto item : py::reinterpret_borrow<py::dict>(valuesToSave)) stored[item.first] = item.second;
        write_config_file(configPath, stored);
    }
    self.attr("_updateConfigs")(configPath);
}

}  // namespace

void bind_config_store(PluginClass& cls) {
    cls.def("addConfig", &add_config, py::arg("config"), "Registers a configuration block of the plugin.");
    cls.def("_getConfig", &get_config, py::arg("id"), "The registered configuration block with this identifier.");
    cls.def(
        "_getConfigs", [](Plugin& plugin) { return plugin.configs; },
        "The registered configuration blocks (the registry itself).");
    cls.def_property_readonly("config", &config_values,
                              "The values of every configuration variable, by variable identifier.");
    cls.def(
        "_configToDict",
        [](Plugin& plugin) {
            py::list out;
            for (py::handle config : plugin.configs) out.append(attr(config, "_toDict")());
            return out;
        },
        "The dictionaries of the configuration blocks, for the configuration page.");
    cls.def("_createConfig", &create_config, py::arg("configPath"),
            "Writes a fresh configuration file holding each configuration block's variables.");
    cls.def("_saveConfig", &save_config, py::arg("configPath"), py::arg("valuesToSave"),
            "Stores values in the configuration file, then loads it.");
    cls.def("_updateConfigs", &update_configs, py::arg("configPath"),
            "Loads the configuration file into the configuration variables.");
}

}  // namespace kelto
