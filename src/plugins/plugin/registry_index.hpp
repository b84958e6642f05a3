// The block registry of a Plugin as a list that counts its changes, and an index of it by identifier
// that is rebuilt whenever the list or any block identifier has changed since it was built.
#pragma once

#include "surface/common.hpp"

#include <cstdint>

namespace kelto {

// A new, empty registry list: a list subclass whose every Python-level change (append, insert, extend,
// pop, remove, clear, sort, reverse, item and slice assignment and deletion, += and *=) gives it a new
// version number. Copies and pickles of it are plain lists.
py::list make_registry_list();

// The identifier index of a registry. It answers only for a registry list whose entries are all blocks
// reading `id` through the SDK's attribute, holding exact str identifiers, and for an exact str
// identifier; otherwise `lookup` says so and the caller scans the list itself.
class RegistryIndex {
public:
    enum class Result { Found, Missing, Unindexed };

    // The position of the first entry of `registry` whose id equals `id` (in `position` when Found).
    Result lookup(py::handle registry, py::handle id, Py_ssize_t& position);

    // After the caller assigned `id` to `block` (a block that `lookup` found Missing under its former
    // identifier, so not in the registry): the index stays current if nothing else changed meanwhile.
    void renamed_outside(std::uint64_t versionBefore);

    // After the caller appended `block`, registered under `id`, to `registry` with PyList_Append (which
    // the list does not count): records it when the index is current, forgets the index otherwise.
    void appended(py::handle registry, py::handle block, py::handle id);

private:
    bool current(py::handle registry) const;
    void rebuild(py::handle registry);

    PyObject* list_ = nullptr;  // identity only, never dereferenced
    std::uint64_t listVersion_ = 0;
    std::uint64_t idVersion_ = 0;
    bool usable_ = false;
    py::dict positions_;  // identifier -> position of its first entry
};

}  // namespace kelto
