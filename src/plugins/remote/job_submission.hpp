// Submitting Slurm batch scripts: SlurmJob._submitJob (one shell line for all scripts, then one query
// per array job) and the body of PluginRemote.submitJob, which records the jobs on the Slurm block.
#pragma once

#include "surface/common.hpp"

namespace kelto {

// PluginRemote.submitJob(script, changeDir=True, arguments=None, env=None): submits through
// SlurmJob._submitJob with `self` as the remote, records the jobs and the PENDING status on
// self.block (which must be a SlurmBlock), writes the flow, and returns one job id for a str `script`
// or the list of job ids for a list.
py::object plugin_remote_submit_job(py::object self, py::object script, py::object changeDir, py::object arguments,
                                    py::object env);

// SlurmJob._submitJob(remote, scripts, changeDir=True, arguments=None, env=None): the records of the
// submitted jobs, then those of the tasks of every array job among them.
py::list submit_jobs(py::handle remote, py::handle scripts, py::handle changeDir, py::handle arguments, py::handle env);

}  // namespace kelto
