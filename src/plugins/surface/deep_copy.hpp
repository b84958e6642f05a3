// Deep copy of Python values for copy() of variables, blocks and records.
//
// Immutable scalars (None, bool, int, float, complex, str, bytes) are shared; lists and dicts are copied
// here, keeping one memo for the whole copy so that a value referenced twice inside the original is also
// shared twice inside the copy; anything else goes through copy.deepcopy with the same memo (which also
// shares functions and classes, and calls __deepcopy__ of SDK objects).
#pragma once

#include "surface/common.hpp"

namespace kelto {

class DeepCopier {
public:
    DeepCopier();
    explicit DeepCopier(py::dict memo);

    py::object operator()(py::handle value);
    py::dict& memo() { return memo_; }

    // The copy already made of `value` in this memo (null when none), and recording a new one; for
    // types that copy their own members in C++ and must honour references shared with the rest.
    py::object remembered(py::handle value) const;
    void remember(py::handle original, py::handle copy);

private:
    py::object copy_list(py::handle value);
    py::object copy_dict(py::handle value);
    // copy.deepcopy keeps the originals alive in the memo under id(memo); doing the same guarantees that
    // an id used as a memo key is never reused by another object during the copy.
    void keep_alive(py::handle original);

    py::dict memo_;
    py::object deepcopy_;
};

// True for values that a deep copy shares instead of duplicating.
bool is_immutable_scalar(py::handle value);

}  // namespace kelto
