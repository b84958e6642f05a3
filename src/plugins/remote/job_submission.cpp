// Job submission. All scripts of one call go to the cluster in a single shell line: each `sbatch` reply
// is reduced to its job number inside the shell and fed to `scontrol`, so the records come back filled
// in; the outputs of the scripts are told apart by the process's random separator. Every text that does
// not come from the SDK itself (paths, options, job ids) is made inert before it enters the line.
#include "remote/job_submission.hpp"

#include "common/argcheck.hpp"
#include "common/errors.hpp"
#include "remote/plugin_remote.hpp"
#include "remote/py_text.hpp"
#include "remote/slurm_api.hpp"
#include "surface/shell_words.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelto {

namespace {

using slurm_api::names;
using slurm_api::separator;

std::vector<std::string> texts_of(py::handle list, const char* argument) {
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(PyList_GET_SIZE(list.ptr())));
    for (py::handle item : list) {
        if (!PyUnicode_Check(item.ptr())) raise_argument_type(argument, "list of str", item);
        out.emplace_back(text::Utf8(item).view());
    }
    return out;
}

// A later script whose `cd` failed leaves the shell's job id of the script before it in place, so the
// same job is reported twice and the failed script not at all: that submission failed.
void refuse_repeated_job_ids(const py::list& records) {
    const Py_ssize_t count = PyList_GET_SIZE(records.ptr());
    py::set seen;
    for (Py_ssize_t i = 0; i < count; ++i) {
        py::object id = records[i].attr(names().job_id);
        if (PySet_Contains(seen.ptr(), id.ptr()) == 1) {
            raise_message(PyExc_ValueError,
                          "Slurm job " + text::str_of(id) +
                              " was reported for more than one script: a later script was not submitted");
        }
        if (PyErr_Occurred()) throw py::error_already_set();
        seen.add(id);
    }
}

// The record of one submitted job. When Slurm has already started tasks of an array job, the array's id
// reports one line per started task besides the pending rest; the array's record is then the line of the
// array's own id covering the tasks of every line, so that no task goes unfollowed.
py::object submitted_record(std::string_view piece) {
    std::optional<slurm::WholeArray> whole = slurm::whole_array_of(piece);
    if (!whole) return slurm_api::parse_scontrol_text(piece);
    py::object record = slurm_api::parse_scontrol_text(whole->line);
    slurm_api::set_field(record, names().array_task_id, text::to_str(whole->taskIds));
    return record;
}

enum class Replies { Submissions, TaskQueries };

py::list parse_pieces(py::handle output, Replies replies) {
    if (!PyUnicode_Check(output.ptr()))
        raise_message(PyExc_TypeError, "command output must be str, not " + type_name_of(output));
    const text::Utf8 utf8(output);
    py::list records;
    for (std::string_view piece : slurm::split_on(utf8.view(), separator())) {
        records.append(replies == Replies::Submissions ? submitted_record(piece)
                                                       : slurm_api::parse_scontrol_text(piece));
    }
    return records;
}

// A copy of the array job's record updated with the record of one of its tasks. The update replaces every
// field, so for records that parsing has just made (plain SlurmJob, nothing else refers to them) the
// copy is the task's record itself carrying the set-field marks of the array job's record; any other
// record takes the general path.
py::object task_record(py::handle arrayRecord, py::handle taskRecord) {
    py::handle jobClass = slurm_api::slurm_job_class();
    if (Py_TYPE(arrayRecord.ptr()) != Py_TYPE(taskRecord.ptr()) ||
        Py_TYPE(taskRecord.ptr()) != reinterpret_cast<PyTypeObject*>(jobClass.ptr())) {
        py::object copy = arrayRecord.attr("model_copy")();
        copy.attr("update")(taskRecord);
        return copy;
    }
    static const py::str fieldsSet = interned_str("__pydantic_fields_set__");
    py::object arrayMarks = arrayRecord.attr(fieldsSet);
    py::object marks = py::reinterpret_steal<py::object>(PySet_New(arrayMarks.ptr()));
    if (!marks) throw py::error_already_set();
    if (PyObject_GenericSetAttr(taskRecord.ptr(), fieldsSet.ptr(), marks.ptr()) < 0) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(taskRecord);
}

}  // namespace

namespace {

// The records of the submitted scripts, one per script, as Slurm reported them right after sbatch.
py::list submitted_records(py::handle remote, py::handle scripts, py::handle changeDir, py::handle arguments,
                           py::handle env) {
    require_exact_list(scripts, "scripts");
    require_optional_list(arguments, "arguments");
    require_optional_dict(env, "env");
    const int changeDirectory = PyObject_IsTrue(changeDir.ptr());
    if (changeDirectory < 0) throw py::error_already_set();

    const std::string options =
        arguments.is_none() ? std::string() : slurm::sbatch_options_text(texts_of(arguments, "arguments"));
    std::vector<std::string> commands;
    for (const std::string& script : texts_of(scripts, "scripts")) {
        commands.push_back(slurm::submission_command(options, script, changeDirectory != 0));
    }
    const std::string line = slurm::join_commands(commands, separator());

    py::list records;
    try {
        py::object output = remote.attr("command")(text::to_str(line), py::arg("env") = env);
        records = parse_pieces(output, Replies::Submissions);
        refuse_repeated_job_ids(records);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_Exception)) throw;
        const std::string message = "Error submitting job. Does the machine '" + text::str_of(remote.attr("name")) +
                                    "' have SLURM installed? " + text::str_of(error.value());
        raise_message_from(PyExc_Exception, message, error);
    }
    return records;
}

bool holds_array_jobs(const py::list& records) {
    for (py::handle record : records) {
        const int present = PyObject_IsTrue(record.attr(names().array_task_id).ptr());
        if (present < 0) throw py::error_already_set();
        if (present) return true;
    }
    return false;
}

// `records` followed by a record for every task of each array job among them (one query per task).
py::list with_array_tasks(py::handle remote, const py::list& records) {
    // Every task of an array job gets a record of its own: a copy of the array job's record with the
    // values scontrol reports for that task.
    py::list result = py::reinterpret_steal<py::list>(PyList_GetSlice(records.ptr(), 0, PY_SSIZE_T_MAX));
    for (py::handle record : records) {
        py::object expression = record.attr(names().array_task_id);
        const int present = PyObject_IsTrue(expression.ptr());
        if (present < 0) throw py::error_already_set();
        if (!present) continue;
        py::list tasks = slurm_api::expand_array_task_ids(expression);
        const std::string jobId = text::str_of(record.attr(names().job_id));
        std::vector<std::string> queries;
        queries.reserve(static_cast<std::size_t>(PyList_GET_SIZE(tasks.ptr())));
        for (py::handle task : tasks) {
            const std::string taskId = jobId + "_" + std::to_string(PyLong_AsLongLong(task.ptr()));
            queries.push_back(slurm::scontrol_command(shell::quote_word(taskId)));
        }
        py::object output = remote.attr("command")(text::to_str(slurm::join_commands(queries, separator())));
        for (py::handle taskRecord : parse_pieces(output, Replies::TaskQueries)) {
            result.append(task_record(record, taskRecord));
        }
    }
    return result;
}

// SlurmJob._submitJob as bound, to tell it from a replacement that a test or a plugin put in its place.
PyObject* g_ownSubmitJob = nullptr;

// Records `jobs` on the Slurm block as submitted (appended to jobs it already holds, else as its list),
// marks it PENDING and has the host save the flow.
void record_on_block(py::handle block, py::handle jobs, bool hadJobs) {
    if (hadJobs) {
        block.attr("jobs").attr("extend")(jobs);
    } else {
        block.attr("jobs") = jobs;
    }
    block.attr("status") = slurm_api::status_member(slurm::State::PENDING);
    block.attr("flow").attr("write")();
}

bool block_has_jobs(py::handle block) {
    const int hasJobs = PyObject_IsTrue(block.attr("jobs").ptr());
    if (hasJobs < 0) throw py::error_already_set();
    return hasJobs != 0;
}

// Submits through SlurmJob._submitJob and records the jobs on the block. With the SDK's own _submitJob,
// the jobs submitted are recorded and the flow saved as soon as Slurm has answered, before the query for
// each task of an array job (one scontrol per task: seconds for a large array), and again with the tasks:
// a host killed in between still finds every job it submitted in the saved flow.
py::list submit_and_record(py::handle self, py::handle block, py::handle scripts, py::handle changeDir,
                           py::handle arguments, py::handle env) {
    py::object submit = sdk_attr("SlurmJob").attr("_submitJob");
    const bool hadJobs = block_has_jobs(block);
    if (submit.ptr() != g_ownSubmitJob) {
        py::list jobs = submit(self, scripts, changeDir, py::arg("arguments") = arguments, py::arg("env") = env);
        record_on_block(block, jobs, hadJobs);
        return jobs;
    }
    py::list submitted = submitted_records(self, scripts, changeDir, arguments, env);
    if (!holds_array_jobs(submitted)) {
        record_on_block(block, submitted, hadJobs);
        return submitted;
    }
    record_on_block(block, hadJobs ? submitted : py::list(submitted.attr("copy")()), hadJobs);
    py::list jobs = with_array_tasks(self, submitted);
    if (hadJobs) {
        py::object tasks = py::reinterpret_steal<py::object>(
            PyList_GetSlice(jobs.ptr(), PyList_GET_SIZE(submitted.ptr()), PY_SSIZE_T_MAX));
        if (!tasks) throw py::error_already_set();
        record_on_block(block, tasks, true);
    } else {
        record_on_block(block, jobs, false);
    }
    return jobs;
}

}  // namespace

py::list submit_jobs(py::handle remote, py::handle scripts, py::handle changeDir, py::handle arguments,
                     py::handle env) {
    return with_array_tasks(remote, submitted_records(remote, scripts, changeDir, arguments, env));
}

py::object plugin_remote_submit_job(py::object self, py::object script, py::object changeDir, py::object arguments,
                                    py::object env) {
    py::object block = self.attr("block");
    const int isSlurmBlock = PyObject_IsInstance(block.ptr(), sdk_attr("SlurmBlock").ptr());
    if (isSlurmBlock < 0) throw py::error_already_set();
    if (!isSlurmBlock) throw py::value_error("In order to submit jobs a SlurmBlock instance must be used.");

    const bool single = PyUnicode_Check(script.ptr());
    py::list scripts;
    if (single) {
        scripts.append(script);
    } else if (PyList_Check(script.ptr())) {
        scripts = py::reinterpret_borrow<py::list>(script);
    } else {
        raise_argument_type("script", "str or list", script);
    }

    py::list jobs = submit_and_record(self, block, scripts, changeDir, arguments, env);

    if (single) return jobs[py::int_(0)].attr(names().job_id);
    py::list ids;
    for (py::handle job : jobs) ids.append(job.attr(names().job_id));
    return ids;
}

void bind_plugin_remote_submit_job(py::handle cls) {
    setattr(cls, "submitJob",
            py::cpp_function(
                plugin_remote_submit_job, py::name("submitJob"), py::is_method(cls), py::arg("script"),
                py::arg("changeDir") = true, py::arg("arguments") = py::none(), py::arg("env") = py::none(),
                py::doc("Submits one batch script (returns its job id) or a list of them (returns the list of job "
                        "ids, array tasks included) for this remote's Slurm block, records the jobs on the block "
                        "and saves the flow.")));
}

namespace slurm_api {

void bind_job_submission(py::handle cls) {
    py::cpp_function submit(
        submit_jobs, py::name("_submitJob"), py::arg("remote"), py::arg("scripts"), py::arg("changeDir") = true,
        py::arg("arguments") = py::none(), py::arg("env") = py::none(),
        py::doc("Submits the batch scripts in one shell line and returns their SlurmJob records followed by "
                "those of the tasks of every array job among them."));
    g_ownSubmitJob = py::object(submit).release().ptr();  // kept for the life of the process
    setattr(cls, "_submitJob", py::module_::import("builtins").attr("staticmethod")(submit));
}

}  // namespace slurm_api

}  // namespace kelto
