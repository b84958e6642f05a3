// The variable dictionary (toDict) and the value updates of groups and lists.
#include "variables/variable_ops.hpp"

#include "common/argcheck.hpp"
#include "common/errors.hpp"
#include "variables/variable_api.hpp"
#include "variables/variable_ops_util.hpp"

namespace kelto::variables {

// --- The variable dictionary ---------------------------------------------------------------------------

namespace {

// "customPage": the page's own dictionary when it is a PluginPage, else the stored value (an identifier).
py::object page_entry(py::handle page) {
    // Exact str and None are returned as stored without looking PluginPage up; str subclasses also
    // go through the isinstance test.
    if (PyUnicode_CheckExact(page.ptr()) || page.is_none()) return py::reinterpret_borrow<py::object>(page);
    PyObject* pageClass = PyObject_GetAttrString(plugins_module().ptr(), "PluginPage");
    // A plugins module without PluginPage makes every page pass through unchanged; only an
    // AttributeError is swallowed, and any other lookup failure propagates.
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
    // Members are converted by nested calls while this guard is alive, so each nesting level
    // counts toward Python's recursion limit and a group that contains itself raises
    // RecursionError.
    RecursionGuard guard(" while building a variable dictionary");
    const Names& n = names();
    py::dict d;
    put(d, n.id, self.get(Id));
    py::object value = self.get(Value);
    // A None value is sent as the default: value None with default 5 gives "value": 5, and when
    // both are None the key holds None.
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
            // A falsy title such as "" or None falls back to the variable's name.
            put(d, n.buttonTitle, truthy(title) ? title : self.get(Name));
            break;
        }
        case Kind::Group:
        case Kind::List: {
            py::list entries;
            // Groups emit their Variables and lists their Prototypes, both under the "variables"
            // key, each converted with the same minimal flag.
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

// --- Value updates -------------------------------------------------------------------------------------

namespace {

// Members absent from values keep their value, as do disabled members, and every member keeps its
// value when values is None.
void update_members(const VarRef& self, py::handle values) {
    for_each_item(self.get(Variables), [&](py::handle member) {
        VarRef ref = ref_of(member);
        if (ref.truthy(Disabled) || values.is_none()) return;
        py::object id = ref.get(Id);
        if (PyDict_CheckExact(values.ptr())) {
            // GetItemWithError returns null both for a missing key and for a failure such as an
            // unhashable identifier; PyErr_Occurred tells them apart, and a missing key just skips
            // the member.
            PyObject* found = PyDict_GetItemWithError(values.ptr(), id.ptr());
            if (found == nullptr) {
                if (PyErr_Occurred()) throw py::error_already_set();
                return;
            }
            ref.set(Value, py::reinterpret_borrow<py::object>(found));
            return;
        }
        // Other objects are probed with `in` first, so an identifier they lack is skipped; an int
        // raises TypeError here, and ["a"] passes the probe for id "a" and then fails indexing
        // with TypeError.
        int contains = PySequence_Contains(values.ptr(), id.ptr());
        if (contains < 0) throw py::error_already_set();
        if (!contains) return;
        PyObject* value = PyObject_GetItem(values.ptr(), id.ptr());
        if (value == nullptr) throw py::error_already_set();
        ref.set(Value, py::reinterpret_steal<py::object>(value));
    });
}

}  // namespace

void update_in_group(const VarRef& self, py::handle values) {
    try {
        update_members(self, values);
    } catch (py::error_already_set& error) {
        // A value that is not a map of member identifiers (a number, a list of entries, ...) fails inside the
        // lookups with a TypeError that names neither the group nor what it takes: say both.
        if (!error.matches(PyExc_TypeError) || PyDict_CheckExact(values.ptr())) throw;
        const std::string message = "Variable group '" + std::string(py::str(self.get(Id))) +
                                    "' takes a map of its members' identifiers to values, not " +
                                    Py_TYPE(values.ptr())->tp_name;
        raise_message_from(PyExc_TypeError, message, error);
    }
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
    // Only keys a row already has are replaced: with "a" disabled and default 0, row {"a": 5, "b":
    // 2} becomes {"a": 0, "b": 2}, while {"b": 2} gets no "a" key.
    for_each_item(value, [&](py::handle row) {
        py::object items;
        if (PyDict_CheckExact(row.ptr())) {
            items = py::reinterpret_steal<py::object>(PyDict_Items(row.ptr()));
        } else {
            // Rows that are not exact dicts need an items method returning (key, value) pairs; a
            // missing method or a failed call leaves items empty and raises below.
            items = py::reinterpret_steal<py::object>(PyObject_CallMethodNoArgs(row.ptr(), names().items));
        }
        if (!items) throw py::error_already_set();
        py::dict newRow;
        for_each_item(items, [&](py::handle pair) {
            // Any two-element sequence counts as a pair, so lists work as well as tuples; other
            // lengths raise ValueError.
            py::object fast = py::reinterpret_steal<py::object>(PySequence_Fast(pair.ptr(), "row items must be pairs"));
            if (!fast) throw py::error_already_set();
            if (PySequence_Fast_GET_SIZE(fast.ptr()) != 2)
                throw py::value_error("row items must be (key, value) pairs");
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
    // Rows are rebuilt as new dicts and stored only after every row succeeds, so this code never
    // writes to the caller's rows and a failing row keeps the previous value.
    self.set(Value, rows);
}

}  // namespace kelto::variables
