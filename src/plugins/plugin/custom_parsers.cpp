// Parsers that turn users' JSON descriptions of custom blocks (identity, variables, Python action code)
// into live blocks, and build the minimal plugin that holds such a block.
//
// The classes carry no state: every operation is a class method. The block, variable and plugin classes are
// looked up on KeltoAPI.plugins at call time, so the parsers follow whatever the module currently binds.
#include "common/argcheck.hpp"
#include "common/errors.hpp"
#include "surface/common.hpp"

#include <array>

namespace kelto {

namespace {

constexpr std::array<const char*, 10> kAllowedFields = {
    "name",     "id",       "description", "type",        "defaultValue",
    "category", "disabled", "required",    "placeholder", "showInCanvas",
};
constexpr std::array<const char*, 3> kRequiredVariableFields = {"id", "name", "type"};
constexpr std::array<const char*, 7> kRequiredBlockFields = {
    "id", "name", "description", "action", "variables", "inputs", "outputs",
};

bool has_key(py::handle dict, const char* key) {
    int found = PyDict_Contains(dict.ptr(), py::str(key).ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

py::object get_or(py::handle dict, const char* key, py::handle fallback) {
    PyObject* value = PyDict_GetItemWithError(dict.ptr(), py::str(key).ptr());
    if (value == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(fallback);
    }
    return py::reinterpret_borrow<py::object>(value);
}

// dict[key] with the dictionary's own KeyError when the key is missing.
py::object item(py::handle dict, const char* key) {
    return py::reinterpret_borrow<py::object>(dict)[py::str(key)];
}

void require_fields(py::handle description, const auto& fields, const char* prefix) {
    for (const char* field : fields) {
        if (!has_key(description, field)) raise_message(PyExc_ValueError, std::string(prefix) + field);
    }
}

py::object classmethod(py::cpp_function fn) {
    return py::module_::import("builtins").attr("classmethod")(fn);
}

py::object make_class(py::module_& m, const char* name, py::tuple bases, py::object doc) {
    py::dict ns;
    ns["__doc__"] = doc;
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = name;
    py::handle type = reinterpret_cast<PyObject*>(&PyType_Type);
    return type(name, bases, ns);
}

// The variable parse shared by both variable parsers: required keys, then every key outside ALLOWED_FIELDS
// removed from the caller's dict (in place, over a snapshot of the keys), then a PluginVariable built from
// what is left as keyword arguments.
py::object parse_variable(py::handle cls, py::object variable) {
    require_exact_dict(variable, "variable");
    require_fields(variable, kRequiredVariableFields, "Variable is missing required field: ");
    py::object allowed = cls.attr("ALLOWED_FIELDS");
    py::list keys = py::reinterpret_steal<py::list>(PyDict_Keys(variable.ptr()));
    for (py::handle key : keys) {
        int isAllowed = PySequence_Contains(allowed.ptr(), key.ptr());
        if (isAllowed < 0) throw py::error_already_set();
        if (!isAllowed && PyDict_DelItem(variable.ptr(), key.ptr()) < 0) throw py::error_already_set();
    }
    return sdk_attr("PluginVariable")(**py::reinterpret_borrow<py::dict>(variable));
}

py::list parse_variables(py::handle entries) {
    py::object parse = sdk_attr("CustomVariableParser").attr("parse");
    py::list parsed;
    for (py::handle entry : entries) parsed.append(parse(entry));
    return parsed;
}

// Runs the user's code with `namespace` as its globals (exec adds the interpreter's builtins, so imports
// and every builtin work inside it) and returns the function it defined under `name`.
py::object run_and_take(py::handle code, py::dict& ns, const char* name, const char* missingMessage) {
    py::module_::import("builtins").attr("exec")(code, ns);
    py::object function = get_or(ns, name, py::none());
    if (function.is_none()) raise_message(PyExc_ValueError, missingMessage);
    return function;
}

void require_block_identifier(py::handle block) {
    py::object id = item(block, "id");
    py::object match = py::module_::import("re").attr("match")("^[a-zA-Z0-9_]+$", id);
    if (match.is_none()) {
        raise_message(PyExc_ValueError, "Block ID must be alphanumeric and can only contain underscores.");
    }
}

bool type_is(py::handle block, const char* member) {
    py::object type = get_or(block, "type", py::none());
    return type.equal(sdk_attr("PluginBlockTypes").attr(member));
}

py::object build_block(py::handle block, py::list& inputs, py::list& outputs, py::list& variables, py::object& action,
                       py::object& finalAction) {
    if (type_is(block, "SLURM")) {
        return sdk_attr("SlurmBlock")(
            py::arg("name") = item(block, "name"), py::arg("description") = item(block, "description"),
            py::arg("initialAction") = action, py::arg("finalAction") = finalAction, py::arg("variables") = variables,
            py::arg("inputs") = inputs, py::arg("outputs") = outputs, py::arg("id") = item(block, "id"),
            py::arg("failOnSlurmError") = get_or(block, "failOnSlurmError", py::bool_(true)),
            py::arg("category") = item(block, "category"));
    }
    if (type_is(block, "INPUT")) {
        py::object output = outputs.empty() ? py::none() : py::object(outputs[0]);
        return sdk_attr("InputBlock")(py::arg("name") = item(block, "name"),
                                      py::arg("description") = item(block, "description"), py::arg("action") = action,
                                      py::arg("variable") = py::reinterpret_borrow<py::object>(variables)[py::int_(0)],
                                      py::arg("output") = output);
    }
    return sdk_attr("PluginBlock")(
        py::arg("name") = item(block, "name"), py::arg("description") = item(block, "description"),
        py::arg("action") = action, py::arg("variables") = variables, py::arg("inputs") = inputs,
        py::arg("outputs") = outputs, py::arg("id") = item(block, "id"), py::arg("category") = item(block, "category"));
}

py::object parse_block(py::handle /*cls*/, py::object block, py::object customBlocksPath) {
    require_exact_dict(block, "block");
    require_str(customBlocksPath, "customBlocksPath");
    require_fields(block, kRequiredBlockFields, "Block is missing required field: ");
    require_block_identifier(block);

    py::list inputs = parse_variables(item(block, "inputs"));
    py::list outputs = parse_variables(item(block, "outputs"));
    py::list variables = parse_variables(item(block, "variables"));

    py::dict ns;
    py::object action = run_and_take(item(block, "action"), ns, "blockAction",
                                     "No function named 'blockAction' was defined in the action code.");
    py::object finalAction = py::none();
    if (type_is(block, "SLURM") && has_key(block, "finalAction")) {
        finalAction = run_and_take(item(block, "finalAction"), ns, "finalAction",
                                   "No function named 'finalAction' was defined in the finalAction code.");
    }

    py::object built = build_block(block, inputs, outputs, variables, action, finalAction);
    built.attr("isCustom") = py::bool_(true);
    built.attr("rawBlock") = block;
    return built;
}

py::object fake_plugin(py::handle /*cls*/, py::object block, py::object customBlocksPath) {
    require_exact_dict(block, "block");
    require_str(customBlocksPath, "customBlocksPath");
    // The identifier becomes a folder name under customBlocksPath: it is held to the same pattern as in
    // parse before anything touches the file system, so that an identifier such as ../../x cannot make the
    // folder land outside customBlocksPath.
    require_block_identifier(block);
    py::object id = item(block, "id");

    py::object plugin = sdk_attr("Plugin")(py::arg("noMetaLoad") = true);
    plugin.attr("id") = id;
    py::module_ os = py::module_::import("os");
    py::object path = os.attr("path").attr("join")(customBlocksPath, id);
    os.attr("makedirs")(path, py::arg("exist_ok") = true);
    plugin.attr("_path") = path;

    py::list platforms;
    platforms.append("universal");
    plugin.attr("pluginMeta") = sdk_attr("PluginMetaModel")(
        py::arg("id") = id, py::arg("name") = item(block, "name"), py::arg("description") = item(block, "description"),
        py::arg("author") = "Custom", py::arg("version") = "1.0.0", py::arg("pluginFile") = id + py::str(".py"),
        py::arg("minKeltoVersion") = py::none(), py::arg("maxKeltoVersion") = py::none(),
        py::arg("platforms") = platforms, py::arg("externalURL") = get_or(block, "externalURL", py::none()),
        py::arg("dependencies") = get_or(block, "dependencies", py::list()));
    return plugin;
}

}  // namespace

void register_custom_variable_parser(py::module_& m) {
    py::object cls = make_class(m, "CustomVariableParser", py::make_tuple(py::handle((PyObject*)&PyBaseObject_Type)),
                                py::str("Parses a variable from JSON format to a PluginVariable instance."));
    py::list allowed;
    for (const char* field : kAllowedFields) allowed.append(field);
    cls.attr("ALLOWED_FIELDS") = allowed;
    cls.attr("parse") =
        classmethod(py::cpp_function(&parse_variable, py::name("parse"), py::arg("cls"), py::arg("variable")));
    m.attr("CustomVariableParser") = cls;
}

void register_custom_inputs_parser(py::module_& m) {
    py::object base = m.attr("CustomVariableParser");
    py::object cls = make_class(m, "CustomInputsParser", py::make_tuple(base), py::none());
    // Same parse as the base class, reached through it.
    cls.attr("parse") = classmethod(py::cpp_function(
        [](py::handle klass, py::object variable) {
            return sdk_attr("CustomVariableParser").attr("parse").attr("__func__")(klass, variable);
        },
        py::name("parse"), py::arg("cls"), py::arg("variable")));
    m.attr("CustomInputsParser") = cls;
}

void register_custom_block_parser(py::module_& m) {
    py::object cls = make_class(
        m, "CustomBlockParser", py::make_tuple(py::handle((PyObject*)&PyBaseObject_Type)),
        py::str("Parses custom blocks from a JSON representation, verifies them and saves them to the plugin."));
    cls.attr("parse") = classmethod(py::cpp_function(&parse_block, py::name("parse"), py::arg("cls"), py::arg("block"),
                                                     py::arg("customBlocksPath")));
    cls.attr("getFakePlugin") = classmethod(py::cpp_function(&fake_plugin, py::name("getFakePlugin"), py::arg("cls"),
                                                             py::arg("block"), py::arg("customBlocksPath")));
    m.attr("CustomBlockParser") = cls;
}

}  // namespace kelto
