// Construction and copying of blocks: the PluginBlock constructor with its checks, copy(), copy.copy,
// copy.deepcopy and the pickled state.
#include "blocks/block_internal.hpp"
#include "common/argcheck.hpp"
#include "common/errors.hpp"
#include "surface/host.hpp"
#include "surface/identifiers.hpp"
#include "surface/logging.hpp"
#include "variables/variable_api.hpp"

namespace kelto {

using namespace blocks;

// ---------------------------------------------------------------------------------------------------
// Constructor

py::detail::value_and_holder block_value_slot(py::handle self, const std::type_info& cppType) {
    // The pybind11 record of the instance's own Python type must belong to cppType; otherwise the
    // initialiser was applied to an unrelated object, and a TypeError names that object's type.
    auto* type = Py_TYPE(self.ptr());
    py::detail::type_info* info = py::detail::get_type_info(type);
    if (info == nullptr || *info->cpptype != cppType) {
        throw py::type_error(std::string("This initialiser cannot initialise a ") + type->tp_name + " object");
    }
    // The value-and-holder slot of that record is where the caller constructs the C++ block in
    // place.
    return reinterpret_cast<py::detail::instance*>(self.ptr())->get_value_and_holder(info);
}

namespace {

// Each variable is copied: SDK variables through the C++ variable_copy, any other object through
// its own copy() method. The block stores these copies, not the entries of the list passed in.
py::list copy_variable_list(py::handle variables) {
    py::list copies;
    for (py::handle variable : variables) {
        copies.append(is_plugin_variable(variable) ? variable_copy(variable) : variable.attr("copy")());
    }
    return copies;
}

// Builds the exception without raising it, so callers can raise it directly or chain it to another
// one; variableId is always passed as str.
py::object unique_id_exception(const std::string& message, py::handle variableId) {
    return sdk_attr("UniqueVariableIDException")(py::arg("message") = message,
                                                 py::arg("variableId") = py::str(variableId));
}

// The first identifier used twice among `variables` raises UniqueVariableIDException.
void check_unique(py::handle variables, py::handle blockId) {
    // Identifiers are collected in a set as they are met. An unhashable identifier makes
    // PySet_Contains fail, and that Python error propagates. Example: ids "a", "b", "a" raise on
    // the third, naming "a".
    py::set seen;
    for (py::handle variable : variables) {
        py::object id = var_id(variable);
        int found = PySet_Contains(seen.ptr(), id.ptr());
        if (found < 0) throw py::error_already_set();
        if (found) {
            raise_python(unique_id_exception("Variable '" + text_of(id) + "' is used more than once on block '" +
                                                 text_of(blockId) + "'. Variable IDs must be unique.",
                                             id));
        }
        if (PySet_Add(seen.ptr(), id.ptr()) < 0) throw py::error_already_set();
    }
}

// A VariableGroup inside a VariableGroup raises ValueError: groups do not nest.
void check_nesting(py::handle variables, py::handle blockId) {
    // Only one level is inspected: groups among the variables, then the direct members of each
    // group.
    for (py::handle variable : variables) {
        if (!is_variable_group(variable)) continue;
        for (py::handle inner : members_of_group(variable)) {
            if (!is_variable_group(inner)) continue;
            raise_message(PyExc_ValueError, "Variable " + text_of(var_id(inner)) + " is a VariableGroup inside " +
                                                text_of(var_id(variable)) + " on block " + text_of(blockId) + ". " +
                                                "You cannot use nested VariableGroups.");
        }
    }
}

// The duplicate identifier is read from the group's own exception, and a new exception naming the
// block and the group is raised with that exception as its cause.
[[noreturn]] void raise_group_duplicate(py::handle blockId, py::handle groupId, py::error_already_set& cause) {
    py::object variableId = cause.value().attr("variableId");
    py::object exception = unique_id_exception(
        "Variable '" + text_of(variableId) + "' is used more than once on block '" + text_of(blockId) +
            "' input group '" + text_of(groupId) + "'. Variable IDs must be unique.",
        variableId);
    raise_with_cause(exception, cause.value());
}

// When _parseID is not overridden, the C++ normalise_identifier runs directly; an override is
// called through Python.
py::object parse_id(py::handle self, py::handle id) {
    if (uses_own_method(self, own().parseID)) return normalise_identifier(id);
    return self.attr("_parseID")(id);
}

}  // namespace

void block_init(py::handle self, py::object name, py::object description, py::object action, py::object variables,
                py::object inputs, py::object inputGroups, py::object outputs, py::object blockType, py::object id,
                py::object externalURL, py::object category, py::object color) {
    // Every argument type is checked before any field is written, so a bad argument leaves the
    // block untouched.
    require_str(name, "name");
    require_str(description, "description");
    require_list(variables, "variables");
    require_list(inputs, "inputs");
    require_list(inputGroups, "inputGroups");
    require_list(outputs, "outputs");
    require_optional_str(id, "id");
    require_optional_str(externalURL, "externalURL");
    require_optional_str(category, "category");
    require_optional_str(color, "color");
    BlockRef ref(self);

    // The copies are made before the identifier checks, and those checks run on the copies.
    py::list inputCopies = copy_variable_list(inputs);
    py::list variableCopies = copy_variable_list(variables);
    py::list outputCopies = copy_variable_list(outputs);

    // A missing id falls back to the name, which then goes through the same _parseID step as a
    // given id.
    if (id.is_none()) {
        log::warning(
            "Block '%s' does not have a unique ID assigned. The name of the block will be used instead. "
            "For consistency, please define an ID for your block.",
            name);
        id = name;
    }
    KELTO_SET(ref, id, parse_id(self, id));
    KELTO_SET(ref, name, name);
    KELTO_SET(ref, description, description);
    KELTO_SET(ref, action, action);
    KELTO_SET(ref, externalURL, externalURL);
    KELTO_SET(ref, category, category);

    // A truthy selectedRemote is kept as it is; otherwise the host's local remote name is used.
    if (!truthy(KELTO_GET(ref, selectedRemote))) KELTO_SET(ref, selectedRemote, host::local_remote_name());

    // Read back after parsing, so every error message below names the parsed identifier rather
    // than the raw argument.
    py::object blockId = KELTO_GET(ref, id);
    check_unique(variableCopies, blockId);
    check_unique(outputCopies, blockId);
    check_nesting(variableCopies, blockId);
    check_nesting(outputCopies, blockId);
    KELTO_SET(ref, _variables, variableCopies);
    KELTO_SET(ref, _outputs, outputCopies);

    // The lists as passed are tested here; their copies have the same lengths.
    if (PyList_GET_SIZE(inputs.ptr()) > 0 && PyList_GET_SIZE(inputGroups.ptr()) > 0) {
        raise_message(PyExc_Exception, "A block can only have inputs or input groups, not both.");
    }

    py::list groups;
    if (PyList_GET_SIZE(inputCopies.ptr()) > 0) {
        py::str defaultId("default");
        // The group's own identifier check would fire first; the block reports the duplicate in its
        // input-group form, chained to the group's exception.
        check_nesting(inputCopies, blockId);
        // Only UniqueVariableIDException is reworded; any other error from the VariableGroup
        // constructor propagates unchanged.
        try {
            groups.append(sdk_attr("VariableGroup")(py::arg("id") = defaultId, py::arg("name") = "Default",
                                                    py::arg("description") = "The default input group",
                                                    py::arg("variables") = inputCopies));
        } catch (py::error_already_set& e) {
            if (!e.matches(sdk_attr("UniqueVariableIDException"))) throw;
            raise_group_duplicate(blockId, defaultId, e);
        }
    } else {
        // Groups passed in are used as given, not copied.
        for (py::handle group : inputGroups) groups.append(group);
    }

    // Every group, including the generated "default" one, is checked for nested groups and for
    // duplicate member identifiers, and a duplicate is reported with that group's identifier.
    for (py::handle group : groups) {
        py::object members = members_of_group(group);
        check_nesting(members, blockId);
        try {
            check_unique(members, blockId);
        } catch (py::error_already_set& e) {
            if (!e.matches(sdk_attr("UniqueVariableIDException"))) throw;
            raise_group_duplicate(blockId, var_id(group), e);
        }
    }

    // The first group becomes the selected one: "default" for plain inputs, otherwise the first
    // entry of inputGroups.
    if (PyList_GET_SIZE(groups.ptr()) > 0) KELTO_SET(ref, selectedInputGroup, var_id(groups[0]));

    // Keyed by group identifier; two groups with the same identifier leave only the later one in
    // the map.
    py::dict groupMap;
    for (py::handle group : groups) {
        if (PyDict_SetItem(groupMap.ptr(), var_id(group).ptr(), group.ptr()) < 0) throw py::error_already_set();
    }
    KELTO_SET(ref, _inputGroups, groupMap);

    py::object blockTypes = sdk_attr("PluginBlockTypes");
    bool valid = false;
    for (py::handle member : blockTypes) {
        // Identity is tried first, then ==; a comparison that raises propagates instead of
        // counting as unequal.
        int equal = member.is(blockType) ? 1 : PyObject_RichCompareBool(member.ptr(), blockType.ptr(), Py_EQ);
        if (equal < 0) throw py::error_already_set();
        if (equal) {
            valid = true;
            break;
        }
    }
    if (!valid) {
        raise_message(PyExc_Exception,
                      "Invalid block type " + text_of(blockType) + ". Allowed types: " + text_of(blockTypes));
    }
    // TYPE holds the argument itself, not a normalised form.
    KELTO_SET(ref, TYPE, blockType);
    KELTO_SET(ref, color, color);
}

// ---------------------------------------------------------------------------------------------------
// Copying and pickling

py::object block_deep_copy(py::handle self, py::dict memo, bool markCopy) {
    const PluginBlock& source = block_of(self);
    // The new object first holds a shallow copy, so that it is a valid block while its fields are
    // copied (a copied PluginRemote points at it, and the memo maps the original to it).
    py::object made = adopt_value(Py_TYPE(self.ptr()), source.shallow_copy(), InstanceTable::Unlisted);
    // remember() maps the original to the new object before any field is copied, so references
    // back to the block inside its fields resolve to the copy.
    BlockCopier copier(self, made, memo);
    copier.deep().remember(self, made);
    PluginBlock& target = block_of(made);
    source.deep_copy_fields(target, copier);
    PyObject* dict = instance_dict(self);
    // The instance dict is deep-copied through the same copier and memo only when it has entries.
    if (dict != nullptr && PyDict_GET_SIZE(dict) > 0) install_instance_dict(made, copier(dict));
    // copy() passes true, so the result can take a remote; deepcopy can keep the source's
    // _isOriginal.
    if (markCopy) {
        BlockRef ref(made);
        KELTO_SET(ref, _isOriginal, py::bool_(false));
    }
    return made;
}

// A fresh memo, so nothing is shared with an earlier copy.
py::object block_copy(py::handle self) {
    return block_deep_copy(self, py::dict(), true);
}

// Fields come from shallow_copy, and the instance dict is copied one level deep; _isOriginal is
// left unchanged.
py::object blocks::block_shallow_copy(py::handle self) {
    const PluginBlock& source = block_of(self);
    py::object made = adopt_value(Py_TYPE(self.ptr()), source.shallow_copy(), InstanceTable::Unlisted);
    PyObject* dict = instance_dict(self);
    if (dict != nullptr && PyDict_GET_SIZE(dict) > 0) {
        install_instance_dict(made, py::reinterpret_steal<py::object>(PyDict_Copy(dict)));
    }
    return made;
}

py::tuple block_getstate(py::handle self) {
    py::dict state;
    block_of(self).save_state(state);
    PyObject* dict = instance_dict(self);
    // The live instance dict goes into the state itself, not a copy; a block without one gets an
    // empty dict.
    py::object instanceDict = dict == nullptr ? py::dict() : py::reinterpret_borrow<py::object>(dict);
    return py::make_tuple(state, instanceDict);
}

py::dict block_apply_state(PluginBlock& block, py::handle state) {
    // The state must be a 2-tuple of dicts, as block_getstate produces; anything else is a
    // ValueError before any field is loaded.
    if (!PyTuple_Check(state.ptr()) || PyTuple_GET_SIZE(state.ptr()) != 2 ||
        !PyDict_Check(PyTuple_GET_ITEM(state.ptr(), 0)) || !PyDict_Check(PyTuple_GET_ITEM(state.ptr(), 1))) {
        throw py::value_error("Invalid block state.");
    }
    block.load_state(py::reinterpret_borrow<py::dict>(PyTuple_GET_ITEM(state.ptr(), 0)));
    // The instance dict is returned for the caller to install, for example through
    // block_install_dict.
    return py::reinterpret_borrow<py::dict>(PyTuple_GET_ITEM(state.ptr(), 1));
}

void block_install_dict(py::handle self, py::handle dict) {
    install_instance_dict(self, dict);
}

}  // namespace kelto
