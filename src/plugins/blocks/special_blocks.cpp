// The special kinds of block: NoteBlock (a note on the canvas), GhostBlock (stands for a missing
// block), PluginConfig (configuration values of a plugin) and InputBlock (asks the user for a value).
#include "blocks/block_internal.hpp"
#include "common/argcheck.hpp"
#include "common/errors.hpp"
#include "register.hpp"
#include "variables/variable_api.hpp"

namespace kelto {

using namespace blocks;

namespace {

// The logs text of every ghost block: the constructor sets it, and _toDict writes it back before
// each encode, so a ghost always serialises with error true and this message even after a caller
// changed those attributes.
const char* const kGhostLogs = "Missing or unavailable block.";

// Adds one member, contents, to the base fields; each override below runs the PluginBlock version
// first and then handles contents, so copy(), deepcopy, pickle and the garbage collector see it
// alongside the base fields.
struct NoteBlock : PluginBlock {
    NoteBlock() : contents(py::str("")) {}
    py::object contents;

    // shallow_copy must produce a NoteBlock so that the static_cast in deep_copy_fields is valid.
    std::unique_ptr<PluginBlock> shallow_copy() const override { return std::make_unique<NoteBlock>(*this); }
    void deep_copy_fields(PluginBlock& copy, BlockCopier& copier) const override {
        copy_block_fields(*this, copy, copier);
        // contents is deep-copied with the same memo as the base fields, so an object shared
        // between them is copied once.
        static_cast<NoteBlock&>(copy).contents = copier(contents);
    }
    void save_state(py::dict& state) const override {
        PluginBlock::save_state(state);
        state["contents"] = contents;
    }
    void load_state(py::dict state) override {
        PluginBlock::load_state(state);
        // A state pickled without contents leaves the fresh block's empty-string initial value in
        // place.
        if (state.contains("contents")) contents = state["contents"];
    }
    int traverse(visitproc visit, void* arg) const override {
        if (int result = PluginBlock::traverse(visit, arg)) return result;
        return visit_all(visit, arg, contents);
    }
    void clear() override {
        PluginBlock::clear();
        // Replacing contents with None drops the reference so that the collector can break cycles
        // through it.
        contents = py::none();
    }
};

struct GhostBlock : PluginBlock {
    // These values are set in C++ before block_init runs; register_ghost_block reads blockLogs
    // back from the instance and passes it on as the description.
    GhostBlock() {
        error = py::bool_(true);
        blockLogs = py::str(kGhostLogs);
    }
    std::unique_ptr<PluginBlock> shallow_copy() const override { return std::make_unique<GhostBlock>(*this); }
};

struct PluginConfig : PluginBlock {
    // PluginConfig and InputBlock, like GhostBlock, add no members, so only shallow_copy is
    // overridden to keep the copy's C++ type, and the base copy, state and collector methods cover
    // every field.
    std::unique_ptr<PluginBlock> shallow_copy() const override { return std::make_unique<PluginConfig>(*this); }
};

struct InputBlock : PluginBlock {
    std::unique_ptr<PluginBlock> shallow_copy() const override { return std::make_unique<InputBlock>(*this); }
};

// Looks up a member of the SDK's PluginBlockTypes enumeration by name on each call, for example
// "NOTE" for a note.
py::object block_type(const char* member) {
    return sdk_attr("PluginBlockTypes").attr(member);
}

PyTypeObject* g_note = nullptr;

}  // namespace

void register_note_block(py::module_& m) {
    py::class_<NoteBlock, PluginBlock> cls(m, "NoteBlock", py::dynamic_attr(), block_gc_support(),
                                           "A block used to write notes in the flow.");
    def_block_init(
        cls,
        [](py::handle self, py::object name, py::object description, py::object id) {
            // Adoption comes first so that the attribute lookups made inside block_init find a
            // usable instance; a note passes no action, variables, inputs, groups or outputs.
            adopt_new_block<NoteBlock>(self);
            block_init(self, std::move(name), std::move(description), py::none(), py::list(), py::list(), py::list(),
                       py::list(), block_type("NOTE"), std::move(id), py::none(), py::none(), py::none());
        },
        py::arg("name"), py::arg("description"), py::arg("id") = py::none());
    g_note = reinterpret_cast<PyTypeObject*>(cls.ptr());
    def_member_attribute<NoteBlock, &NoteBlock::contents>(cls, "contents");
    py::dict annotations;
    // The class-level annotation declares contents as a str.
    annotations["contents"] = py::handle(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    setattr(cls, "__annotations__", annotations);
    cls.def("__call__", [](py::handle, py::args, py::kwargs) -> py::object {
        raise_message(PyExc_Exception, "Cannot execute a note block.");
    });
    // The base full form, completed by the object's own _minimalEncode, gains a contents key read
    // through attribute lookup.
    cls.def("_toDict", [](py::handle self) {
        py::object d = block_to_dict_base(self);
        d[py::str("contents")] = py::handle(self).attr("contents");
        return d;
    });
    cls.def(
        "_parseInternalVariables",
        [](py::handle self, py::handle blockJSON) {
            require_dict(blockJSON, "blockJSON");
            // contents is read from blockJSON, falling back to keys().empty when the key is
            // absent, and is set before the base parsing runs.
            self.attr("contents") = dict_get(blockJSON, keys().contents, keys().empty);
            block_parse_internal_variables_base(self, blockJSON);
        },
        py::arg("blockJSON"));
    bind_block_pickle<NoteBlock>(cls);
    register_special_block_type("note", cls);
}

void register_ghost_block(py::module_& m) {
    py::class_<GhostBlock, PluginBlock> cls(m, "GhostBlock", py::dynamic_attr(), block_gc_support(),
                                            "A block used to represent missing or unavailable blocks in a flow.");
    def_block_init(
        cls,
        [](py::handle self, py::object id) {
            adopt_new_block<GhostBlock>(self);
            // The id must be a str; it serves as both the name and the identifier of the ghost.
            require_str(id, "id");
            py::object logs = self.attr("blockLogs");
            block_init(self, id, logs, py::none(), py::list(), py::list(), py::list(), py::list(), block_type("GHOST"),
                       id, py::none(), py::none(), py::none());
        },
        py::arg("id"));
    // Replaces the base _parseID: the identifier is returned unchanged once it is known to be a
    // str.
    cls.def(
        "_parseID",
        [](py::handle, py::object id) {
            require_str(id, "id");
            return id;
        },
        py::arg("id"));
    cls.def("__call__", [](py::handle, py::args, py::kwargs) -> py::object {
        raise_message(PyExc_Exception, "Cannot execute a ghost block.");
    });
    cls.def("_toDict", [](py::handle self) {
        // Restores the ghost's error flag and logs so that the encoded form always marks it as
        // missing.
        self.attr("error") = py::bool_(true);
        self.attr("blockLogs") = py::str(kGhostLogs);
        return block_to_dict_base(self);
    });
    bind_block_pickle<GhostBlock>(cls);
    register_special_block_type("ghost", cls);
}

void register_plugin_config(py::module_& m) {
    py::class_<PluginConfig, PluginBlock> cls(m, "PluginConfig", py::dynamic_attr(), block_gc_support(),
                                              "A configuration block of a plugin, shown on its configuration page.");
    def_block_init(
        cls,
        [](py::handle self, py::object name, py::object description, py::object action, py::object variables,
           py::object id) {
            adopt_new_block<PluginConfig>(self);
            require_list(variables, "variables");
            // PyList_GET_SIZE is used only after require_list has confirmed a list; an empty
            // variables list is rejected before block_init.
            if (PyList_GET_SIZE(variables.ptr()) == 0) {
                raise_message(PyExc_Exception, "A PluginConfig must have at least one variable.");
            }
            block_init(self, std::move(name), std::move(description), std::move(action), std::move(variables),
                       py::list(), py::list(), py::list(), block_type("CONFIG"), std::move(id), py::none(), py::none(),
                       py::none());
        },
        py::arg("name"), py::arg("description"), py::arg("action") = py::none(), py::arg("variables") = py::list(),
        py::arg("id") = py::none());
    bind_block_pickle<PluginConfig>(cls);
    register_special_block_type("config", cls);
}

void register_input_block(py::module_& m) {
    py::class_<InputBlock, PluginBlock> cls(m, "InputBlock", py::dynamic_attr(), block_gc_support(),
                                            "A block that asks the user for a value and passes it on as its output.");
    def_block_init(
        cls,
        [](py::handle self, py::object name, py::object description, py::object variable, py::object output,
           py::object action, py::object id, py::object externalURL, py::object category, py::object color) {
            adopt_new_block<InputBlock>(self);
            // The variable must be a single PluginVariable, not a list; the block's name appears
            // in the error text through text_of.
            if (!is_plugin_variable(variable)) {
                raise_message(PyExc_Exception, "The input variable of block " + text_of(name) +
                                                   " must be a single PluginVariable instance.");
            }
            // A missing output falls back to the input variable itself, so InputBlock("n", "d", v)
            // ends with variables [v] and outputs [v].
            py::list outputs = list_of(output.is_none() ? variable : output);
            block_init(self, std::move(name), std::move(description), std::move(action), list_of(variable), py::list(),
                       py::list(), outputs, block_type("INPUT"), std::move(id), std::move(externalURL),
                       std::move(category), std::move(color));
        },
        py::arg("name"), py::arg("description"), py::arg("variable"), py::arg("output") = py::none(),
        py::arg("action") = py::none(), py::arg("id") = py::none(), py::arg("externalURL") = py::none(),
        py::arg("category") = py::none(), py::arg("color") = py::none());
    // inputs is the block's variables attribute under another name.
    cls.def_property_readonly("inputs", [](py::handle self) { return self.attr("variables"); });
    cls.def("__call__", [](py::handle self, py::args args, py::kwargs kwargs) -> py::object {
        BlockRef ref(self);
        // When an action is set, the base call runs it and returns the outputs.
        if (!KELTO_GET(ref, action).is_none()) return block_call_base(self, std::move(args), std::move(kwargs));
        py::object inputs = self.attr("inputs");
        py::object setOutput = self.attr("setOutput");
        // Without an action, each pair from inputs.items() is passed to setOutput as identifier
        // and value, so the input's values become the outputs unchanged.
        for (py::handle item : inputs.attr("items")()) setOutput(item[py::int_(0)], item[py::int_(1)]);
        return self.attr("outputs");
    });
    bind_block_pickle<InputBlock>(cls);
    register_special_block_type("input", cls);
}

}  // namespace kelto
