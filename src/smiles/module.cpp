// KeltoAPI.smiles: the shared queue of SMILES actions on the running flow.
#include <pybind11/pybind11.h>

namespace py = pybind11;

PYBIND11_MODULE(smiles, m) {
    m.doc() = "SMILES actions for the Smiles Manager of the running Kelto flow.";
    py::module_::import("KeltoAPI.utils").attr("SingletonMeta");
}
