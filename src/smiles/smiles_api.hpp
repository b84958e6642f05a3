// SmilesAPI: turns calls from block actions into action dictionaries appended to the running flow's
// list of pending SMILES actions, which the host application drains and hands to its Smiles Manager.
#pragma once

#include <pybind11/pybind11.h>

namespace kelto::smiles {

namespace py = pybind11;

// Creates the class (its metaclass is KeltoAPI.utils.SingletonMeta) and binds it as m.SmilesAPI.
void register_smiles_api(py::module_& m);

}  // namespace kelto::smiles
