// The dictionary forms of a block: the minimal form (placement state stored in flow documents) and the
// full form (what the flow editor receives), each built in one call.
#include "blocks/block_connection.hpp"
#include "blocks/block_internal.hpp"
#include "common/argcheck.hpp"
#include "surface/host.hpp"
#include "variables/variable_api.hpp"

namespace kelto {

using namespace blocks;

namespace {

void put(py::handle dict, PyObject* key, py::handle value) {
    // A failing insert, such as one with an unhashable key, becomes a C++ exception that carries
    // the Python error.
    if (PyDict_SetItem(dict.ptr(), key, value.ptr()) < 0) throw py::error_already_set();
}

py::object item_at(py::handle sequence, Py_ssize_t index) {
    // Fast path for an exact list with the index in range; anything else goes through the sequence
    // protocol, which raises IndexError for a short sequence.
    if (PyList_CheckExact(sequence.ptr()) && index < PyList_GET_SIZE(sequence.ptr())) {
        return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(sequence.ptr(), index));
    }
    PyObject* item = PySequence_GetItem(sequence.ptr(), index);
    if (item == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(item);
}

// SDK variables are encoded in C++; any other object must offer toDict(minimal).
py::list variables_to_dicts(py::handle variables, bool minimal) {
    py::list result;
    for (py::handle variable : variables) {
        py::object d = is_plugin_variable(variable) ? variable_to_dict(variable, minimal)
                                                    : variable.attr("toDict")(py::bool_(minimal));
        if (PyList_Append(result.ptr(), d.ptr()) < 0) throw py::error_already_set();
    }
    return result;
}

py::list input_groups_to_dicts(py::handle groups) {
    py::list result;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    // An exact dict is walked in insertion order without calling values(). Groups always get their
    // full form: SDK ones through variable_to_dict(false), others through a toDict() call without
    // arguments.
    if (PyDict_CheckExact(groups.ptr())) {
        while (PyDict_Next(groups.ptr(), &pos, &key, &value)) {
            py::object d =
                is_plugin_variable(value) ? variable_to_dict(value, false) : py::handle(value).attr("toDict")();
            if (PyList_Append(result.ptr(), d.ptr()) < 0) throw py::error_already_set();
        }
        return result;
    }
    for (py::handle group : groups.attr("values")()) {
        py::object d = is_plugin_variable(group) ? variable_to_dict(group, false) : group.attr("toDict")();
        if (PyList_Append(result.ptr(), d.ptr()) < 0) throw py::error_already_set();
    }
    return result;
}

py::list connections_to_dicts(py::handle connections) {
    py::list result;
    for (py::handle connection : connections) {
        py::object d = connection_to_dict(connection);
        if (PyList_Append(result.ptr(), d.ptr()) < 0) throw py::error_already_set();
    }
    return result;
}

// The block's _variablesToDict / _connectionsToDict, or the SDK's own when not replaced.
py::object encode_variables(py::handle self, py::handle variables, bool minimal) {
    if (uses_own_method(self, own().variablesToDict)) return variables_to_dicts(variables, minimal);
    return self.attr("_variablesToDict")(variables, py::bool_(minimal));
}

py::object encode_connections(py::handle self, py::handle connections, bool references) {
    // Without an override the list passed in is encoded directly. An override only receives the
    // references flag and picks its own list.
    if (uses_own_method(self, own().connectionsToDict)) return connections_to_dicts(connections);
    return self.attr("_connectionsToDict")(py::bool_(references));
}

// Before a block is encoded, a selected remote that the host no longer knows falls back to the local one.
void check_selected_remote(const BlockRef& ref) {
    // With a support directory a new remotes manager is built over it; otherwise the running
    // server's manager is asked.
    py::object app = host::app_delegate_class()();
    py::object supportDir = app.attr("flowAppSupportDir");
    py::object manager =
        truthy(supportDir) ? host::remotes_manager_class()(supportDir) : app.attr("server").attr("remoteManager");
    if (!truthy(manager.attr("remoteExists")(KELTO_GET(ref, selectedRemote)))) {
        KELTO_SET(ref, selectedRemote, host::local_remote_name());
    }
}

}  // namespace

// The remote check runs first and may rewrite the block's own selectedRemote, so encoding has that
// side effect.
py::dict block_minimal_encode_base(py::handle self) {
    BlockRef ref(self);
    check_selected_remote(ref);
    const Keys& k = keys();
    py::dict d;
    put(d, k.id, KELTO_GET(ref, id));
    put(d, k.isPlaced, KELTO_GET(ref, _isPlaced));
    // The stored [x, y] position becomes {"x": x, "y": y}.
    py::object position = KELTO_GET(ref, _position);
    py::dict xy;
    put(xy, k.x, item_at(position, 0));
    put(xy, k.y, item_at(position, 1));
    put(d, k.position, xy);
    put(d, k.isRunning, KELTO_GET(ref, _isRunning));
    put(d, k.error, KELTO_GET(ref, error));
    put(d, k.blockLogs, KELTO_GET(ref, blockLogs));
    put(d, k.placedID, KELTO_GET(ref, _placedID));
    put(d, k.finishedExecution, KELTO_GET(ref, _finishedExecution));
    // Variables and outputs are stored in minimal form; the plain connections are encoded with
    // references false, their references with true.
    put(d, k.outputs, encode_variables(self, KELTO_GET(ref, _outputs), true));
    put(d, k.variables, encode_variables(self, KELTO_GET(ref, _variables), true));
    put(d, k.variableConnections, encode_connections(self, KELTO_GET(ref, _variableConnections), false));
    put(d, k.variableConnectionsReference,
        encode_connections(self, KELTO_GET(ref, _variableConnectionsReferences), true));
    put(d, k.selectedInputGroup, KELTO_GET(ref, selectedInputGroup));
    put(d, k.selectedRemote, KELTO_GET(ref, selectedRemote));
    put(d, k.extensionsToOpen, KELTO_GET(ref, _extensionsToOpen));
    put(d, k.time, KELTO_GET(ref, time));
    put(d, k.extraData, KELTO_GET(ref, extraData));
    put(d, k.dirty, KELTO_GET(ref, dirty));
    put(d, k.category, KELTO_GET(ref, category));
    put(d, k.color, KELTO_GET(ref, color));
    return d;
}

py::object block_to_dict_base(py::handle self) {
    // An overridden _minimalEncode is honoured; its result is then extended in place through
    // set_item.
    py::object d = uses_own_method(self, own().minimalEncode) ? py::object(block_minimal_encode_base(self))
                                                              : self.attr("_minimalEncode")();
    BlockRef ref(self);
    const Keys& k = keys();
    set_item(d, k.externalURL, KELTO_GET(ref, externalURL));
    // The full form replaces the minimal variables and outputs written by the minimal encoding.
    set_item(d, k.variables, encode_variables(self, KELTO_GET(ref, _variables), false));
    set_item(d, k.name, KELTO_GET(ref, name));
    set_item(d, k.description, KELTO_GET(ref, description));
    py::object groups = KELTO_GET(ref, _inputGroups);
    // The "inputs" key holds the list of group dicts, in the map's order.
    set_item(d, k.inputs,
             uses_own_method(self, own().inputGroupsToDict) ? py::object(input_groups_to_dicts(groups))
                                                            : self.attr("_inputGroupsToDict")(groups));
    set_item(d, k.outputs, encode_variables(self, KELTO_GET(ref, _outputs), false));
    py::object type = KELTO_GET(ref, TYPE);
    // str(TYPE): the member's value text (a plain str, not the member).
    py::object text = py::reinterpret_steal<py::object>(PyObject_Str(type.ptr()));
    // PyObject_Str can fail in a member's __str__; that error propagates.
    if (!text) throw py::error_already_set();
    set_item(d, k.type, text);
    set_item(d, k.isCustom, KELTO_GET(ref, isCustom));
    set_item(d, k.rawBlock, KELTO_GET(ref, rawBlock));
    return d;
}

py::object block_to_dict(py::handle block) {
    // An overridden _toDict is called instead of the C++ encoding, so __str__ and other callers
    // see the override.
    if (uses_own_method(block, own().toDict)) return block_to_dict_base(block);
    return block.attr("_toDict")();
}

void blocks::bind_block_encoding(py::class_<PluginBlock>& cls) {
    cls.def("_minimalEncode", [](py::handle self) { return block_minimal_encode_base(self); });
    cls.def("_toDict", [](py::handle self) { return block_to_dict_base(self); });
    cls.def(
        "_variablesToDict",
        [](py::handle, py::handle vars, py::handle minimal) {
            // self is unused; only the list argument and the minimal flag shape the result.
            require_list(vars, "vars");
            return variables_to_dicts(vars, truthy(minimal));
        },
        py::arg("vars"), py::arg("minimal") = false);
    cls.def(
        "_inputGroupsToDict",
        [](py::handle, py::handle inputGroups) {
            require_dict(inputGroups, "inputGroups");
            return input_groups_to_dicts(inputGroups);
        },
        py::arg("inputGroups"));
    cls.def(
        "_connectionsToDict",
        [](py::handle self, py::handle references) {
            BlockRef ref(self);
            // A truthy references argument selects the reference connections, anything falsy the
            // plain ones.
            py::object connections = truthy(references) ? KELTO_GET(ref, _variableConnectionsReferences)
                                                        : KELTO_GET(ref, _variableConnections);
            return connections_to_dicts(connections);
        },
        py::arg("references") = false);
    // The JSON text of the full dictionary form.
    cls.def("__str__", [](py::handle self) { return json_text(block_to_dict(self)); });
}

}  // namespace kelto
