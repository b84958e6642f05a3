// PluginEndpoint and PluginPage: the extension pages a plugin adds to the server's extension menu, with
// the endpoints that serve their requests.
#include "common/argcheck.hpp"
#include "plugin/plugin.hpp"
#include "surface/attributes.hpp"

#include <utility>

namespace kelto {

namespace {

// The three fields hold the constructor's Python objects unchanged; only url (str) and methods
// (list) are type-checked on construction, and function is stored as passed.
struct PluginEndpoint {
    py::object url;
    py::object methods;
    py::object function;
};

// Constructor arguments fill every field but endpoints, which always starts as an empty list and
// grows only through addEndpoint or direct attribute access.
struct PluginPage {
    py::object id;
    py::object name;
    py::object description;
    py::object html;
    py::object hidden;
    py::object path;
    py::list endpoints;
};

// Builds the menu dictionary from six fields; endpoints are left out, so the menu sees the page's
// identity, visibility, html and path only.
py::dict page_to_dict(const PluginPage& page) {
    py::dict out;
    // Key order is the order in which the extension menu receives them.
    PyDict_SetItem(out.ptr(), interned("id"), page.id.ptr());
    PyDict_SetItem(out.ptr(), interned("name"), page.name.ptr());
    PyDict_SetItem(out.ptr(), interned("description"), page.description.ptr());
    PyDict_SetItem(out.ptr(), interned("hidden"), page.hidden.ptr());
    PyDict_SetItem(out.ptr(), interned("html"), page.html.ptr());
    PyDict_SetItem(out.ptr(), interned("path"), page.path.ptr());
    return out;
}

}  // namespace

void register_plugin_endpoint(py::module_& m) {
    // py::dynamic_attr gives each instance a __dict__ for extra attributes, which the pickle state
    // carries as its fourth element.
    py::class_<PluginEndpoint> cls(m, "PluginEndpoint", py::dynamic_attr(), "Endpoints for plugin pages.");
    cls.def(py::init([](py::object url, py::object methods, py::object function) {
                require_str(url, "url");
                require_list(methods, "methods");
                return PluginEndpoint{std::move(url), std::move(methods), std::move(function)};
            }),
            py::arg("url"), py::arg("methods"), py::arg("function"));
    def_member_attribute<PluginEndpoint, &PluginEndpoint::url>(cls, "url");
    def_member_attribute<PluginEndpoint, &PluginEndpoint::methods>(cls, "methods");
    def_member_attribute<PluginEndpoint, &PluginEndpoint::function>(cls, "function");
    // Pickle state is (url, methods, function, instance dict); restoring skips the constructor's
    // str and list checks and takes the stored objects as they are.
    cls.def(py::pickle(
        [](py::object self) {
            const auto& e = self.cast<const PluginEndpoint&>();
            return py::make_tuple(e.url, e.methods, e.function, instance_dict_or_empty(self));
        },
        [](py::tuple state) {
            // Any state not of exactly four items is refused before a PluginEndpoint is built.
            if (state.size() != 4) throw py::value_error("Invalid PluginEndpoint state");
            // Returning a pair makes pybind11 install the dict as the restored instance's
            // __dict__.
            return std::make_pair(PluginEndpoint{state[0], state[1], state[2]}, state[3].cast<py::dict>());
        }));

    // The annotations only describe the fields for code that reads them; nothing here enforces
    // them.
    py::module_ typing = py::module_::import("typing");
    py::dict annotations;
    annotations["url"] = py::handle(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    annotations["methods"] = typing.attr("List")[py::handle(reinterpret_cast<PyObject*>(&PyUnicode_Type))];
    annotations["function"] = typing.attr("Callable");
    cls.attr("__annotations__") = annotations;
}

void register_plugin_page(py::module_& m) {
    py::class_<PluginPage> cls(m, "PluginPage", py::dynamic_attr(),
                               "Class that defines a page that can be accessed from the extension menu.");
    cls.def(py::init([](py::object id, py::object name, py::object description, py::object html, py::object hidden,
                        py::object path) {
                require_str(id, "id");
                require_str(name, "name");
                require_str(description, "description");
                require_str(html, "html");
                require_str(path, "path");
                // A page always has a path: an empty one means the root.
                if (PyUnicode_GET_LENGTH(path.ptr()) == 0) path = py::str("/");
                return PluginPage{std::move(id),   std::move(name),   std::move(description),
                                  std::move(html), std::move(hidden), std::move(path),
                                  py::list()};
            }),
            py::arg("id"), py::arg("name"), py::arg("description"), py::arg("html"), py::arg("hidden") = false,
            py::arg("path") = "/");
    def_member_attribute<PluginPage, &PluginPage::id>(cls, "id");
    def_member_attribute<PluginPage, &PluginPage::name>(cls, "name");
    def_member_attribute<PluginPage, &PluginPage::description>(cls, "description");
    def_member_attribute<PluginPage, &PluginPage::html>(cls, "html");
    def_member_attribute<PluginPage, &PluginPage::hidden>(cls, "hidden");
    def_member_attribute<PluginPage, &PluginPage::path>(cls, "path");
    def_member_attribute<PluginPage, &PluginPage::endpoints>(cls, "endpoints");
    // Appends the object as given, with no type check and no duplicate check, so the same endpoint
    // can be added twice.
    cls.def(
        "addEndpoint", [](PluginPage& page, py::object endpoint) { page.endpoints.append(endpoint); },
        py::arg("endpoint"), "Adds an endpoint to the page.");
    cls.def("_toDict", &page_to_dict, "The page's dictionary for the extension menu.");
    cls.def(py::pickle(
        [](py::object self) {
            const auto& p = self.cast<const PluginPage&>();
            // State order matches the aggregate order of PluginPage, with endpoints at index 6 and
            // the instance dict at index 7.
            return py::make_tuple(p.id, p.name, p.description, p.html, p.hidden, p.path, p.endpoints,
                                  instance_dict_or_empty(self));
        },
        [](py::tuple state) {
            // Restoring needs all eight items; any other length is refused.
            if (state.size() != 8) throw py::value_error("Invalid PluginPage state");
            // state[6] must be a list, or the cast fails and unpickling raises.
            PluginPage page{state[0], state[1], state[2], state[3], state[4], state[5], state[6].cast<py::list>()};
            return std::make_pair(std::move(page), state[7].cast<py::dict>());
        }));

    py::module_ typing = py::module_::import("typing");
    py::dict annotations;
    // Reads PluginEndpoint from the module, so register_plugin_endpoint must already have run.
    annotations["endpoints"] = typing.attr("List")[m.attr("PluginEndpoint")];
    annotations["_pageInfo"] = typing.attr(
        "Dict")[py::make_tuple(py::handle(reinterpret_cast<PyObject*>(&PyUnicode_Type)), typing.attr("Any"))];
    cls.attr("__annotations__") = annotations;
}

}  // namespace kelto
