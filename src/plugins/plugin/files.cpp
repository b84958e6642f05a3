// File access for plugins through the standard library, looked up at call time: joining paths and the
// crash-safe replacement of a file's content.
#include "plugin/files.hpp"

#include <utility>

namespace kelto::files {

namespace {

py::module_ os_module() {
    return py::module_::import("os");
}
py::module_ os_path() {
    return py::module_::import("os.path");
}

}  // namespace

py::object join(py::handle a, const char* b) {
    return os_path().attr("join")(a, b);
}

void replace_text(py::handle pathArg, py::handle text) {
    py::module_ os = os_module();
    py::module_ path = os_path();
    py::object target = py::reinterpret_borrow<py::object>(pathArg);
    if (path.attr("islink")(target).cast<bool>()) target = path.attr("realpath")(target);

    py::object folder = path.attr("dirname")(target);
    if (!py::bool_(folder)) folder = os.attr("curdir");
    py::object base = path.attr("basename")(target);

    // A name no other writer uses: the process id and random bytes; O_EXCL refuses a leftover file.
    const int flags = os.attr("O_WRONLY").cast<int>() | os.attr("O_CREAT").cast<int>() | os.attr("O_EXCL").cast<int>() |
                      os.attr("O_CLOEXEC").cast<int>();
    py::object temporary;
    py::object fd;
    for (int attempt = 0;; ++attempt) {
        py::str name = py::str(".{}.{}.{}.tmp").format(base, os.attr("getpid")(), os.attr("urandom")(6).attr("hex")());
        temporary = path.attr("join")(folder, name);
        try {
            fd = os.attr("open")(temporary, flags, 0666);
            break;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_FileExistsError) || attempt >= 16) throw;
        }
    }

    py::object stream;
    bool fdOpen = true;  // the descriptor is ours to close until a stream takes it over
    try {
        if (path.attr("exists")(target).cast<bool>()) {
            py::object mode = os.attr("stat")(target).attr("st_mode");
            os.attr("chmod")(temporary, mode.attr("__and__")(07777));
        }
        stream = os.attr("fdopen")(fd, "w", py::arg("encoding") = "utf-8");
        fdOpen = false;
        stream.attr("write")(text);
        stream.attr("flush")();
        os.attr("fsync")(stream.attr("fileno")());
        py::object closing = std::move(stream);
        stream = py::object();
        closing.attr("close")();
        os.attr("replace")(temporary, target);
    } catch (...) {
        try {
            if (stream) stream.attr("close")();
            if (fdOpen) os.attr("close")(fd);
        } catch (py::error_already_set&) {
        }
        try {
            os.attr("unlink")(temporary);
        } catch (py::error_already_set&) {
        }
        throw;
    }

    // Make the rename itself durable; a folder that cannot be opened or synced is no error.
    try {
        py::object dirFd = os.attr("open")(folder, os.attr("O_RDONLY"));
        try {
            os.attr("fsync")(dirFd);
        } catch (py::error_already_set&) {
        }
        os.attr("close")(dirFd);
    } catch (py::error_already_set&) {
    }
}

}  // namespace kelto::files
