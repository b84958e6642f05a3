// The registry list (a list subclass that counts its changes) and the identifier index of a registry.
//
// Plugin code receives the registry list itself from getBlocks() and may append to it, remove from it,
// or rename a block it holds. The index is therefore keyed to the list's version number (a fresh number
// from one counter shared by every registry list, so that a list made at the address of a freed one
// never matches an old index) and to the number of block renames; a lookup rebuilds it when either moved.
#include "plugin/registry_index.hpp"

#include "blocks/plugin_block.hpp"

#include <array>
#include <cstddef>

namespace kelto {

namespace {

struct RegistryListObject {
    PyListObject list;
    std::uint64_t version;
};

std::uint64_t g_listVersions = 0;
PyTypeObject* g_registryListType = nullptr;

void touch(PyObject* self) {
    reinterpret_cast<RegistryListObject*>(self)->version = ++g_listVersions;
}

bool is_registry_list(PyObject* object) {
    return g_registryListType != nullptr && Py_TYPE(object) == g_registryListType;
}

// The list methods that change a list, forwarded to list's own after counting the change (before and
// after, as sort and a key function may look at the list while it runs).
constexpr std::array<const char*, 8> kChangingMethods = {"append", "insert", "extend", "pop",
                                                         "remove", "clear",  "sort",   "reverse"};

template <std::size_t I>
PyObject* forward_method(PyObject* self, PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames) {
    // Read through attribute lookup: from Python 3.12 on, a builtin type's tp_dict is not filled in.
    static PyObject* const base =
        PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyList_Type), kChangingMethods[I]);
    if (base == nullptr) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_SystemError, "list.%s is missing", kChangingMethods[I]);
        return nullptr;
    }
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    const Py_ssize_t total = nargs + (kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0);
    if (total > 7) {
        PyErr_Format(PyExc_TypeError, "%s() takes too many arguments", kChangingMethods[I]);
        return nullptr;
    }
    std::array<PyObject*, 8> stack{};
    stack[0] = self;
    for (Py_ssize_t i = 0; i < total; ++i) stack[static_cast<std::size_t>(i) + 1] = args[i];
    touch(self);
    PyObject* result = PyObject_Vectorcall(base, stack.data(), static_cast<std::size_t>(nargs) + 1, kwnames);
    touch(self);
    return result;
}

int registry_ass_subscript(PyObject* self, PyObject* key, PyObject* value) {
    touch(self);
    return PyList_Type.tp_as_mapping->mp_ass_subscript(self, key, value);
}

int registry_ass_item(PyObject* self, Py_ssize_t index, PyObject* value) {
    touch(self);
    return PyList_Type.tp_as_sequence->sq_ass_item(self, index, value);
}

PyObject* registry_inplace_concat(PyObject* self, PyObject* other) {
    touch(self);
    return PyList_Type.tp_as_sequence->sq_inplace_concat(self, other);
}

PyObject* registry_inplace_repeat(PyObject* self, Py_ssize_t count) {
    touch(self);
    return PyList_Type.tp_as_sequence->sq_inplace_repeat(self, count);
}

int registry_init(PyObject* self, PyObject* args, PyObject* kwargs) {
    touch(self);
    return PyList_Type.tp_init(self, args, kwargs);
}

void registry_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyList_Type.tp_dealloc(self);
    Py_DECREF(type);
}

// copy.copy, copy.deepcopy and pickle see a plain list with the same entries.
PyObject* registry_reduce_ex(PyObject* self, PyObject*) {
    PyObject* items = PyList_GetSlice(self, 0, PyList_GET_SIZE(self));
    if (items == nullptr) return nullptr;
    return Py_BuildValue("(O(N))", reinterpret_cast<PyObject*>(&PyList_Type), items);
}

template <std::size_t... I>
std::array<PyMethodDef, sizeof...(I) + 2> method_table(std::index_sequence<I...>) {
    return {{{kChangingMethods[I], reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&forward_method<I>)),
              METH_FASTCALL | METH_KEYWORDS, nullptr}...,
             {"__reduce_ex__", registry_reduce_ex, METH_O, nullptr},
             {nullptr, nullptr, 0, nullptr}}};
}

PyTypeObject* registry_list_type() {
    if (g_registryListType != nullptr) return g_registryListType;
    static auto methods = method_table(std::make_index_sequence<kChangingMethods.size()>());
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>("The blocks registered with a plugin (a list).")},
        {Py_tp_methods, methods.data()},
        {Py_tp_init, reinterpret_cast<void*>(&registry_init)},
        {Py_tp_dealloc, reinterpret_cast<void*>(&registry_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(PyList_Type.tp_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(PyList_Type.tp_clear)},
        {Py_mp_ass_subscript, reinterpret_cast<void*>(&registry_ass_subscript)},
        {Py_sq_ass_item, reinterpret_cast<void*>(&registry_ass_item)},
        {Py_sq_inplace_concat, reinterpret_cast<void*>(&registry_inplace_concat)},
        {Py_sq_inplace_repeat, reinterpret_cast<void*>(&registry_inplace_repeat)},
        {0, nullptr},
    };
    static PyType_Spec spec = {"KeltoAPI.plugins.RegistryList", static_cast<int>(sizeof(RegistryListObject)), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, slots};
    py::object bases = py::make_tuple(py::handle(reinterpret_cast<PyObject*>(&PyList_Type)));
    PyObject* type = PyType_FromSpecWithBases(&spec, bases.ptr());
    if (type == nullptr) throw py::error_already_set();
    g_registryListType = reinterpret_cast<PyTypeObject*>(type);
    return g_registryListType;
}

}  // namespace

py::list make_registry_list() {
    PyObject* list = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(registry_list_type()));
    if (list == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(list);
}

bool RegistryIndex::current(py::handle registry) const {
    return list_ == registry.ptr() && listVersion_ == reinterpret_cast<RegistryListObject*>(registry.ptr())->version &&
           idVersion_ == block_id_version();
}

void RegistryIndex::rebuild(py::handle registry) {
    list_ = registry.ptr();
    listVersion_ = reinterpret_cast<RegistryListObject*>(registry.ptr())->version;
    idVersion_ = block_id_version();
    usable_ = false;
    positions_ = py::dict();
    const Py_ssize_t size = PyList_GET_SIZE(registry.ptr());
    for (Py_ssize_t i = 0; i < size; ++i) {
        // Identifiers are read from the C++ members: no Python code runs that could change them meanwhile.
        PluginBlock* block = block_with_counted_id(PyList_GET_ITEM(registry.ptr(), i));
        if (block == nullptr || !block->id || !PyUnicode_CheckExact(block->id.ptr())) return;
        py::object position = py::reinterpret_steal<py::object>(PyLong_FromSsize_t(i));
        if (!position || PyDict_SetDefault(positions_.ptr(), block->id.ptr(), position.ptr()) == nullptr) {
            throw py::error_already_set();
        }
        block->registryMark.record();
    }
    usable_ = true;
}

RegistryIndex::Result RegistryIndex::lookup(py::handle registry, py::handle id, Py_ssize_t& position) {
    if (!is_registry_list(registry.ptr()) || !PyUnicode_CheckExact(id.ptr())) return Result::Unindexed;
    if (!current(registry)) rebuild(registry);
    if (!usable_) return Result::Unindexed;
    PyObject* found = PyDict_GetItemWithError(positions_.ptr(), id.ptr());
    if (found == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return Result::Missing;
    }
    position = PyLong_AsSsize_t(found);
    // The entry found is checked against the list once more: still there, still a block whose identifier
    // is its member, and still under this identifier.
    if (position < PyList_GET_SIZE(registry.ptr())) {
        const PluginBlock* block = block_with_counted_id(PyList_GET_ITEM(registry.ptr(), position));
        PyObject* entryId = block == nullptr ? nullptr : block->id.ptr();
        if (entryId != nullptr && PyUnicode_CheckExact(entryId) &&
            (entryId == id.ptr() || PyUnicode_Compare(entryId, id.ptr()) == 0)) {
            return Result::Found;
        }
    }
    list_ = nullptr;
    return Result::Unindexed;
}

void RegistryIndex::renamed_outside(std::uint64_t versionBefore) {
    if (idVersion_ == versionBefore && block_id_version() == versionBefore + 1) idVersion_ = block_id_version();
}

void RegistryIndex::appended(py::handle registry, py::handle block, py::handle id) {
    PluginBlock* value = block_with_counted_id(block.ptr());
    if (!usable_ || !current(registry) || value == nullptr || !PyUnicode_CheckExact(id.ptr())) {
        list_ = nullptr;
        return;
    }
    value->registryMark.record();
    py::object position = py::reinterpret_steal<py::object>(PyLong_FromSsize_t(PyList_GET_SIZE(registry.ptr()) - 1));
    if (!position || PyDict_SetDefault(positions_.ptr(), id.ptr(), position.ptr()) == nullptr) {
        throw py::error_already_set();
    }
}

}  // namespace kelto
