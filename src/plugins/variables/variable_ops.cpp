// Construction, dictionaries, copies, pickling state and value updates of the variable classes.
#include "variables/variable_ops.hpp"

#include "common/argcheck.hpp"
#include "common/errors.hpp"
#include "surface/logging.hpp"
#include "variables/variable_api.hpp"

#include <memory>

namespace kelto::variables {

namespace {

// --- Small helpers -------------------------------------------------------------------------------------

// Concatenation of texts, as `a + b + c` does in Python (a part that is not a str raises TypeError).
py::str join(std::initializer_list<py::handle> parts) {
    py::tuple items(parts.size());
    Py_ssize_t i = 0;
    for (py::handle part : parts) {
        PyTuple_SET_ITEM(items.ptr(), i++, Py_NewRef(part.ptr()));
    }
    static PyObject* const empty = interned("");
    PyObject* text = PyUnicode_Join(empty, items.ptr());
    if (text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

[[noreturn]] void raise_not_unique(const py::str& message, py::handle variableId) {
    py::object cls = sdk_attr("UniqueVariableIDException");
    raise_python(cls(py::arg("message") = message, py::arg("variableId") = variableId));
}

void put(py::dict& d, PyObject* key, py::handle value) {
    if (PyDict_SetItem(d.ptr(), key, value.ptr()) < 0) throw py::error_already_set();
}

// Calls f on each element of a list (re-reading its size, so that changes made meanwhile are safe) or
// of any other iterable.
template <class F>
void for_each_item(py::handle sequence, F&& f) {
    PyObject* seq = sequence.ptr();
    if (PyList_Check(seq)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seq); ++i) {
            py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(seq, i));
            f(item);
        }
        return;
    }
    py::object iterator = py::reinterpret_steal<py::object>(PyObject_GetIter(seq));
    if (!iterator) throw py::error_already_set();
    while (PyObject* next = PyIter_Next(iterator.ptr())) {
        py::object item = py::reinterpret_steal<py::object>(next);
        f(item);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
}

// Dictionaries and copies of groups and lists recurse into their members without passing through the
// interpreter; this keeps Python's recursion limit in force (a group holding itself raises RecursionError).
class RecursionGuard {
public:
    explicit RecursionGuard(const char* where) {
        if (Py_EnterRecursiveCall(where) != 0) throw py::error_already_set();
    }
    ~RecursionGuard() { Py_LeaveRecursiveCall(); }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
};

bool has_entries(py::handle d) {
    return PyDict_Check(d.ptr()) && PyDict_GET_SIZE(d.ptr()) > 0;
}

// --- Construction --------------------------------------------------------------------------------------

void check_texts(const VariableArgs& a) {
    require_str(a.id, "id");
    require_str(a.name, "name");
    require_str(a.description, "description");
}

void run_variable_constructor(const VarRef& self, const VariableArgs& a) {
    check_texts(a);
    require_optional_list(a.allowedValues, "allowedValues");
    require_optional_str(a.category, "category");
    require_optional_str(a.placeholder, "placeholder");

    self.set(Name, a.name);
    self.set(Description, a.description);
    self.set(Type, a.type);
    self.set(Disabled, a.disabled);
    self.set(Required, a.required);
    self.set(Placeholder, a.placeholder);
    self.set(ShowInCanvas, a.showInCanvas);

    if (!is_valid_type(a.type)) {
        raise_text(PyExc_Exception, join({py::str("Invalid type "), py::str(a.type), py::str(".")}));
    }
    if (type_equals(a.type, TypeMember::Group) && !PyObject_TypeCheck(self.object().ptr(), classes().group)) {
        raise_text(PyExc_Exception,
                   join({py::str("You cannot use VariableTypes._GROUP in PluginVariable. "
                                 "Use VariableGroup class instead. (While loading variable ID: "),
                         a.id, py::str(", name: "), a.name, py::str(", description: "), a.description,
                         py::str(")")}));
    }

    py::object allowed = a.allowedValues;
    if (PyList_Check(allowed.ptr()) && PyList_GET_SIZE(allowed.ptr()) == 0) allowed = py::none();

    if (PyUnicode_Check(a.category.ptr()) && PyUnicode_GET_LENGTH(a.category.ptr()) > 0) {
        self.set(Category, a.category);
    } else {
        static PyObject* const general = interned("General");
        self.set(Category, general);
    }

    py::object defaultValue = a.defaultValue;
    py::object type = self.get(Type);
    if ((type_equals(type, TypeMember::StringList) || type_equals(type, TypeMember::NumberList)) &&
        defaultValue.is_none()) {
        if (allowed.is_none()) {
            log::warning("No allowed values provided for STRING_LIST or NUMBER_LIST variable with id '%s'. "
                         "This variable may not work as expected.",
                         a.id);
        } else {
            PyObject* first = PyList_GetItem(allowed.ptr(), 0);
            if (first == nullptr) throw py::error_already_set();
            defaultValue = py::reinterpret_borrow<py::object>(first);
        }
    }

    if (type_equals(type, TypeMember::List) && !allowed.is_none()) {
        if (PyList_GET_SIZE(allowed.ptr()) > 1) {
            log::warning("Only the first allowed value '%s' will be used on variable %s. Use the VariableList "
                         "class if you intend on having multiple values per row on a list.",
                         py::reinterpret_borrow<py::object>(PyList_GET_ITEM(allowed.ptr(), 0)), a.id);
        }
        for_each_item(allowed, [&](py::handle element) {
            if (!is_valid_type(element)) {
                raise_text(PyExc_ValueError,
                           join({py::str("Variable '"), a.id,
                                 py::str("' has invalid allowedValues. Allowed values for LIST variables can only "
                                         "include values from the VariableTypes enum. ")}));
            }
        });
        for_each_item(allowed, [&](py::handle element) {
            if (type_equals(element, TypeMember::Group) || type_equals(element, TypeMember::List) ||
                type_equals(element, TypeMember::InternalList)) {
                raise_text(PyExc_ValueError,
                           join({py::str("Variable '"), a.id,
                                 py::str("' has invalid allowedValues. Allowed values for LIST variables can not "
                                         "include VariableTypes.GROUP, VariableTypes.LIST, VariableTypes._LIST. "
                                         "Use the VariableList class instead.")}));
            }
        });
    }

    self.set(DefaultValue, defaultValue);
    self.set(Value, defaultValue);
    self.set(Id, a.id);
    self.set(AllowedValues, allowed);
}

// Walks `members` (a list) and raises UniqueVariableIDException on the first repeated identifier.
template <class Message>
void check_unique_ids(py::handle members, Message&& message) {
    py::set seen;
    for_each_item(members, [&](py::handle member) {
        py::object id = variable_id(member);
        int found = PySet_Contains(seen.ptr(), id.ptr());
        if (found < 0) throw py::error_already_set();
        if (found) raise_not_unique(message(id), id);
        if (PySet_Add(seen.ptr(), id.ptr()) < 0) throw py::error_already_set();
    });
}

// Copies of the members, each made by its own copy(); all marked required when `required` is true.
py::list copy_members(py::handle members, py::handle required) {
    py::list copies;
    for_each_item(members, [&](py::handle member) {
        py::object copy = variable_copy(member);
        if (PyList_Append(copies.ptr(), copy.ptr()) < 0) throw py::error_already_set();
    });
    if (truthy(required)) {
        for_each_item(copies, [](py::handle copy) { ref_of(copy).set(Required, Py_True); });
    }
    return copies;
}

// --- Copies --------------------------------------------------------------------------------------------

template <class T>
py::object fresh_instance(PluginVariable*& storage) {
    auto owned = std::make_unique<T>();
    py::object object = py::cast(owned.get(), py::return_value_policy::take_ownership);
    storage = owned.release();
    return object;
}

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
    if (!PyList_CheckExact(members.ptr())) return copier.copy_value(members);
    if (py::object known = copier.remembered(members)) return known;
    py::list result;
    copier.remember(members, result);
    for_each_item(members, [&](py::handle member) {
        Kind kind;
        py::object copy = exact_kind(member.ptr(), kind) ? deep_copy(member, copier) : copier.copy_value(member);
        if (PyList_Append(result.ptr(), copy.ptr()) < 0) throw py::error_already_set();
    });
    return result;
}

py::object copy_slot(VariableCopier& copier, Field field, py::handle value) {
    if (field == Variables || field == Prototypes) return copy_member_list(copier, value);
    return copier.copy_value(value);
}

PluginVariable* initialised_storage(py::handle self) {
    PluginVariable* storage = storage_of(self.ptr());
    if (storage == nullptr) {
        throw py::type_error(std::string(Py_TYPE(self.ptr())->tp_name) + ".__init__() has not been called");
    }
    return storage;
}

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
    py::object copiedAttributes =
        copier != nullptr ? copier->deep()(attributes) : py::reinterpret_steal<py::object>(PyDict_Copy(attributes.ptr()));
    if (!copiedAttributes) throw py::error_already_set();
    copy.attr(names().dunderSetstate)(py::make_tuple(members, copiedAttributes));
    return copy;
}

}  // namespace

// --- Constructors --------------------------------------------------------------------------------------

void construct_plain(const VarRef& self, const VariableArgs& args) {
    run_variable_constructor(self, args);
}

void construct_custom(const VarRef& self, const VariableArgs& args, py::handle customPage) {
    run_variable_constructor(self, args);
    self.set(CustomPage, customPage);
}

void construct_group(const VarRef& self, const VariableArgs& args, py::handle variables) {
    check_texts(args);
    require_list(variables, "variables");
    require_optional_list(args.allowedValues, "allowedValues");
    require_optional_str(args.category, "category");

    check_unique_ids(variables, [&](py::handle id) {
        return join({py::str("Variable ID '"), id, py::str("' is not unique for VariableGroup '"), args.id,
                     py::str("'. Variable IDs must be unique.")});
    });
    self.set(Variables, copy_members(variables, args.required));

    VariableArgs base = args;
    base.type = py::reinterpret_borrow<py::object>(type_member(TypeMember::Group));
    base.defaultValue = py::none();
    base.placeholder = py::none();
    run_variable_constructor(self, base);
}

void construct_list(const VarRef& self, const VariableArgs& args, py::handle prototypes) {
    check_texts(args);
    require_list(prototypes, "prototypes");
    require_optional_list(args.defaultValue, "defaultValue");
    require_optional_list(args.allowedValues, "allowedValues");
    require_optional_str(args.category, "category");

    VariableArgs base = args;
    base.type = py::reinterpret_borrow<py::object>(type_member(TypeMember::InternalList));
    base.placeholder = py::none();
    run_variable_constructor(self, base);

    py::object listId = self.get(Id);
    for_each_item(prototypes, [&](py::handle prototype) {
        if (PyObject_TypeCheck(prototype.ptr(), classes().group)) {
            raise_text(PyExc_Exception, join({py::str("Variable "), variable_id(prototype),
                                              py::str(" is a VariableGroup inside "), listId,
                                              py::str(". You cannot use VariableGroups inside VariableLists.")}));
        }
    });
    check_unique_ids(prototypes, [&](py::handle id) {
        return join({py::str("Variable ID '"), id, py::str("' is not unique for VariableList '"), listId,
                     py::str("'. Variable IDs must be unique.")});
    });
    self.set(Prototypes, copy_members(prototypes, args.required));
}

// --- The variable dictionary ---------------------------------------------------------------------------

namespace {

// "customPage": the page's own dictionary when it is a PluginPage, else the stored value (an identifier).
py::object page_entry(py::handle page) {
    if (PyUnicode_CheckExact(page.ptr()) || page.is_none()) return py::reinterpret_borrow<py::object>(page);
    PyObject* pageClass = PyObject_GetAttrString(plugins_module().ptr(), "PluginPage");
    if (pageClass == nullptr) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return py::reinterpret_borrow<py::object>(page);
    }
    py::object cls = py::reinterpret_steal<py::object>(pageClass);
    int isPage = PyObject_IsInstance(page.ptr(), cls.ptr());
    if (isPage < 0) throw py::error_already_set();
    if (!isPage) return py::reinterpret_borrow<py::object>(page);
    PyObject* d = PyObject_CallMethodNoArgs(page.ptr(), names().toDictPage);
    if (d == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(d);
}

}  // namespace

py::object to_dict(const VarRef& self, Kind kind, bool minimal) {
    RecursionGuard guard(" while building a variable dictionary");
    const Names& n = names();
    py::dict d;
    put(d, n.id, self.get(Id));
    py::object value = self.get(Value);
    put(d, n.value, value.is_none() ? self.get(DefaultValue) : value);
    put(d, n.type, type_text(self.get(Type)));
    if (!minimal) {
        put(d, n.defaultValue, self.get(DefaultValue));
        put(d, n.name, self.get(Name));
        put(d, n.category, self.get(Category));
        put(d, n.description, self.get(Description));
        put(d, n.allowedValues, self.get(AllowedValues));
        put(d, n.disabled, self.get(Disabled));
        put(d, n.required, self.get(Required));
        put(d, n.placeholder, self.get(Placeholder));
        put(d, n.placedID, self.get(PlacedID));
        put(d, n.showInCanvas, self.get(ShowInCanvas));
    }
    switch (kind) {
        case Kind::Custom: {
            put(d, n.isCustom, self.get(IsCustom));
            put(d, n.customPage, page_entry(self.get(CustomPage)));
            py::object title = self.get(ButtonTitle);
            put(d, n.buttonTitle, truthy(title) ? title : self.get(Name));
            break;
        }
        case Kind::Group:
        case Kind::List: {
            py::list entries;
            for_each_item(self.get(kind == Kind::Group ? Variables : Prototypes), [&](py::handle member) {
                py::object entry = variable_to_dict(member, minimal);
                if (PyList_Append(entries.ptr(), entry.ptr()) < 0) throw py::error_already_set();
            });
            put(d, n.variables, entries);
            break;
        }
        case Kind::Plain: break;
    }
    return d;
}

// --- Copies --------------------------------------------------------------------------------------------

py::object VariableCopier::remembered(py::handle original) const {
    if (active_ != nullptr) return active_->remembered(original);
    for (const auto& [from, to] : pending_) {
        if (from.ptr() == original.ptr()) return to;
    }
    return py::object();
}

void VariableCopier::remember(py::handle original, py::handle copy) {
    if (active_ != nullptr) active_->remember(original, copy);
    else pending_.emplace_back(py::reinterpret_borrow<py::object>(original), py::reinterpret_borrow<py::object>(copy));
}

DeepCopier& VariableCopier::deep() {
    if (active_ == nullptr) {
        active_ = &own_.emplace();
        for (const auto& [from, to] : pending_) active_->remember(from, to);
        pending_.clear();
    }
    return *active_;
}

py::object VariableCopier::copy_value(py::handle value) {
    if (is_immutable_scalar(value) || is_type_member(value)) return py::reinterpret_borrow<py::object>(value);
    return deep()(value);
}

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

// --- Value updates -------------------------------------------------------------------------------------

void update_in_group(const VarRef& self, py::handle values) {
    for_each_item(self.get(Variables), [&](py::handle member) {
        VarRef ref = ref_of(member);
        if (ref.truthy(Disabled) || values.is_none()) return;
        py::object id = ref.get(Id);
        if (PyDict_CheckExact(values.ptr())) {
            PyObject* found = PyDict_GetItemWithError(values.ptr(), id.ptr());
            if (found == nullptr) {
                if (PyErr_Occurred()) throw py::error_already_set();
                return;
            }
            ref.set(Value, py::reinterpret_borrow<py::object>(found));
            return;
        }
        int contains = PySequence_Contains(values.ptr(), id.ptr());
        if (contains < 0) throw py::error_already_set();
        if (!contains) return;
        PyObject* value = PyObject_GetItem(values.ptr(), id.ptr());
        if (value == nullptr) throw py::error_already_set();
        ref.set(Value, py::reinterpret_steal<py::object>(value));
    });
}

void update_in_list(const VarRef& self, py::handle value) {
    require_optional_list(value, "value");
    if (value.is_none()) {
        self.set(Value, Py_None);
        return;
    }
    // Disabled columns keep their default value in every row.
    py::dict disabled;
    for_each_item(self.get(Prototypes), [&](py::handle prototype) {
        VarRef ref = ref_of(prototype);
        if (ref.truthy(Disabled)) {
            py::object id = ref.get(Id);
            py::object defaultValue = ref.get(DefaultValue);
            if (PyDict_SetItem(disabled.ptr(), id.ptr(), defaultValue.ptr()) < 0) throw py::error_already_set();
        }
    });
    py::list rows;
    for_each_item(value, [&](py::handle row) {
        py::object items;
        if (PyDict_CheckExact(row.ptr())) {
            items = py::reinterpret_steal<py::object>(PyDict_Items(row.ptr()));
        } else {
            items = py::reinterpret_steal<py::object>(PyObject_CallMethodNoArgs(row.ptr(), names().items));
        }
        if (!items) throw py::error_already_set();
        py::dict newRow;
        for_each_item(items, [&](py::handle pair) {
            py::object fast = py::reinterpret_steal<py::object>(PySequence_Fast(pair.ptr(), "row items must be pairs"));
            if (!fast) throw py::error_already_set();
            if (PySequence_Fast_GET_SIZE(fast.ptr()) != 2) throw py::value_error("row items must be (key, value) pairs");
            PyObject* key = PySequence_Fast_GET_ITEM(fast.ptr(), 0);
            PyObject* cell = PySequence_Fast_GET_ITEM(fast.ptr(), 1);
            PyObject* replacement = PyDict_GetItemWithError(disabled.ptr(), key);
            if (replacement == nullptr && PyErr_Occurred()) throw py::error_already_set();
            if (PyDict_SetItem(newRow.ptr(), key, replacement != nullptr ? replacement : cell) < 0) {
                throw py::error_already_set();
            }
        });
        if (PyList_Append(rows.ptr(), newRow.ptr()) < 0) throw py::error_already_set();
    });
    self.set(Value, rows);
}

}  // namespace kelto::variables
