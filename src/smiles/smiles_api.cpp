// SmilesAPI: the argument checks, the action dictionaries and the queue on the running flow.
#include "smiles/smiles_api.hpp"

#include "common/argcheck.hpp"
#include "common/errors.hpp"
#include "common/files.hpp"

#include <pybind11/gil_safe_call_once.h>

#include <utility>

namespace kelto::smiles {

namespace {

// Interned texts used on every call: dictionary keys, action names and attribute names.
struct Names {
    py::str type, data, savedID, smiles, group, fileContents;
    py::str addSmiles, addCSV, addSmilesWithData, reset;
    py::str emitAction, flow, pendingSmilesActions, append;
};

// Stored once and never destroyed, so no Python object outlives the interpreter in a C++ destructor.
const Names& names() {
    PYBIND11_CONSTINIT static py::gil_safe_call_once_and_store<Names> storage;
    return storage
        .call_once_and_store_result([] {
            return Names{interned_str("type"),
                         interned_str("data"),
                         interned_str("savedID"),
                         interned_str("smiles"),
                         interned_str("group"),
                         interned_str("fileContents"),
                         interned_str("addSmiles"),
                         interned_str("addCSV"),
                         interned_str("addSmilesWithData"),
                         interned_str("reset"),
                         interned_str("_emitAction"),
                         interned_str("_flow"),
                         interned_str("pendingSmilesActions"),
                         interned_str("append")};
        })
        .get_stored();
}

// {"type": name, "data": payload}; _emitAction appends "savedID" as the third key.
py::dict action_of(const py::str& name, const py::object& payload) {
    const Names& n = names();
    py::dict action;
    action[n.type] = name;
    action[n.data] = payload;
    return action;
}

void queue(const py::object& self, const py::str& name, const py::object& payload) {
    // Through attribute lookup, so a subclass's own _emitAction (or a patched one) is used.
    self.attr(names().emitAction)(name, action_of(name, payload));
}

void emit_action(const py::object& self, const py::object& action, const py::object& data) {
    require_str(action, "action");
    require_dict(data, "data");
    const Names& n = names();
    py::module_::import("logging").attr("getLogger")("Kelto").attr("debug")("SMILES action %s", action);
    py::object flow = self.attr(n.flow);
    if (flow.is_none()) raise_message(PyExc_Exception, "Could not run the SmilesAPI. No flow is currently running");
    // Both members are read before the dictionary is touched, so a flow missing one of them leaves the
    // caller's dictionary as it was and queues nothing.
    py::object savedID = flow.attr(n.savedID);
    py::object pending = flow.attr(n.pendingSmilesActions);
    data[n.savedID] = savedID;
    pending.attr(n.append)(data);
}

void add_smiles(const py::object& self, const py::object& smiles, const py::object& group) {
    require_str(smiles, "smiles");
    require_optional_str(group, "group");
    const Names& n = names();
    py::dict payload;
    payload[n.smiles] = smiles;
    payload[n.group] = group;
    queue(self, n.addSmiles, payload);
}

void add_csv(const py::object& self, const py::object& csv, const py::object& group) {
    require_str(csv, "csv");
    require_optional_str(group, "group");
    // Checked before anything else, so a wrong path is reported even when no flow is running.
    if (!files::exists(csv)) {
        PyObject* message = PyUnicode_FromFormat("Could not find the CSV file at '%U'", csv.ptr());
        if (message == nullptr) throw py::error_already_set();
        raise_text(PyExc_Exception, py::reinterpret_steal<py::object>(message));
    }
    py::object text = files::read_text(csv);
    const Names& n = names();
    py::dict payload;
    payload[n.fileContents] = text;
    payload[n.group] = group;
    queue(self, n.addCSV, payload);
}

void add_smiles_with_data(const py::object& self, const py::object& smiles) {
    require_list(smiles, "smiles");
    // The caller's list itself: the host reads the molecules as they are when it drains the queue.
    queue(self, names().addSmilesWithData, smiles);
}

void reset(const py::object& self) {
    queue(self, names().reset, py::dict());
}

// Attaches a method to the class. Each docstring starts with a text signature ("name(self, ...)\n--\n\n"):
// Python strips it from __doc__ and offers it to inspect.signature and help().
template <class F, class... Extra>
void attach(const py::object& cls, const char* name, F&& f, const Extra&... extra) {
    py::setattr(cls, name, py::cpp_function(std::forward<F>(f), py::name(name), py::is_method(cls), extra...));
}

}  // namespace

void register_smiles_api(py::module_& m) {
    // Imported when the module loads: without SingletonMeta there is no SmilesAPI, so the import fails.
    py::object singleton_meta = py::module_::import("KeltoAPI.utils").attr("SingletonMeta");
    py::object typing = py::module_::import("typing");

    py::dict annotations;
    annotations["_flow"] = typing.attr("Optional")[py::str("Flow")];

    py::dict ns;
    ns["__module__"] = m.attr("__name__");
    ns["__qualname__"] = "SmilesAPI";
    ns["__doc__"] = "API for interacting with the Smiles Manager inside Kelto";
    ns["__annotations__"] = annotations;
    // The running flow; the host application assigns it on the shared instance while a flow runs.
    ns["_flow"] = py::none();

    py::handle object_type(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    py::object cls = singleton_meta("SmilesAPI", py::make_tuple(object_type), ns);

    // The docstrings below are the methods' whole __doc__: no generated signature is prepended.
    py::options options;
    options.disable_function_signatures();

    attach(cls, "addSmiles", &add_smiles, py::arg("smiles"), py::arg("group") = py::none(),
           "addSmiles(self, smiles, group=None)\n--\n\n"
           "Add a smiles string to the smiles manager");
    attach(cls, "addCSV", &add_csv, py::arg("csv"), py::arg("group") = py::none(),
           "addCSV(self, csv, group=None)\n--\n\n"
           "Adds a CSV file to the smiles manager");
    attach(cls, "addSmilesWithData", &add_smiles_with_data, py::arg("smiles"),
           "addSmilesWithData(self, smiles)\n--\n\n"
           "Adds a list of full SMILES object to the smiles manager");
    attach(cls, "reset", &reset,
           "reset(self)\n--\n\n"
           "Resets the visualizer");
    attach(cls, "_emitAction", &emit_action, py::arg("action"), py::arg("data"),
           "_emitAction(self, action, data)\n--\n\n"
           "Emits the given action with the given data to the Smiles Manager.");

    m.attr("SmilesAPI") = cls;
}

}  // namespace kelto::smiles
