// BlockVarPair and BlockConnection: their constructors (argument checks, the missing-type warning),
// dictionaries, text form, equality (connections only) and copy/pickle support.
#include "blocks/block_connection.hpp"

#include "blocks/block_util.hpp"
#include "common/argcheck.hpp"
#include "register.hpp"
#include "surface/logging.hpp"

namespace kelto {

namespace {

// Dictionary keys, interned once on the first call to keys() through its function-local static.
struct Keys {
    PyObject* placedID = interned("placedID");
    PyObject* blockID = interned("blockID");
    PyObject* variableID = interned("variableID");
    PyObject* variableType = interned("variableType");
    PyObject* variableAllowedValues = interned("variableAllowedValues");
    PyObject* origin = interned("origin");
    PyObject* destination = interned("destination");
    PyObject* isCyclic = interned("isCyclic");
    PyObject* cycles = interned("cycles");
    PyObject* currentCycle = interned("currentCycle");
};

const Keys& keys() {
    static const Keys k;
    return k;
}

// These are set by the register functions below. The type checks and casts in this file rely on
// those having run.
PyTypeObject* g_pairType = nullptr;
PyTypeObject* g_connectionType = nullptr;

BlockVarPair& pair_of(py::handle self) {
    return blocks::value_of<BlockVarPair>(self, g_pairType, "BlockVarPair");
}
BlockConnection& connection_of(py::handle self) {
    return blocks::value_of<BlockConnection>(self, g_connectionType, "BlockConnection");
}
// The SDK's `_toDict` methods as captured at registration; the fast paths compare against them.
blocks::OwnMethod g_pairToDict;
blocks::OwnMethod g_connectionToDict;

// PyDict_SetItem does not steal `value`; a failed insert is thrown as the Python error.
void put(PyObject* dict, PyObject* key, const py::object& value) {
    if (PyDict_SetItem(dict, key, value.ptr()) < 0) throw py::error_already_set();
}

// The field blockPlacedID is written under the key "placedID". For example, BlockVarPair(3, "b",
// "v") gives {"placedID": 3, "blockID": "b", "variableID": "v", "variableType": VariableTypes.ANY,
// "variableAllowedValues": None}.
py::dict pair_dict(const BlockVarPair& p) {
    const Keys& k = keys();
    py::dict d;
    put(d.ptr(), k.placedID, p.blockPlacedID);
    put(d.ptr(), k.blockID, p.blockID);
    put(d.ptr(), k.variableID, p.variableID);
    put(d.ptr(), k.variableType, p.variableType);
    put(d.ptr(), k.variableAllowedValues, p.variableAllowedValues);
    return d;
}

py::dict connection_dict(const BlockConnection& c) {
    const Keys& k = keys();
    py::dict d;
    // Origin and destination go through var_pair_to_dict, so their own `_toDict` overrides are
    // honoured.
    put(d.ptr(), k.origin, var_pair_to_dict(c.origin));
    put(d.ptr(), k.destination, var_pair_to_dict(c.destination));
    put(d.ptr(), k.isCyclic, c.isCyclic);
    put(d.ptr(), k.cycles, c.cycles);
    put(d.ptr(), k.currentCycle, c.currentCycle);
    return d;
}

BlockVarPair checked_pair(py::object blockPlacedID, py::object blockID, py::object variableID, py::object variableType,
                          py::object variableAllowedValues) {
    // The checks run in argument order and stop at the first failure. For example,
    // blockPlacedID=True raises "Argument 'blockPlacedID' must be int, not bool".
    require_int(blockPlacedID, "blockPlacedID");
    require_str(blockID, "blockID");
    require_str(variableID, "variableID");
    require_optional_str(variableType, "variableType");
    require_optional_list(variableAllowedValues, "variableAllowedValues");
    // A missing type is logged with the variable and block ids, then replaced by
    // VariableTypes.ANY, so the stored pair always has a type.
    if (variableType.is_none()) {
        log::warning(
            "While opening a flow, Kelto has detected that the variable connection for variable '%s' "
            "of block '%s' has no type. This can cause visual bugs on the flow editor. Please "
            "re-connect the variable and save the flow to fix this issue.",
            variableID, blockID);
        variableType = sdk_attr("VariableTypes").attr("ANY");
    }
    return BlockVarPair{std::move(blockPlacedID), std::move(blockID), std::move(variableID), std::move(variableType),
                        std::move(variableAllowedValues)};
}

BlockConnection checked_connection(py::object origin, py::object destination, py::object isCyclic, py::object cycles,
                                   py::object currentCycle) {
    // Only cycles and currentCycle are checked; origin, destination and isCyclic are stored as
    // given. For example, cycles=1.0 raises "must be int, not float".
    require_int(cycles, "cycles");
    require_int(currentCycle, "currentCycle");
    return BlockConnection{std::move(origin), std::move(destination), std::move(isCyclic), std::move(cycles),
                           std::move(currentCycle)};
}

// Gives an empty dict when the object has no __dict__ or an empty one. Otherwise it returns a deep
// copy through the shared copier, or a shallow PyDict_Copy.
py::object copy_instance_dict(py::handle obj, DeepCopier* deep) {
    PyObject* dict = instance_dict(obj);
    if (dict == nullptr || PyDict_GET_SIZE(dict) == 0) return py::dict();
    if (deep != nullptr) return (*deep)(dict);
    return py::reinterpret_steal<py::object>(PyDict_Copy(dict));
}

template <class T>
py::object finish_copy(py::handle original, std::unique_ptr<T> value, py::handle dict) {
    // Listed: pybind11's constructors of these classes ignore a repeated __init__ only on listed instances.
    py::object made = adopt_value(Py_TYPE(original.ptr()), std::move(value), InstanceTable::Listed);
    install_instance_dict(made, dict);
    return made;
}

}  // namespace

// Every held object is visited, so reference cycles through these fields can be collected.
int BlockVarPair::traverse(visitproc visit, void* arg) const {
    return blocks::visit_all(visit, arg, blockPlacedID, blockID, variableID, variableType, variableAllowedValues);
}
void BlockVarPair::clear() {
    blocks::clear_all(blockPlacedID, blockID, variableID, variableType, variableAllowedValues);
}
int BlockConnection::traverse(visitproc visit, void* arg) const {
    return blocks::visit_all(visit, arg, origin, destination, isCyclic, cycles, currentCycle);
}
void BlockConnection::clear() {
    blocks::clear_all(origin, destination, isCyclic, cycles, currentCycle);
}

// The exact checks refuse subclasses; the two below accept them.
bool is_exact_block_var_pair(py::handle value) {
    return Py_TYPE(value.ptr()) == g_pairType;
}
bool is_exact_block_connection(py::handle value) {
    return Py_TYPE(value.ptr()) == g_connectionType;
}
bool is_block_var_pair(py::handle value) {
    return PyObject_TypeCheck(value.ptr(), g_pairType);
}
bool is_block_connection(py::handle value) {
    return PyObject_TypeCheck(value.ptr(), g_connectionType);
}

// Builds from C++ with the same checks and warning as the Python constructor.
py::object make_block_var_pair(py::object blockPlacedID, py::object blockID, py::object variableID,
                               py::object variableType, py::object variableAllowedValues) {
    return py::cast(checked_pair(std::move(blockPlacedID), std::move(blockID), std::move(variableID),
                                 std::move(variableType), std::move(variableAllowedValues)));
}

py::object make_block_connection(py::object origin, py::object destination, py::object isCyclic, py::object cycles,
                                 py::object currentCycle) {
    return py::cast(checked_connection(std::move(origin), std::move(destination), std::move(isCyclic),
                                       std::move(cycles), std::move(currentCycle)));
}

py::object var_pair_to_dict(py::handle pair) {
    // The native dict is used only for the exact type whose `_toDict` is still the captured one.
    // Subclasses and other objects get their own `_toDict` called.
    if (is_exact_block_var_pair(pair) && blocks::uses_own_method(pair, g_pairToDict)) {
        return pair_dict(pair_of(pair));
    }
    return pair.attr("_toDict")();
}

py::object connection_to_dict(py::handle connection) {
    if (is_exact_block_connection(connection) && blocks::uses_own_method(connection, g_connectionToDict)) {
        return connection_dict(connection_of(connection));
    }
    return connection.attr("_toDict")();
}

// The exact type has its field written directly. Others are assigned through the attribute, so any
// setter runs.
void connection_reset_cycle(py::handle connection) {
    if (is_exact_block_connection(connection)) {
        connection_of(connection).currentCycle = py::int_(0);
        return;
    }
    connection.attr("currentCycle") = py::int_(0);
}

py::object var_pair_copy_exact(py::handle pair, DeepCopier& deep) {
    const auto& p = pair_of(pair);
    // Each field goes through the one copier, so objects shared between fields are copied once.
    auto value = std::make_unique<BlockVarPair>(BlockVarPair{deep(p.blockPlacedID), deep(p.blockID), deep(p.variableID),
                                                             deep(p.variableType), deep(p.variableAllowedValues)});
    return finish_copy(pair, std::move(value), copy_instance_dict(pair, &deep));
}

// Origin and destination arrive already copied by the caller; the remaining fields and the
// instance dict are deep-copied here.
py::object connection_copy_exact(py::handle connection, py::object origin, py::object destination, DeepCopier& deep) {
    const auto& c = connection_of(connection);
    auto value = std::make_unique<BlockConnection>(BlockConnection{
        std::move(origin), std::move(destination), deep(c.isCyclic), deep(c.cycles), deep(c.currentCycle)});
    return finish_copy(connection, std::move(value), copy_instance_dict(connection, &deep));
}

void register_block_var_pair(py::module_& m) {
    py::class_<BlockVarPair> cls(m, "BlockVarPair", py::dynamic_attr(), blocks::gc_support<BlockVarPair>(),
                                 "A connection of a block for a given variable of that block.");
    g_pairType = reinterpret_cast<PyTypeObject*>(cls.ptr());
    // Omitting variableType stores None, which checked_pair turns into VariableTypes.ANY with a
    // warning.
    cls.def(py::init(&checked_pair), py::arg("blockPlacedID"), py::arg("blockID"), py::arg("variableID"),
            py::arg("variableType") = py::none(), py::arg("variableAllowedValues") = py::none());
    def_member_attribute<BlockVarPair, &BlockVarPair::blockPlacedID>(cls, "blockPlacedID");
    def_member_attribute<BlockVarPair, &BlockVarPair::blockID>(cls, "blockID");
    def_member_attribute<BlockVarPair, &BlockVarPair::variableID>(cls, "variableID");
    def_member_attribute<BlockVarPair, &BlockVarPair::variableType>(cls, "variableType");
    def_member_attribute<BlockVarPair, &BlockVarPair::variableAllowedValues>(cls, "variableAllowedValues");
    cls.def("_toDict", [](py::handle self) { return pair_dict(pair_of(self)); });
    // Goes through var_pair_to_dict, so a subclass's `_toDict` shapes the text.
    cls.def("__str__", [](py::handle self) { return json_text(var_pair_to_dict(self)); });
    cls.def("__copy__", [](py::handle self) {
        const auto& p = pair_of(self);
        // Copying the struct copies its py::object handles, so the copy shares the same field
        // objects; the instance dict is shallow-copied.
        return finish_copy(self, std::make_unique<BlockVarPair>(p), copy_instance_dict(self, nullptr));
    });
    cls.def(
        "__deepcopy__",
        [](py::handle self, py::dict memo) {
            // The copier works on the memo passed by copy.deepcopy.
            DeepCopier deep(memo);
            return var_pair_copy_exact(self, deep);
        },
        py::arg("memo"));
    cls.def(py::pickle(
        [](py::handle self) {
            const auto& p = pair_of(self);
            // The state holds the five fields in order, followed by the instance dict.
            return py::make_tuple(p.blockPlacedID, p.blockID, p.variableID, p.variableType, p.variableAllowedValues,
                                  instance_dict_or_empty(self));
        },
        [](py::tuple state) {
            if (state.size() != 6) throw py::value_error("Invalid BlockVarPair state.");
            // The state must have exactly six items. Restoring skips checked_pair, so there are no
            // type checks or warning here; the sixth item becomes the instance __dict__.
            return std::make_pair(BlockVarPair{state[0], state[1], state[2], state[3], state[4]}, py::dict(state[5]));
        }));
    // Captured after `_toDict` is defined, so the fast path in var_pair_to_dict can recognise an
    // unoverridden method.
    g_pairToDict.capture(cls, "_toDict");
}

void register_block_connection(py::module_& m) {
    py::class_<BlockConnection> cls(m, "BlockConnection", py::dynamic_attr(), blocks::gc_support<BlockConnection>(),
                                    "A connection between blocks and variables.");
    g_connectionType = reinterpret_cast<PyTypeObject*>(cls.ptr());
    // isCyclic has no default; cycles defaults to 1 and currentCycle to 0.
    cls.def(py::init(&checked_connection), py::arg("origin"), py::arg("destination"), py::arg("isCyclic"),
            py::arg("cycles") = 1, py::arg("currentCycle") = 0);
    def_member_attribute<BlockConnection, &BlockConnection::origin>(cls, "origin");
    def_member_attribute<BlockConnection, &BlockConnection::destination>(cls, "destination");
    def_member_attribute<BlockConnection, &BlockConnection::isCyclic>(cls, "isCyclic");
    def_member_attribute<BlockConnection, &BlockConnection::cycles>(cls, "cycles");
    def_member_attribute<BlockConnection, &BlockConnection::currentCycle>(cls, "currentCycle");
    cls.def("_toDict", [](py::handle self) { return connection_dict(connection_of(self)); });
    cls.def("__str__", [](py::handle self) { return json_text(connection_to_dict(self)); });
    // Connections are compared by their dict forms: all five fields must match, with pairs
    // compared as dicts. `other` must give a dict through `_toDict`.
    cls.def(
        "__eq__",
        [](py::handle self, py::handle other) { return connection_to_dict(self).equal(connection_to_dict(other)); },
        py::arg("other"));
    cls.def(
        "__ne__",
        [](py::handle self, py::handle other) { return !connection_to_dict(self).equal(connection_to_dict(other)); },
        py::arg("other"));
    setattr(cls, "__hash__", py::none());
    cls.def("__copy__", [](py::handle self) {
        const auto& c = connection_of(self);
        return finish_copy(self, std::make_unique<BlockConnection>(c), copy_instance_dict(self, nullptr));
    });
    cls.def(
        "__deepcopy__",
        [](py::handle self, py::dict memo) {
            DeepCopier deep(memo);
            const auto& c = connection_of(self);
            // Origin and destination are copied first through the shared copier and then handed to
            // connection_copy_exact.
            py::object origin = deep(c.origin);
            py::object destination = deep(c.destination);
            return connection_copy_exact(self, origin, destination, deep);
        },
        py::arg("memo"));
    cls.def(py::pickle(
        [](py::handle self) {
            const auto& c = connection_of(self);
            return py::make_tuple(c.origin, c.destination, c.isCyclic, c.cycles, c.currentCycle,
                                  instance_dict_or_empty(self));
        },
        [](py::tuple state) {
            // The state layout matches the getter above: five fields and the instance dict. The
            // values are restored without argument checks.
            if (state.size() != 6) throw py::value_error("Invalid BlockConnection state.");
            return std::make_pair(BlockConnection{state[0], state[1], state[2], state[3], state[4]},
                                  py::dict(state[5]));
        }));
    g_connectionToDict.capture(cls, "_toDict");
}

}  // namespace kelto
