// Operations of the variable classes, shared by the bindings and by variable_api.
#pragma once

#include "surface/deep_copy.hpp"
#include "variables/variable.hpp"

#include <optional>
#include <utility>
#include <vector>

namespace kelto::variables {

// Arguments of the PluginVariable constructor, in the order of its parameters.
struct VariableArgs {
    py::object id, name, description, type, defaultValue, allowedValues, category, disabled, required, placeholder,
        showInCanvas;
};

// The constructors' algorithms, run on an instance whose storage already exists.
void construct_plain(const VarRef& self, const VariableArgs& args);
void construct_custom(const VarRef& self, const VariableArgs& args, py::handle customPage);
void construct_group(const VarRef& self, const VariableArgs& args, py::handle variables);
void construct_list(const VarRef& self, const VariableArgs& args, py::handle prototypes);

// The variable dictionary of `self` (kind: what `self` is an instance of).
py::object to_dict(const VarRef& self, Kind kind, bool minimal);

// The memo of one deep copy. Variables mostly hold immutable values, which a copy shares, so the
// general-purpose DeepCopier (and its memo) is only created when a value needs it; the copies of
// variables made before that are recorded in it then. When the copy is part of a larger one, the
// larger copy's DeepCopier is used from the start.
class VariableCopier {
public:
    VariableCopier() = default;
    explicit VariableCopier(DeepCopier& shared) : active_(&shared) {}
    VariableCopier(const VariableCopier&) = delete;
    VariableCopier& operator=(const VariableCopier&) = delete;

    py::object remembered(py::handle original) const;
    void remember(py::handle original, py::handle copy);
    // Immutable values and VariableTypes members are shared; anything else is deep-copied.
    py::object copy_value(py::handle value);
    DeepCopier& deep();

private:
    DeepCopier* active_ = nullptr;
    std::optional<DeepCopier> own_;
    std::vector<std::pair<py::object, py::object>> pending_;
};

// copy(): a deep copy of `self` (instance of any variable class) with _isOriginal false.
py::object copy_for_placement(py::handle self);
// A deep copy keeping _isOriginal (copy.deepcopy, and copies nested in a larger copy).
py::object deep_copy(py::handle self, VariableCopier& copier);
// copy.copy(): a new instance holding the same attribute values.
py::object shallow_copy(py::handle self);

void update_in_group(const VarRef& self, py::handle values);
void update_in_list(const VarRef& self, py::handle value);

// Pickle support: (assigned attributes by name, instance __dict__) and back.
py::tuple get_state(py::handle self);
// Fills `target` from a state; attributes that are not slots of `kind` go to `extra` (the new
// instance's __dict__).
void set_state(PluginVariable& target, Kind kind, py::handle state, py::dict& extra);

}  // namespace kelto::variables
