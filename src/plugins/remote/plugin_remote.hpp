// PluginRemote: the remote interface a block holds in `remote`. A thin adapter over the server's
// remote object: commands, transfers, cd and the remote's texts are forwarded to it.
#pragma once

#include "surface/common.hpp"

namespace kelto {

struct PluginRemote {
    py::object _remote;  // the server's remote object
    py::object block;    // the block that owns this wrapper (which refers back to it: a cycle)
    int traverse(visitproc visit, void* arg) const;
    void clear();
};

bool is_plugin_remote(py::handle value);

// A new PluginRemote (of the same Python type as `wrapper`) wrapping the same host remote, whose
// `block` is `block`; its instance attributes (`cd` included) are carried over. Used by block copies.
py::object plugin_remote_duplicate(py::handle wrapper, py::handle block);

// The job-submission member is bound by the Slurm area (remote/job_submission.cpp); this hook receives the
// class once it exists.
void bind_plugin_remote_submit_job(py::handle cls);

}  // namespace kelto
