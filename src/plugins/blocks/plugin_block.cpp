// PluginBlock core: the attributes and their initial values, the constructor with its checks, the
// access properties (variables, inputs, outputs), setOutput, equality, text form and copying.
#include "blocks/block_connection.hpp"
#include "blocks/block_internal.hpp"
#include "register.hpp"
#include "remote/plugin_remote.hpp"
#include "common/argcheck.hpp"
#include "common/errors.hpp"
#include "surface/host.hpp"
#include "surface/identifiers.hpp"
#include "surface/logging.hpp"
#include "variables/variable_api.hpp"

namespace kelto {

namespace blocks {

// Built once, on first call, and shared by every caller; fields() reads its members as the
// attribute names that key the field table.
const Attrs& attrs() {
    static const Attrs a;
    return a;
}

// A single shared instance, created on the first call and returned by reference after that.
const Keys& keys() {
    static const Keys k;
    return k;
}

// The table is built once, with one entry per name listed by KELTO_BLOCK_FIELDS, in that order.
// Each entry pairs the Python attribute name with a pointer to the matching member. save_state,
// load_state, traverse, clear and register_plugin_block all walk this same table, so a field added
// to the macro list is saved, restored, visited, cleared and exposed as a property without further
// changes.
const std::vector<Field>& fields() {
    static const std::vector<Field> table = [] {
        std::vector<Field> t;
#define KELTO_FIELD_ENTRY(f) t.push_back(Field{attrs().f, &PluginBlock::f});
        KELTO_BLOCK_FIELDS(KELTO_FIELD_ENTRY)
#undef KELTO_FIELD_ENTRY
        return t;
    }();
    return table;
}

// Left empty until register_plugin_block captures the class's own methods into it; uses_own_method
// compares an object's methods against these captured entries.
OwnMethods& own() {
    static OwnMethods methods;
    return methods;
}

namespace {

// Stays null until register_plugin_block runs; the other four are set by
// register_special_block_type. While a pointer is null, the matching is_* test returns false.
PyTypeObject* g_blockType = nullptr;
PyTypeObject* g_noteType = nullptr;
PyTypeObject* g_ghostType = nullptr;
PyTypeObject* g_configType = nullptr;
PyTypeObject* g_inputType = nullptr;
// The set of block attribute names (a frozenset), to spot Python subclasses that redefine them.
PyObject* g_fieldNames = nullptr;
// enum.Enum, to share enumeration members when copying.
PyObject* g_enumType = nullptr;

// True when a Python subclass between Py_TYPE(self) and PluginBlock defines one of the block
// attributes in its class body (a class-level value or a property).
bool shadows_fields(PyTypeObject* type) {
    // The walk stops at PluginBlock itself, because its own class dict holds the properties that
    // carry every field name and would otherwise always match. For example, a subclass whose body
    // defines `color = property(...)` makes this return true, and BlockRef then reads and writes
    // through getattr and setattr.
    if (type == g_blockType) return false;
    PyObject* mro = type->tp_mro;
    // A type that is not yet ready has no MRO; it is treated as not shadowing anything.
    if (mro == nullptr) return false;
    const Py_ssize_t n = PyTuple_GET_SIZE(mro);
    for (Py_ssize_t i = 0; i < n; ++i) {
        auto* cls = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
        if (cls == g_blockType) break;
        PyObject* dict = cls->tp_dict;
        if (dict == nullptr) continue;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        Py_ssize_t pos = 0;
        while (PyDict_Next(dict, &pos, &key, &value)) {
            // PySet_Contains returns -1 on error, for example when a key cannot be hashed; that
            // Python error is re-raised.
            int found = PySet_Contains(g_fieldNames, key);
            if (found < 0) throw py::error_already_set();
            if (found) return true;
        }
    }
    return false;
}

}  // namespace

// The direct or indirect choice is made once, here. block_of throws if self is not a PluginBlock,
// so every BlockRef wraps a real block.
BlockRef::BlockRef(py::handle self)
    : self_(self), cpp_(&block_of(self)), direct_(!shadows_fields(Py_TYPE(self.ptr()))) {}

// The direct path reads the C++ member and skips Python attribute lookup. Otherwise getattr is
// used, so a subclass property or class value takes effect. The new reference from
// PyObject_GetAttr is stolen, not borrowed.
py::object BlockRef::get(py::object PluginBlock::*member, PyObject* name) const {
    if (direct_) return cpp_->*member;
    PyObject* value = PyObject_GetAttr(self_.ptr(), name);
    if (value == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(value);
}

// Mirrors get: the member is assigned directly when nothing shadows it; otherwise setattr runs any
// subclass setter.
void BlockRef::set(py::object PluginBlock::*member, PyObject* name, py::handle value) const {
    if (direct_) {
        cpp_->*member = py::reinterpret_borrow<py::object>(value);
        return;
    }
    if (PyObject_SetAttr(self_.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
}

// SDK variables use the C++ accessor; any other object is duck-typed through its `id` attribute.
py::object var_id(py::handle variable) {
    if (is_plugin_variable(variable)) return variable_id(variable);
    return variable.attr("id");
}

// A non-SDK variable counts as disabled when its `disabled` attribute is truthy.
bool var_disabled(py::handle variable) {
    if (is_plugin_variable(variable)) return variable_disabled(variable);
    return truthy(variable.attr("disabled"));
}

// Non-SDK groups are expected to expose their members as `variables`.
py::object members_of_group(py::handle group) {
    if (is_variable_group(group)) return group_members(group);
    return group.attr("variables");
}

// Disabled variables and ids missing from values are skipped without error. For example, with
// values {"a": 1} and variables a (disabled) and b, neither variable changes.
void update_variable_values(py::handle variables, py::handle values) {
    const bool exact = PyDict_CheckExact(values.ptr());
    for (py::handle variable : variables) {
        if (var_disabled(variable)) continue;
        py::object id = var_id(variable);
        py::object value;
        // An exact dict is probed with PyDict_GetItemWithError, which returns a borrowed reference
        // and does not call __missing__. Any other mapping is tested with `in` and then indexed.
        if (exact) {
            PyObject* found = PyDict_GetItemWithError(values.ptr(), id.ptr());
            // A null result is either an error or a missing key; only a pending error is raised.
            if (found == nullptr) {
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
        if (is_plugin_variable(variable)) {
            variable_receive_value(variable, value);
        } else {
            variable.attr("value") = value;
        }
    }
}

// Returns an empty object when the block has no input groups; callers test it with `!group`.
py::object selected_input_group(const BlockRef& ref) {
    py::object groups = KELTO_GET(ref, _inputGroups);
    if (!truthy(groups)) return py::object();
    py::object selected = KELTO_GET(ref, selectedInputGroup);
    PyObject* group = PyObject_GetItem(groups.ptr(), selected.ptr());
    if (group != nullptr) return py::reinterpret_steal<py::object>(group);
    // Only a KeyError is turned into the message below; any other lookup error propagates
    // unchanged.
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
    // Capturing the pending KeyError here also clears it. It becomes the cause of the exception
    // raised below.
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
    // Before raising, the selection is reset to the first group's key. For example, with groups
    // "default" and "extra" and the selection "missing", selectedInputGroup becomes "default" and
    // the message lists "default, extra".
    KELTO_SET(ref, selectedInputGroup, first);
    raise_message_from(PyExc_Exception,
                       "Input group '" + text_of(selected) + "' not found in block inputs. " +
                           "Current block inputs are: " + names,
                       lookupError);
}

}  // namespace blocks

using namespace blocks;

// ---------------------------------------------------------------------------------------------------
// State

PluginBlock::PluginBlock()
    : _position(list_of(0, 0)),
      _isPlaced(py::bool_(false)),
      _isRunning(py::bool_(false)),
      error(py::bool_(false)),
      blockLogs(py::str("")),
      _placedID(py::int_(0)),
      _finishedExecution(py::bool_(false)),
      _variableConnections(py::list()),
      _variableConnectionsReferences(py::list()),
      selectedInputGroup(py::str("default")),
      selectedRemote(py::str("")),
      _extensionsToOpen(py::list()),
      time(py::int_(0)),
      extraData(py::dict()),
      flow(py::none()),
      pluginDir(py::none()),
      dirty(py::bool_(false)),
      category(py::none()),
      _unique_dir(py::none()),
      isCustom(py::bool_(false)),
      rawBlock(py::none()),
      color(py::none()),
      remote(py::none()),
      config(py::dict()),
      _isOriginal(py::bool_(true)),
      id(py::none()),
      name(py::none()),
      description(py::none()),
      action(py::none()),
      externalURL(py::none()),
      _variables(py::list()),
      _outputs(py::list()),
      _inputGroups(py::dict()),
      TYPE(py::none()) {}

PluginBlock::~PluginBlock() = default;

// The copy constructor copies each py::object member, so the new block refers to the same Python
// objects as this one, with their reference counts raised.
std::unique_ptr<PluginBlock> PluginBlock::shallow_copy() const { return std::make_unique<PluginBlock>(*this); }

// block_deep_copy calls this on the source block, passing the target that shallow_copy made.
void PluginBlock::deep_copy_fields(PluginBlock& copy, BlockCopier& copier) const {
    copy_block_fields(*this, copy, copier);
}

// Writes every field under its attribute name; PyDict_SetItem takes its own reference to each
// value.
void PluginBlock::save_state(py::dict& state) const {
    for (const Field& f : fields()) {
        if (PyDict_SetItem(state.ptr(), f.name, (this->*f.member).ptr()) < 0) throw py::error_already_set();
    }
}

// Keys missing from state leave the current value in place, and keys that name no field are
// ignored. The borrowed item from PyDict_GetItemWithError is wrapped with a new reference.
void PluginBlock::load_state(py::dict state) {
    for (const Field& f : fields()) {
        PyObject* value = PyDict_GetItemWithError(state.ptr(), f.name);
        if (value == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            continue;
        }
        this->*f.member = py::reinterpret_borrow<py::object>(value);
    }
}

// Reports every field object to the cycle collector, so reference cycles that pass through block
// fields can be detected and broken.
int PluginBlock::traverse(visitproc visit, void* arg) const {
    for (const Field& f : fields()) {
        PyObject* value = (this->*f.member).ptr();
        if (value != nullptr) Py_VISIT(value);
    }
    return 0;
}

void PluginBlock::clear() {
    // Fields become None rather than null, so reads after clearing still return valid objects.
    for (const Field& f : fields()) this->*f.member = py::none();
}

py::custom_type_setup block_gc_support() { return gc_support<PluginBlock>(); }

// ---------------------------------------------------------------------------------------------------
// Type tests

PluginBlock& block_of(py::handle self) { return value_of<PluginBlock>(self, g_blockType, "PluginBlock"); }

// Each test accepts subclasses through PyObject_TypeCheck and returns false while its type is
// still unregistered.
bool is_plugin_block(py::handle value) { return g_blockType && PyObject_TypeCheck(value.ptr(), g_blockType); }
bool is_ghost_block(py::handle value) { return g_ghostType && PyObject_TypeCheck(value.ptr(), g_ghostType); }
bool is_plugin_config(py::handle value) { return g_configType && PyObject_TypeCheck(value.ptr(), g_configType); }
bool is_note_block(py::handle value) { return g_noteType && PyObject_TypeCheck(value.ptr(), g_noteType); }
bool is_input_block(py::handle value) { return g_inputType && PyObject_TypeCheck(value.ptr(), g_inputType); }

// An unrecognised `which` is ignored, and a second registration under the same name replaces the
// first.
void blocks::register_special_block_type(const char* which, py::handle cls) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    std::string w(which);
    if (w == "note") g_noteType = type;
    else if (w == "ghost") g_ghostType = type;
    else if (w == "config") g_configType = type;
    else if (w == "input") g_inputType = type;
}

// Rejects a self whose pybind11 type information names a different C++ type, so an initialiser for
// one block class cannot fill an instance of another.
py::detail::value_and_holder block_value_slot(py::handle self, const std::type_info& cppType) {
    auto* type = Py_TYPE(self.ptr());
    py::detail::type_info* info = py::detail::get_type_info(type);
    if (info == nullptr || *info->cpptype != cppType) {
        throw py::type_error(std::string("This initialiser cannot initialise a ") + type->tp_name + " object");
    }
    // Returns the instance's value and holder slot for that type, ready for the caller to place a
    // C++ value into.
    return reinterpret_cast<py::detail::instance*>(self.ptr())->get_value_and_holder(info);
}

void block_install_dict(py::handle self, py::handle dict) { install_instance_dict(self, dict); }

// ---------------------------------------------------------------------------------------------------
// Access

py::object parse_variables_for_block_access(py::handle variable) {
    // A group becomes a dict of id to value over its members, one level deep, since the
    // constructor rejects nested groups. For example, members a=1 and b=2 give {"a": 1, "b": 2}.
    // When two members share an id, the later value wins.
    if (is_variable_group(variable)) {
        py::dict values;
        for (py::handle member : members_of_group(variable)) {
            py::object value = is_plugin_variable(member) ? variable_value(member) : member.attr("value");
            values[var_id(member)] = value;
        }
        return values;
    }
    // Anything that is not a group yields its plain value.
    if (is_plugin_variable(variable)) return variable_value(variable);
    return variable.attr("value");
}

namespace {

// {id: _parseVariablesForBlockAccess(variable)} over a list of variables, using the object's own
// _parseVariablesForBlockAccess where it replaces the SDK's.
py::dict access_map(py::handle self, py::handle variables) {
    py::dict result;
    // When the object still uses the base _parseVariablesForBlockAccess, the C++ function is
    // called directly. Otherwise the bound override is fetched once, before the loop, and called
    // for each variable.
    const bool ownAccess = uses_own_method(self, own().parseVariablesForBlockAccess);
    py::object access = ownAccess ? py::object() : self.attr("_parseVariablesForBlockAccess");
    for (py::handle variable : variables) {
        py::object value = ownAccess ? parse_variables_for_block_access(variable) : access(variable);
        // Keys come from var_id, so two variables with the same id leave only the later value.
        if (PyDict_SetItem(result.ptr(), var_id(variable).ptr(), value.ptr()) < 0) throw py::error_already_set();
    }
    return result;
}

// The variables list is read through BlockRef, so a subclass property for _variables is respected.
py::dict block_variables(py::handle self) {
    BlockRef ref(self);
    return access_map(self, KELTO_GET(ref, _variables));
}

py::dict block_outputs(py::handle self) {
    BlockRef ref(self);
    return access_map(self, KELTO_GET(ref, _outputs));
}

// No input groups gives an empty dict. An unknown selection resets selectedInputGroup and raises,
// from inside selected_input_group.
py::dict block_inputs(py::handle self) {
    BlockRef ref(self);
    py::object group = selected_input_group(ref);
    if (!group) return py::dict();
    return access_map(self, members_of_group(group));
}

}  // namespace

// Returns the raw list of variable objects, not the id-to-value mapping that the `variables`
// property gives.
py::object block_get_variables(py::handle block) {
    BlockRef ref(block);
    return KELTO_GET(ref, _variables);
}

// Only the first output whose id compares equal (Python ==) is changed. A disabled match is
// ignored silently, and no match raises OutputIDNotFound.
void block_set_output_base(py::handle self, py::handle id, py::handle value) {
    BlockRef ref(self);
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
    raise_message(sdk_attr("OutputIDNotFound"), "Output ID '" + text_of(id) + "' not found.");
}

// ---------------------------------------------------------------------------------------------------
// Constructor

namespace {

// Each variable is copied, so the block never holds the objects the caller passed in. SDK
// variables use variable_copy, and others their own `copy()` method.
py::list copy_variable_list(py::handle variables) {
    py::list copies;
    for (py::handle variable : variables) {
        copies.append(is_plugin_variable(variable) ? variable_copy(variable) : variable.attr("copy")());
    }
    return copies;
}

// Builds the SDK exception with keyword arguments, passing the variable id converted with str().
py::object unique_id_exception(const std::string& message, py::handle variableId) {
    return sdk_attr("UniqueVariableIDException")(py::arg("message") = message,
                                                 py::arg("variableId") = py::str(variableId));
}

// Constructor step 5: the first repeated identifier raises.
void check_unique(py::handle variables, py::handle blockId) {
    // Ids must be hashable; an unhashable id makes PySet_Contains fail and that error propagates.
    // For example, the ids a, b, a raise on the third variable and name 'a'.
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

// Constructor step 6: no VariableGroup inside a VariableGroup.
void check_nesting(py::handle variables, py::handle blockId) {
    // Only groups that sit directly in the list are opened, and only their direct members are
    // tested; a group inside a group raises ValueError.
    for (py::handle variable : variables) {
        if (!is_variable_group(variable)) continue;
        for (py::handle inner : members_of_group(variable)) {
            if (!is_variable_group(inner)) continue;
            raise_message(PyExc_ValueError, "Variable " + text_of(var_id(inner)) + " is a VariableGroup inside " +
                                                text_of(var_id(variable)) + " on block " + text_of(blockId) +
                                                ". " + "You cannot use nested VariableGroups.");
        }
    }
}

// Reads variableId from the caught exception, rebuilds the message to name the input group, and
// raises the new exception with the original as its cause.
[[noreturn]] void raise_group_duplicate(py::handle blockId, py::handle groupId, py::error_already_set& cause) {
    py::object variableId = cause.value().attr("variableId");
    py::object exception = unique_id_exception("Variable '" + text_of(variableId) + "' is used more than once on block '" +
                                                   text_of(blockId) + "' input group '" + text_of(groupId) +
                                                   "'. Variable IDs must be unique.",
                                               variableId);
    raise_with_cause(exception, cause.value());
}

py::object parse_id(py::handle self, py::handle id) {
    // The base _parseID is bypassed in favour of the C++ normaliser; a subclass override is called
    // through Python instead.
    if (uses_own_method(self, own().parseID)) return normalise_identifier(id);
    return self.attr("_parseID")(id);
}

}  // namespace

// Steps run in a fixed order: argument type checks, copies, attributes, uniqueness and nesting
// checks, input groups, and then the block type. A failure in a later step leaves the attributes
// set by earlier steps in place.
void block_init(py::handle self, py::object name, py::object description, py::object action,
                py::object variables, py::object inputs, py::object inputGroups, py::object outputs,
                py::object blockType, py::object id, py::object externalURL, py::object category,
                py::object color) {
    // Every type check runs before anything is written, so a badly typed argument leaves the block
    // unchanged.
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
    // Attributes are set through BlockRef, so a subclass that redefines one of them sees the value
    // arrive through its own setter.
    BlockRef ref(self);

    py::list inputCopies = copy_variable_list(inputs);
    py::list variableCopies = copy_variable_list(variables);
    py::list outputCopies = copy_variable_list(outputs);

    // A missing id falls back to the name, which parse_id then normalises like any other id.
    if (id.is_none()) {
        log::warning("Block '%s' does not have a unique ID assigned. The name of the block will be used instead. "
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

    // The default selectedRemote is an empty string; only a falsy value is replaced by the host's
    // local remote name.
    if (!truthy(KELTO_GET(ref, selectedRemote))) KELTO_SET(ref, selectedRemote, host::local_remote_name());

    // The value is read back after parse_id, so every later message uses the normalised id.
    py::object blockId = KELTO_GET(ref, id);
    // Variables and outputs are checked separately, so the same id may appear once in each list.
    check_unique(variableCopies, blockId);
    check_unique(outputCopies, blockId);
    check_nesting(variableCopies, blockId);
    check_nesting(outputCopies, blockId);
    KELTO_SET(ref, _variables, variableCopies);
    KELTO_SET(ref, _outputs, outputCopies);

    // The check runs on the caller's lists, which have the same lengths as the copies. By this
    // point _variables and _outputs are already set.
    if (PyList_GET_SIZE(inputs.ptr()) > 0 && PyList_GET_SIZE(inputGroups.ptr()) > 0) {
        raise_message(PyExc_Exception, "A block can only have inputs or input groups, not both.");
    }

    py::list groups;
    // Plain inputs are wrapped into a single group with the id "default". Given input groups, by
    // contrast, are used as they are.
    if (PyList_GET_SIZE(inputCopies.ptr()) > 0) {
        py::str defaultId("default");
        // The group's own identifier check would fire first; the block reports the duplicate in its
        // input-group form, chained to the group's exception.
        check_nesting(inputCopies, blockId);
        try {
            groups.append(sdk_attr("VariableGroup")(py::arg("id") = defaultId, py::arg("name") = "Default",
                                                    py::arg("description") = "The default input group",
                                                    py::arg("variables") = inputCopies));
        } catch (py::error_already_set& e) {
            // Any other error from building the group propagates unchanged.
            if (!e.matches(sdk_attr("UniqueVariableIDException"))) throw;
            raise_group_duplicate(blockId, defaultId, e);
        }
    } else {
        // Given input groups are not copied, so the block shares them with the caller.
        for (py::handle group : inputGroups) groups.append(group);
    }

    // Every group is checked, the wrapped default group included. Ids need only be unique within a
    // group, not across groups.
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

    // The first group's id replaces the initial "default" selection. With no groups, the selection
    // stays as it was.
    if (PyList_GET_SIZE(groups.ptr()) > 0) KELTO_SET(ref, selectedInputGroup, var_id(groups[0]));

    // Groups are keyed by their id. A later group with an already used id replaces the earlier
    // entry, but the selection still resolves, because both groups share that id.
    py::dict groupMap;
    for (py::handle group : groups) {
        if (PyDict_SetItem(groupMap.ptr(), var_id(group).ptr(), group.ptr()) < 0) throw py::error_already_set();
    }
    KELTO_SET(ref, _inputGroups, groupMap);

    py::object blockTypes = sdk_attr("PluginBlockTypes");
    bool valid = false;
    for (py::handle member : blockTypes) {
        // Identity is tested first, and rich equality only when identity fails; an error from the
        // comparison propagates.
        int equal = member.is(blockType) ? 1 : PyObject_RichCompareBool(member.ptr(), blockType.ptr(), Py_EQ);
        if (equal < 0) throw py::error_already_set();
        if (equal) {
            valid = true;
            break;
        }
    }
    // The error message lists every allowed block type.
    if (!valid) {
        raise_message(PyExc_Exception,
                      "Invalid block type " + text_of(blockType) + ". Allowed types: " + text_of(blockTypes));
    }
    // TYPE and color are written only after the block type has passed validation.
    KELTO_SET(ref, TYPE, blockType);
    KELTO_SET(ref, color, color);
}

// ---------------------------------------------------------------------------------------------------
// Copying

BlockCopier::BlockCopier(py::handle original, py::handle copy, py::dict memo)
    : original_(original), copy_(copy), deep_(std::move(memo)) {}

// Immutable scalars are shared as they are; everything else goes through the deep copier, which
// consults the shared memo.
py::object BlockCopier::operator()(py::handle value) {
    if (is_immutable_scalar(value)) return py::reinterpret_borrow<py::object>(value);
    return deep_(value);
}

py::object BlockCopier::variable(py::handle variable) {
    // A value already copied in this pass returns the same copy, so shared references stay shared
    // in the result.
    if (py::object done = deep_.remembered(variable)) return done;
    // Non-SDK variables fall back to the generic deep copy.
    if (!is_plugin_variable(variable)) return (*this)(variable);
    return variable_deep_copy(variable, deep_);
}

py::object BlockCopier::var_pair(py::handle pair) {
    if (py::object done = deep_.remembered(pair)) return done;
    if (!is_block_var_pair(pair)) return (*this)(pair);
    py::object copy = var_pair_copy_exact(pair, deep_);
    // Recording the copy means that a pair reached again, for example through another connection,
    // maps to this one copy.
    deep_.remember(pair, copy);
    return copy;
}

py::object BlockCopier::connection(py::handle connection) {
    if (py::object done = deep_.remembered(connection)) return done;
    if (!is_block_connection(connection)) return (*this)(connection);
    // The C++ value is looked up against the connection's own type, so subclasses of
    // BlockConnection are read as well.
    const auto& c = value_of<BlockConnection>(connection, Py_TYPE(connection.ptr()), "BlockConnection");
    // Both ends go through var_pair, so a pair shared by several connections is copied only once.
    py::object origin = var_pair(c.origin);
    py::object destination = var_pair(c.destination);
    py::object copy = connection_copy_exact(connection, origin, destination, deep_);
    deep_.remember(connection, copy);
    return copy;
}

py::object BlockCopier::remote(py::handle remote) {
    if (py::object done = deep_.remembered(remote)) return done;
    // The host remote (or anything that is not our wrapper) belongs to the server: shared.
    if (!is_plugin_remote(remote)) return py::reinterpret_borrow<py::object>(remote);
    // The duplicate is bound to the new block (copy_), which is why block_deep_copy creates that
    // block before copying any fields.
    py::object copy = plugin_remote_duplicate(remote, copy_);
    deep_.remember(remote, copy);
    return copy;
}

namespace {

py::object copy_list_with(py::handle list, BlockCopier& copier, py::object (BlockCopier::*each)(py::handle)) {
    // Anything other than an exact list, such as a list subclass or None, is copied whole by the
    // generic copier. Exact lists are rebuilt item by item with the given method.
    if (!PyList_CheckExact(list.ptr())) return copier(list);
    py::list result;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.ptr()); ++i) {
        py::object item = (copier.*each)(PyList_GET_ITEM(list.ptr(), i));
        if (PyList_Append(result.ptr(), item.ptr()) < 0) throw py::error_already_set();
    }
    return result;
}

py::object copy_group_map(py::handle groups, BlockCopier& copier) {
    // Anything other than an exact dict is copied whole. For an exact dict, keys use the generic
    // copier and values go through variable(), which handles both SDK and other groups.
    if (!PyDict_CheckExact(groups.ptr())) return copier(groups);
    py::dict result;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(groups.ptr(), &pos, &key, &value)) {
        py::object k = copier(key);
        py::object v = copier.variable(value);
        if (PyDict_SetItem(result.ptr(), k.ptr(), v.ptr()) < 0) throw py::error_already_set();
    }
    return result;
}

bool is_enum_member(py::handle value) {
    // Before registration no enum type is known, so nothing counts as an enum member.
    if (g_enumType == nullptr) return false;
    int result = PyObject_IsInstance(value.ptr(), g_enumType);
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

}  // namespace

// Writes the C++ members directly, not through BlockRef, so subclass property overrides play no
// part in copying. flow and action are shared by reference, the remote and the variable and
// connection lists use the dedicated copier methods, and every other field goes through the
// generic copier.
void copy_block_fields(const PluginBlock& from, PluginBlock& to, BlockCopier& copier) {
    to._position = copier(from._position);
    to._isPlaced = copier(from._isPlaced);
    to._isRunning = copier(from._isRunning);
    to.error = copier(from.error);
    to.blockLogs = copier(from.blockLogs);
    to._placedID = copier(from._placedID);
    to._finishedExecution = copier(from._finishedExecution);
    to._variableConnections = copy_list_with(from._variableConnections, copier, &BlockCopier::connection);
    to._variableConnectionsReferences =
        copy_list_with(from._variableConnectionsReferences, copier, &BlockCopier::connection);
    to.selectedInputGroup = copier(from.selectedInputGroup);
    to.selectedRemote = copier(from.selectedRemote);
    to._extensionsToOpen = copier(from._extensionsToOpen);
    to.time = copier(from.time);
    to.extraData = copier(from.extraData);
    to.flow = from.flow;  // the server's flow is shared
    to.pluginDir = copier(from.pluginDir);
    to.dirty = copier(from.dirty);
    to.category = copier(from.category);
    to._unique_dir = copier(from._unique_dir);
    to.isCustom = copier(from.isCustom);
    to.rawBlock = copier(from.rawBlock);
    to.color = copier(from.color);
    to.remote = copier.remote(from.remote);
    to.config = copier(from.config);
    to._isOriginal = copier(from._isOriginal);
    to.id = copier(from.id);
    to.name = copier(from.name);
    to.description = copier(from.description);
    to.action = from.action;  // the action is shared
    to.externalURL = copier(from.externalURL);
    to._variables = copy_list_with(from._variables, copier, &BlockCopier::variable);
    to._outputs = copy_list_with(from._outputs, copier, &BlockCopier::variable);
    to._inputGroups = copy_group_map(from._inputGroups, copier);
    // Enum members keep their identity, so the copy's TYPE still compares identical to
    // PluginBlockTypes members.
    to.TYPE = is_enum_member(from.TYPE) ? from.TYPE : copier(from.TYPE);
}

py::object block_deep_copy(py::handle self, py::dict memo, bool markCopy) {
    const PluginBlock& source = block_of(self);
    // The new object first holds a shallow copy, so that it is a valid block while its fields are
    // copied (a copied PluginRemote points at it, and the memo maps the original to it).
    py::object made = adopt_value(Py_TYPE(self.ptr()), source.shallow_copy());
    BlockCopier copier(self, made, memo);
    // Recording the original in the memo before any field is copied means that references back to
    // self inside the fields resolve to the new block.
    copier.deep().remember(self, made);
    PluginBlock& target = block_of(made);
    source.deep_copy_fields(target, copier);
    PyObject* dict = instance_dict(self);
    // A non-empty instance dict is deep-copied through the same copier, so it shares the memo with
    // the fields.
    if (dict != nullptr && PyDict_GET_SIZE(dict) > 0) install_instance_dict(made, copier(dict));
    // Only copy() passes true. __deepcopy__ passes false, so _isOriginal is copied as it stands.
    if (markCopy) {
        BlockRef ref(made);
        KELTO_SET(ref, _isOriginal, py::bool_(false));
    }
    return made;
}

// Each copy() call starts from a fresh memo and marks the result as not original.
py::object block_copy(py::handle self) { return block_deep_copy(self, py::dict(), true); }

namespace {

// Shares every field value with the original. The instance dict becomes a new dict holding the
// same values, and PyDict_Copy's new reference is stolen.
py::object block_shallow_copy(py::handle self) {
    const PluginBlock& source = block_of(self);
    py::object made = adopt_value(Py_TYPE(self.ptr()), source.shallow_copy());
    PyObject* dict = instance_dict(self);
    if (dict != nullptr && PyDict_GET_SIZE(dict) > 0) {
        install_instance_dict(made, py::reinterpret_steal<py::object>(PyDict_Copy(dict)));
    }
    return made;
}

}  // namespace

// The state is a pair: the field dict, and the instance dict (or a new empty dict when there is
// none).
py::tuple block_getstate(py::handle self) {
    py::dict state;
    block_of(self).save_state(state);
    PyObject* dict = instance_dict(self);
    py::object instanceDict = dict == nullptr ? py::dict() : py::reinterpret_borrow<py::object>(dict);
    return py::make_tuple(state, instanceDict);
}

// Accepts only a two-item tuple of dicts. Fields missing from the first dict keep their current
// values, and the second dict is returned for the caller to install.
py::dict block_apply_state(PluginBlock& block, py::handle state) {
    if (!PyTuple_Check(state.ptr()) || PyTuple_GET_SIZE(state.ptr()) != 2 ||
        !PyDict_Check(PyTuple_GET_ITEM(state.ptr(), 0)) || !PyDict_Check(PyTuple_GET_ITEM(state.ptr(), 1))) {
        throw py::value_error("Invalid block state.");
    }
    block.load_state(py::reinterpret_borrow<py::dict>(PyTuple_GET_ITEM(state.ptr(), 0)));
    return py::reinterpret_borrow<py::dict>(PyTuple_GET_ITEM(state.ptr(), 1));
}

// ---------------------------------------------------------------------------------------------------
// Binding

namespace {

// The class-level declarations of a block's state, as typing objects (read by documentation and type
// tools; the values themselves live in the C++ members).
py::dict block_annotations(py::module_& m) {
    // "Flow" is given as a string forward reference. Only the fields listed here get an
    // annotation.
    py::module_ typing = py::module_::import("typing");
    py::handle boolType = reinterpret_cast<PyObject*>(&PyBool_Type);
    py::handle strType = reinterpret_cast<PyObject*>(&PyUnicode_Type);
    py::handle floatType = reinterpret_cast<PyObject*>(&PyFloat_Type);
    py::handle intType = reinterpret_cast<PyObject*>(&PyLong_Type);
    py::handle dictType = reinterpret_cast<PyObject*>(&PyDict_Type);
    py::object List = typing.attr("List");
    py::object Dict = typing.attr("Dict");
    py::object Union = typing.attr("Union");
    py::object Any = typing.attr("Any");
    py::object optionalStr = Union[py::make_tuple(py::none(), strType)];
    py::object connections = List[m.attr("BlockConnection")];
    py::dict a;
    a["_position"] = List[floatType];
    a["_isPlaced"] = boolType;
    a["_isRunning"] = boolType;
    a["error"] = boolType;
    a["blockLogs"] = strType;
    a["_placedID"] = typing.attr("Optional")[intType];
    a["_finishedExecution"] = boolType;
    a["_variableConnections"] = connections;
    a["_variableConnectionsReferences"] = connections;
    a["selectedInputGroup"] = strType;
    a["selectedRemote"] = strType;
    a["_extensionsToOpen"] = List[Dict[py::make_tuple(strType, Any)]];
    a["time"] = floatType;
    a["extraData"] = Dict[py::make_tuple(strType, Any)];
    a["flow"] = "Flow";
    a["pluginDir"] = strType;
    a["dirty"] = boolType;
    a["category"] = optionalStr;
    a["_unique_dir"] = optionalStr;
    a["isCustom"] = boolType;
    a["rawBlock"] = Union[py::make_tuple(py::none(), dictType)];
    a["color"] = optionalStr;
    a["remote"] = m.attr("PluginRemote");
    a["config"] = dictType;
    return a;
}

}  // namespace

void register_plugin_block(py::module_& m) {
    // release() keeps a reference to enum.Enum for the life of the module.
    g_enumType = py::object(py::module_::import("enum").attr("Enum")).release().ptr();
    {
        py::list names;
        for (const Field& f : fields()) names.append(py::handle(f.name));
        // The name set must exist before any BlockRef is built, because shadows_fields reads it
        // for every block.
        g_fieldNames = PyFrozenSet_New(names.ptr());
        if (g_fieldNames == nullptr) throw py::error_already_set();
    }

    py::class_<PluginBlock> cls(m, "PluginBlock", py::dynamic_attr(), block_gc_support(),
                                "The base block class for Kelto blocks. Not to be used directly.");
    // Set as soon as the class exists, so block_of and the type tests work for every binding
    // defined below.
    g_blockType = reinterpret_cast<PyTypeObject*>(cls.ptr());

    def_block_init(
        cls,
        [](py::handle self, py::object name, py::object description, py::object action, py::object variables,
           py::object inputs, py::object inputGroups, py::object outputs, py::object blockType, py::object id,
           py::object externalURL, py::object category, py::object color) {
            // The C++ value is created before block_init runs, so block_of and BlockRef inside it
            // find a block to work on.
            adopt_new_block<PluginBlock>(self);
            block_init(self, std::move(name), std::move(description), std::move(action), std::move(variables),
                       std::move(inputs), std::move(inputGroups), std::move(outputs), std::move(blockType),
                       std::move(id), std::move(externalURL), std::move(category), std::move(color));
        },
        py::arg("name"), py::arg("description"),
        py::arg("action") = py::none(), py::arg("variables") = py::list(), py::arg("inputs") = py::list(),
        py::arg("inputGroups") = py::list(), py::arg("outputs") = py::list(),
        py::arg("blockType") = m.attr("PluginBlockTypes").attr("BASE"), py::arg("id") = py::none(),
        py::arg("externalURL") = py::none(), py::arg("category") = py::none(), py::arg("color") = py::none());

    // One property per field reads and writes the C++ member directly. These are the class-dict
    // entries that shadows_fields skips by stopping its walk at PluginBlock.
    for (const Field& f : fields()) {
        auto member = f.member;
        cls.def_property(
            py::str(py::handle(f.name)).cast<std::string>().c_str(),
            [member](py::handle self) { return block_of(self).*member; },
            [member](py::handle self, py::object value) { block_of(self).*member = std::move(value); });
    }

    // The base id normaliser; parse_id calls it directly unless a subclass replaces it.
    cls.def("_parseID", [](py::handle, py::object id) { return normalise_identifier(id); }, py::arg("id"));
    cls.def_property_readonly("variables", [](py::handle self) { return block_variables(self); });
    cls.def_property_readonly("outputs", [](py::handle self) { return block_outputs(self); });
    cls.def_property_readonly("inputs", [](py::handle self) { return block_inputs(self); });
    // Installed as a classmethod whose cls argument is ignored, so subclasses may override it as a
    // classmethod too.
    setattr(cls, "_parseVariablesForBlockAccess",
            py::module_::import("builtins")
                .attr("classmethod")(py::cpp_function(
                    [](py::handle, py::handle variable) { return parse_variables_for_block_access(variable); },
                    py::name("_parseVariablesForBlockAccess"), py::arg("cls"), py::arg("variable"))));
    cls.def("_getVariables", [](py::handle self) { return block_get_variables(self); });
    cls.def(
        "setOutput", [](py::handle self, py::object id, py::object value) { block_set_output_base(self, id, value); },
        py::arg("id"), py::arg("value"));
    // Two blocks are equal when both id and _placedID compare equal. An `other` that lacks either
    // attribute raises AttributeError.
    cls.def(
        "__eq__",
        [](py::handle self, py::handle other) {
            BlockRef ref(self);
            if (!KELTO_GET(ref, id).equal(other.attr("id"))) return false;
            return KELTO_GET(ref, _placedID).equal(other.attr("_placedID"));
        },
        py::arg("other"));
    // Setting __hash__ to None makes blocks unhashable, which keeps hashing consistent with the
    // custom __eq__.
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

    // The capture runs after every binding above, so each recorded method is the class's own
    // version; uses_own_method compares an object's methods against these.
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
