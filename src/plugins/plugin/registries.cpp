// Block and page registries of a Plugin. Registration qualifies each identifier with the plugin's
// identifier (plugin id + "." + own id, spaces turned into "_", lower-cased) and refuses a second entry
// with the same qualified identifier.
#include "plugin/registries.hpp"

#include "common/errors.hpp"
#include "blocks/plugin_block.hpp"
#include "plugin/plugin.hpp"
#include "surface/attributes.hpp"
#include "surface/fast_method.hpp"
#include "surface/logging.hpp"

namespace kelto {

bool is_sdk_instance(py::handle value, PyObject* className) {
    return isinstance_of(value, sdk_attr(className));
}

py::object find_by_id(py::handle registry, py::handle id) {
    static PyObject* const kId = interned("id");
    for (py::handle entry : registry) {
        py::object entryId = entry.attr(kId);
        const int equal = PyObject_RichCompareBool(entryId.ptr(), id.ptr(), Py_EQ);
        if (equal < 0) throw py::error_already_set();
        if (equal) return py::reinterpret_borrow<py::object>(entry);
    }
    return py::object();
}

namespace {

// Looks `id` up in a registry the way registration does: a failing lookup counts as "not found".
bool registered(py::handle registry, py::handle id) {
    try {
        return static_cast<bool>(find_by_id(registry, id));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        return false;
    }
}

[[noreturn]] void raise_not_found(py::handle id, const char* kind) {
    raise_message(PyExc_Exception, std::string(kind) + " " + text_of(id) + " not found.");
}

py::object get_registered(py::handle registry, py::handle id, const char* kind) {
    py::object found = find_by_id(registry, id);
    if (!found) raise_not_found(id, kind);
    return found;
}

py::object get_block(Plugin& plugin, py::handle id) {
    Py_ssize_t position = 0;
    switch (plugin.blockIndex.lookup(plugin.blocks, id, position)) {
        case RegistryIndex::Result::Found:
            return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(plugin.blocks.ptr(), position));
        case RegistryIndex::Result::Missing: raise_not_found(id, "Block");
        case RegistryIndex::Result::Unindexed: break;
    }
    return get_registered(plugin.blocks, id, "Block");
}

// Whether a block is registered under `id`, the way registration asks: through the index when it
// answers, otherwise by scanning (where a failing lookup counts as "not found").
bool block_registered(Plugin& plugin, py::handle id) {
    Py_ssize_t position = 0;
    switch (plugin.blockIndex.lookup(plugin.blocks, id, position)) {
        case RegistryIndex::Result::Found: return true;
        case RegistryIndex::Result::Missing: return false;
        case RegistryIndex::Result::Unindexed: break;
    }
    return registered(plugin.blocks, id);
}

void add_block(Plugin& plugin, py::handle block) {
    static PyObject* const kGhostBlock = interned("GhostBlock");
    static PyObject* const kPluginConfig = interned("PluginConfig");
    static PyObject* const kPluginBlock = interned("PluginBlock");
    const InstanceCheck isinstance(block);
    if (isinstance.of(sdk_attr(kGhostBlock))) {
        log::error("Cannot add a GhostBlock to the plugin as a block.");
        return;
    }
    if (isinstance.of(sdk_attr(kPluginConfig))) {
        log::error("Cannot add a PluginConfig to the plugin as a block. Use addConfig instead of addBlock.");
        return;
    }
    if (!isinstance.of(sdk_attr(kPluginBlock))) return;
    static PyObject* const kId = interned("id");
    // A block whose identifier is its C++ member (nearly all) is read and renamed directly.
    PluginBlock* value = block_with_counted_id(block.ptr());
    py::object ownId = value != nullptr && value->id ? value->id : block.attr(kId);
    py::object qualified = qualify_identifier(plugin.id, ".", ownId);
    // Renaming a block that is not registered leaves the index current. A block no index ever recorded
    // is in none; otherwise it is not registered when the index finds no entry under its identifier.
    Py_ssize_t position = 0;
    const bool outside = (value != nullptr && !value->registryMark.recorded()) ||
                         plugin.blockIndex.lookup(plugin.blocks, ownId, position) == RegistryIndex::Result::Missing;
    const std::uint64_t renames = block_id_version();
    // The block carries its qualified identifier from here on, also when it is refused as a duplicate.
    if (value != nullptr) {
        assign_counted_block_id(*value, qualified);
    } else {
        block.attr(kId) = qualified;
    }
    if (outside) plugin.blockIndex.renamed_outside(renames);
    if (block_registered(plugin, qualified)) {
        log::warning("Block with ID '%s' already exists. Skipping.", qualified);
        return;
    }
    plugin.blocks.append(block);
    plugin.blockIndex.appended(plugin.blocks, block, qualified);
}

void add_page(Plugin& plugin, py::object page) {
    static PyObject* const kPluginPage = interned("PluginPage");
    if (!is_sdk_instance(page, kPluginPage)) return;
    static PyObject* const kId = interned("id");
    py::object qualified = qualify_identifier(plugin.id, ".", page.attr(kId));
    page.attr(kId) = qualified;
    if (registered(plugin.pages, qualified)) return;
    plugin.pages.append(page);
}

// addBlock and getBlock are the calls made once per block of every plugin and once per placement of a
// flow: they are fast methods.
constexpr FastMethod kAddBlock{"addBlock", "block", [](PyObject* self, py::handle block) {
                                   add_block(attribute_value_of<Plugin>(self, bound_type<Plugin>()), block);
                                   return py::object(py::none());
                               }};
constexpr FastMethod kGetBlock{"getBlock", "id", [](PyObject* self, py::handle id) {
                                   return get_block(attribute_value_of<Plugin>(self, bound_type<Plugin>()), id);
                               }};

// Every attribute of the object, in dir() order, read with getattr (properties are evaluated).
template <class Visit>
void for_each_attribute(py::object self, Visit visit) {
    py::object names = py::module_::import("builtins").attr("dir")(self);
    for (py::handle name : names) {
        visit(name, [&] { return self.attr(name); });
    }
}

}  // namespace

void bind_registries(PluginClass& cls) {
    def_fast_method<kAddBlock>(cls, "Registers a block of the plugin.");
    cls.def(
        "_addBlocks",
        [](py::object self) {
            py::object addBlock = self.attr("addBlock");
            for_each_attribute(self, [&](py::handle name, auto read) {
                log::debug("Checking attribute %s", name);
                py::object value = read();
                log::debug("Attribute type: %s", py::type::handle_of(value));
                addBlock(value);
            });
        },
        "Registers every block held as an attribute of the plugin.");
    def_fast_method<kGetBlock>(cls, "The registered block with this (qualified) identifier.");
    cls.def("getBlocks", [](Plugin& plugin) { return plugin.blocks; }, "The registered blocks (the registry itself).");
    cls.def_property_readonly(
        "blocks", [](py::object self) { return self.attr("getBlocks")(); }, "The registered blocks.");

    cls.def("addPage", &add_page, py::arg("page"), "Registers an extension page of the plugin.");
    cls.def(
        "_addPages",
        [](py::object self) {
            py::object addPage = self.attr("addPage");
            for_each_attribute(self, [&](py::handle, auto read) { addPage(read()); });
        },
        "Registers every page held as an attribute of the plugin.");
    cls.def(
        "getPage", [](Plugin& plugin, py::object id) { return get_registered(plugin.pages, id, "Page"); },
        py::arg("id"), "The registered page with this (qualified) identifier.");
    cls.def("getPages", [](Plugin& plugin) { return plugin.pages; }, "The registered pages (the registry itself).");
    cls.def_property_readonly(
        "pages", [](py::object self) { return self.attr("getPages")(); }, "The registered pages.");
}

}  // namespace kelto
