// Identifier normalisation shared by blocks and plugins: lower-case the text, then replace every
// character (code point) that is not an ASCII letter or digit by "_", one underscore per character.
#pragma once

#include "surface/common.hpp"

namespace kelto {

py::str normalise_identifier(py::handle text);

}  // namespace kelto
