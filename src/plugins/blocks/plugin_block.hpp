// PluginBlock: the C++ state of a block (its field table) and the operations that other areas of the
// module build on (the Slurm block derives from it; the plugin registries and the configuration store
// read blocks).
//
// Every attribute of a block is a py::object member, exposed to Python under its exact name. A C++
// subclass adds its own members and overrides `shallow_copy`, `deep_copy_fields`, `save_state`,
// `load_state`, `traverse` and `clear` so that copy(), copy.deepcopy, pickle and the garbage collector
// see them:
//
//   struct SlurmBlock : PluginBlock {
//       py::object jobs, status, ...;
//       std::unique_ptr<PluginBlock> shallow_copy() const override { return std::make_unique<SlurmBlock>(*this); }
//       void deep_copy_fields(PluginBlock& copy, BlockCopier& copier) const override {
//           copy_block_fields(*this, copy, copier);          // the PluginBlock fields
//           static_cast<SlurmBlock&>(copy).jobs = copier(jobs);
//       }
//       void save_state(py::dict& state) const override { PluginBlock::save_state(state); state["jobs"] = jobs; }
//       void load_state(py::dict state) override { PluginBlock::load_state(state); ... }
//       int traverse(visitproc visit, void* arg) const override {
//           if (int r = PluginBlock::traverse(visit, arg)) return r;
//           Py_VISIT(jobs.ptr()); ...; return 0;
//       }
//       void clear() override { PluginBlock::clear(); jobs = py::none(); ... }
//   };
//
//   py::class_<SlurmBlock, PluginBlock> cls(m, "SlurmBlock", py::dynamic_attr(), block_gc_support());
//   def_block_init(cls, [](py::handle self, ...args...) {
//           adopt_new_block<SlurmBlock>(self);         // the instance is usable from here on
//           block_init(self, name, description, ...);  // the PluginBlock constructor
//           ...
//       }, py::arg("name"), ...);
//   bind_block_pickle<SlurmBlock>(cls);
//
// Operations that a subclass may replace (_minimalEncode, _toDict, _parseInternalVariables, _cleanRun,
// calling, _parseID, inputs, outputs, setOutput, ...) are reached through attribute lookup on the
// object whenever its type or the instance replaces them, so overrides in C++ or Python take effect.
#pragma once

#include "surface/common.hpp"
#include "surface/deep_copy.hpp"
#include "surface/instances.hpp"

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <typeinfo>

namespace kelto {

class BlockCopier;

// Every attribute of a block, in the order of the attribute tables: the one place where a field is
// declared. The table generates the members, their initial values, the attribute descriptors, copy(),
// pickling, garbage-collector support and the class-level annotations.
//
//   X(name, initial value, how copy() copies it, class-level annotation)
//
// How copy() copies a field:
//   value        deep copy with the copy's memo (immutable values shared)
//   shared       the same object (the server's flow, the action function)
//   variables    a list of variables, each copied once per memo
//   connections  a list of connections, each copied once per memo
//   groups       a dict of input groups: keys deep-copied, groups copied as variables
//   remote       a PluginRemote copy that belongs to the new block (the host's own remote is shared)
//   type         enumeration members shared, anything else deep-copied
// The annotation names a member of blocks::AnnotationTypes; `none` leaves the field unannotated.
#define KELTO_BLOCK_FIELDS(X)                                               \
    X(_position, list_of(0, 0), value, list_of_float)                       \
    X(_isPlaced, py::bool_(false), value, boolean)                          \
    X(_isRunning, py::bool_(false), value, boolean)                         \
    X(error, py::bool_(false), value, boolean)                              \
    X(blockLogs, py::str(""), value, text)                                  \
    X(_placedID, py::int_(0), value, optional_int)                          \
    X(_finishedExecution, py::bool_(false), value, boolean)                 \
    X(_variableConnections, py::list(), connections, connections)           \
    X(_variableConnectionsReferences, py::list(), connections, connections) \
    X(selectedInputGroup, py::str("default"), value, text)                  \
    X(selectedRemote, py::str(""), value, text)                             \
    X(_extensionsToOpen, py::list(), value, list_of_dicts)                  \
    X(time, py::int_(0), value, real)                                       \
    X(extraData, py::dict(), value, dict_of_any)                            \
    X(flow, py::none(), shared, flow)                                       \
    X(pluginDir, py::none(), value, text)                                   \
    X(dirty, py::bool_(false), value, boolean)                              \
    X(category, py::none(), value, optional_text)                           \
    X(_unique_dir, py::none(), value, optional_text)                        \
    X(isCustom, py::bool_(false), value, boolean)                           \
    X(rawBlock, py::none(), value, optional_dict)                           \
    X(color, py::none(), value, optional_text)                              \
    X(remote, py::none(), remote, remote)                                   \
    X(config, py::dict(), value, dict)                                      \
    X(_isOriginal, py::bool_(true), value, none)                            \
    X(id, py::none(), value, none)                                          \
    X(name, py::none(), value, none)                                        \
    X(description, py::none(), value, none)                                 \
    X(action, py::none(), shared, none)                                     \
    X(externalURL, py::none(), value, none)                                 \
    X(_variables, py::list(), variables, none)                              \
    X(_outputs, py::list(), variables, none)                                \
    X(_inputGroups, py::dict(), groups, none)                               \
    X(TYPE, py::none(), type, none)

// Whether a registry index has ever recorded the block. A copy of a block starts unrecorded. While it
// is unrecorded the block is in no index, so renaming it cannot make an index stale.
class RegistryMark {
public:
    RegistryMark() = default;
    RegistryMark(const RegistryMark&) noexcept {}
    RegistryMark& operator=(const RegistryMark&) noexcept { return *this; }

    bool recorded() const { return recorded_; }
    void record() { recorded_ = true; }

private:
    bool recorded_ = false;
};

struct PluginBlock {
    PluginBlock();  // every field at its initial value
    PluginBlock(const PluginBlock&) = default;
    PluginBlock(PluginBlock&&) = default;
    PluginBlock& operator=(const PluginBlock&) = default;
    PluginBlock& operator=(PluginBlock&&) = default;
    virtual ~PluginBlock();

    // One py::object member per row of KELTO_BLOCK_FIELDS.
#define KELTO_DECLARE_BLOCK_MEMBER(field, initial, copied, annotation) py::object field;
    KELTO_BLOCK_FIELDS(KELTO_DECLARE_BLOCK_MEMBER)
#undef KELTO_DECLARE_BLOCK_MEMBER
    RegistryMark registryMark;

    // Copying (copy(), copy.deepcopy): a shallow copy of the same C++ type (every member refers to the
    // same object), whose fields deep_copy_fields then replaces with deep copies. A C++ subclass
    // overrides both: `return std::make_unique<Sub>(*this);` and copy_block_fields + its own members.
    virtual std::unique_ptr<PluginBlock> shallow_copy() const;
    virtual void deep_copy_fields(PluginBlock& copy, BlockCopier& copier) const;
    // The C++ fields by attribute name, for pickle; load_state applies the names it finds.
    virtual void save_state(py::dict& state) const;
    virtual void load_state(py::dict state);
    // Garbage-collector support: visit / drop every Python reference held in C++ members (a subclass
    // calls the base's and adds its own members). Bind the class with `block_gc_support()`.
    virtual int traverse(visitproc visit, void* arg) const;
    virtual void clear();
};

// The py::class_ option that lets the garbage collector see a block's C++ members.
py::custom_type_setup block_gc_support();

// The copy in progress: one memo for the whole copy, the Python object being made (so that a copied
// PluginRemote belongs to it), and the objects that stay shared: the server owns the flow and the host remote.
class BlockCopier {
public:
    BlockCopier(py::handle original, py::handle copy, py::dict memo);

    // Deep copy of a value with the shared memo (immutable values and str subclasses are shared).
    py::object operator()(py::handle value);
    // Copies of SDK objects owned by the block, recorded in the memo so that one object referenced
    // twice (here or in any other value of the block) is copied once.
    py::object variable(py::handle variable);
    py::object connection(py::handle connection);
    py::object var_pair(py::handle pair);
    py::object remote(py::handle remote);

    py::handle original() const { return original_; }
    py::handle copy() const { return copy_; }
    DeepCopier& deep() { return deep_; }

private:
    py::handle original_;
    py::handle copy_;
    DeepCopier deep_;
};

// Deep-copies every PluginBlock field of `from` into `to` (the base part of deep_copy_fields).
void copy_block_fields(const PluginBlock& from, PluginBlock& to, BlockCopier& copier);

// --- Construction -----------------------------------------------------------------------------------

// The C++ value slot of `self` for the bound class T: TypeError when the class of `self` is not T or
// a Python subclass of T (PluginBlock.__init__ called on a NoteBlock, for example).
py::detail::value_and_holder block_value_slot(py::handle self, const std::type_info& cppType);

// Gives `self` a new C++ T (every attribute at its initial value) unless it already has one (a
// repeated __init__ then re-runs on the existing value, as it would in Python). From here on the
// instance can be used from Python (attribute lookups, overridable methods) while its constructor runs.
template <class T>
void adopt_new_block(py::handle self) {
    py::detail::value_and_holder v_h = block_value_slot(self, typeid(T));
    if (v_h.holder_constructed()) return;
    v_h.value_ptr() = new T();
    init_instance_holder(v_h, InstanceTable::Unlisted);
}

// Binds `init` (first parameter `py::handle self`, which must call adopt_new_block<T>) as the class's
// __init__. It is bound as an ordinary method rather than a pybind11 constructor, so that calling it on
// an instance of another block class raises TypeError instead of aborting.
template <class Class, class Func, class... Extra>
void def_block_init(Class& cls, Func&& init, const Extra&... extra) {
    py::cpp_function function(std::forward<Func>(init), py::name("init"), py::is_method(cls), extra...);
    py::setattr(cls, "__init__", function);
}

// The PluginBlock constructor, run on an adopted instance (checks, copies, identifiers, groups, type).
void block_init(py::handle self, py::object name, py::object description, py::object action, py::object variables,
                py::object inputs, py::object inputGroups, py::object outputs, py::object blockType, py::object id,
                py::object externalURL, py::object category, py::object color);

// --- Base behaviours, callable from C++ subclasses ----------------------------------------------

// The C++ block inside a block object (TypeError when it is not one).
PluginBlock& block_of(py::handle self);

bool is_plugin_block(py::handle value);
bool is_ghost_block(py::handle value);
bool is_plugin_config(py::handle value);
bool is_note_block(py::handle value);
bool is_input_block(py::handle value);

// PluginBlock's own _minimalEncode: the twenty-key minimal form (with the remote fallback).
py::dict block_minimal_encode_base(py::handle self);
// PluginBlock's own _toDict: self._minimalEncode() (the object's own), completed to the full form.
py::object block_to_dict_base(py::handle self);
// block._toDict() through attribute lookup (subclass overrides honoured).
py::object block_to_dict(py::handle block);
// PluginBlock's own _parseInternalVariables.
void block_parse_internal_variables_base(py::handle self, py::handle blockJSON);
// PluginBlock's own _cleanRun.
void block_clean_run_base(py::handle self, bool cleanCycles, bool cleanDirty);
// PluginBlock's own call: runs the action (or prints the missing-action line), returns self.outputs.
py::object block_call_base(py::handle self, py::args args, py::kwargs kwargs);
// The _variables list itself.
py::object block_get_variables(py::handle block);
// PluginBlock._parseVariablesForBlockAccess(variable).
py::object parse_variables_for_block_access(py::handle variable);
// setOutput(id, value) of PluginBlock.
void block_set_output_base(py::handle self, py::handle id, py::handle value);

// Renames: a number that grows each time the `id` attribute of any block is assigned or deleted through
// its attribute, and that attribute's descriptor. An index of blocks by identifier built while the number
// was N still holds for every block whose class reads `id` through this descriptor while it is N.
std::uint64_t block_id_version();
PyObject* block_id_descriptor();
// The C++ value of `block` when its class reads and assigns `id` through that descriptor alone (so the
// member is the identifier), or nullptr (another `id`, its own __getattribute__ or __setattr__, an instance
// whose __init__ has not run).
PluginBlock* block_with_counted_id(PyObject* block);
// Assigns the identifier of such a block, counted like an assignment to the attribute.
void assign_counted_block_id(PluginBlock& block, py::object id);

// --- Copy and pickle support for C++ subclasses ------------------------------------------------------

// block.copy(): a deep copy of type(block) whose _isOriginal is false.
py::object block_copy(py::handle self);
// Deep copy with a caller's memo (copy.deepcopy); `markCopy` sets _isOriginal false on the result.
py::object block_deep_copy(py::handle self, py::dict memo, bool markCopy);

py::tuple block_getstate(py::handle self);
// Adds the entries of `dict` to the instance dict of `self`.
void block_install_dict(py::handle self, py::handle dict);
// Applies a pickled state to a fresh T; returns the instance dict to install.
py::dict block_apply_state(PluginBlock& block, py::handle state);

// __getstate__/__setstate__ for a block class T (pickle); like __init__, __setstate__ checks the class
// of the instance it is given.
template <class T, class Class>
void bind_block_pickle(Class& cls) {
    cls.def("__getstate__", [](py::handle self) { return block_getstate(self); });
    // Bound under another function name: pybind11 treats any function named __setstate__ as a
    // constructor, which aborts when given an instance of another bound class.
    py::cpp_function setstate(
        [](py::handle self, py::handle state) {
            py::detail::value_and_holder v_h = block_value_slot(self, typeid(T));
            if (v_h.holder_constructed()) throw py::type_error("__setstate__ on an initialised block");
            auto fresh = std::make_unique<T>();
            py::dict dict = block_apply_state(*fresh, state);
            v_h.value_ptr() = fresh.release();
            init_instance_holder(v_h, InstanceTable::Unlisted);
            block_install_dict(self, dict);
        },
        py::name("setstate"), py::is_method(cls), py::arg("state"));
    py::setattr(cls, "__setstate__", setstate);
}

}  // namespace kelto
