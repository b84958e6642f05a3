// Construction of the variable classes: argument checks, type and value rules, and the constructors of
// PluginVariable, CustomVariable, VariableGroup and VariableList.
#include "variables/variable_ops.hpp"

#include "common/argcheck.hpp"
#include "common/errors.hpp"
#include "surface/logging.hpp"
#include "variables/variable_api.hpp"
#include "variables/variable_ops_util.hpp"

namespace kelto::variables {

namespace {

// Concatenation of texts, as `a + b + c` does in Python (a part that is not a str raises TypeError).
py::str join(std::initializer_list<py::handle> parts) {
    // Each part gets its own reference in the tuple. PyUnicode_Join raises TypeError on a part
    // that is not a str. For example, the parts "Invalid type ", "X" and "." give "Invalid type
    // X.".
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

// Builds the SDK's UniqueVariableIDException with keyword arguments and raises it, so Python code
// receives both the message and the repeated id.
[[noreturn]] void raise_not_unique(const py::str& message, py::handle variableId) {
    py::object cls = sdk_attr("UniqueVariableIDException");
    raise_python(cls(py::arg("message") = message, py::arg("variableId") = variableId));
}

// --- Construction --------------------------------------------------------------------------------------

void check_texts(const VariableArgs& a) {
    require_str(a.id, "id");
    require_str(a.name, "name");
    require_str(a.description, "description");
}

// The texts and optional arguments are checked first. Name through showInCanvas are then written
// before the type is validated, so these writes already pass through `set` (setattr for
// subclasses) even when the type check raises afterwards.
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
    // GROUP is accepted only when `self` is a VariableGroup or a subclass of it; construct_group
    // passes GROUP and so passes this check.
    if (type_equals(a.type, TypeMember::Group) && !PyObject_TypeCheck(self.object().ptr(), classes().group)) {
        raise_text(PyExc_Exception,
                   join({py::str("You cannot use VariableTypes._GROUP in PluginVariable. "
                                 "Use VariableGroup class instead. (While loading variable ID: "),
                         a.id, py::str(", name: "), a.name, py::str(", description: "), a.description, py::str(")")}));
    }

    py::object allowed = a.allowedValues;
    // An empty allowedValues list counts as None, so every later test treats `[]` the same as no
    // allowed values.
    if (PyList_Check(allowed.ptr()) && PyList_GET_SIZE(allowed.ptr()) == 0) allowed = py::none();

    // Only a non-empty str is kept; None and "" both become "General".
    if (PyUnicode_Check(a.category.ptr()) && PyUnicode_GET_LENGTH(a.category.ptr()) > 0) {
        self.set(Category, a.category);
    } else {
        static PyObject* const general = interned("General");
        self.set(Category, general);
    }

    py::object defaultValue = a.defaultValue;
    // The type is read back through `self` rather than from the arguments, so a subclass that
    // overrides the `type` attribute changes the checks below.
    py::object type = self.get(Type);
    // A STRING_LIST or NUMBER_LIST with no default takes the first allowed value. For example,
    // allowedValues ["a", "b"] with defaultValue None gives default "a". `allowed` is never an
    // empty list here, so index 0 exists.
    if ((type_equals(type, TypeMember::StringList) || type_equals(type, TypeMember::NumberList)) &&
        defaultValue.is_none()) {
        if (allowed.is_none()) {
            log::warning(
                "No allowed values provided for STRING_LIST or NUMBER_LIST variable with id '%s'. "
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
            log::warning(
                "Only the first allowed value '%s' will be used on variable %s. Use the VariableList "
                "class if you intend on having multiple values per row on a list.",
                py::reinterpret_borrow<py::object>(PyList_GET_ITEM(allowed.ptr(), 0)), a.id);
        }
        // Every element is first checked for being a VariableTypes member. Only then does the
        // second pass reject GROUP, LIST and _LIST, so an invalid element is reported before a
        // forbidden one.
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

    // The default and the value start as the same object. The id and allowedValues are written
    // last, after every check has passed.
    self.set(DefaultValue, defaultValue);
    self.set(Value, defaultValue);
    self.set(Id, a.id);
    self.set(AllowedValues, allowed);
}

// Walks `members` (a list) and raises UniqueVariableIDException on the first repeated identifier.
template <class Message>
void check_unique_ids(py::handle members, Message&& message) {
    // Each id must be hashable, because PySet_Contains raises otherwise. `message` is called only
    // on a repeat. For example, ids a, b, a raise at the third member with id a.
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
    // Each member is copied through its own copy(), so the copies have _isOriginal false. When
    // `required` is truthy only the copies are marked required; the caller's members are left as
    // they are.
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

}  // namespace

// --- Constructors --------------------------------------------------------------------------------------

void construct_plain(const VarRef& self, const VariableArgs& args) {
    run_variable_constructor(self, args);
}

void construct_custom(const VarRef& self, const VariableArgs& args, py::handle customPage) {
    run_variable_constructor(self, args);
    // customPage is written after the shared constructor has set everything else.
    self.set(CustomPage, customPage);
}

// The group checks its own arguments, because the shared constructor runs only after the members
// are copied. The uniqueness check comes before copying, so a repeated id stops the build before
// any member copy() runs.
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

    // The caller's type, defaultValue and placeholder are replaced: a group is always of type
    // GROUP with no default and no placeholder.
    VariableArgs base = args;
    base.type = py::reinterpret_borrow<py::object>(type_member(TypeMember::Group));
    base.defaultValue = py::none();
    base.placeholder = py::none();
    run_variable_constructor(self, base);
}

// Unlike a group, a list checks defaultValue as an optional list and runs the shared constructor
// before the prototypes are looked at. The type is forced to _LIST, and the error messages use the
// id as stored on `self`.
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
    // Group prototypes are rejected before uniqueness is checked, so a list that breaks both rules
    // reports the group.
    for_each_item(prototypes, [&](py::handle prototype) {
        if (PyObject_TypeCheck(prototype.ptr(), classes().group)) {
            raise_text(PyExc_Exception,
                       join({py::str("Variable "), variable_id(prototype), py::str(" is a VariableGroup inside "),
                             listId, py::str(". You cannot use VariableGroups inside VariableLists.")}));
        }
    });
    check_unique_ids(prototypes, [&](py::handle id) {
        return join({py::str("Variable ID '"), id, py::str("' is not unique for VariableList '"), listId,
                     py::str("'. Variable IDs must be unique.")});
    });
    self.set(Prototypes, copy_members(prototypes, args.required));
}

}  // namespace kelto::variables
