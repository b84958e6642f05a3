// Reading files through Python's standard library, looked up at each call (so that paths of any kind
// Python accepts work, and tests can observe or patch the calls).
#pragma once

#include "common/python.hpp"

namespace kelto::files {

// os.path.exists(path)
bool exists(py::handle path);
// The whole file read as text, UTF-8, in text mode (so "\r\n" and "\r" become "\n"), as
// open(path, encoding="utf-8").read() gives it; closed before returning, also when the read fails.
py::object read_text(py::handle path);
// The whole file read as bytes (mode "rb"); closed likewise.
py::object read_bytes(py::handle path);

}  // namespace kelto::files
