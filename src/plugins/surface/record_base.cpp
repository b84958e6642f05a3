// KeltoPydanticModel: a pydantic BaseModel subclass declaring no fields, with two operations of its own.
// update() copies another record's values in without validation; toDict() gives the JSON-ready form
// that flow documents store.
#include "surface/record_base.hpp"

#include "common/argcheck.hpp"
#include "register.hpp"

#include <utility>
#include <vector>

namespace kelto {

namespace {
// The class lives as long as the interpreter (module classes are never unloaded).
PyObject* g_modelClass = nullptr;
}  // namespace

py::handle kelto_pydantic_model_class() {
    return g_modelClass;
}

py::object make_model_class(const char* name, py::tuple bases, py::dict ns, py::handle module) {
    ns["__module__"] = module.attr("__name__");
    ns["__qualname__"] = name;
    py::object baseModel = py::module_::import("pydantic").attr("BaseModel");
    py::handle metaclass = reinterpret_cast<PyObject*>(Py_TYPE(baseModel.ptr()));
    return metaclass(name, bases, ns);
}

void record_update(py::handle self, py::handle newValues) {
    require_instance(newValues, kelto_pydantic_model_class(), "newValues", "KeltoPydanticModel");
    // The plain dump: field names as keys, nested records as dicts, other values as they are.
    py::object dump = newValues.attr("model_dump")();
    py::object dict = py::reinterpret_steal<py::object>(PyObject_GenericGetDict(self.ptr(), nullptr));
    if (!dict) throw py::error_already_set();
    if (PyDict_Update(dict.ptr(), dump.ptr()) < 0) throw py::error_already_set();
}

namespace {

// Classes with a builder, and every class asked about since: (class, builder or nullptr). Kept short: a
// program making record classes without end gets the JSON round trip for the ones past the limit. The
// classes are strong references never released (these tables outlive the interpreter).
std::vector<std::pair<PyObject*, RecordDictBuilder>> g_builders;
std::vector<std::pair<PyObject*, RecordDictBuilder>> g_decided;
constexpr std::size_t kMaxDecided = 256;

bool same_value(py::handle a, py::handle b) {
    const int equal = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (equal < 0) throw py::error_already_set();
    return equal != 0;
}

// Whether the subclass `cls` of `base` serializes exactly as `base` does.
bool serializes_as(py::handle cls, py::handle base) {
    if (!cls.attr("model_dump_json").is(base.attr("model_dump_json"))) return false;
    if (!same_value(cls.attr("model_config"), base.attr("model_config"))) return false;
    py::object decorators = cls.attr("__pydantic_decorators__");
    for (const char* kind : {"field_serializers", "model_serializers", "computed_fields"}) {
        if (py::len(decorators.attr(kind)) != 0) return false;
    }
    py::dict fields = cls.attr("model_fields");
    py::dict baseFields = base.attr("model_fields");
    if (fields.size() != baseFields.size()) return false;
    for (auto [name, info] : baseFields) {
        if (!fields.contains(name)) return false;
        py::object mine = fields[name];
        if (!same_value(mine.attr("alias"), info.attr("alias")) ||
            !same_value(mine.attr("annotation"), info.attr("annotation")) ||
            !same_value(mine.attr("exclude"), info.attr("exclude"))) {
            return false;
        }
        py::list metadata = mine.attr("metadata");
        py::list baseMetadata = info.attr("metadata");
        if (metadata.size() != baseMetadata.size()) return false;
        for (std::size_t i = 0; i < metadata.size(); ++i) {
            if (!metadata[i].is(baseMetadata[i])) return false;
        }
    }
    return true;
}

RecordDictBuilder decide(PyTypeObject* type) {
    py::handle cls(reinterpret_cast<PyObject*>(type));
    RecordDictBuilder found = nullptr;
    for (const auto& [base, build] : g_builders) {
        if (cls.ptr() == base) {
            found = build;
            break;
        }
        const int sub = PyObject_IsSubclass(cls.ptr(), base);
        if (sub < 0) throw py::error_already_set();
        if (sub && serializes_as(cls, base)) {
            found = build;
            break;
        }
    }
    if (g_decided.size() < kMaxDecided) g_decided.emplace_back(Py_NewRef(cls.ptr()), found);
    return found;
}

RecordDictBuilder builder_for(PyTypeObject* type) {
    for (const auto& [cls, build] : g_decided) {
        if (cls == reinterpret_cast<PyObject*>(type)) return build;
    }
    return decide(type);
}

}  // namespace

void set_record_dict_builder(py::handle cls, RecordDictBuilder build) {
    g_builders.emplace_back(Py_NewRef(cls.ptr()), build);
    for (auto& decided : g_decided) Py_DECREF(decided.first);
    g_decided.clear();
}

py::object record_to_dict(py::handle self) {
    if (RecordDictBuilder build = builder_for(Py_TYPE(self.ptr()))) {
        py::object built = build(self);
        if (built) return built;
    }
    py::object text = self.attr("model_dump_json")(py::arg("by_alias") = true);
    return py::module_::import("json").attr("loads")(text);
}

void register_kelto_pydantic_model(py::module_& m) {
    py::object baseModel = py::module_::import("pydantic").attr("BaseModel");
    py::dict ns;
    ns["__doc__"] = "Base of the SDK's validated records: a pydantic model with update() and toDict().";
    py::object cls = make_model_class("KeltoPydanticModel", py::make_tuple(baseModel), ns, m);

    // pydantic reads methods from the class namespace only when it builds the class; these are attached
    // afterwards so that they are ordinary methods, never fields.
    setattr(cls, "update",
            py::cpp_function(
                [](py::handle self, py::handle newValues) { record_update(self, newValues); }, py::name("update"),
                py::is_method(cls), py::arg("newValues"),
                py::doc("Copies every field value of newValues into this record, without validating them again.")));
    setattr(
        cls, "toDict",
        py::cpp_function([](py::handle self) { return record_to_dict(self); }, py::name("toDict"), py::is_method(cls),
                         py::doc("The record as a JSON-ready dict, keys written under the fields' aliases.")));

    g_modelClass = cls.inc_ref().ptr();
    m.attr("KeltoPydanticModel") = cls;
}

}  // namespace kelto
