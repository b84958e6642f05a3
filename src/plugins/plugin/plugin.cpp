// Plugin: the object a plugin script builds to describe its plugin. The constructor finds the plugin's
// folder from the call stack, then loads plugin.meta (validated by PluginMetaModel) and logo.png from it.
#include "plugin/plugin.hpp"

#include "common/argcheck.hpp"
#include "common/errors.hpp"
#include "plugin/files.hpp"
#include "surface/attributes.hpp"
#include "surface/identifiers.hpp"
#include "surface/logging.hpp"

#include <memory>
#include <utility>

namespace kelto {

namespace {

constexpr const char* kPathNotFound = "Could not find the path of the plugin. Please check the plugin installation.";
constexpr const char* kIdArgumentWarning =
    "Plugins must define the ID in the plugin.meta file. Please remove the ID parameter from the Plugin class "
    "initialization.";

bool starts_with(py::handle text, py::handle prefix) {
    return text.attr("startswith")(prefix).cast<bool>();
}

// The file of the plugin script that is constructing a Plugin, or None.
//
// The SDK is compiled and adds no interpreter frame of its own, so entry 0 of inspect.stack() is the
// code that executes Plugin(...) (or super().__init__() in a subclass). Pseudo-files ("<string>",
// "<frozen importlib._bootstrap>", ...) and files of the KeltoAPI package itself are passed over; the
// first remaining entry is the plugin script. A frozen application has no reliable file names, so
// there the innermost frame is taken as it is.
py::object find_plugin_file() {
    py::module_ sys = py::module_::import("sys");
    py::module_ ospath = py::module_::import("os.path");
    py::object abspath = ospath.attr("abspath");
    py::list stack = py::module_::import("inspect").attr("stack")();

    if (py::hasattr(sys, "frozen")) {
        if (stack.empty()) return py::none();
        return abspath(stack[0].attr("filename"));
    }

    py::object packageFolder = ospath.attr("dirname")(abspath(plugins_module().attr("__file__")));
    py::object packagePrefix = packageFolder + py::module_::import("os").attr("sep");
    py::str pseudo("<");
    for (py::handle entry : stack) {
        py::object filename = entry.attr("filename");
        if (!PyUnicode_Check(filename.ptr()) || starts_with(filename, pseudo)) continue;
        py::object file = abspath(filename);
        if (starts_with(file, packagePrefix)) continue;
        return file;
    }
    return py::none();
}

void load_plugin_meta(py::object self) {
    Plugin& plugin = self.cast<Plugin&>();
    py::object metaPath = files::join(plugin.path, "plugin.meta");
    if (!files::exists(metaPath)) {
        raise_message(PyExc_Exception, "plugin.meta file not found at '" + text_of(metaPath) + "'.");
    }
    try {
        py::object text = files::read_text(metaPath);
        py::object meta = sdk_attr("PluginMetaModel").attr("model_validate_json")(text);
        py::object id = normalise_identifier(meta.attr("id"));
        meta.attr("id") = id;
        // Stored only once the whole file has been read and validated: a failed reload keeps the
        // previous metadata and identifier.
        self.attr("pluginMeta") = meta;
        plugin.id = id;
        py::module_::import("logging").attr("debug")("Assigned ID '%s' to plugin '%s'", id, meta.attr("name"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        raise_message_from(PyExc_Exception,
                           "Error loading plugin.meta file (" + text_of(metaPath) + "): " + text_of(e.value()), e);
    }

    py::object logoPath = files::join(plugin.path, "logo.png");
    if (files::exists(logoPath)) {
        py::bytes data = files::read_bytes(logoPath);
        self.attr("logo") = py::str("data:image/png;base64," + base64_encode(std::string_view(data)));
    }
}

void init_plugin(py::detail::value_and_holder& holder, py::object id, py::object noMetaLoad) {
    require_optional_str(id, "id");
    if (!id.is_none()) log::warning(kIdArgumentWarning);

    auto plugin = std::make_unique<Plugin>();
    plugin->id = py::str("undefined");
    plugin->actions = py::none();

    py::object file = find_plugin_file();
    if (file.is_none()) raise_message(PyExc_ValueError, kPathNotFound);
    py::module_ ospath = py::module_::import("os.path");
    plugin->filename = ospath.attr("basename")(file);
    plugin->path = ospath.attr("dirname")(file);

    const bool loadMeta = !py::bool_(noMetaLoad);
    // The instance owns its state from here on and its methods find it, so plugin.meta is loaded through
    // the object (a subclass may extend loadPluginMeta). When loading fails the exception propagates and
    // the caller never receives the object.
    holder.value_ptr() = plugin.release();
    holder.type->init_instance(holder.inst, nullptr);
    if (loadMeta) py::handle(reinterpret_cast<PyObject*>(holder.inst)).attr("loadPluginMeta")();
}

py::object plugin_eq(py::object self, py::object other) {
    if (!py::isinstance<Plugin>(other)) return py::bool_(false);
    py::object mine = self.attr("pluginMeta").attr("id");
    py::object theirs = other.attr("pluginMeta").attr("id");
    py::object result = py::reinterpret_steal<py::object>(PyObject_RichCompare(mine.ptr(), theirs.ptr(), Py_EQ));
    if (!result) throw py::error_already_set();
    return result;
}

py::tuple plugin_state(py::object self) {
    const Plugin& p = self.cast<const Plugin&>();
    return py::make_tuple(p.id, p.actions, p.views, p.blocks, p.pages, p.configs, p.filename, p.path,
                          self.attr("__dict__"));
}

std::pair<Plugin, py::dict> plugin_from_state(py::tuple state) {
    if (state.size() != 9) throw py::value_error("Invalid Plugin state");
    Plugin p{state[0],
             state[1],
             state[2].cast<py::list>(),
             state[3].cast<py::list>(),
             state[4].cast<py::list>(),
             state[5].cast<py::list>(),
             state[6],
             state[7],
             {}};
    return {std::move(p), state[8].cast<py::dict>()};
}

}  // namespace

void register_plugin(py::module_& m) {
    PluginClass cls(m, "Plugin", py::dynamic_attr(), "Base class for all plugins.");
    cls.def("__init__", &init_plugin, py::detail::is_new_style_constructor(), py::arg("id") = py::none(),
            py::arg("noMetaLoad") = false);

    def_member_attribute<Plugin, &Plugin::id>(cls, "id");
    def_member_attribute<Plugin, &Plugin::actions>(cls, "actions");
    def_member_attribute<Plugin, &Plugin::views>(cls, "views");
    def_member_attribute<Plugin, &Plugin::blocks>(cls, "_blocks");
    def_member_attribute<Plugin, &Plugin::pages>(cls, "_pages");
    def_member_attribute<Plugin, &Plugin::configs>(cls, "_configs");
    def_member_attribute<Plugin, &Plugin::filename>(cls, "_filename");
    def_member_attribute<Plugin, &Plugin::path>(cls, "_path");

    cls.def("loadPluginMeta", &load_plugin_meta,
            "Loads plugin.meta (and logo.png, when present) from the plugin folder.");
    cls.def("__eq__", &plugin_eq, py::arg("other"));
    cls.def(
        "__ne__", [](py::object self, py::object other) { return !py::bool_(self.attr("__eq__")(other)); },
        py::arg("other"));
    cls.def("__str__", [](py::object self) { return self.attr("pluginMeta").attr("id"); });
    // Equality without hashing: plugins are not set members or dictionary keys.
    cls.attr("__hash__") = py::none();
    cls.def(py::pickle(&plugin_state, &plugin_from_state));

    bind_registries(cls);
    bind_config_store(cls);
    bind_preset_flows(cls);

    cls.attr("logo") = py::none();
    cls.attr("default") = false;
    cls.attr("dev") = false;
    py::module_ typing = py::module_::import("typing");
    py::dict annotations;
    annotations["pluginMeta"] = m.attr("PluginMetaModel");
    annotations["logo"] = typing.attr("Optional")[py::handle(reinterpret_cast<PyObject*>(&PyUnicode_Type))];
    annotations["default"] = py::handle(reinterpret_cast<PyObject*>(&PyBool_Type));
    annotations["dev"] = py::handle(reinterpret_cast<PyObject*>(&PyBool_Type));
    cls.attr("__annotations__") = annotations;
}

}  // namespace kelto
