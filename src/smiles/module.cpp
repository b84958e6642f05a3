// KeltoAPI.smiles: the shared queue of SMILES actions on the running flow.
#include "smiles/smiles_api.hpp"

namespace py = pybind11;

PYBIND11_MODULE(smiles, m) {
    m.doc() = "SMILES actions for the Smiles Manager of the running Kelto flow.";
    kelto::smiles::register_smiles_api(m);
}
