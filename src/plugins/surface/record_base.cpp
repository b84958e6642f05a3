// KeltoPydanticModel: a pydantic BaseModel subclass declaring no fields, with two operations of its own.
// update() copies another record's values in without validation; toDict() gives the JSON-ready form
// that flow documents store.
#include "surface/record_base.hpp"

#include "common/argcheck.hpp"
#include "register.hpp"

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

py::object record_to_dict(py::handle self) {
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
