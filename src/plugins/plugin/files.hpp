// File access of the plugin object, through Python's standard library looked up at each call (so that
// paths of any kind Python accepts work, and tests can observe or patch the calls).
#pragma once

#include "common/files.hpp"
#include "surface/common.hpp"

namespace kelto::files {

// os.path.join(a, b)
py::object join(py::handle a, const char* b);

// Replaces the content of `path` with `text` (UTF-8) so that the file holds, at every moment and
// whatever happens to the process, either its old content or the new one: the text goes to a temporary
// file in the same folder, which is flushed, synced to disk and renamed over `path` (a symbolic link is
// followed, so the file it points to is the one replaced). The new file keeps the permission bits of
// the one it replaces; a new file gets those that open() would give it. On any failure the temporary
// file is removed and the error propagates, `path` untouched.
void replace_text(py::handle path, py::handle text);

}  // namespace kelto::files
