// What the Slurm part of the module shares between its files: the Status enumeration and its members,
// the SlurmJob record class, and the job operations that the Slurm block and job submission build on.
#pragma once

#include "remote/slurm_text.hpp"
#include "surface/common.hpp"

#include <optional>
#include <string>

namespace kelto::slurm_api {

// ---- Status ------------------------------------------------------------------------------------------

py::handle status_class();
py::handle status_member(slurm::State state);
// The state a Status member stands for; nothing for any other object.
std::optional<slurm::State> state_of(py::handle value);
// Status(value): exact lookup, then the tolerant one.
py::object status_from(py::handle value);

// ---- SlurmJob ----------------------------------------------------------------------------------------

py::handle slurm_job_class();
// SlurmJob.SEPARATOR, fixed for the life of the process.
const std::string& separator();

// SlurmJob.parseScontrolToSlurmJob(text).
py::object parse_scontrol_to_job(py::handle text);
// The same for the UTF-8 text of one piece of a command's output.
py::object parse_scontrol_text(std::string_view utf8);
// job.update(fresh), where fresh is a record that parse_scontrol_to_job has just made.
void update_from_parsed(py::handle job, py::handle fresh);
// job.<name> = value for a field of the record.
void set_field(py::handle job, py::handle name, py::handle value);
// SlurmJob.expandArrayTaskIds(expression): a list of ints.
py::list expand_array_task_ids(py::handle expression);
// SlurmJob.getSacctStatus(remote, jobID).
py::object get_sacct_status(py::handle remote, py::handle jobID);
// job.updateLogs(remote).
void update_logs(py::handle job, py::handle remote);
// The id by which Slurm knows the job of a record (ARRAYJOB_TASK for a task of an array job).
std::string tracking_id_of(py::handle job);
// Attaches the tracking operations (getSacctStatus, fromJobID, updateLogs, cancel) to SlurmJob.
void bind_job_tracking(py::handle cls);
// Attaches _submitJob to SlurmJob.
void bind_job_submission(py::handle cls);

// Interned attribute names used on hot paths.
struct Names {
    py::str job_id, state, command, stdout_path, stderr_path, script_content, stdout_content, stderr_content,
        array_job_id, array_task_id, completed, updateLogs;
};
const Names& names();

}  // namespace kelto::slurm_api
