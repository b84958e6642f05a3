// BlockVarPair (one end of a connection: a variable of a placed block) and BlockConnection (two ends,
// with the cycle counters of cyclic connections).
#pragma once

#include "surface/common.hpp"
#include "surface/deep_copy.hpp"

namespace kelto {

struct BlockVarPair {
    py::object blockPlacedID, blockID, variableID, variableType, variableAllowedValues;
    int traverse(visitproc visit, void* arg) const;
    void clear();
};

struct BlockConnection {
    py::object origin, destination, isCyclic, cycles, currentCycle;
    int traverse(visitproc visit, void* arg) const;
    void clear();
};

// The constructors, with their argument checks (and the missing-type warning of a pair).
py::object make_block_var_pair(py::object blockPlacedID, py::object blockID, py::object variableID,
                               py::object variableType, py::object variableAllowedValues);
py::object make_block_connection(py::object origin, py::object destination, py::object isCyclic, py::object cycles,
                                 py::object currentCycle);

// True for instances of the exact classes (not Python subclasses), whose methods C++ may call directly.
bool is_exact_block_var_pair(py::handle value);
bool is_exact_block_connection(py::handle value);
// isinstance checks (Python subclasses included).
bool is_block_var_pair(py::handle value);
bool is_block_connection(py::handle value);

// _toDict of a pair / connection; other objects (subclasses included) through their own _toDict.
py::object var_pair_to_dict(py::handle pair);
py::object connection_to_dict(py::handle connection);

// Copies of instances (their Python subclass kept) for block copies: values deep-copied with `deep`, the instance dict
// too; a connection takes the already-copied ends.
py::object var_pair_copy_exact(py::handle pair, DeepCopier& deep);
py::object connection_copy_exact(py::handle connection, py::object origin, py::object destination, DeepCopier& deep);

// Sets currentCycle (used by _cleanRun).
void connection_reset_cycle(py::handle connection);

}  // namespace kelto
