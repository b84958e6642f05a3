// Copies of variables (copy(), copy.copy, copy.deepcopy, nested in a block's copy) and their pickled
// state.
#include "variables/variable_ops.hpp"

#include "surface/attributes.hpp"
#include "surface/instances.hpp"
#include "variables/variable_api.hpp"
#include "variables/variable_ops_util.hpp"

#include <memory>

namespace kelto::variables {

namespace {

// --- Copies --------------------------------------------------------------------------------------------

// A new instance of the bound class T with empty slots, left out of pybind11's instance table (the
// stored __init__ and __setstate__ ignore a repeat on it, as pybind11 does on listed instances).
template <class T>
py::object fresh_instance(PluginVariable*& storage) {
    // The storage is owned by the new Python object once adopted; the raw pointer goes out through
    // `storage` so the caller can fill the slots.
    auto owned = std::make_unique<T>();
    T* value = owned.get();
    py::object object = adopt_value(bound_type<T>(), std::move(owned), InstanceTable::Unlisted);
    storage = value;
    return object;
}

// Plain falls through to the PluginVariable instance.
py::object fresh_instance(Kind kind, PluginVariable*& storage) {
    switch (kind) {
        case Kind::Custom: return fresh_instance<CustomVariable>(storage);
        case Kind::Group: return fresh_instance<VariableGroup>(storage);
        case Kind::List: return fresh_instance<VariableList>(storage);
        case Kind::Plain: break;
    }
    return fresh_instance<PluginVariable>(storage);
}

// The members of a group or the prototypes of a list: the list is copied here so that members that are
// instances of the variable classes themselves are copied directly, in C++.
py::object copy_member_list(VariableCopier& copier, py::handle members) {
    // Only an exact list is rebuilt here; tuples and list subclasses take the generic deep copy.
    // The new list is remembered before its members are copied, so a member that leads back to
    // this list gets this same copy.
    if (!PyList_CheckExact(members.ptr())) return copier.copy_value(members);
    if (py::object known = copier.remembered(members)) return known;
    py::list result;
    copier.remember(members, result);
    for_each_item(members, [&](py::handle member) {
        Kind kind;
        // Members of the four classes are copied in C++ with the shared memo; other members go
        // through copy_value.
        py::object copy = exact_kind(member.ptr(), kind) ? deep_copy(member, copier) : copier.copy_value(member);
        if (PyList_Append(result.ptr(), copy.ptr()) < 0) throw py::error_already_set();
    });
    return result;
}

// Only `variables` and `prototypes` get member-list handling; every other slot is copied as a
// plain value.
py::object copy_slot(VariableCopier& copier, Field field, py::handle value) {
    if (field == Variables || field == Prototypes) return copy_member_list(copier, value);
    return copier.copy_value(value);
}

// The storage is null until __init__ has run, so copying or pickling an uninitialised instance
// raises TypeError naming its class.
PluginVariable* initialised_storage(py::handle self) {
    PluginVariable* storage = storage_of(self.ptr());
    if (storage == nullptr) {
        throw py::type_error(std::string(Py_TYPE(self.ptr())->tp_name) + ".__init__() has not been called");
    }
    return storage;
}

// The copy is remembered before its slots are copied, so a slot that leads back to `self` resolves
// to this copy. Empty slots stay empty and keep reading the class-level value. The instance
// dictionary is deep-copied only when it has entries.
py::object copy_exact(py::handle self, Kind kind, VariableCopier& copier) {
    RecursionGuard guard(" while copying a variable");
    PluginVariable* source = initialised_storage(self);
    PluginVariable* target = nullptr;
    py::object copy = fresh_instance(kind, target);
    copier.remember(self, copy);
    for (std::size_t i = 0; i < FieldCount; ++i) {
        py::object value = source->slots[i];  // held: copying may run code that reassigns the slot
        if (value) target->slots[i] = copy_slot(copier, static_cast<Field>(i), value);
    }
    py::object attributes = instance_dict_or_empty(self);
    if (has_entries(attributes)) {
        py::object copied = copier.deep()(attributes);
        if (PyObject_SetAttr(copy.ptr(), names().dunderDict, copied.ptr()) < 0) throw py::error_already_set();
    }
    return copy;
}

// An instance of a Python subclass: created with cls.__new__(cls) and initialised through __setstate__
// with the copied attributes and instance dictionary, so the copy is of the same class and keeps the
// subclass's own attributes.
py::object copy_subclass(py::handle self, VariableCopier* copier) {
    // With a null copier this is a shallow copy: slot values are shared and the instance
    // dictionary is copied with PyDict_Copy. Only assigned slots that apply to the instance's kind
    // go into the state.
    PluginVariable* source = initialised_storage(self);
    py::handle cls = reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()));
    py::object copy = cls.attr(names().dunderNew)(cls);
    if (copier != nullptr) copier->remember(self, copy);
    const Kind kind = kind_of_instance(self.ptr());
    py::dict members;
    for (std::size_t i = 0; i < FieldCount; ++i) {
        const auto field = static_cast<Field>(i);
        py::object value = source->slots[i];
        if (!value || !field_applies(kind, field)) continue;
        put(members, field_name(field), copier != nullptr ? copy_slot(*copier, field, value) : value);
    }
    py::object attributes = instance_dict_or_empty(self);
    py::object copiedAttributes = copier != nullptr ? copier->deep()(attributes)
                                                    : py::reinterpret_steal<py::object>(PyDict_Copy(attributes.ptr()));
    if (!copiedAttributes) throw py::error_already_set();
    copy.attr(names().dunderSetstate)(py::make_tuple(members, copiedAttributes));
    return copy;
}

}  // namespace

// Until deep() is first used, memo entries sit in `pending_` and are searched linearly. After
// that, lookups go to the active DeepCopier. An empty (false) object means "not seen".
py::object VariableCopier::remembered(py::handle original) const {
    if (active_ != nullptr) return active_->remembered(original);
    for (const auto& [from, to] : pending_) {
        if (from.ptr() == original.ptr()) return to;
    }
    return py::object();
}

void VariableCopier::remember(py::handle original, py::handle copy) {
    if (active_ != nullptr)
        active_->remember(original, copy);
    else
        pending_.emplace_back(py::reinterpret_borrow<py::object>(original), py::reinterpret_borrow<py::object>(copy));
}

// Creates the owned DeepCopier on first use and moves every pending entry into it, so pairs
// recorded earlier are still found.
DeepCopier& VariableCopier::deep() {
    if (active_ == nullptr) {
        active_ = &own_.emplace();
        for (const auto& [from, to] : pending_) active_->remember(from, to);
        pending_.clear();
    }
    return *active_;
}

// Immutable scalars and VariableTypes members are kept as they are and never reach deep(), so
// copying a variable that holds only such values creates no DeepCopier.
py::object VariableCopier::copy_value(py::handle value) {
    if (is_immutable_scalar(value) || is_type_member(value)) return py::reinterpret_borrow<py::object>(value);
    return deep()(value);
}

// Each call uses a fresh memo. _isOriginal is forced false directly in the slot for the four
// classes, and by setattr for a subclass.
py::object copy_for_placement(py::handle self) {
    VariableCopier copier;
    Kind kind;
    if (exact_kind(self.ptr(), kind)) {
        py::object copy = copy_exact(self, kind, copier);
        storage_of(copy.ptr())->slots[IsOriginal] = py::reinterpret_borrow<py::object>(Py_False);
        return copy;
    }
    py::object copy = copy_subclass(self, &copier);
    if (PyObject_SetAttr(copy.ptr(), field_name(IsOriginal), Py_False) < 0) throw py::error_already_set();
    return copy;
}

// The memo is checked first, so a variable reached twice within one copy yields the one copy
// already made.
py::object deep_copy(py::handle self, VariableCopier& copier) {
    if (py::object known = copier.remembered(self)) return known;
    Kind kind;
    if (exact_kind(self.ptr(), kind)) return copy_exact(self, kind, copier);
    return copy_subclass(self, &copier);
}

py::object shallow_copy(py::handle self) {
    Kind kind;
    if (!exact_kind(self.ptr(), kind)) return copy_subclass(self, nullptr);
    PluginVariable* source = initialised_storage(self);
    PluginVariable* target = nullptr;
    py::object copy = fresh_instance(kind, target);
    // Array assignment copies the references, so the copy shares every slot object with the
    // source.
    target->slots = source->slots;
    py::object attributes = instance_dict_or_empty(self);
    if (has_entries(attributes)) {
        py::object copied = py::reinterpret_steal<py::object>(PyDict_Copy(attributes.ptr()));
        if (!copied || PyObject_SetAttr(copy.ptr(), names().dunderDict, copied.ptr()) < 0) {
            throw py::error_already_set();
        }
    }
    return copy;
}

// --- Pickling ------------------------------------------------------------------------------------------

py::tuple get_state(py::handle self) {
    // The state is a tuple of two dicts: the assigned slots that apply to this kind, by attribute
    // name, and a copy of the instance dictionary.
    PluginVariable* storage = initialised_storage(self);
    const Kind kind = kind_of_instance(self.ptr());
    py::dict members;
    for (std::size_t i = 0; i < FieldCount; ++i) {
        const auto field = static_cast<Field>(i);
        if (storage->slots[i] && field_applies(kind, field)) put(members, field_name(field), storage->slots[i]);
    }
    py::object attributes = instance_dict_or_empty(self);
    py::object copied = py::reinterpret_steal<py::object>(PyDict_Copy(attributes.ptr()));
    if (!copied) throw py::error_already_set();
    return py::make_tuple(members, copied);
}

// The state must be exactly a 2-tuple of dicts. Names that map to a slot applying to `kind` are
// written into the slot. Unknown names and slots of other kinds go to `extra`, followed by every
// instance-dictionary entry, and a later entry replaces an earlier one with the same key. Slots
// not named in the state keep their current value.
void set_state(PluginVariable& target, Kind kind, py::handle state, py::dict& extra) {
    if (!PyTuple_Check(state.ptr()) || PyTuple_GET_SIZE(state.ptr()) != 2 ||
        !PyDict_Check(PyTuple_GET_ITEM(state.ptr(), 0)) || !PyDict_Check(PyTuple_GET_ITEM(state.ptr(), 1))) {
        throw py::type_error("variable state must be a tuple of two dicts (attributes, instance dict)");
    }
    py::dict members = py::reinterpret_borrow<py::dict>(PyTuple_GET_ITEM(state.ptr(), 0));
    py::dict attributes = py::reinterpret_borrow<py::dict>(PyTuple_GET_ITEM(state.ptr(), 1));
    for (auto item : members) {
        const Field field = field_of_name(item.first);
        if (field != FieldCount && field_applies(kind, field)) {
            target.slots[field] = py::reinterpret_borrow<py::object>(item.second);
        } else {
            extra[item.first] = item.second;
        }
    }
    for (auto item : attributes) extra[item.first] = item.second;
}

}  // namespace kelto::variables
