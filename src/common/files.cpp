// Whole-file reads and the existence test, through the standard library looked up at each call.
#include "common/files.hpp"

namespace kelto::files {

namespace {

py::object open_file(py::handle path, const char* mode, bool text) {
    py::object open = py::module_::import("builtins").attr("open");
    if (text) return open(path, mode, py::arg("encoding") = "utf-8");
    return open(path, mode);
}

// Reads the whole stream and closes it, also when the read fails.
py::object read_and_close(py::object stream) {
    py::object content;
    try {
        content = stream.attr("read")();
    } catch (...) {
        // The read error is the one reported: the stream is closed in between (the pending error is held
        // by the C++ exception), and a failure to close after it would only hide it.
        try {
            stream.attr("close")();
        } catch (py::error_already_set&) {
        }
        throw;
    }
    stream.attr("close")();
    return content;
}

}  // namespace

bool exists(py::handle path) {
    return truthy(py::module_::import("os.path").attr("exists")(path));
}

py::object read_text(py::handle path) {
    return read_and_close(open_file(path, "r", true));
}

py::object read_bytes(py::handle path) {
    return read_and_close(open_file(path, "rb", false));
}

}  // namespace kelto::files
