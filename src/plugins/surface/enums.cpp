// VariableTypes and PluginBlockTypes: real enum.Enum classes with str mixed in, created with the enum
// module's functional API so that they behave exactly like enumerations written in Python (pickling,
// iteration, isinstance, members that are also texts).
#include "surface/enums.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace kelto {

namespace {

using Members = std::vector<std::pair<const char*, const char*>>;

// Each pair is a member name and its value text. The enumeration iterates in this order, while
// getTypes() uses the sorted order built in register_variable_types.
const Members kVariableTypes = {
    {"ANY", "any"},
    {"STRING", "string"},
    {"TEXT_AREA", "text_area"},
    {"NUMBER", "number"},
    {"INTEGER", "integer"},
    {"FLOAT", "float"},
    {"BOOLEAN", "boolean"},
    {"STRING_LIST", "string[]"},
    {"NUMBER_LIST", "number[]"},
    {"NUMBER_RANGE", "[number, number, number]"},
    {"CONSTRAINED_NUMBER_RANGE", "[number, number, number, constrain]"},
    {"FILE", "file"},
    {"FOLDER", "folder"},
    {"MULTIPLE_STRUCTURE", "multiple_structure"},
    {"STRUCTURE", "structure"},
    {"HETERORES", "heterores"},
    {"STDRES", "stdres"},
    {"RESIDUE", "residue"},
    {"ATOM", "atom"},
    {"CHAIN", "chain"},
    {"CHAIN_INTERACTIVE", "chain_interactive"},
    {"RESIDUE_RANGE", "residue_range"},
    {"BOX", "box"},
    {"SPHERE", "sphere"},
    {"SMILES", "smiles"},
    {"_GROUP", "group"},
    {"LIST", "list"},
    {"_LIST", "_list"},
    {"OBJECT", "object"},
    {"CODE", "code"},
    {"CUSTOM", "custom"},
    {"RADIO", "radio"},
    {"CHECKBOX", "checkbox"},
    {"PASSWORD", "password"},
};

const Members kBlockTypes = {
    {"BASE", "base"},     {"INPUT", "input"}, {"ACTION", "action"}, {"SLURM", "slurm"},
    {"CONFIG", "config"}, {"GHOST", "ghost"}, {"NOTE", "note"},
};

// Passed as the mixin type, so every member is also a str instance whose text is its value.
py::handle str_type() {
    return reinterpret_cast<PyObject*>(&PyUnicode_Type);
}

// Giving module and qualname lets pickle find the class again as KeltoAPI.plugins.<name>. The
// members go in as (name, value) tuples, keeping the order of `members`.
py::object make_str_enum(py::module_& m, const char* name, const Members& members, const char* doc) {
    py::list names;
    for (const auto& [member, value] : members) names.append(py::make_tuple(member, value));
    py::object cls = py::module_::import("enum").attr("Enum")(name, names, py::arg("module") = m.attr("__name__"),
                                                              py::arg("qualname") = name, py::arg("type") = str_type());
    cls.attr("__doc__") = doc;
    return cls;
}

// The text a member was defined with, e.g. "string[]" for VariableTypes.STRING_LIST.
py::object member_value(py::handle member) {
    return member.attr("_value_");
}

// Methods are set on the class after creation; the functional API cannot take them.
void attach(py::object& cls, const char* name, py::cpp_function fn) {
    setattr(cls, name, fn);
}

}  // namespace

namespace {
// The members of VariableTypes in getTypes() order, built once at import; the enumeration is immutable.
// Deliberately leaked: the members live as long as the interpreter.
PyObject* g_sortedVariableTypes = nullptr;
}  // namespace

// Needs register_variable_types to have filled g_sortedVariableTypes. The scan uses Python
// equality, so a member's own __eq__ runs and "number" matches NUMBER. A comparison that raises
// propagates as error_already_set.
bool equals_any_variable_type(py::handle value) {
    const Py_ssize_t n = PyList_GET_SIZE(g_sortedVariableTypes);
    for (Py_ssize_t i = 0; i < n; ++i) {
        int equal = PyObject_RichCompareBool(PyList_GET_ITEM(g_sortedVariableTypes, i), value.ptr(), Py_EQ);
        if (equal < 0) throw py::error_already_set();
        if (equal) return true;
    }
    return false;
}

void register_variable_types(py::module_& m) {
    py::object cls = make_str_enum(m, "VariableTypes", kVariableTypes, "The types of variables.");

    // str() and repr() both give the value text: repr(VariableTypes.FILE) is "file", not the Enum
    // default form.
    auto text = [](py::handle self) { return member_value(self); };
    attach(cls, "__str__", py::cpp_function(text, py::name("__str__"), py::is_method(cls)));
    attach(cls, "__repr__", py::cpp_function(text, py::name("__repr__"), py::is_method(cls)));
    attach(cls, "__eq__",
           py::cpp_function(
               [](py::handle self, py::handle other) {
                   py::object value = member_value(self);
                   // VariableTypes is read from the module at call time, so a replaced or
                   // monkeypatched class is the one tested.
                   py::object own = sdk_attr("VariableTypes");
                   if (py::isinstance(other, own)) return value.equal(member_value(other));
                   // Anything else is compared with the value text, so VariableTypes.NUMBER ==
                   // "number" is True.
                   return value.equal(other);
               },
               py::name("__eq__"), py::is_method(cls), py::arg("other")));
    // Hashing the value text keeps hash consistent with __eq__: a member and its plain text are
    // equal and hash alike, so they find the same dict or set entry.
    attach(cls, "__hash__",
           py::cpp_function([](py::handle self) { return py::hash(member_value(self)); }, py::name("__hash__"),
                            py::is_method(cls)));

    // Every member, ordered by member name in code-point order (upper-case names first, then _GROUP and
    // _LIST): the order in which dir() lists the enumeration's non-callable, non-dunder attributes.
    py::dict members = py::dict(cls.attr("__members__"));
    std::vector<std::string> names;
    for (auto item : members) names.push_back(item.first.cast<std::string>());
    // std::string compares bytes; for these ASCII names that is code-point order, and '_' (0x5F)
    // comes after 'A'–'Z' (0x41–0x5A), so _GROUP and _LIST sort last.
    std::sort(names.begin(), names.end());
    py::list sorted;
    for (const auto& name : names) sorted.append(members[py::str(name)]);
    // release() hands the list's reference to the global.
    g_sortedVariableTypes = sorted.release().ptr();

    py::object getTypes = py::cpp_function(
        []() { return py::reinterpret_steal<py::list>(PyList_GetSlice(g_sortedVariableTypes, 0, PY_SSIZE_T_MAX)); },
        py::name("getTypes"), py::doc("All variable types, ordered by member name."));
    // Wrapped in staticmethod so it is callable on the class or a member without a self.
    setattr(cls, "getTypes", py::module_::import("builtins").attr("staticmethod")(getTypes));
    // Set on the module last; __eq__ finds VariableTypes through sdk_attr only after this line.
    m.attr("VariableTypes") = cls;
}

void register_plugin_block_types(py::module_& m) {
    py::object cls = make_str_enum(m, "PluginBlockTypes", kBlockTypes, "The different types of blocks.");
    // Only __str__ is replaced; equality, hashing and repr stay as Enum with the str mixin gives
    // them.
    attach(
        cls, "__str__",
        py::cpp_function([](py::handle self) { return member_value(self); }, py::name("__str__"), py::is_method(cls)));
    m.attr("PluginBlockTypes") = cls;
}

}  // namespace kelto
