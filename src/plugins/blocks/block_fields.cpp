// The C++ class of a block and its fields: the tables built from KELTO_BLOCK_FIELDS, initial values,
// pickled state, garbage-collector support, copying of the fields, annotations and the attribute reader.
#include "blocks/block_connection.hpp"
#include "blocks/block_internal.hpp"
#include "remote/plugin_remote.hpp"
#include "variables/variable_api.hpp"

namespace kelto {

namespace blocks {

// Built on first call as a function-local static and kept for the process, so each field name is
// interned once and later lookups reuse the same pointers.
const Attrs& attrs() {
    static const Attrs a;
    return a;
}

// Same single-construction pattern as attrs(): the interned keys are created on first use and then
// shared by every caller.
const Keys& keys() {
    static const Keys k;
    return k;
}

const std::vector<Field>& fields() {
    // Expands KELTO_BLOCK_FIELDS once, pairing each interned name with its pointer-to-member, so
    // save_state, load_state, traverse and clear can walk every field generically in the table's
    // order.
    static const std::vector<Field> table = [] {
        std::vector<Field> t;
#define KELTO_FIELD_ENTRY(field, initial, copied, annotation) t.push_back(Field{attrs().field, &PluginBlock::field});
        KELTO_BLOCK_FIELDS(KELTO_FIELD_ENTRY)
#undef KELTO_FIELD_ENTRY
        return t;
    }();
    return table;
}

// Non-const, unlike attrs() and keys(), because the captured OwnMethod entries are filled in after
// construction.
OwnMethods& own() {
    static OwnMethods methods;
    return methods;
}

namespace {

// True when a Python subclass between Py_TYPE(self) and PluginBlock defines one of the block
// attributes in its class body (a class-level value or a property).
bool shadows_fields(PyTypeObject* type) {
    // An exact PluginBlock has no subclass body to inspect, so the MRO walk is skipped.
    if (type == g_types.block) return false;
    PyObject* mro = type->tp_mro;
    // tp_mro is still null on a type that has not been readied; that case is treated as no
    // shadowing.
    if (mro == nullptr) return false;
    const Py_ssize_t n = PyTuple_GET_SIZE(mro);
    // Walks the MRO from the instance's own type toward PluginBlock and stops there, so only
    // classes ahead of PluginBlock count, including mixins placed before it. Example: in `class
    // A(PluginBlock): name = property(...)`, if "name" is in fieldNames, A's dict yields it and
    // the result is true.
    for (Py_ssize_t i = 0; i < n; ++i) {
        auto* cls = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
        if (cls == g_types.block) break;
        PyObject* dict = cls->tp_dict;
        if (dict == nullptr) continue;
        PyObject* key = nullptr;
        PyObject* value = nullptr;
        Py_ssize_t pos = 0;
        while (PyDict_Next(dict, &pos, &key, &value)) {
            // fieldNames must already be set; a failing containment test propagates as a Python
            // exception instead of being read as "not found".
            int found = PySet_Contains(g_types.fieldNames, key);
            if (found < 0) throw py::error_already_set();
            if (found) return true;
        }
    }
    return false;
}

}  // namespace

// block_of raises TypeError for non-blocks. The direct/indirect choice is computed once per
// BlockRef from the type's class bodies.
BlockRef::BlockRef(py::handle self)
    : self_(self), cpp_(&block_of(self)), direct_(!shadows_fields(Py_TYPE(self.ptr()))) {}

py::object BlockRef::get(py::object PluginBlock::* member, PyObject* name) const {
    // The direct path returns a new py::object holding the same Python object as the C++ member.
    if (direct_) return cpp_->*member;
    PyObject* value = PyObject_GetAttr(self_.ptr(), name);
    if (value == nullptr) throw py::error_already_set();
    // PyObject_GetAttr returns a new reference, so it is stolen rather than borrowed to keep the
    // count balanced.
    return py::reinterpret_steal<py::object>(value);
}

void BlockRef::set(py::object PluginBlock::* member, PyObject* name, py::handle value) const {
    if (direct_) {
        // Borrowing adds a reference for the member, and the assignment releases the previous
        // value.
        cpp_->*member = py::reinterpret_borrow<py::object>(value);
        return;
    }
    // Going through setattr lets a subclass property or descriptor for the attribute run instead
    // of bypassing it.
    if (PyObject_SetAttr(self_.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
}

}  // namespace blocks

using namespace blocks;

// ---------------------------------------------------------------------------------------------------
// Fields

PluginBlock::PluginBlock() {
// Each field is assigned its table "initial" expression in table order.
#define KELTO_INITIALISE_FIELD(field, initial, copied, annotation) field = initial;
    KELTO_BLOCK_FIELDS(KELTO_INITIALISE_FIELD)
#undef KELTO_INITIALISE_FIELD
}

PluginBlock::~PluginBlock() = default;

std::unique_ptr<PluginBlock> PluginBlock::shallow_copy() const {
    // The copy constructor copies each py::object member, so the new block refers to the same
    // Python objects (with extra references) rather than copies.
    return std::make_unique<PluginBlock>(*this);
}

void PluginBlock::deep_copy_fields(PluginBlock& copy, BlockCopier& copier) const {
    // Each field is copied according to its table "copied" column (see copy_block_fields).
    copy_block_fields(*this, copy, copier);
}

void PluginBlock::save_state(py::dict& state) const {
    for (const Field& f : fields()) {
        // Every field is stored under its interned attribute name; PyDict_SetItem takes its own
        // reference.
        if (PyDict_SetItem(state.ptr(), f.name, (this->*f.member).ptr()) < 0) throw py::error_already_set();
    }
}

void PluginBlock::load_state(py::dict state) {
    for (const Field& f : fields()) {
        // A key absent from the state leaves that member at its constructor value, so state
        // missing some fields still loads; unknown keys are ignored.
        PyObject* value = PyDict_GetItemWithError(state.ptr(), f.name);
        if (value == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            continue;
        }
        this->*f.member = py::reinterpret_borrow<py::object>(value);
    }
}

int PluginBlock::traverse(visitproc visit, void* arg) const {
    for (const Field& f : fields()) {
        PyObject* value = (this->*f.member).ptr();
        // Null members are skipped. Py_VISIT returns from traverse as soon as visit reports
        // non-zero.
        if (value != nullptr) Py_VISIT(value);
    }
    return 0;
}

void PluginBlock::clear() {
    // Members are reset to None rather than null, so code reading a cleared block still gets a
    // valid object while the references that form cycles are dropped.
    for (const Field& f : fields()) this->*f.member = py::none();
}

py::custom_type_setup block_gc_support() {
    return gc_support<PluginBlock>();
}

// ---------------------------------------------------------------------------------------------------
// Type tests

PluginBlock& block_of(py::handle self) {
    // Raises TypeError naming PluginBlock while g_types.block is still null, before the class is
    // registered.
    return value_of<PluginBlock>(self, g_types.block, "PluginBlock");
}

bool is_plugin_block(py::handle value) {
    // The null check makes these tests return false before registration instead of passing a null
    // type to PyObject_TypeCheck, which also accepts subclasses.
    return g_types.block && PyObject_TypeCheck(value.ptr(), g_types.block);
}
bool is_ghost_block(py::handle value) {
    return g_types.ghost && PyObject_TypeCheck(value.ptr(), g_types.ghost);
}
bool is_plugin_config(py::handle value) {
    return g_types.config && PyObject_TypeCheck(value.ptr(), g_types.config);
}
bool is_note_block(py::handle value) {
    return g_types.note && PyObject_TypeCheck(value.ptr(), g_types.note);
}
bool is_input_block(py::handle value) {
    return g_types.input && PyObject_TypeCheck(value.ptr(), g_types.input);
}

void blocks::register_special_block_type(const char* which, py::handle cls) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    // Any other kind name is ignored without error.
    std::string w(which);
    if (w == "note")
        g_types.note = type;
    else if (w == "ghost")
        g_types.ghost = type;
    else if (w == "config")
        g_types.config = type;
    else if (w == "input")
        g_types.input = type;
}

// ---------------------------------------------------------------------------------------------------
// Copying the fields

BlockCopier::BlockCopier(py::handle original, py::handle copy, py::dict memo)
    : original_(original), copy_(copy), deep_(std::move(memo)) {}

py::object BlockCopier::operator()(py::handle value) {
    // Immutable scalars are returned as the same object without touching the memo; everything else
    // goes to deep_, built from the deepcopy memo.
    if (is_immutable_scalar(value)) return py::reinterpret_borrow<py::object>(value);
    return deep_(value);
}

py::object BlockCopier::variable(py::handle variable) {
    // The memo is checked first so a variable reached through several fields is copied once and
    // its copies stay shared.
    if (py::object done = deep_.remembered(variable)) return done;
    if (!is_plugin_variable(variable)) return (*this)(variable);
    return variable_deep_copy(variable, deep_);
}

py::object BlockCopier::var_pair(py::handle pair) {
    if (py::object done = deep_.remembered(pair)) return done;
    // Non-pairs fall back to the generic deep copy; pairs are copied exactly and remembered so
    // later references reuse the same copy.
    if (!is_block_var_pair(pair)) return (*this)(pair);
    py::object copy = var_pair_copy_exact(pair, deep_);
    deep_.remember(pair, copy);
    return copy;
}

py::object BlockCopier::connection(py::handle connection) {
    if (py::object done = deep_.remembered(connection)) return done;
    if (!is_block_connection(connection)) return (*this)(connection);
    // Origin and destination are copied through var_pair before the connection itself, so the
    // copied connection points at the same pair copies that other fields of this copy receive.
    const auto& c = value_of<BlockConnection>(connection, Py_TYPE(connection.ptr()), "BlockConnection");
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
    // The duplicate is tied to copy_, the new block, not the original, and is remembered so
    // repeated references share it.
    py::object copy = plugin_remote_duplicate(remote, copy_);
    deep_.remember(remote, copy);
    return copy;
}

namespace {

py::object copy_list_with(py::handle list, BlockCopier& copier, py::object (BlockCopier::*each)(py::handle)) {
    // Only exact lists get per-item treatment; list subclasses, None or other values take the
    // generic deep copy. Example: [v, v] becomes [c, c] because the memo returns c twice.
    if (!PyList_CheckExact(list.ptr())) return copier(list);
    py::list result;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.ptr()); ++i) {
        py::object item = (copier.*each)(PyList_GET_ITEM(list.ptr(), i));
        if (PyList_Append(result.ptr(), item.ptr()) < 0) throw py::error_already_set();
    }
    return result;
}

py::object copy_group_map(py::handle groups, BlockCopier& copier) {
    // Keys take the generic copy, so string keys stay the same objects, while values go through
    // the variable rule.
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
    if (g_types.enumType == nullptr) return false;
    // A non-zero-one result is an error from isinstance (for instance, from a custom
    // __instancecheck__), which is raised.
    int result = PyObject_IsInstance(value.ptr(), g_types.enumType);
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

// One function per way of copying a field, named after the table's column.
py::object copy_field_value(py::handle value, BlockCopier& copier) {
    return copier(value);
}
py::object copy_field_shared(py::handle value, BlockCopier&) {
    // The same object ends up in both blocks.
    return py::reinterpret_borrow<py::object>(value);
}
py::object copy_field_variables(py::handle value, BlockCopier& copier) {
    return copy_list_with(value, copier, &BlockCopier::variable);
}
py::object copy_field_connections(py::handle value, BlockCopier& copier) {
    return copy_list_with(value, copier, &BlockCopier::connection);
}
py::object copy_field_groups(py::handle value, BlockCopier& copier) {
    return copy_group_map(value, copier);
}
py::object copy_field_remote(py::handle value, BlockCopier& copier) {
    return copier.remote(value);
}
py::object copy_field_type(py::handle value, BlockCopier& copier) {
    // Enum members stay identical in the copy so identity comparisons with them still hold; other
    // values are deep-copied.
    return is_enum_member(value) ? py::reinterpret_borrow<py::object>(value) : copier(value);
}

}  // namespace

void copy_block_fields(const PluginBlock& from, PluginBlock& to, BlockCopier& copier) {
// Picks copy_field_<copied column> per field; for example, a field whose column is `remote` goes
// through copy_field_remote. Fields run in table order and share one memo, so objects seen by
// earlier fields are reused by later ones.
#define KELTO_COPY_FIELD(field, initial, copied, annotation) to.field = copy_field_##copied(from.field, copier);
    KELTO_BLOCK_FIELDS(KELTO_COPY_FIELD)
#undef KELTO_COPY_FIELD
}

// ---------------------------------------------------------------------------------------------------
// Annotations

namespace blocks {

namespace {

// The typing objects that the table's annotation column names.
struct AnnotationTypes {
    py::object boolean, text, real, dict, optional_int, optional_text, optional_dict, list_of_float, list_of_dicts,
        dict_of_any, connections, flow, remote, none;
};

// `none` is left default-constructed (a null object), which is how block_annotations skips fields
// annotated with it. Flow is given as the string "Flow", a forward reference.
AnnotationTypes annotation_types(py::module_& m) {
    py::module_ typing = py::module_::import("typing");
    py::handle strType = reinterpret_cast<PyObject*>(&PyUnicode_Type);
    py::handle dictType = reinterpret_cast<PyObject*>(&PyDict_Type);
    py::handle floatType = reinterpret_cast<PyObject*>(&PyFloat_Type);
    py::object List = typing.attr("List");
    py::object Dict = typing.attr("Dict");
    py::object Union = typing.attr("Union");
    py::object strToAny = Dict[py::make_tuple(strType, typing.attr("Any"))];
    AnnotationTypes t;
    t.boolean = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBool_Type));
    t.text = py::reinterpret_borrow<py::object>(strType);
    t.real = py::reinterpret_borrow<py::object>(floatType);
    t.dict = py::reinterpret_borrow<py::object>(dictType);
    t.optional_int = typing.attr("Optional")[reinterpret_cast<PyObject*>(&PyLong_Type)];
    t.optional_text = Union[py::make_tuple(py::none(), strType)];
    t.optional_dict = Union[py::make_tuple(py::none(), dictType)];
    t.list_of_float = List[floatType];
    t.list_of_dicts = List[strToAny];
    t.dict_of_any = strToAny;
    // Requires BlockConnection and PluginRemote to already be attributes of m; otherwise attr
    // raises AttributeError.
    t.connections = List[m.attr("BlockConnection")];
    t.flow = py::str("Flow");
    t.remote = m.attr("PluginRemote");
    return t;
}

}  // namespace

py::dict block_annotations(py::module_& m) {
    const AnnotationTypes types = annotation_types(m);
    py::dict annotations;
#define KELTO_ANNOTATE_FIELD(field, initial, copied, annotation) \
    if (types.annotation) annotations[attrs().field] = types.annotation;
    KELTO_BLOCK_FIELDS(KELTO_ANNOTATE_FIELD)
#undef KELTO_ANNOTATE_FIELD
    return annotations;
}

}  // namespace blocks

}  // namespace kelto
