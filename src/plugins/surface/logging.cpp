#include "surface/logging.hpp"

namespace kelto::log {

py::object kelto_logger() {
    return py::module_::import("logging").attr("getLogger")("Kelto");
}

}  // namespace kelto::log
