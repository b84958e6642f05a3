// Attribute access and registration of PluginBlock: the variables, inputs and outputs views, setOutput,
// the helpers over variables that other block files share, and the binding of the class.
#include "blocks/block_internal.hpp"
#include "common/errors.hpp"
#include "register.hpp"
#include "surface/attributes.hpp"
#include "surface/identifiers.hpp"
#include "variables/variable_api.hpp"

namespace kelto {

namespace blocks {

// Plugin variables are read natively; any other object only needs an `id` attribute.
py::object var_id(py::handle variable) {
    if (is_plugin_variable(variable)) return variable_id(variable);
    return variable.attr("id");
}

bool var_disabled(py::handle variable) {
    if (is_plugin_variable(variable)) return variable_disabled(variable);
    return truthy(variable.attr("disabled"));
}

// Native groups give their members directly; other objects are read through their `variables`
// attribute.
py::object members_of_group(py::handle group) {
    if (is_variable_group(group)) return group_members(group);
    return group.attr("variables");
}

// Each enabled variable whose id is a key of `values` receives that value; ids absent from
// `values` are skipped, and so are disabled variables. For example, with variables a and b (b
// disabled) and values {"a": 1, "b": 2}, only a receives 1.
void update_variable_values(py::handle variables, py::handle values) {
    const bool exact = PyDict_CheckExact(values.ptr());
    for (py::handle variable : variables) {
        if (var_disabled(variable)) continue;
        py::object id = var_id(variable);
        py::object value;
        // An exact dict is read directly, bypassing any lookup overrides. Other mappings go
        // through `in` and then `[]`.
        if (exact) {
            PyObject* found = PyDict_GetItemWithError(values.ptr(), id.ptr());
            if (found == nullptr) {
                // A null result means either a missing key or an error (for instance an unhashable
                // id); PyErr_Occurred tells the two apart.
                if (PyErr_Occurred()) throw py::error_already_set();
                continue;
            }
            value = py::reinterpret_borrow<py::object>(found);
        } else {
            int has = PySequence_Contains(values.ptr(), id.ptr());
            if (has < 0) throw py::error_already_set();
            if (!has) continue;
            value = values[id];
        }
        // A non-plugin variable is assigned through its `value` attribute, so any property setter
        // it has runs.
        if (is_plugin_variable(variable)) {
            variable_receive_value(variable, value);
        } else {
            variable.attr("value") = value;
        }
    }
}

// Returns an empty object when there are no input groups (falsy `_inputGroups`); otherwise it
// returns the group keyed by `selectedInputGroup`.
py::object selected_input_group(const BlockRef& ref) {
    py::object groups = KELTO_GET(ref, _inputGroups);
    if (!truthy(groups)) return py::object();
    py::object selected = KELTO_GET(ref, selectedInputGroup);
    PyObject* group = PyObject_GetItem(groups.ptr(), selected.ptr());
    if (group != nullptr) return py::reinterpret_steal<py::object>(group);
    // Lookup errors other than KeyError propagate unchanged.
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
    // Catching here takes the pending KeyError off the error indicator, so the loop below can run
    // Python code. The KeyError becomes the cause of the raised Exception.
    py::error_already_set lookupError;
    py::object first;
    std::string names;
    for (py::handle key : groups) {
        if (!first) {
            first = py::reinterpret_borrow<py::object>(key);
        } else {
            names += ", ";
        }
        names += text_of(key);
    }
    // The selection is reset to the first key before raising, so the next access uses that group.
    // For example, with groups {"main": …, "alt": …} and "x" selected, the selection becomes
    // "main" and the message ends "Current block inputs are: main, alt".
    KELTO_SET(ref, selectedInputGroup, first);
    raise_message_from(
        PyExc_Exception,
        "Input group '" + text_of(selected) + "' not found in block inputs. " + "Current block inputs are: " + names,
        lookupError);
}

}  // namespace blocks

using namespace blocks;

// A group becomes {member id: member value}; a single variable becomes its value alone.
py::object parse_variables_for_block_access(py::handle variable) {
    if (is_variable_group(variable)) {
        py::dict values;
        for (py::handle member : members_of_group(variable)) {
            py::object value = is_plugin_variable(member) ? variable_value(member) : member.attr("value");
            values[var_id(member)] = value;
        }
        return values;
    }
    if (is_plugin_variable(variable)) return variable_value(variable);
    return variable.attr("value");
}

namespace {

// {id: _parseVariablesForBlockAccess(variable)} over a list of variables, using the object's own
// _parseVariablesForBlockAccess where it replaces the SDK's.
py::dict access_map(py::handle self, py::handle variables) {
    // When uses_own_method reports the SDK's captured method in place, the native function is
    // called directly. Otherwise the object's override is looked up once, before the loop.
    py::dict result;
    const bool ownAccess = uses_own_method(self, own().parseVariablesForBlockAccess);
    py::object access = ownAccess ? py::object() : self.attr("_parseVariablesForBlockAccess");
    for (py::handle variable : variables) {
        py::object value = ownAccess ? parse_variables_for_block_access(variable) : access(variable);
        // When two variables share an id, the later one's value replaces the earlier one's.
        if (PyDict_SetItem(result.ptr(), var_id(variable).ptr(), value.ptr()) < 0) throw py::error_already_set();
    }
    return result;
}

py::dict block_variables(py::handle self) {
    BlockRef ref(self);
    return access_map(self, KELTO_GET(ref, _variables));
}

py::dict block_outputs(py::handle self) {
    BlockRef ref(self);
    return access_map(self, KELTO_GET(ref, _outputs));
}

// With no input groups, `inputs` is an empty dict. An unknown selected group raises from
// selected_input_group.
py::dict block_inputs(py::handle self) {
    BlockRef ref(self);
    py::object group = selected_input_group(ref);
    if (!group) return py::dict();
    return access_map(self, members_of_group(group));
}

}  // namespace

py::object block_get_variables(py::handle block) {
    BlockRef ref(block);
    return KELTO_GET(ref, _variables);
}

void block_set_output_base(py::handle self, py::handle id, py::handle value) {
    BlockRef ref(self);
    // Only the first output with an equal id is considered. A disabled match is ignored without an
    // error.
    for (py::handle output : KELTO_GET(ref, _outputs)) {
        if (!var_id(output).equal(id)) continue;
        if (var_disabled(output)) return;
        if (is_plugin_variable(output)) {
            variable_receive_value(output, value);
        } else {
            output.attr("value") = value;
        }
        return;
    }
    // Reached only when no output id equals `id`.
    raise_message(sdk_attr("OutputIDNotFound"), "Output ID '" + text_of(id) + "' not found.");
}

namespace {

// Incremented on every assignment or deletion of a block's `id` through its descriptor, and by
// assign_counted_block_id. Two readings of block_id_version therefore differ if any block id was
// written in between.
std::uint64_t g_blockIdVersion = 0;
// Borrowed from the class dict, which keeps it alive. It is set during registration.
PyObject* g_blockIdDescriptor = nullptr;

// The slot of a block's `id`: the member itself, counting every assignment and deletion.
py::object* block_id_slot(const AttributeDescriptor& descriptor, PyObject* self, AttributeAccess access) {
    // Reads are not counted; both writes and deletions are.
    if (access != AttributeAccess::Read) ++g_blockIdVersion;
    return member_slot<PluginBlock, &PluginBlock::id>(descriptor, self, access);
}

}  // namespace

std::uint64_t block_id_version() {
    return g_blockIdVersion;
}

PyObject* block_id_descriptor() {
    return g_blockIdDescriptor;
}

// Returns the native block only when every write to its `id` is sure to pass through the counting
// descriptor; otherwise it returns nullptr.
PluginBlock* block_with_counted_id(PyObject* block) {
    static PyObject* const kId = interned("id");
    PyTypeObject* type = Py_TYPE(block);
    // A class with its own __getattribute__ or __setattr__ sees every read and assignment of `id`.
    if (type->tp_getattro != PyObject_GenericGetAttr || type->tp_setattro != PyObject_GenericSetAttr) return nullptr;
    // _PyType_Lookup walks the MRO, so a subclass that redefines `id` resolves to another object
    // and is refused.
    if (_PyType_Lookup(type, kId) != g_blockIdDescriptor) return nullptr;
    try {
        return value_of_instance<PluginBlock>(block, bound_type<PluginBlock>());
    } catch (py::cast_error&) {
        return nullptr;
    }
}

// Native writes bump the same counter as descriptor writes, so both kinds are seen.
void assign_counted_block_id(PluginBlock& block, py::object id) {
    ++g_blockIdVersion;
    block.id = std::move(id);
}

void register_plugin_block(py::module_& m) {
    // The reference is released on purpose and kept for the process lifetime.
    g_types.enumType = py::object(py::module_::import("enum").attr("Enum")).release().ptr();
    {
        py::list names;
        for (const Field& f : fields()) names.append(py::handle(f.name));
        // A frozenset of all field names, built before the class exists.
        g_types.fieldNames = PyFrozenSet_New(names.ptr());
        if (g_types.fieldNames == nullptr) throw py::error_already_set();
    }

    // dynamic_attr gives instances a __dict__ for attributes outside the fields.
    py::class_<PluginBlock> cls(m, "PluginBlock", py::dynamic_attr(), block_gc_support(),
                                "The base block class for Kelto blocks. Not to be used directly.");
    g_types.block = reinterpret_cast<PyTypeObject*>(cls.ptr());

    def_block_init(
        cls,
        [](py::handle self, py::object name, py::object description, py::object action, py::object variables,
           py::object inputs, py::object inputGroups, py::object outputs, py::object blockType, py::object id,
           py::object externalURL, py::object category, py::object color) {
            adopt_new_block<PluginBlock>(self);
            block_init(self, std::move(name), std::move(description), std::move(action), std::move(variables),
                       std::move(inputs), std::move(inputGroups), std::move(outputs), std::move(blockType),
                       std::move(id), std::move(externalURL), std::move(category), std::move(color));
        },
        py::arg("name"), py::arg("description"), py::arg("action") = py::none(), py::arg("variables") = py::list(),
        py::arg("inputs") = py::list(), py::arg("inputGroups") = py::list(), py::arg("outputs") = py::list(),
        py::arg("blockType") = m.attr("PluginBlockTypes").attr("BASE"), py::arg("id") = py::none(),
        py::arg("externalURL") = py::none(), py::arg("category") = py::none(), py::arg("color") = py::none());

// Each listed field gets a plain member-slot descriptor. `id` is then installed with the counting
// slot, which is why its descriptor is fetched only after that.
#define KELTO_BLOCK_ATTRIBUTE(field, initial, copied, annotation) \
    install_attribute(cls, attrs().field, &member_slot<PluginBlock, &PluginBlock::field>, 0);
    KELTO_BLOCK_FIELDS(KELTO_BLOCK_ATTRIBUTE)
#undef KELTO_BLOCK_ATTRIBUTE
    install_attribute(cls, attrs().id, &block_id_slot, 0);
    g_blockIdDescriptor = PyDict_GetItemWithError(reinterpret_cast<PyTypeObject*>(cls.ptr())->tp_dict, attrs().id);
    if (g_blockIdDescriptor == nullptr) throw py::error_already_set();

    cls.def("_parseID", [](py::handle, py::object id) { return normalise_identifier(id); }, py::arg("id"));
    cls.def_property_readonly("variables", [](py::handle self) { return block_variables(self); });
    cls.def_property_readonly("outputs", [](py::handle self) { return block_outputs(self); });
    cls.def_property_readonly("inputs", [](py::handle self) { return block_inputs(self); });
    // Wrapped in classmethod. The first parameter receives the class and is ignored.
    setattr(cls, "_parseVariablesForBlockAccess",
            py::module_::import("builtins")
                .attr("classmethod")(py::cpp_function(
                    [](py::handle, py::handle variable) { return parse_variables_for_block_access(variable); },
                    py::name("_parseVariablesForBlockAccess"), py::arg("cls"), py::arg("variable"))));
    cls.def("_getVariables", [](py::handle self) { return block_get_variables(self); });
    cls.def(
        "setOutput", [](py::handle self, py::object id, py::object value) { block_set_output_base(self, id, value); },
        py::arg("id"), py::arg("value"));
    cls.def(
        "__eq__",
        [](py::handle self, py::handle other) {
            BlockRef ref(self);
            // Blocks are equal when both `id` and `_placedID` match; `other` must have both
            // attributes.
            if (!KELTO_GET(ref, id).equal(other.attr("id"))) return false;
            return KELTO_GET(ref, _placedID).equal(other.attr("_placedID"));
        },
        py::arg("other"));
    // Setting __hash__ to None makes instances unhashable, matching the custom __eq__.
    setattr(cls, "__hash__", py::none());
    cls.def("copy", [](py::handle self) { return block_copy(self); });
    cls.def("__copy__", [](py::handle self) { return block_shallow_copy(self); });
    cls.def(
        "__deepcopy__", [](py::handle self, py::dict memo) { return block_deep_copy(self, memo, false); },
        py::arg("memo"));
    bind_block_pickle<PluginBlock>(cls);

    bind_block_encoding(cls);
    bind_block_execution(cls);
    setattr(cls, "__annotations__", block_annotations(m));

    // The methods are captured after every definition above, so they record the SDK's own versions
    // that later override checks compare against.
    OwnMethods& methods = own();
    methods.minimalEncode.capture(cls, "_minimalEncode");
    methods.toDict.capture(cls, "_toDict");
    methods.parseID.capture(cls, "_parseID");
    methods.updateVariables.capture(cls, "_updateVariables");
    methods.setOutput.capture(cls, "setOutput");
    methods.parseVariablesForBlockAccess.capture(cls, "_parseVariablesForBlockAccess");
    methods.variablesToDict.capture(cls, "_variablesToDict");
    methods.inputGroupsToDict.capture(cls, "_inputGroupsToDict");
    methods.connectionsToDict.capture(cls, "_connectionsToDict");
}

}  // namespace kelto
