// Following submitted jobs: the job state from accounting (sacct, then squeue as a last resort), a record
// for a known job id, the refresh of a record together with its script and output files, and
// cancellation. Failures of the cluster's tools are logged and worked around; only the record's own
// state records them.
#include "common/argcheck.hpp"
#include "common/errors.hpp"
#include "remote/py_text.hpp"
#include "remote/slurm_api.hpp"
#include "surface/host.hpp"
#include "surface/logging.hpp"
#include "surface/record_base.hpp"
#include "surface/shell_words.hpp"

#include <algorithm>

namespace kelto::slurm_api {

namespace {

py::object run(py::handle remote, const std::string& command) {
    return remote.attr("command")(text::to_str(command));
}

// The caught exception when it is the host's CommandFailed (subclasses included); otherwise the error
// goes on.
py::object command_failure(py::error_already_set& error, py::handle commandFailed) {
    if (!error.matches(commandFailed)) throw;
    return py::reinterpret_borrow<py::object>(error.value());
}

py::object state_of_output(py::handle output) {
    return status_from(output.attr("strip")());
}

// Whether Slurm's answer says it no longer knows the job: "invalid job id specified" (in any case), or, for
// one task of an array asked about as ARRAYJOB_TASK, "Job ARRAYJOB_TASK not found", which is what Slurm
// answers once it has purged that task while other tasks of the array are still known.
bool slurm_forgot_the_job(std::string_view text, const std::string& trackingId) {
    if (slurm::contains_ignoring_case(text, "invalid job id specified")) return true;
    if (trackingId.find('_') == std::string::npos) return false;
    std::string notFound = "job " + trackingId + " not found";
    std::transform(notFound.begin(), notFound.end(), notFound.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return slurm::contains_ignoring_case(text, notFound);
}

// The state of an array job from the states of its tasks: the state they all share, else their aggregate
// by the rule that gives a Slurm block its status (so an array whose every task was cancelled reads
// CANCELLED, one with a cancelled and a completed task FAILED).
slurm::State sum_of_task_states(const std::vector<std::optional<slurm::State>>& states) {
    const bool unanimous =
        !states.empty() && states.front() &&
        std::all_of(states.begin(), states.end(), [&](const auto& s) { return s == states.front(); });
    return unanimous ? *states.front() : slurm::aggregate(states);
}

// The state that an answer of one or more lines reports. One line is looked up as a state; several lines
// (Slurm answers an array's id with a line per task) give the sum of their states.
py::object state_of_answer(py::handle output, std::optional<slurm::State> (*line_state)(std::string_view)) {
    if (PyUnicode_Check(output.ptr())) {
        const text::Utf8 utf8(output);
        const std::vector<std::string_view> lines = slurm::non_empty_lines(utf8.view());
        if (lines.size() > 1) {
            std::vector<std::optional<slurm::State>> states;
            states.reserve(lines.size());
            for (std::string_view line : lines) states.push_back(line_state(line));
            return py::reinterpret_borrow<py::object>(status_member(sum_of_task_states(states)));
        }
    }
    return state_of_output(output);
}

// The state of one line that holds nothing but a state (sacct, squeue), looked up tolerantly.
std::optional<slurm::State> state_of_bare_line(std::string_view line) {
    return state_of(status_from(text::to_str(line)));
}

// The state of one scontrol line, looked up tolerantly; nothing when the line holds no JobState.
std::optional<slurm::State> state_of_scontrol_line(std::string_view line) {
    const std::optional<std::string_view> value = slurm::job_state_of(line);
    if (!value) return std::nullopt;
    return state_of(status_from(text::to_str(*value)));
}

// Whether the record is an array job's own record (its task expression names a range, a list or a throttle)
// rather than a plain job or one task.
bool is_array_record(py::handle job) {
    py::object taskIds = job.attr(names().array_task_id);
    if (!PyUnicode_Check(taskIds.ptr())) return false;
    return !slurm::is_single_task_number(text::Utf8(taskIds).view());
}

// Refreshes the record from the scontrol piece of its refresh. A single line is read as the record's own.
// Slurm answers an array job's id with one line per started task and one for the pending range: the record
// then takes the fields of the line that carries its own id (else the first), keeps its own identity and
// sums up the states of every line. An array's own record keeps its identity after a single line too (the
// last task to start carries the array's id), so that it never turns into a duplicate of one task.
void refresh_from_scontrol(py::handle self, std::string_view piece) {
    const Names& n = names();
    const std::vector<std::string_view> lines = slurm::non_empty_lines(piece);
    const bool severalLines = lines.size() > 1;
    if (!severalLines && !is_array_record(self)) {
        update_from_parsed(self, parse_scontrol_text(piece));
        return;
    }
    py::object ownId = self.attr(n.job_id);
    py::object ownTaskIds = self.attr(n.array_task_id);
    const std::string_view line = severalLines ? slurm::line_of_job(lines, text::Utf8(py::str(ownId)).view()) : piece;
    update_from_parsed(self, parse_scontrol_text(line));
    set_field(self, n.job_id, ownId);
    set_field(self, n.array_task_id, ownTaskIds);
    if (severalLines) {
        std::vector<std::optional<slurm::State>> states;
        states.reserve(lines.size());
        for (std::string_view each : lines) states.push_back(state_of_scontrol_line(each));
        set_field(self, n.state, status_member(sum_of_task_states(states)));
    }
}

// A refresh whose command failed without reaching Slurm (no answer at all, or the controller's own
// "unable to contact" message) says nothing about the job: the record keeps what it knew.
bool slurm_out_of_reach(const std::vector<std::string_view>& pieces) {
    return pieces.size() < 4 || slurm::says_controller_unreachable(pieces[3]);
}

void keep_state_while_unreachable(py::handle self, py::handle failure) {
    py::object state = self.attr(names().state);
    py::object shown = py::hasattr(state, "value") ? py::object(state.attr("value")) : state;
    log::warning("Slurm could not be reached while refreshing job %s; keeping its state %s: %s",
                 self.attr(names().job_id), shown, failure);
}

py::object from_job_id(py::handle, py::handle remote, py::handle jobID) {
    require_str(jobID, "jobID");
    py::object commandFailed = host::command_failed_class();
    py::object output;
    try {
        output = run(remote, slurm::scontrol_command(shell::quote_word(text::Utf8(jobID).view())));
    } catch (py::error_already_set& error) {
        command_failure(error, commandFailed);
        // Slurm no longer knows the job: only its id and its state from accounting are known.
        py::dict values;
        values["JobId"] = jobID;
        values["JobState"] = slurm_job_class().attr("getSacctStatus")(remote, jobID);
        return slurm_job_class()(**values);
    }
    return parse_scontrol_to_job(output);
}

void cancel(py::handle self, py::handle remote) {
    run(remote, slurm::scancel_command(tracking_id_of(self)));
}

std::optional<std::string> optional_text(py::handle value) {
    if (!PyUnicode_Check(value.ptr())) return std::nullopt;
    return std::string(text::Utf8(value).view());
}

}  // namespace

std::string tracking_id_of(py::handle job) {
    const Names& n = names();
    return slurm::tracking_id(text::str_of(job.attr(n.job_id)), optional_text(job.attr(n.array_job_id)),
                              optional_text(job.attr(n.array_task_id)));
}

py::object get_sacct_status(py::handle remote, py::handle jobID) {
    require_str(jobID, "jobID");
    py::object commandFailed = host::command_failed_class();
    const std::string id(text::Utf8(jobID).view());
    py::object failure;
    try {
        return state_of_answer(run(remote, slurm::sacct_command(id)), state_of_bare_line);
    } catch (py::error_already_set& error) {
        failure = command_failure(error, commandFailed);
    }
    log::error("Failed to check sactt state for job %s. %s. Trying with less reliable squeue.", jobID, failure);
    try {
        return state_of_answer(run(remote, slurm::squeue_command(id)), state_of_bare_line);
    } catch (py::error_already_set& error) {
        failure = command_failure(error, commandFailed);
    }
    log::error("Failed to check Slurm state for job %s. %s. Assuming job ended successfully.", jobID, failure);
    return py::reinterpret_borrow<py::object>(status_member(slurm::State::COMPLETED));
}

void update_logs(py::handle self, py::handle remote) {
    const Names& n = names();
    const std::string trackingId = tracking_id_of(self);
    const std::string command =
        slurm::update_logs_command(text::str_of(self.attr(n.command)), text::str_of(self.attr(n.stdout_path)),
                                   text::str_of(self.attr(n.stderr_path)), trackingId, separator());
    py::object output;
    py::object failure;
    try {
        output = run(remote, command);
    } catch (py::error_already_set& error) {
        // What the commands printed before the failure still holds whatever could be read.
        failure = command_failure(error, host::command_failed_class());
        output = py::str(failure.attr("stdout")) + py::str("\n") + py::str(failure.attr("stderr"));
    }
    try {
        if (!PyUnicode_Check(output.ptr()))
            raise_message(PyExc_TypeError, "command output must be str, not " + type_name_of(output));
        const text::Utf8 utf8(output);
        const auto pieces = slurm::split_on(utf8.view(), separator());
        if (failure && slurm_out_of_reach(pieces)) {
            keep_state_while_unreachable(self, failure);
            return;
        }
        if (pieces.size() < 4) raise_message(PyExc_IndexError, "list index out of range");
        if (slurm_forgot_the_job(pieces[3], trackingId)) {
            // Slurm has forgotten the job: only its final state can still be had, from accounting.
            self.attr(n.state) = slurm_job_class().attr("getSacctStatus")(remote, text::to_str(trackingId));
        } else {
            refresh_from_scontrol(self, pieces[3]);
        }
        set_field(self, n.script_content, text::to_str(pieces[0]));
        set_field(self, n.stdout_content, text::to_str(pieces[1]));
        set_field(self, n.stderr_content, text::to_str(pieces[2]));
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
        py::object cause = py::reinterpret_borrow<py::object>(error.value());
        log::error("Could not update the logs for job %s: %s", self.attr(n.job_id), cause);
        self.attr(n.state) = status_member(slurm::State::UNKNOWN);
    }
}

void bind_job_tracking(py::handle cls) {
    py::module_ builtins = py::module_::import("builtins");
    py::object staticmethod = builtins.attr("staticmethod");
    setattr(cls, "getSacctStatus",
            staticmethod(py::cpp_function(
                get_sacct_status, py::name("getSacctStatus"), py::arg("remote"), py::arg("jobID"),
                py::doc("The state of job jobID from sacct, from squeue when sacct fails, COMPLETED when both "
                        "fail."))));
    setattr(cls, "fromJobID",
            builtins.attr("classmethod")(py::cpp_function(
                from_job_id, py::name("fromJobID"), py::arg("cls"), py::arg("remote"), py::arg("jobID"),
                py::doc("A SlurmJob for job jobID from scontrol; when scontrol fails, one holding only the id and "
                        "the state from accounting."))));
    setattr(cls, "updateLogs",
            py::cpp_function(
                update_logs, py::name("updateLogs"), py::is_method(cls), py::arg("remote"),
                py::doc("Refreshes the record from scontrol and reads the batch script and the job's output and "
                        "error files, in one command.")));
    setattr(cls, "cancel",
            py::cpp_function(cancel, py::name("cancel"), py::is_method(cls), py::arg("remote"),
                             py::doc("Cancels the job (scancel).")));
}

}  // namespace kelto::slurm_api
