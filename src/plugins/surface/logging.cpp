// The "Kelto" logger, looked up at each log call so that the host's logging configuration applies.
#include "surface/logging.hpp"

namespace kelto::log {

py::object kelto_logger() {
    return py::module_::import("logging").attr("getLogger")("Kelto");
}

}  // namespace kelto::log
