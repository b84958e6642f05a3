// Status: the states of a Slurm job and of a Slurm block, a real enum.Enum made with the enum module's
// functional API. Texts that match no member exactly are looked up again after normalisation (only the
// letters A to Z of the upper-cased text are kept), and fall back to UNKNOWN.
#include "register.hpp"
#include "remote/py_text.hpp"
#include "remote/slurm_api.hpp"

#include <array>

namespace kelto {

namespace slurm_api {

namespace {
// The class and its members live as long as the interpreter.
PyObject* g_statusClass = nullptr;
std::array<PyObject*, slurm::kStateCount> g_members{};
}  // namespace

py::handle status_class() {
    return g_statusClass;
}

py::handle status_member(slurm::State state) {
    return g_members[slurm::index_of(state)];
}

std::optional<slurm::State> state_of(py::handle value) {
    for (std::size_t i = 0; i < slurm::kStateCount; ++i) {
        if (g_members[i] == value.ptr()) return static_cast<slurm::State>(i);
    }
    return std::nullopt;
}

py::object status_from(py::handle value) {
    // A text that is exactly a member's value is that member, as the enumeration's own lookup finds it.
    if (PyUnicode_CheckExact(value.ptr())) {
        if (const auto state = slurm::state_named(text::Utf8(value).view()))
            return py::reinterpret_borrow<py::object>(status_member(*state));
    }
    return status_class()(value);
}

namespace {

// Status._missing_: reached only when no member's value equals `value`.
py::object status_missing(py::handle, py::handle value) {
    if (value.is_none()) return py::reinterpret_borrow<py::object>(status_member(slurm::State::UNKNOWN));
    // Anything but text is refused: returning None makes the enumeration raise its ValueError.
    if (!PyUnicode_Check(value.ptr())) return py::none();
    py::object upper = value.attr("upper")();
    if (!PyUnicode_Check(upper.ptr())) return py::reinterpret_borrow<py::object>(status_member(slurm::State::UNKNOWN));
    const auto state = slurm::state_named(slurm::normalise_state(text::Utf8(upper).view()));
    return py::reinterpret_borrow<py::object>(status_member(state.value_or(slurm::State::UNKNOWN)));
}

py::list members_of(const std::vector<slurm::State>& group) {
    py::list out(group.size());
    for (std::size_t i = 0; i < group.size(); ++i) {
        out[i] = status_member(group[i]);
    }
    return out;
}

}  // namespace

}  // namespace slurm_api

void register_status(py::module_& m) {
    using namespace slurm_api;
    py::list names;
    for (std::string_view name : slurm::kStateNames) {
        py::str text(name.data(), name.size());
        names.append(py::make_tuple(text, text));
    }
    py::object cls = py::module_::import("enum").attr("Enum")("Status", names, py::arg("module") = m.attr("__name__"),
                                                              py::arg("qualname") = "Status");
    cls.attr("__doc__") = "The status of the block.";

    py::module_ builtins = py::module_::import("builtins");
    setattr(cls, "_missing_",
            builtins.attr("classmethod")(py::cpp_function(
                status_missing, py::name("_missing_"), py::arg("cls"), py::arg("value"),
                py::doc("The member for a state text that matches no value exactly: the text's letters A to Z, "
                        "upper-cased, must spell a member's value; UNKNOWN otherwise and for None."))));
    setattr(cls, "__str__",
            py::cpp_function([](py::handle self) { return self.attr("_value_"); }, py::name("__str__"),
                             py::is_method(cls)));

    py::object staticmethod = builtins.attr("staticmethod");
    setattr(cls, "RUNNING_STATUSES",
            staticmethod(py::cpp_function(
                []() { return members_of(slurm::kRunningStates); }, py::name("RUNNING_STATUSES"),
                py::doc("The states of a job that has not ended yet (PENDING included), as a new list."))));
    setattr(
        cls, "FAILED_STATUSES",
        staticmethod(py::cpp_function([]() { return members_of(slurm::kFailedStates); }, py::name("FAILED_STATUSES"),
                                      py::doc("The states of a job that ended without success, as a new list."))));
    setattr(
        cls, "FINISHED_STATUSES",
        staticmethod(py::cpp_function(
            []() { return members_of(slurm::kFinishedStates); }, py::name("FINISHED_STATUSES"),
            py::doc("The states of work that ended successfully or never started (COMPLETED, IDLE), as a new list."))));

    for (std::size_t i = 0; i < slurm::kStateCount; ++i) {
        const std::string_view name = slurm::kStateNames[i];
        g_members[i] = py::object(cls.attr(py::str(name.data(), name.size()))).release().ptr();
    }
    g_statusClass = cls.inc_ref().ptr();
    m.attr("Status") = cls;
}

}  // namespace kelto
