// Following submitted jobs: the job state from accounting (sacct, then squeue as a last resort), a record
// for a known job id, the refresh of a record together with its script and output files, and
// cancellation. Failures of the cluster's tools are logged and worked around; only the record's own
// state records them.
#include "remote/py_text.hpp"
#include "remote/slurm_api.hpp"
#include "common/argcheck.hpp"
#include "common/errors.hpp"
#include "surface/host.hpp"
#include "surface/logging.hpp"
#include "surface/record_base.hpp"
#include "surface/shell_words.hpp"

#include <cstring>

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

py::object state_of_output(py::handle output) { return status_from(output.attr("strip")()); }

// Whether Slurm's answer says it no longer knows the job ("invalid job id specified", in any case).
bool mentions_invalid_job_id(std::string_view text) {
    constexpr std::string_view rest = "nvalid job id specified";
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    const auto follows = [&](std::size_t at) {
        if (text.size() - at < rest.size()) return false;
        for (std::size_t i = 0; i < rest.size(); ++i) {
            if (lower(text[at + i]) != rest[i]) return false;
        }
        return true;
    };
    // The phrase starts with "i" or "I": only those places are tried, found with memchr.
    for (const char first : {'i', 'I'}) {
        const char* data = text.data();
        std::size_t from = 0;
        while (from < text.size()) {
            const void* hit = std::memchr(data + from, first, text.size() - from);
            if (hit == nullptr) break;
            const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - data) + 1;
            if (follows(at)) return true;
            from = at;
        }
    }
    return false;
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
        return state_of_output(run(remote, slurm::sacct_command(id)));
    } catch (py::error_already_set& error) {
        failure = command_failure(error, commandFailed);
    }
    log::error("Failed to check sactt state for job %s. %s. Trying with less reliable squeue.", jobID, failure);
    try {
        return state_of_output(run(remote, slurm::squeue_command(id)));
    } catch (py::error_already_set& error) {
        failure = command_failure(error, commandFailed);
    }
    log::error("Failed to check Slurm state for job %s. %s. Assuming job ended successfully.", jobID, failure);
    return py::reinterpret_borrow<py::object>(status_member(slurm::State::COMPLETED));
}

void update_logs(py::handle self, py::handle remote) {
    const Names& n = names();
    const std::string trackingId = tracking_id_of(self);
    const std::string command = slurm::update_logs_command(
        text::str_of(self.attr(n.command)), text::str_of(self.attr(n.stdout_path)),
        text::str_of(self.attr(n.stderr_path)), trackingId, separator());
    py::object output;
    try {
        output = run(remote, command);
    } catch (py::error_already_set& error) {
        // What the commands printed before the failure still holds whatever could be read.
        py::object failure = command_failure(error, host::command_failed_class());
        output = py::str(failure.attr("stdout")) + py::str("\n") + py::str(failure.attr("stderr"));
    }
    try {
        if (!PyUnicode_Check(output.ptr()))
            raise_message(PyExc_TypeError, "command output must be str, not " + type_name_of(output));
        const text::Utf8 utf8(output);
        const auto pieces = slurm::split_on(utf8.view(), separator());
        if (pieces.size() < 4) raise_message(PyExc_IndexError, "list index out of range");
        if (mentions_invalid_job_id(pieces[3])) {
            // Slurm has forgotten the job: only its final state can still be had, from accounting.
            self.attr(n.state) = slurm_job_class().attr("getSacctStatus")(remote, text::to_str(trackingId));
        } else {
            update_from_parsed(self, parse_scontrol_text(pieces[3]));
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
    setattr(cls, "getSacctStatus", staticmethod(py::cpp_function(
        get_sacct_status, py::name("getSacctStatus"), py::arg("remote"), py::arg("jobID"),
        py::doc("The state of job jobID from sacct, from squeue when sacct fails, COMPLETED when both "
                "fail."))));
    setattr(cls, "fromJobID", builtins.attr("classmethod")(py::cpp_function(
        from_job_id, py::name("fromJobID"), py::arg("cls"), py::arg("remote"), py::arg("jobID"),
        py::doc("A SlurmJob for job jobID from scontrol; when scontrol fails, one holding only the id and "
                "the state from accounting."))));
    setattr(cls, "updateLogs", py::cpp_function(
        update_logs, py::name("updateLogs"), py::is_method(cls), py::arg("remote"),
        py::doc("Refreshes the record from scontrol and reads the batch script and the job's output and "
                "error files, in one command.")));
    setattr(cls, "cancel", py::cpp_function(
        cancel, py::name("cancel"), py::is_method(cls), py::arg("remote"), py::doc("Cancels the job (scancel).")));
}

}  // namespace kelto::slurm_api
