// PluginRemote: forwards commands, transfers and directory changes to the server's remote object.
#include "remote/plugin_remote.hpp"

#include "blocks/block_util.hpp"
#include "common/argcheck.hpp"
#include "register.hpp"
#include "surface/host.hpp"

namespace kelto {

namespace {

// The Python type of PluginRemote, set by register_plugin_remote; until then it is null and
// is_plugin_remote answers false for every value.
PyTypeObject* g_remoteType = nullptr;

// The object `with remote.cd(path):` works with: enters the host remote's own cd(path) on entry and
// hands the outcome of the body to it on exit.
struct DirectoryChange {
    py::object remote;  // the host remote
    // Passed to the host's cd exactly as given: unlike the transfer paths, no "~" expansion is
    // applied.
    py::object path;
    // Empty until __enter__ succeeds and emptied again by __exit__, so one object can be entered
    // again after it exits.
    py::object manager;  // the host's context manager, once entered
};

// Set when _DirectoryChange is registered inside register_plugin_remote, after g_remoteType.
PyTypeObject* g_changeType = nullptr;

PluginRemote& remote_of(py::handle self) {
    return blocks::value_of<PluginRemote>(self, g_remoteType, "PluginRemote");
}
DirectoryChange& change_of(py::handle self) {
    return blocks::value_of<DirectoryChange>(self, g_changeType, "directory change");
}

// Only a leading "~" that is the whole path or is followed by "/" is the remote user's home; a "~" inside a
// name ("data/~tmp") is an ordinary character.
py::object expand_home(py::handle self, py::handle path) {
    PyObject* text = path.ptr();
    const Py_ssize_t length = PyUnicode_GET_LENGTH(text);
    // An empty path is returned unchanged. The path must already be a str, which the callers check
    // with require_str.
    if (length == 0 || PyUnicode_READ_CHAR(text, 0) != '~') return py::reinterpret_borrow<py::object>(path);
    if (length > 1 && PyUnicode_READ_CHAR(text, 1) != '/') return py::reinterpret_borrow<py::object>(path);
    py::object home = self.attr("userHome");
    py::object rest = py::reinterpret_steal<py::object>(PyUnicode_Substring(text, 1, length));
    if (!rest) throw py::error_already_set();
    // Joined with Python "+", so no separator is added: userHome "/home/u" and "~/data" give
    // "/home/u/data", and "~" alone gives userHome itself.
    PyObject* joined = PyNumber_Add(home.ptr(), rest.ptr());
    if (joined == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(joined);
}

py::object checked_transfer_result(py::object result, const char* operation) {
    // The host's transfer result must be None or str; any other value raises TypeError naming the
    // host method, e.g. "Result of transferTo must be str or None, not int".
    if (!result.is_none() && !PyUnicode_Check(result.ptr())) {
        throw py::type_error(std::string("Result of ") + operation + " must be str or None, not " +
                             type_name_of(result));
    }
    return result;
}

// A new wrapper of the same Python type without running Python code: the C++ value is installed
// directly, then the instance attributes.
py::object new_wrapper(PyTypeObject* type, PluginRemote value, py::handle dict) {
    // tp_new with empty arguments bypasses __init__, so the "cd" attribute that __init__ sets
    // comes back only through the copied instance dict.
    PyObject* made = type->tp_new(type, py::tuple().ptr(), nullptr);
    if (made == nullptr) throw py::error_already_set();
    py::object obj = py::reinterpret_steal<py::object>(made);
    auto* inst = reinterpret_cast<py::detail::instance*>(made);
    py::detail::type_info* info = py::detail::get_type_info(type);
    auto v_h = inst->get_value_and_holder(info);
    // The heap copy is handed to init_instance with no holder, which builds the holder around this
    // pointer so that the instance owns it.
    v_h.value_ptr() = new PluginRemote(std::move(value));
    info->init_instance(inst, nullptr);
    // An empty dict is skipped. A non-empty one replaces the instance dict outright, which is why
    // callers pass a fresh instance_dict_copy rather than the source's dict.
    if (PyDict_GET_SIZE(dict.ptr()) > 0 && PyObject_GenericSetDict(made, dict.ptr(), nullptr) < 0) {
        throw py::error_already_set();
    }
    return obj;
}

}  // namespace

int PluginRemote::traverse(visitproc visit, void* arg) const {
    // Reporting the host remote and the block to the garbage collector lets cycles through the
    // block be collected; clear drops the same two references.
    return blocks::visit_all(visit, arg, _remote, block);
}
void PluginRemote::clear() {
    blocks::clear_all(_remote, block);
}

bool is_plugin_remote(py::handle value) {
    // PyObject_TypeCheck also accepts instances of Python subclasses.
    return g_remoteType != nullptr && PyObject_TypeCheck(value.ptr(), g_remoteType);
}

py::object plugin_remote_duplicate(py::handle wrapper, py::handle block) {
    const PluginRemote& source = remote_of(wrapper);
    // The new wrapper shares the host remote, points at the given block and gets its own copy of
    // the instance attributes.
    return new_wrapper(Py_TYPE(wrapper.ptr()), PluginRemote{source._remote, py::reinterpret_borrow<py::object>(block)},
                       instance_dict_copy(wrapper));
}

void register_plugin_remote(py::module_& m) {
    py::class_<PluginRemote> cls(m, "PluginRemote", py::dynamic_attr(), blocks::gc_support<PluginRemote>(),
                                 "Remote interface for blocks");
    g_remoteType = reinterpret_cast<PyTypeObject*>(cls.ptr());

    cls.def(
        "__init__",
        [](py::detail::value_and_holder& v_h, py::object remote, py::object block) {
            py::handle self(reinterpret_cast<PyObject*>(v_h.inst));
            // The host remote's own cd, fetched once: it shadows the class-level cd on this instance.
            py::object cd = remote.attr("cd");
            py::setattr(self, "cd", cd);
            v_h.value_ptr() = new PluginRemote{std::move(remote), std::move(block)};
        },
        py::detail::is_new_style_constructor(), py::arg("remote"), py::arg("block"));

    def_member_attribute<PluginRemote, &PluginRemote::_remote>(cls, "_remote");
    def_member_attribute<PluginRemote, &PluginRemote::block>(cls, "block");

    cls.def(
        "command",
        [](py::handle self, py::object command, py::object timeout, py::object forceLocal, py::object mergeStdErr,
           py::object env) {
            require_str(command, "command");
            require_optional_int(timeout, "timeout");
            require_optional_dict(env, "env");
            // The four optional arguments go to the host's command positionally, in this order.
            return remote_of(self)._remote.attr("command")(command, timeout, forceLocal, mergeStdErr, env);
        },
        py::arg("command"), py::arg("timeout") = py::none(), py::arg("forceLocal") = false,
        py::arg("mergeStdErr") = true, py::arg("env") = py::none());

    cls.def(
        "sendData",
        [](py::handle self, py::object source, py::object destination) {
            require_str(source, "source");
            require_str(destination, "destination");
            // Only the remote side is home-expanded: the destination here, the source in getData.
            py::object target = expand_home(self, destination);
            return checked_transfer_result(remote_of(self)._remote.attr("transferTo")(source, target), "transferTo");
        },
        py::arg("source"), py::arg("destination"));

    cls.def(
        "getData",
        [](py::handle self, py::object source, py::object destination) {
            require_str(source, "source");
            require_str(destination, "destination");
            py::object origin = expand_home(self, source);
            return checked_transfer_result(remote_of(self)._remote.attr("transferFrom")(origin, destination),
                                           "transferFrom");
        },
        py::arg("source"), py::arg("destination"));

    py::class_<DirectoryChange> change(cls, "_DirectoryChange");
    g_changeType = reinterpret_cast<PyTypeObject*>(change.ptr());
    change.def("__enter__", [](py::handle handle) {
        DirectoryChange& self = change_of(handle);
        // The manager is stored only after its __enter__ returns, so a failed entry leaves it
        // empty and __exit__ then returns False.
        py::object manager = self.remote.attr("cd")(self.path);
        manager.attr("__enter__")();
        self.manager = manager;
    });
    change.def("__exit__", [](py::handle handle, py::object type, py::object value, py::object traceback) {
        DirectoryChange& self = change_of(handle);
        // Moved out so a second __exit__ finds nothing to exit.
        py::object manager = std::move(self.manager);
        if (!manager) return false;
        py::object swallowed = manager.attr("__exit__")(type, value, traceback);
        int result = PyObject_IsTrue(swallowed.ptr());
        if (result < 0) throw py::error_already_set();
        // The body's exception is suppressed only when the host manager's __exit__ returns a
        // truthy value.
        return result == 1;
    });
    cls.def(
        "cd",
        [](py::handle self, py::object path) { return DirectoryChange{remote_of(self)._remote, path, py::object()}; },
        py::arg("path"));

    cls.def_property_readonly("userHome", [](py::handle self) { return remote_of(self)._remote.attr("userHome"); });
    cls.def_property_readonly("workDir", [](py::handle self) { return remote_of(self)._remote.attr("workDir"); });
    cls.def_property_readonly("name", [](py::handle self) { return remote_of(self)._remote.attr("name"); });
    cls.def_property_readonly("host", [](py::handle self) { return remote_of(self)._remote.attr("host"); });
    cls.def_property_readonly("isLocal", [](py::handle self) {
        py::object name = remote_of(self)._remote.attr("name");
        // Compared with Python ==, against the name that the host reports for its local remote.
        return name.equal(host::local_remote_name());
    });

    cls.def("__copy__", [](py::handle self) {
        const PluginRemote& source = remote_of(self);
        // A shallow copy shares both the host remote and the block.
        return new_wrapper(Py_TYPE(self.ptr()), source, instance_dict_copy(self));
    });
    // The host remote is the server's and is shared; the block is the memo's copy when the block is
    // being copied too.
    cls.def(
        "__deepcopy__",
        [](py::handle self, py::dict memo) {
            const PluginRemote& source = remote_of(self);
            py::object block = source.block;
            // The memo is keyed by id(), as copy.deepcopy keys it. A block that the memo does not
            // hold stays the original object: it is not deep-copied here.
            py::int_ key(reinterpret_cast<std::uintptr_t>(source.block.ptr()));
            if (memo.contains(key)) block = memo[key];
            return new_wrapper(Py_TYPE(self.ptr()), PluginRemote{source._remote, block}, instance_dict_copy(self));
        },
        py::arg("memo"));
    cls.def(py::pickle(
        [](py::handle self) {
            const PluginRemote& source = remote_of(self);
            // Pickled as (host remote, block, instance dict). The restore step rebuilds the value
            // from the first two and hands the dict back for pybind11 to install.
            return py::make_tuple(source._remote, source.block, instance_dict_copy(self));
        },
        [](py::tuple state) {
            // Any state that is not a 3-tuple ending in a dict is refused before anything is
            // built.
            if (state.size() != 3 || !PyDict_Check(state[2].ptr()))
                throw py::value_error("Invalid PluginRemote state.");
            return std::make_pair(PluginRemote{state[0], state[1]}, py::dict(state[2]));
        }));

    // Adds submitJob, which submits through SlurmJob._submitJob and records the jobs on this
    // remote's block.
    bind_plugin_remote_submit_job(cls);
}

}  // namespace kelto
