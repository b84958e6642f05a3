// SlurmBlock: a block that runs its work as Slurm jobs. Its first action submits jobs through the block's
// remote; while they run, the block refreshes their records (on a small pool of threads) and reports one
// aggregated status; called again once the driving code raises _executeSecondAction, it runs its second
// action. Jobs, status and the pending second action travel in the block's minimal form.
#include "blocks/plugin_block.hpp"
#include "common/argcheck.hpp"
#include "common/errors.hpp"
#include "register.hpp"
#include "remote/py_text.hpp"
#include "remote/slurm_api.hpp"
#include "surface/attributes.hpp"
#include "surface/logging.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace kelto {

namespace {

using slurm::State;
using slurm_api::names;
using slurm_api::state_of;
using slurm_api::status_member;

// The class-level list that SlurmBlock.jobs starts as; every operation of the SDK that changes a block's
// jobs replaces the list instead of filling this one.
PyObject* g_classJobs = nullptr;

// Caps the refresh threads; fewer are started when there are fewer jobs.
constexpr std::size_t kMaxWorkers = 8;

struct SlurmBlock : PluginBlock {
    // These starting values match the class-level defaults installed at registration for indices 0
    // to 3.
    SlurmBlock()
        : jobs(py::reinterpret_borrow<py::object>(g_classJobs)),
          status(py::reinterpret_borrow<py::object>(status_member(State::IDLE))),
          failOnSlurmError(py::bool_(true)),
          _executeSecondAction(py::bool_(false)),
          initalAction(py::none()),
          finalAction(py::none()) {}

    py::object jobs, status, failOnSlurmError, _executeSecondAction, initalAction, finalAction;

    // The copy holds the same Python objects as this block until deep_copy_fields gives it copies
    // of its own.
    std::unique_ptr<PluginBlock> shallow_copy() const override { return std::make_unique<SlurmBlock>(*this); }
    void deep_copy_fields(PluginBlock& copy, BlockCopier& copier) const override {
        copy_block_fields(*this, copy, copier);
        auto& mine = static_cast<SlurmBlock&>(copy);
        mine.jobs = copier(jobs);
        mine.status = copier(status);
        mine.failOnSlurmError = copier(failOnSlurmError);
        // Only these four go through the copier; initalAction and finalAction stay shared with the
        // original.
        mine._executeSecondAction = copier(_executeSecondAction);
        // The actions are shared, like the base block's action.
    }
    void save_state(py::dict& state) const override {
        PluginBlock::save_state(state);
        for (const auto& [name, member] : members()) state[name] = this->*member;
    }
    void load_state(py::dict state) override {
        PluginBlock::load_state(state);
        for (const auto& [name, member] : members()) {
            // Keys missing from the state leave the current value, so a state without some of
            // these names still loads.
            if (state.contains(name)) this->*member = state[name];
        }
    }

    using Member = py::object SlurmBlock::*;
    // The order is relied on: register_slurm_block installs the defaults by index 0 to 3 (jobs,
    // status, failOnSlurmError, _executeSecondAction), so reordering the table mismatches the
    // defaults.
    static const std::array<std::pair<const char*, Member>, 6>& members() {
        static const std::array<std::pair<const char*, Member>, 6> table = {{
            {"jobs", &SlurmBlock::jobs},
            {"status", &SlurmBlock::status},
            {"failOnSlurmError", &SlurmBlock::failOnSlurmError},
            {"_executeSecondAction", &SlurmBlock::_executeSecondAction},
            {"initalAction", &SlurmBlock::initalAction},
            {"finalAction", &SlurmBlock::finalAction},
        }};
        return table;
    }
};

// ---- Refreshing the jobs --------------------------------------------------------------------------------

// Runs job.updateLogs(remote) for every job on up to kMaxWorkers threads and waits for all of them, the
// GIL released meanwhile. Returns, per job, the exception its refresh raised or None.
py::list refresh_jobs(const std::vector<py::object>& jobs, py::handle remote) {
    const std::size_t count = jobs.size();
    py::list failures;
    // The list is filled with None up front, so workers can store each failure by index; with no
    // jobs, no thread is started.
    for (std::size_t i = 0; i < count; ++i) failures.append(py::none());
    if (count == 0) return failures;

    // Each worker claims the next unclaimed index, so every job is refreshed exactly once,
    // whatever the number of workers.
    std::atomic<std::size_t> next{0};
    const auto work = [&]() {
        // A worker holds the GIL while it runs Python code, so workers overlap only while the
        // called code has released it.
        py::gil_scoped_acquire gil;
        for (;;) {
            const std::size_t i = next.fetch_add(1);
            if (i >= count) break;
            try {
                jobs[i].attr(names().updateLogs)(remote);
            } catch (py::error_already_set& error) {
                // The exception is kept, not raised, so one failing job does not stop the refresh
                // of the others.
                failures[i] = error.value();
            } catch (const std::exception& error) {
                failures[i] = make_exception(PyExc_RuntimeError, error.what());
            }
        }
    };

    // Joining happens in the destructor with the GIL released, because workers need the GIL to
    // finish; it runs at scope exit on every path, so each slot is filled before the caller reads
    // the list.
    struct Pool {
        std::vector<std::thread> threads;
        ~Pool() {
            if (threads.empty()) return;
            py::gil_scoped_release release;
            for (auto& thread : threads) thread.join();
        }
    } pool;
    // For example, 3 jobs start 3 threads and 20 jobs start 8.
    const std::size_t workers = std::min(kMaxWorkers, count);
    try {
        for (std::size_t i = 0; i < workers; ++i) pool.threads.emplace_back(work);
    } catch (const std::system_error&) {
        // No more threads to be had: those started do all the work, or this thread when none started.
        if (pool.threads.empty()) work();
    }
    return failures;
}

py::object parse_block_status(py::handle self, bool skipCompleted) {
    py::object jobList = self.attr("jobs");
    // A block with no jobs is COMPLETED; nothing is refreshed.
    if (!truthy(jobList)) {
        self.attr("status") = status_member(State::COMPLETED);
        return self.attr("status");
    }
    std::vector<py::object> all;
    for (py::handle job : jobList) all.push_back(py::reinterpret_borrow<py::object>(job));

    // Jobs to refresh, and for each job id the last of its refreshes: later jobs of the same id replace
    // the earlier one's entry while keeping its place.
    std::vector<py::object> refreshed;
    py::dict byJobId;
    for (const py::object& job : all) {
        // Skipped jobs are not refreshed, but their current states still count in the aggregate
        // below, which reads all jobs.
        if (skipCompleted && truthy(job.attr(names().completed))) continue;
        py::int_ slot(refreshed.size());
        refreshed.push_back(job);
        if (PyDict_SetItem(byJobId.ptr(), py::object(job.attr(names().job_id)).ptr(), slot.ptr()) < 0)
            throw py::error_already_set();
    }

    py::list failures = refresh_jobs(refreshed, self.attr("remote"));

    // Failures are reported once per job id, from the last job with that id; a failure of an
    // earlier job with the same id is not logged.
    for (auto item : byJobId) {
        py::handle failure = failures[item.second.cast<std::size_t>()];
        if (failure.is_none()) continue;
        // Exceptions outside the Exception hierarchy, such as KeyboardInterrupt, are raised again;
        // ordinary ones are only logged.
        if (!PyObject_IsInstance(failure.ptr(), PyExc_Exception)) raise_python(failure);
        log::error("Could not parse job status status for JobID %s: %s", item.first, failure);
    }

    std::vector<std::optional<State>> states;
    states.reserve(all.size());
    // state_of gives nothing for a state that is not a Status member, and that empty entry goes to
    // the aggregate as it is.
    for (const py::object& job : all) states.push_back(state_of(job.attr(names().state)));
    self.attr("status") = status_member(slurm::aggregate(states));
    return self.attr("status");
}

// Calls parseStatus through the attribute, so a subclass's version runs; a finished state answers
// false before the running check.
bool is_waiting_for_job(py::handle self) {
    try {
        self.attr("parseStatus")();
        const auto state = state_of(self.attr("status"));
        if (state && slurm::is_finished(*state)) return false;
        return state && slurm::is_running(*state);
    } catch (py::error_already_set& error) {
        // The remote being reset, or a block without what it needs, means nothing to wait for.
        if (error.matches(PyExc_AttributeError) || error.matches(sdk_attr("ResetRemoteException"))) return false;
        // Exceptions that are not Exception subclasses pass through unchanged.
        if (!error.matches(PyExc_Exception)) throw;
        log::error("An error occurred while checking if the job is finished for block %s: %s", self.attr("name"),
                   error.value());
        // Any other failure is logged with the block's name, then raised as a plain Exception
        // chained to the original.
        raise_message_from(PyExc_Exception, "An error occurred while checking if the job is finished.", error);
    }
}

void cancel_all_jobs(py::handle self) {
    py::object jobList = self.attr("jobs");
    if (!truthy(jobList)) return;
    std::vector<std::string> ids;
    for (py::handle job : jobList) ids.push_back(text::str_of(job.attr(names().job_id)));
    // One command cancels every job, with a 20 second timeout; job ids are turned into text with
    // str().
    self.attr("remote").attr("command")(text::to_str(slurm::scancel_all_command(ids)), py::arg("timeout") = 20);
}

py::object minimal_encode(py::handle self) {
    py::dict encoded = block_minimal_encode_base(self);
    encoded["status"] = self.attr("status");
    py::list jobs;
    // Each job is stored as its toDict form, not as the record object.
    for (py::handle job : self.attr("jobs")) jobs.append(job.attr("toDict")());
    encoded["jobs"] = jobs;
    encoded["executeSecondAction"] = self.attr("_executeSecondAction");
    return encoded;
}

void parse_internal_variables(py::handle self, py::handle blockJSON) {
    block_parse_internal_variables_base(self, blockJSON);
    // A block saved without a status comes back with IDLE's name.
    py::object statusText = blockJSON.attr("get")("status", slurm::name_of(State::IDLE));
    py::object saved = blockJSON.attr("get")("jobs");
    // Jobs are replaced only when the saved list is non-empty; otherwise the block keeps the jobs
    // it already has.
    if (truthy(saved)) {
        py::list jobs;
        py::handle jobClass = slurm_api::slurm_job_class();
        for (py::handle entry : saved) {
            // SlurmJob(**entry): a mapping's keys become keyword values.
            if (!py::hasattr(entry, "keys")) {
                raise_message(PyExc_TypeError,
                              "SlurmJob() argument after ** must be a mapping, not " + type_name_of(entry));
            }
            py::dict values;
            // The merge goes through the entry's keys and values, the way ** unpacking reads a
            // mapping.
            if (PyDict_Merge(values.ptr(), entry.ptr(), 1) < 0) throw py::error_already_set();
            PyObject* job = PyObject_Call(jobClass.ptr(), py::tuple().ptr(), values.ptr());
            if (job == nullptr) throw py::error_already_set();
            jobs.append(py::reinterpret_steal<py::object>(job));
        }
        self.attr("jobs") = jobs;
    }
    self.attr("status") = slurm_api::status_from(statusText);
}

}  // namespace

void register_slurm_block(py::module_& m) {
    // The list stays referenced for the life of the process; every new block starts out holding
    // this same object.
    g_classJobs = py::list().release().ptr();

    py::class_<SlurmBlock, PluginBlock> cls(
        m, "SlurmBlock", py::dynamic_attr(),
        "A block that works as a regular PluginBlock but has two actions: one before the job is submitted "
        "and one after the job is completed.");

    def_block_init(
        cls,
        [](py::handle self, py::object name, py::object description, py::object initialAction, py::object finalAction,
           py::object variables, py::object inputs, py::object inputGroups, py::object outputs, py::object id,
           py::object failOnSlurmError, py::object externalURL, py::object category, py::object color) {
            adopt_new_block<SlurmBlock>(self);
            // The initial action is passed to the base block as its action, and the block type is
            // SLURM.
            block_init(self, std::move(name), std::move(description), initialAction, std::move(variables),
                       std::move(inputs), std::move(inputGroups), std::move(outputs),
                       sdk_attr("PluginBlockTypes").attr("SLURM"), std::move(id), std::move(externalURL),
                       std::move(category), std::move(color));
            // Both actions are kept so that __call__ can move one of them into action before each
            // run.
            self.attr("initalAction") = initialAction;
            self.attr("finalAction") = finalAction;
            self.attr("failOnSlurmError") = failOnSlurmError;
        },
        py::arg("name"), py::arg("description"), py::arg("initialAction"), py::arg("finalAction"),
        py::arg("variables") = py::list(), py::arg("inputs") = py::list(), py::arg("inputGroups") = py::list(),
        py::arg("outputs") = py::list(), py::arg("id") = py::none(), py::arg("failOnSlurmError") = true,
        py::arg("externalURL") = py::none(), py::arg("category") = py::none(), py::arg("color") = py::none());

    const std::array<std::pair<std::size_t, py::object>, 4> defaults = {{
        {0, py::reinterpret_borrow<py::object>(g_classJobs)},
        {1, py::reinterpret_borrow<py::object>(status_member(State::IDLE))},
        {2, py::bool_(true)},
        {3, py::bool_(false)},
    }};
    for (const auto& [index, value] : defaults) {
        // Each of these attributes is backed by the instance's table slot, with the value from
        // defaults on the class.
        install_attribute(cls, interned(SlurmBlock::members()[index].first), &table_member_slot<SlurmBlock>, index,
                          value.ptr());
    }
    def_member_attribute<SlurmBlock, &SlurmBlock::initalAction>(cls, "initalAction");
    def_member_attribute<SlurmBlock, &SlurmBlock::finalAction>(cls, "finalAction");

    cls.def("__call__", [](py::handle self, py::args args, py::kwargs kwargs) {
        if (truthy(self.attr("_executeSecondAction"))) {
            self.attr("action") = self.attr("finalAction");
            py::object result = block_call_base(self, std::move(args), std::move(kwargs));
            // The flag is cleared only after the base call returns; if the final action raises, it
            // stays set and the next call runs the final action again.
            self.attr("_executeSecondAction") = py::bool_(false);
            return result;
        }
        // Without the flag, each call runs the initial action.
        self.attr("action") = self.attr("initalAction");
        return block_call_base(self, std::move(args), std::move(kwargs));
    });
    cls.def(
        "parseStatus",
        [](py::handle self, py::handle skipCompleted) { return parse_block_status(self, truthy(skipCompleted)); },
        py::arg("skipCompleted") = true,
        "Refreshes every job (those already ended are skipped unless skipCompleted is false) and returns the "
        "block's new status.");
    cls.def_property_readonly(
        "isWaitingForJob", [](py::handle self) { return is_waiting_for_job(self); },
        "True while any job of the block is pending or running.");
    cls.def("cancelAllJobs", [](py::handle self) { cancel_all_jobs(self); }, "Cancels every job of the block.");
    cls.def("_minimalEncode", [](py::handle self) { return minimal_encode(self); });
    cls.def(
        "_parseInternalVariables",
        [](py::handle self, py::handle blockJSON) { parse_internal_variables(self, blockJSON); }, py::arg("blockJSON"));
    cls.def("_cleanRun", [](py::handle self, py::args args, py::kwargs kwargs) {
        // The SDK's PluginBlock._cleanRun is called with self put before the other arguments; its
        // result is dropped.
        py::object base = sdk_attr("PluginBlock").attr("_cleanRun");
        PyObject* all = PySequence_Concat(py::make_tuple(self).ptr(), args.ptr());
        if (all == nullptr) throw py::error_already_set();
        py::object callArgs = py::reinterpret_steal<py::object>(all);
        PyObject* done = PyObject_Call(base.ptr(), callArgs.ptr(), kwargs.ptr());
        if (done == nullptr) throw py::error_already_set();
        Py_DECREF(done);
        // The reset happens only after the base cleanup succeeds; jobs gets a new empty list, not
        // the shared class-level one.
        self.attr("status") = status_member(State::IDLE);
        self.attr("jobs") = py::list();
        self.attr("_executeSecondAction") = py::bool_(false);
    });
    bind_block_pickle<SlurmBlock>(cls);
}

}  // namespace kelto
