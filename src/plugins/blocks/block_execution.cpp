// A block's life as a placement: restored from its flow-document entry, given a remote, fed values,
// called, asked for its working directories and reset between runs.
#include "blocks/block_connection.hpp"
#include "blocks/block_internal.hpp"
#include "common/argcheck.hpp"
#include "common/errors.hpp"
#include "surface/host.hpp"
#include "surface/logging.hpp"
#include "variables/variable_api.hpp"

#include <cmath>

namespace kelto {

using namespace blocks;

namespace {

py::object get_or(py::handle mapping, PyObject* key, py::handle fallback) {
    return dict_get(mapping, key, fallback);
}

// The value found, or a new empty container when the key was absent (a present None stays None).
template <class Container>
py::object or_new(py::object found) {
    return found ? std::move(found) : py::object(Container());
}

// A value read from an entry must be a dict; None and other types are refused the way the flow reader
// documents (TypeError naming the expected type).
void require_entry_map(py::handle value, const char* what) {
    if (!PyDict_Check(value.ptr())) raise_argument_type(what, "dict", value);
}

// A coordinate of "position", converted to float.
py::object coordinate(py::handle value, const char* axis) {
    if (!PyLong_Check(value.ptr()) && !PyFloat_Check(value.ptr())) raise_argument_type(axis, "int or float", value);
    double number = PyFloat_Check(value.ptr()) ? PyFloat_AS_DOUBLE(value.ptr()) : PyLong_AsDouble(value.ptr());
    if (number == -1.0 && PyErr_Occurred()) {
        // An integer too large for a float is not a usable coordinate.
        py::error_already_set overflow;
        raise_message_from(PyExc_TypeError,
                           std::string("Argument '") + axis + "' must be a number within the range of float", overflow);
    }
    return py::float_(number);
}

py::object build_pair(py::handle end) {
    const Keys& k = keys();
    require_entry_map(end, "connection end");
    py::handle none = Py_None;
    return make_block_var_pair(get_or(end, k.placedID, none), get_or(end, k.blockID, none),
                               get_or(end, k.variableID, none), get_or(end, k.variableType, none),
                               get_or(end, k.variableAllowedValues, none));
}

py::list build_connections(py::handle entries) {
    const Keys& k = keys();
    py::list connections;
    py::handle none = Py_None;
    for (py::handle entry : entries) {
        require_entry_map(entry, "connection");
        py::object origin = get_or(entry, k.origin, none);
        py::object destination = get_or(entry, k.destination, none);
        py::object isCyclic = get_or(entry, k.isCyclic, Py_False);
        py::object cycles = get_or(entry, k.cycles, py::int_(1));
        py::object currentCycle = get_or(entry, k.currentCycle, py::int_(0));
        if (origin.is_none() || destination.is_none()) raise_message(PyExc_Exception, "Invalid flow object.");
        py::object originPair = build_pair(origin);
        py::object destinationPair = build_pair(destination);
        connections.append(make_block_connection(originPair, destinationPair, isCyclic, cycles, currentCycle));
    }
    return connections;
}

// The saved values of a block entry's variables: identifier -> value for every variable entry.
py::dict collect_variable_values(py::handle entries) {
    const Keys& k = keys();
    py::dict values;
    py::handle none = Py_None;
    for (py::handle entry : entries) {
        require_entry_map(entry, "variable");
        py::object id = get_or(entry, k.id, none);
        if (id.is_none()) raise_message(PyExc_Exception, "Invalid flow object.");
        py::object type = get_or(entry, k.type, none);
        int isGroup = PyObject_RichCompareBool(type.ptr(), k.group, Py_EQ);
        if (isGroup < 0) throw py::error_already_set();
        py::object value;
        if (isGroup) {
            py::dict members;
            py::object subEntries = get_or(entry, k.variables, none);
            if (!subEntries.is_none()) {
                require_list(subEntries, "variables");
                for (py::handle sub : subEntries) {
                    require_entry_map(sub, "variable");
                    py::object subId = get_or(sub, k.id, none);
                    py::object subValue = get_or(sub, k.value, none);
                    if (PyDict_SetItem(members.ptr(), subId.ptr(), subValue.ptr()) < 0) throw py::error_already_set();
                }
            }
            value = std::move(members);
        } else {
            value = get_or(entry, k.value, none);
        }
        if (PyDict_SetItem(values.ptr(), id.ptr(), value.ptr()) < 0) throw py::error_already_set();
    }
    return values;
}

void call_update_variables(py::handle self, py::handle values) {
    if (uses_own_method(self, own().updateVariables)) {
        BlockRef ref(self);
        update_variable_values(KELTO_GET(ref, _variables), values);
        return;
    }
    self.attr("_updateVariables")(values);
}

void call_set_output(py::handle self, py::handle id, py::handle value) {
    if (uses_own_method(self, own().setOutput)) {
        block_set_output_base(self, id, value);
        return;
    }
    self.attr("setOutput")(id, value);
}

// The first output of each identifier, when every output is an SDK variable with a str identifier (what
// the SDK's setOutput finds by scanning), or an empty object.
py::object outputs_by_id(py::handle outputs) {
    py::dict first;
    for (py::handle output : outputs) {
        if (!is_plugin_variable(output)) return py::object();
        py::object id = variable_id(output);
        if (!PyUnicode_CheckExact(id.ptr())) return py::object();
        if (PyDict_SetDefault(first.ptr(), id.ptr(), output.ptr()) == nullptr) throw py::error_already_set();
    }
    return first;
}

// Gives each output entry's value to the block's output of that identifier. With the SDK's own setOutput
// the outputs are looked up in an index built once, so that restoring N outputs takes time in N.
void restore_outputs(py::handle self, BlockRef& ref, py::handle entries) {
    const Keys& k = keys();
    py::object byId;
    if (uses_own_method(self, own().setOutput)) byId = outputs_by_id(KELTO_GET(ref, _outputs));
    py::object notFound = sdk_attr("OutputIDNotFound");
    auto restore = [&](py::handle entry) {
        py::object id = item(entry, k.id);
        py::object value = item(entry, k.value);
        if (byId && PyUnicode_CheckExact(id.ptr())) {
            PyObject* output = PyDict_GetItemWithError(byId.ptr(), id.ptr());
            if (output == nullptr) {
                if (PyErr_Occurred()) throw py::error_already_set();
                return;
            }
            if (!variable_disabled(output)) variable_receive_value(output, value);
            return;
        }
        try {
            call_set_output(self, id, value);
        } catch (py::error_already_set& e) {
            if (!e.matches(notFound)) throw;
        }
    };
    if (!PyList_CheckExact(entries.ptr())) {
        for (py::handle entry : entries) restore(entry);
        return;
    }
    // A plain list is read by position, its size read again each time: a setOutput override may change it.
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries.ptr()); ++i) {
        restore(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(entries.ptr(), i)));
    }
}

}  // namespace

void block_parse_internal_variables_base(py::handle self, py::handle blockJSON) {
    require_dict(blockJSON, "blockJSON");
    BlockRef ref(self);
    const Keys& k = keys();
    py::handle none = Py_None;

    // The placement and run state are read and checked first but assigned only at the end, once the
    // variables and outputs have taken their values: an entry that fails on the way leaves them as they
    // were.
    py::object isPlaced = get_or(blockJSON, k.isPlaced, Py_False);
    py::object isRunning = get_or(blockJSON, k.isRunning, Py_False);
    py::object error = get_or(blockJSON, k.error, Py_False);
    py::object blockLogs = get_or(blockJSON, k.blockLogs, k.empty);
    require_optional_str(blockLogs, "blockLogs");
    py::object placedID = get_or(blockJSON, k.placedID, py::int_(0));
    require_optional_int(placedID, "placedID");
    py::object finishedExecution = get_or(blockJSON, k.finishedExecution, Py_True);
    py::object selectedInputGroup = get_or(blockJSON, k.selectedInputGroup, k.defaultGroup);
    require_optional_str(selectedInputGroup, "selectedInputGroup");
    py::object selectedRemote = lookup(blockJSON, k.selectedRemote);
    if (!selectedRemote) selectedRemote = host::local_remote_name();
    require_optional_str(selectedRemote, "selectedRemote");

    // The descriptive fields are taken at once.
    KELTO_SET(ref, category, get_or(blockJSON, k.category, none));
    KELTO_SET(ref, color, get_or(blockJSON, k.color, KELTO_GET(ref, color)));

    // More placement state, held back like the run state.
    py::object extensionsToOpen = or_new<py::list>(lookup(blockJSON, k.extensionsToOpen));
    require_optional_list(extensionsToOpen, "extensionsToOpen");
    py::object time = get_or(blockJSON, k.time, py::int_(0));
    py::object extraData = or_new<py::dict>(lookup(blockJSON, k.extraData));
    py::object dirty = get_or(blockJSON, k.dirty, Py_False);
    py::object position = or_new<py::dict>(lookup(blockJSON, k.position));
    if (position.is_none()) {
        throw py::attribute_error("'NoneType' object has no attribute 'get'");
    }
    require_dict(position, "position");
    py::object x = coordinate(get_or(position, k.x, py::int_(0)), "x");
    py::object y = coordinate(get_or(position, k.y, py::int_(0)), "y");
    py::object connectionEntries = or_new<py::list>(lookup(blockJSON, k.variableConnections));
    require_list(connectionEntries, "variableConnections");
    py::object referenceEntries = or_new<py::list>(lookup(blockJSON, k.variableConnectionsReference));
    require_list(referenceEntries, "variableConnectionsReference");

    // The connections and their references, built from their entries.
    py::list connections = build_connections(connectionEntries);
    py::list references = build_connections(referenceEntries);

    // The saved values, by variable identifier.
    py::object variableEntries = or_new<py::list>(lookup(blockJSON, k.variables));
    require_list(variableEntries, "variables");
    py::dict values = collect_variable_values(variableEntries);

    // The selected input group and remote, then the values through _updateVariables.
    KELTO_SET(ref, selectedInputGroup, selectedInputGroup);
    KELTO_SET(ref, selectedRemote, selectedRemote);
    call_update_variables(self, values);

    // Button titles saved with the variables.
    for (py::handle entry : variableEntries) {
        py::object title = get_or(entry, k.buttonTitle, none);
        if (title.is_none()) continue;
        py::object id = get_or(entry, k.id, none);
        for (py::handle variable : KELTO_GET(ref, _variables)) {
            if (var_id(variable).equal(id)) variable.attr("buttonTitle") = title;
        }
    }

    // Output values through setOutput; an output the block no longer has is skipped.
    py::object outputEntries = or_new<py::list>(lookup(blockJSON, k.outputs));
    require_list(outputEntries, "outputs");
    restore_outputs(self, ref, outputEntries);

    // The held-back state.
    KELTO_SET(ref, _isPlaced, isPlaced);
    KELTO_SET(ref, _isRunning, isRunning);
    KELTO_SET(ref, error, error);
    KELTO_SET(ref, blockLogs, blockLogs);
    KELTO_SET(ref, _position, list_of(x, y));
    KELTO_SET(ref, _placedID, placedID);
    KELTO_SET(ref, _finishedExecution, finishedExecution);
    KELTO_SET(ref, _variableConnections, connections);
    KELTO_SET(ref, _variableConnectionsReferences, references);
    KELTO_SET(ref, _extensionsToOpen, extensionsToOpen);
    KELTO_SET(ref, time, time);
    KELTO_SET(ref, extraData, extraData);
    KELTO_SET(ref, dirty, dirty);

    // Every variable learns the placement number of its block.
    py::object blockPlacedID = KELTO_GET(ref, _placedID);
    for (py::handle variable : KELTO_GET(ref, _variables)) {
        if (is_plugin_variable(variable)) {
            variable_set_placed_id(variable, blockPlacedID);
        } else {
            variable.attr("placedID") = blockPlacedID;
        }
    }
}

void block_clean_run_base(py::handle self, bool cleanCycles, bool cleanDirty) {
    BlockRef ref(self);
    KELTO_SET(ref, _finishedExecution, py::bool_(false));
    KELTO_SET(ref, error, py::bool_(false));
    KELTO_SET(ref, blockLogs, py::str(""));
    KELTO_SET(ref, _isRunning, py::bool_(false));
    KELTO_SET(ref, _extensionsToOpen, py::list());
    KELTO_SET(ref, time, py::int_(0));
    if (cleanDirty) KELTO_SET(ref, dirty, py::bool_(false));
    if (cleanCycles) {
        for (py::handle connection : KELTO_GET(ref, _variableConnections)) connection_reset_cycle(connection);
    }
}

py::object block_call_base(py::handle self, py::args args, py::kwargs kwargs) {
    BlockRef ref(self);
    py::object action = KELTO_GET(ref, action);
    if (action.is_none()) {
        py::module_::import("builtins").attr("print")("WARNING: No action defined for block", KELTO_GET(ref, name));
    } else {
        // action(self, *args, **kwargs)
        py::tuple callArgs(PyTuple_GET_SIZE(args.ptr()) + 1);
        callArgs[0] = self;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args.ptr()); ++i) {
            callArgs[static_cast<size_t>(i + 1)] = py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(args.ptr(), i));
        }
        PyObject* result =
            PyObject_Call(action.ptr(), callArgs.ptr(), PyDict_GET_SIZE(kwargs.ptr()) ? kwargs.ptr() : nullptr);
        if (result == nullptr) throw py::error_already_set();
        Py_DECREF(result);
    }
    return self.attr("outputs");
}

namespace {

// The flow's working directory, which both working-directory properties start from; the placement's
// directory name is chosen first (from the block identifier and placement number) when it has none yet.
py::object flow_work_dir(py::handle self) {
    BlockRef ref(self);
    py::object uniqueDir = KELTO_GET(ref, _unique_dir);
    if (!truthy(uniqueDir)) {
        std::string name = text_of(KELTO_GET(ref, id)) + "_" + text_of(KELTO_GET(ref, _placedID));
        KELTO_SET(ref, _unique_dir, sdk_attr("get_unique_dir_name")(self, name));
    }
    py::object path = KELTO_GET(ref, flow).attr("path");
    if (!truthy(path)) raise_message(PyExc_ValueError, "The flow does not have a path.");
    return host::flow_class().attr("flowWorkDir")(path);
}

py::object unique_dir_local(py::handle self) {
    py::object workDir = flow_work_dir(self);
    BlockRef ref(self);
    return py::module_::import("os").attr("path").attr("join")(workDir, KELTO_GET(ref, _unique_dir));
}

py::object unique_dir_remote(py::handle self) {
    py::object workDir = flow_work_dir(self);
    BlockRef ref(self);
    py::object path = py::module_::import("os").attr("path");
    py::object remoteWorkDir = KELTO_GET(ref, remote).attr("workDir");
    return path.attr("join")(remoteWorkDir, path.attr("basename")(workDir), KELTO_GET(ref, _unique_dir));
}

}  // namespace

void blocks::bind_block_execution(py::class_<PluginBlock>& cls) {
    cls.def("__call__", [](py::handle self, py::args args, py::kwargs kwargs) {
        return block_call_base(self, std::move(args), std::move(kwargs));
    });
    cls.def(
        "_updateVariables",
        [](py::handle self, py::handle values) {
            require_dict(values, "values");
            BlockRef ref(self);
            update_variable_values(KELTO_GET(ref, _variables), values);
        },
        py::arg("values"));
    cls.def(
        "_updateInputs",
        [](py::handle self, py::handle values) {
            require_dict(values, "values");
            BlockRef ref(self);
            py::object group = selected_input_group(ref);
            if (!group) return;
            update_variable_values(members_of_group(group), values);
        },
        py::arg("values"));
    cls.def(
        "_parseInternalVariables",
        [](py::handle self, py::handle blockJSON) { block_parse_internal_variables_base(self, blockJSON); },
        py::arg("blockJSON"));
    cls.def(
        "_cleanRun",
        [](py::handle self, py::handle cleanCycles, py::handle cleanDirty) {
            block_clean_run_base(self, truthy(cleanCycles), truthy(cleanDirty));
        },
        py::arg("cleanCycles") = true, py::arg("cleanDirty") = false);
    cls.def(
        "_setRemote",
        [](py::handle self, py::object remote) {
            BlockRef ref(self);
            if (truthy(KELTO_GET(ref, _isOriginal))) {
                const std::string message = std::string("Setting remote on original block is not allowed. ") +
                                            "This can lead to unexpected behaviour. Remember to " +
                                            "copy the block using block.copy() if you want to use it " +
                                            "in the pipeline.";
                log::error(message.c_str());
                raise_message(PyExc_Exception, message);
            }
            KELTO_SET(ref, remote, sdk_attr("PluginRemote")(remote, self));
        },
        py::arg("remote"));
    cls.def_property_readonly("unique_block_dir_local", [](py::handle self) { return unique_dir_local(self); });
    cls.def_property_readonly("unique_block_dir_remote", [](py::handle self) { return unique_dir_remote(self); });
}

}  // namespace kelto
