// Shared by the block files only: interned field names and keys, the reader/writer of block attributes,
// the registered block classes and the SDK's own methods (to tell overrides apart).
#pragma once

#include "blocks/block_util.hpp"
#include "blocks/plugin_block.hpp"

#include <vector>

namespace kelto::blocks {

// Interned attribute names of the block fields.
struct Attrs {
#define KELTO_DECLARE_ATTR(field, initial, copied, annotation) PyObject* field = interned(#field);
    KELTO_BLOCK_FIELDS(KELTO_DECLARE_ATTR)
#undef KELTO_DECLARE_ATTR
};
const Attrs& attrs();

struct Field {
    PyObject* name;
    py::object PluginBlock::* member;
};
// Every field, in the order of the attribute tables.
const std::vector<Field>& fields();

// Interned dictionary keys and other names.
struct Keys {
    PyObject* id = interned("id");
    PyObject* isPlaced = interned("isPlaced");
    PyObject* position = interned("position");
    PyObject* x = interned("x");
    PyObject* y = interned("y");
    PyObject* isRunning = interned("isRunning");
    PyObject* error = interned("error");
    PyObject* blockLogs = interned("blockLogs");
    PyObject* placedID = interned("placedID");
    PyObject* finishedExecution = interned("finishedExecution");
    PyObject* outputs = interned("outputs");
    PyObject* variables = interned("variables");
    PyObject* variableConnections = interned("variableConnections");
    PyObject* variableConnectionsReference = interned("variableConnectionsReference");
    PyObject* selectedInputGroup = interned("selectedInputGroup");
    PyObject* selectedRemote = interned("selectedRemote");
    PyObject* extensionsToOpen = interned("extensionsToOpen");
    PyObject* time = interned("time");
    PyObject* extraData = interned("extraData");
    PyObject* dirty = interned("dirty");
    PyObject* category = interned("category");
    PyObject* color = interned("color");
    PyObject* externalURL = interned("externalURL");
    PyObject* name = interned("name");
    PyObject* description = interned("description");
    PyObject* inputs = interned("inputs");
    PyObject* type = interned("type");
    PyObject* isCustom = interned("isCustom");
    PyObject* rawBlock = interned("rawBlock");
    PyObject* contents = interned("contents");
    PyObject* value = interned("value");
    PyObject* buttonTitle = interned("buttonTitle");
    PyObject* origin = interned("origin");
    PyObject* destination = interned("destination");
    PyObject* isCyclic = interned("isCyclic");
    PyObject* cycles = interned("cycles");
    PyObject* currentCycle = interned("currentCycle");
    PyObject* blockID = interned("blockID");
    PyObject* variableID = interned("variableID");
    PyObject* variableType = interned("variableType");
    PyObject* variableAllowedValues = interned("variableAllowedValues");
    PyObject* group = interned("group");
    PyObject* empty = interned("");
    PyObject* defaultGroup = interned("default");
};
const Keys& keys();

// The SDK's own methods of PluginBlock, captured when the class is bound.
struct OwnMethods {
    OwnMethod minimalEncode, toDict, parseID, updateVariables, setOutput, parseVariablesForBlockAccess, variablesToDict,
        inputGroupsToDict, connectionsToDict;
};
OwnMethods& own();

// Reads and writes the attributes of one block. For the SDK's classes (and Python subclasses that do
// not redefine block attributes at class level) it works on the C++ members directly; otherwise it
// goes through getattr/setattr so that class-level values and properties of the subclass take effect.
class BlockRef {
public:
    explicit BlockRef(py::handle self);

    py::handle self() const { return self_; }
    PluginBlock& cpp() const { return *cpp_; }
    bool direct() const { return direct_; }

    py::object get(py::object PluginBlock::* member, PyObject* name) const;
    void set(py::object PluginBlock::* member, PyObject* name, py::handle value) const;

private:
    py::handle self_;
    PluginBlock* cpp_;
    bool direct_;
};

#define KELTO_GET(ref, f) (ref).get(&::kelto::PluginBlock::f, ::kelto::blocks::attrs().f)
#define KELTO_SET(ref, f, v) (ref).set(&::kelto::PluginBlock::f, ::kelto::blocks::attrs().f, (v))

// Helpers over variables that also accept objects that are not PluginVariables (through attributes).
py::object var_id(py::handle variable);
bool var_disabled(py::handle variable);
py::object members_of_group(py::handle group);

// Gives each variable of `variables` (in order) its value from `values` as _updateVariables does.
void update_variable_values(py::handle variables, py::handle values);

// The selected input group as the `inputs` property finds it (with the fallback and its error), or a
// null object when the block has no input groups.
py::object selected_input_group(const BlockRef& ref);

// The block classes and names that the block files test against, set when the classes are registered.
struct BlockTypes {
    PyTypeObject* block = nullptr;
    PyTypeObject* note = nullptr;
    PyTypeObject* ghost = nullptr;
    PyTypeObject* config = nullptr;
    PyTypeObject* input = nullptr;
    PyObject* fieldNames = nullptr;  // frozenset of the block attribute names (spots subclasses redefining them)
    PyObject* enumType = nullptr;    // enum.Enum (enumeration members are shared by copies)
};
inline BlockTypes g_types;

// The class-level annotations of the block fields, as typing objects.
py::dict block_annotations(py::module_& m);
// copy.copy(block): a new block of the same type holding the same attribute values.
py::object block_shallow_copy(py::handle self);

// The methods bound by block_encode.cpp and block_execution.cpp.
void bind_block_encoding(py::class_<PluginBlock>& cls);
void bind_block_execution(py::class_<PluginBlock>& cls);

// Records the class objects of the special kinds ("note", "ghost", "config", "input").
void register_special_block_type(const char* which, py::handle cls);

}  // namespace kelto::blocks
