// KeltoPydanticModel, the base of the SDK's validated records, and the means to build record classes
// from C++: real pydantic models made by calling pydantic's model metaclass with a namespace.
#pragma once

#include "surface/common.hpp"

namespace kelto {

// The KeltoPydanticModel class (valid once the module has registered it).
py::handle kelto_pydantic_model_class();

// A pydantic model class named `name` in module `module`, made by pydantic's model metaclass from
// `bases` and the namespace `ns` (annotations, field defaults, model_config, class constants).
py::object make_model_class(const char* name, py::tuple bases, py::dict ns, py::handle module);

// record.update(newValues): the plain dump of newValues stored into the record's instance dictionary.
void record_update(py::handle self, py::handle newValues);

// record.toDict(): the record's JSON text (keys by alias) read back into plain values; built directly from
// the record's fields for a class with a dict builder.
py::object record_to_dict(py::handle self);

// Builds the JSON-ready dict of a record straight from its instance dictionary, or gives an empty object
// when a value is not of a kind it knows (toDict then takes the JSON round trip).
using RecordDictBuilder = py::object (*)(py::handle record);

// Registers `build` for the record class `cls` and for each subclass that serializes as `cls` does (the
// same fields under the same aliases and annotations, no serializers or configuration of its own, the
// same model_dump_json).
void set_record_dict_builder(py::handle cls, RecordDictBuilder build);

}  // namespace kelto
