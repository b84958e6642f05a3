// Bindings of PluginVariable, CustomVariable, VariableGroup and VariableList.
#include "register.hpp"

#include "common/argcheck.hpp"
#include "surface/instances.hpp"
#include "variables/variable_api.hpp"
#include "variables/variable_ops.hpp"

#include <memory>
#include <type_traits>
#include <utility>

namespace kelto {

using namespace variables;

namespace {

using ValueAndHolder = py::detail::value_and_holder;

// __init__ of the four classes: the instance's storage is created first, so that the constructor can
// assign attributes one by one (through setattr on instances of Python subclasses, so their
// properties and class attributes take effect); a failed constructor leaves the instance uninitialised.
template <class T, class Construct>
void initialise(ValueAndHolder& vh, Construct&& construct) {
    // The unique_ptr frees the storage if construction throws.
    auto storage = std::make_unique<T>();
    // The pointer is published before construction so that descriptor writes during construct can
    // find the storage.
    vh.value_ptr() = storage.get();
    try {
        auto* self = reinterpret_cast<PyObject*>(vh.inst);
        Kind kind;
        // The exact-type test decides whether construct writes the slots directly or goes through
        // setattr.
        construct(VarRef(self, storage.get(), exact_kind(self, kind)));
    } catch (...) {
        // The value pointer is reset before rethrowing, so the instance never keeps a pointer to
        // the storage being freed.
        vh.value_ptr() = nullptr;
        throw;
    }
    // Ownership passes only after success; from here on the instance's holder owns the storage.
    storage.release();  // now owned by the instance's holder
}

template <class T>
constexpr Kind kind_of_class() {
    // Maps each bound C++ type to its Kind; the result is passed to set_state as the kind of the
    // value being restored.
    if constexpr (std::is_same_v<T, CustomVariable>)
        return Kind::Custom;
    else if constexpr (std::is_same_v<T, VariableGroup>)
        return Kind::Group;
    else if constexpr (std::is_same_v<T, VariableList>)
        return Kind::List;
    else
        return Kind::Plain;
}

// Pickle support, also the way copy() initialises a copy that is an instance of a Python subclass
// (created with cls.__new__(cls), then given its state).
template <class Cls>
void bind_pickle(Cls& cls) {
    using T = typename Cls::type;
    cls.def(py::pickle(
        [](py::handle self) {
            // The receiver must be a PluginVariable with storage before its state is read.
            ref_checked(self, classes().plain, "PluginVariable");
            return get_state(self);
        },
        [](py::object state) {
            // The value is rebuilt as a C++ object. pybind11 installs the returned dict as the new
            // instance's __dict__.
            T value;
            py::dict extra;
            set_state(value, kind_of_class<T>(), state, extra);
            return std::make_pair(std::move(value), extra);
        }));
}

// pybind11 aborts the process when a bound class's __init__ or __setstate__ is applied to an instance of
// one of its bound subclasses (PluginVariable.__init__(a_group, ...)): it looks the class up among the
// instance's bound bases outside of its error handling. The stored __init__ and __setstate__ therefore
// check that first and answer with a TypeError. A repeat on an instance that already holds its value
// does nothing, as pybind11 does for the instances it made itself: copies are made without pybind11's
// instance table, on which its own check relies. Everything else goes to pybind11's own function.
std::string short_name(PyTypeObject* type) {
    std::string name = type->tp_name;
    // When there is no dot, rfind gives npos, and npos + 1 wraps to 0, so the whole name is kept.
    // For example, kelto.VariableGroup becomes VariableGroup, and Foo stays Foo.
    return name.substr(name.rfind('.') + 1);
}

void guard_initialiser(py::handle cls, const char* name, const char* guardName) {
    // The function being wrapped is captured here, so the guard must be installed after __init__
    // and the pickle functions are defined.
    py::object original = cls.attr(name);
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    py::cpp_function guarded(
        [original, type, name](py::handle self, py::args args, py::kwargs kwargs) {
            // Only instances of this class are checked. Any other receiver goes straight to the
            // original function, which reports its own error.
            if (PyObject_TypeCheck(self.ptr(), type)) {
                const py::detail::type_info* own = py::detail::get_type_info(type);
                bool found = false;
                // all_type_info lists the most-derived bound types of the instance's class. For a
                // VariableGroup that list holds VariableGroup, not PluginVariable, so
                // PluginVariable.__init__ on a group is refused here.
                for (const py::detail::type_info* base : py::detail::all_type_info(Py_TYPE(self.ptr()))) {
                    found = found || base == own;
                }
                if (!found) {
                    throw py::type_error(short_name(type) + "." + name + "() cannot initialise a '" +
                                         short_name(Py_TYPE(self.ptr())) + "' object");
                }
                // When the instance already holds a value of this type, None is returned without
                // calling the original, so existing state is not replaced.
                if (holds_own_value(self, type)) return py::object(py::none());
            }
            return original(self, *args, **kwargs);
        },
        py::name(guardName), py::is_method(cls));
    // Replacing the class attribute puts the guard in front of every later call, including those
    // made by copy and by unpickling.
    setattr(cls, name, guarded);
}

template <class Cls>
void guard_initialisers(Cls& cls) {
    guard_initialiser(cls, "__init__", "init_variable");
    guard_initialiser(cls, "__setstate__", "setstate_variable");
}

VarRef checked(py::handle self) {
    return ref_checked(self, classes().plain, "PluginVariable");
}

void set_annotations(py::handle cls, std::initializer_list<std::pair<const char*, py::object>> entries) {
    py::dict annotations;
    // The class gets a new __annotations__ dict that holds exactly these entries.
    for (const auto& [name, annotation] : entries) annotations[name] = annotation;
    cls.attr("__annotations__") = annotations;
}

py::object builtin(const char* name) {
    return py::module_::import("builtins").attr(name);
}

}  // namespace

void register_plugin_variable(py::module_& m) {
    py::options options;
    // This leaves signatures out of the docstrings of functions defined while options is alive;
    // the setting is restored when it goes out of scope.
    options.disable_function_signatures();
    // The field names and defaults must exist before install_descriptors reads them.
    init_field_support();
    init_type_cache(m.attr("VariableTypes"));

    py::class_<PluginVariable> cls(m, "PluginVariable",
                                   "Class that defines a variable that can be used in a PluginBlock.",
                                   py::dynamic_attr(), py::custom_type_setup(enable_slot_gc));
    // The class is recorded right after it is created; storage_of, exact_kind and every checked
    // call compare against it.
    classes().plain = reinterpret_cast<PyTypeObject*>(cls.ptr());
    // The plain class gets the fields shared by every kind; each subclass installs only its own.
    install_descriptors(cls, {Id, Name, Description, Type, DefaultValue, Value, AllowedValues, Category, Disabled,
                              Required, Placeholder, ShowInCanvas, PlacedID, IsOriginal});
    set_annotations(cls, {{"id", builtin("str")},
                          {"placedID", builtin("int")},
                          {"_isOriginal", builtin("bool")},
                          {"showInCanvas", builtin("bool")}});

    // As a new-style constructor, this lambda receives the value_and_holder of the instance being
    // built, and initialise fills it in.
    cls.def(
        "__init__",
        [](ValueAndHolder& vh, py::object id, py::object name, py::object description, py::object type,
           py::object defaultValue, py::object allowedValues, py::object category, py::object disabled,
           py::object required, py::object placeholder, py::object showInCanvas) {
            initialise<PluginVariable>(vh, [&](const VarRef& self) {
                construct_plain(self, VariableArgs{id, name, description, type, defaultValue, allowedValues, category,
                                                   disabled, required, placeholder, showInCanvas});
            });
        },
        py::detail::is_new_style_constructor(), py::arg("id"), py::arg("name"), py::arg("description"), py::arg("type"),
        py::arg("defaultValue") = py::none(), py::arg("allowedValues") = py::none(), py::arg("category") = py::none(),
        py::arg("disabled") = false, py::arg("required") = false, py::arg("placeholder") = py::none(),
        py::arg("showInCanvas") = false);

    cls.def(
        "toDict",
        [](py::handle self, py::handle minimal) {
            VarRef ref = checked(self);
            // The kind comes from the instance, subclasses included, and the truthiness of minimal
            // chooses the short form.
            return to_dict(ref, kind_of_instance(self.ptr()), truthy(minimal));
        },
        py::arg("minimal") = false);
    cls.def("__str__", [](py::handle self) {
        checked(self);
        // __str__ is the JSON text of the full, non-minimal dict.
        return json_text(variable_to_dict(self, false));
    });
    cls.def("copy", [](py::handle self) {
        checked(self);
        return copy_for_placement(self);
    });
    cls.def("__copy__", [](py::handle self) {
        checked(self);
        return shallow_copy(self);
    });
    cls.def(
        "__deepcopy__",
        [](py::handle self, py::handle memo) {
            checked(self);
            // memo must be a dict, because the copier wraps it as a py::dict.
            require_dict(memo, "memo");
            DeepCopier copier(py::reinterpret_borrow<py::dict>(memo));
            VariableCopier shared(copier);
            return deep_copy(self, shared);
        },
        py::arg("memo"));
    // The pickle functions are bound before the guards, so that __setstate__ exists to be wrapped.
    bind_pickle(cls);
    guard_initialisers(cls);
}

void register_custom_variable(py::module_& m) {
    py::options options;
    options.disable_function_signatures();
    // Binding it as a subclass of PluginVariable lets its instances pass checked and use
    // PluginVariable's methods and descriptors.
    py::class_<CustomVariable, PluginVariable> cls(m, "CustomVariable", "Custom variable which supports custom view",
                                                   py::dynamic_attr(), py::custom_type_setup(enable_slot_gc));
    classes().custom = reinterpret_cast<PyTypeObject*>(cls.ptr());
    // Only the custom-specific fields are installed; the shared ones come from PluginVariable's
    // descriptors.
    install_descriptors(cls, {CustomPage, IsCustom, ButtonTitle});
    py::module_ typing = py::module_::import("typing");
    set_annotations(cls, {{"customPage", typing.attr("Union")[py::make_tuple("PluginPage", builtin("str"))]},
                          {"_isCustom", builtin("bool")},
                          {"buttonTitle", typing.attr("Optional")[builtin("str")]}});

    cls.def(
        "__init__",
        [](ValueAndHolder& vh, py::object id, py::object name, py::object description, py::object type,
           py::object customPage, py::object defaultValue, py::object allowedValues, py::object category,
           py::object disabled, py::object required, py::object showInCanvas) {
            initialise<CustomVariable>(vh, [&](const VarRef& self) {
                // CustomVariable takes no placeholder argument, so None is passed in its place.
                construct_custom(self,
                                 VariableArgs{id, name, description, type, defaultValue, allowedValues, category,
                                              disabled, required, py::none(), showInCanvas},
                                 customPage);
            });
        },
        py::detail::is_new_style_constructor(), py::arg("id"), py::arg("name"), py::arg("description"), py::arg("type"),
        py::arg("customPage"), py::arg("defaultValue") = py::none(), py::arg("allowedValues") = py::none(),
        py::arg("category") = py::none(), py::arg("disabled") = false, py::arg("required") = false,
        py::arg("showInCanvas") = false);
    bind_pickle(cls);
    guard_initialisers(cls);
}

void register_variable_group(py::module_& m) {
    py::options options;
    options.disable_function_signatures();
    py::class_<VariableGroup, PluginVariable> cls(m, "VariableGroup",
                                                  "A group of variables to be used together as input.",
                                                  py::dynamic_attr(), py::custom_type_setup(enable_slot_gc));
    classes().group = reinterpret_cast<PyTypeObject*>(cls.ptr());
    install_descriptors(cls, {Variables});
    py::module_ typing = py::module_::import("typing");
    // Looking up m.attr("PluginVariable") requires PluginVariable to be registered before this
    // class.
    set_annotations(cls, {{"variables", typing.attr("List")[m.attr("PluginVariable")]}});

    cls.def(
        "__init__",
        [](ValueAndHolder& vh, py::object id, py::object name, py::object description, py::object variables,
           py::object allowedValues, py::object category, py::object disabled, py::object required,
           py::object showInCanvas) {
            initialise<VariableGroup>(vh, [&](const VarRef& self) {
                // Groups take no type or defaultValue argument, so both are passed as None.
                construct_group(self,
                                VariableArgs{id, name, description, py::none(), py::none(), allowedValues, category,
                                             disabled, required, py::none(), showInCanvas},
                                variables);
            });
        },
        py::detail::is_new_style_constructor(), py::arg("id"), py::arg("name"), py::arg("description"),
        py::arg("variables"), py::arg("allowedValues") = py::none(), py::arg("category") = py::none(),
        py::arg("disabled") = false, py::arg("required") = false, py::arg("showInCanvas") = false);
    cls.def(
        "_updateVariablesInGroup",
        [](py::handle self, py::handle values) {
            // The receiver must be a VariableGroup or a subclass of it whose storage exists.
            update_in_group(ref_checked(self, classes().group, "VariableGroup"), values);
        },
        py::arg("values"), "Update the values of the variables inside this group");
    bind_pickle(cls);
    guard_initialisers(cls);
}

void register_variable_list(py::module_& m) {
    py::options options;
    options.disable_function_signatures();
    py::class_<VariableList, PluginVariable> cls(m, "VariableList", "A list of the designed input variables.",
                                                 py::dynamic_attr(), py::custom_type_setup(enable_slot_gc));
    classes().list = reinterpret_cast<PyTypeObject*>(cls.ptr());
    install_descriptors(cls, {Prototypes});
    py::module_ typing = py::module_::import("typing");
    set_annotations(cls, {{"prototypes", typing.attr("List")[m.attr("PluginVariable")]}});

    cls.def(
        "__init__",
        [](ValueAndHolder& vh, py::object id, py::object name, py::object description, py::object prototypes,
           py::object defaultValue, py::object allowedValues, py::object category, py::object disabled,
           py::object required, py::object showInCanvas) {
            initialise<VariableList>(vh, [&](const VarRef& self) {
                // Lists take a defaultValue but no type or placeholder, so those two are passed as
                // None.
                construct_list(self,
                               VariableArgs{id, name, description, py::none(), defaultValue, allowedValues, category,
                                            disabled, required, py::none(), showInCanvas},
                               prototypes);
            });
        },
        py::detail::is_new_style_constructor(), py::arg("id"), py::arg("name"), py::arg("description"),
        py::arg("prototypes"), py::arg("defaultValue") = py::none(), py::arg("allowedValues") = py::none(),
        py::arg("category") = py::none(), py::arg("disabled") = false, py::arg("required") = false,
        py::arg("showInCanvas") = false);
    cls.def(
        "_updateVariablesInList",
        [](py::handle self, py::handle value) {
            // The receiver must be a VariableList or a subclass of it whose storage exists.
            update_in_list(ref_checked(self, classes().list, "VariableList"), value);
        },
        py::arg("value"), "Updates the variable in the list and takes care of the disabled variables");
    bind_pickle(cls);
    // The guards wrap the pickle's __setstate__, so they come after bind_pickle here as in the
    // other three classes.
    guard_initialisers(cls);
}

}  // namespace kelto
