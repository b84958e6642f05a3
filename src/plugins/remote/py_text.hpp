// Moving text between Python strings and the plain C++ text functions. Strings go over as UTF-8;
// lone surrogates (which a Python string may hold) pass through both ways unchanged, so any string
// survives the round trip.
#pragma once

#include "surface/common.hpp"

#include <string>
#include <string_view>

namespace kelto::text {

// The UTF-8 bytes of a str. The view stays valid while the str (or this object) lives.
class Utf8 {
public:
    explicit Utf8(py::handle str);
    std::string_view view() const { return view_; }

private:
    std::string storage_;
    std::string_view view_;
};

// A str decoded from UTF-8 (lone surrogates accepted).
py::str to_str(std::string_view utf8);

// str(value) as UTF-8.
std::string str_of(py::handle value);

}  // namespace kelto::text
