// KeltoAPI.plugins: binds the services taken from KeltoAPI.utils, then every class and type name in the
// order in which the module defines them.
#include "register.hpp"

// Areas that are still being built provide no registration yet; these weak definitions bind nothing and
// are replaced by the real ones at link time as each area lands.
#define KELTO_PENDING(fn) \
    namespace kelto { __attribute__((weak)) void fn(py::module_&) {} }
KELTO_PENDING(register_plugin_remote)
KELTO_PENDING(register_plugin_endpoint)
KELTO_PENDING(register_plugin_page)
KELTO_PENDING(register_plugin_variable)
KELTO_PENDING(register_custom_variable)
KELTO_PENDING(register_variable_group)
KELTO_PENDING(register_variable_list)
KELTO_PENDING(register_block_var_pair)
KELTO_PENDING(register_block_connection)
KELTO_PENDING(register_plugin_block)
KELTO_PENDING(register_note_block)
KELTO_PENDING(register_ghost_block)
KELTO_PENDING(register_plugin_config)
KELTO_PENDING(register_input_block)
KELTO_PENDING(register_kelto_pydantic_model)
KELTO_PENDING(register_status)
KELTO_PENDING(register_slurm_job)
KELTO_PENDING(register_slurm_block)
KELTO_PENDING(register_plugin_meta_model)
KELTO_PENDING(register_plugin)
KELTO_PENDING(register_custom_variable_parser)
KELTO_PENDING(register_custom_inputs_parser)
KELTO_PENDING(register_custom_block_parser)
#undef KELTO_PENDING

PYBIND11_MODULE(plugins, m) {
    using namespace kelto;
    m.doc() = "Plugins, blocks, variables, remotes and Slurm jobs of the Kelto plugin SDK.";

    // Fails the import when the package's utils module (or one of these names) is missing.
    py::module_ utils = py::module_::import("KeltoAPI.utils");
    m.attr("ResetRemoteException") = utils.attr("ResetRemoteException");
    m.attr("get_unique_dir_name") = utils.attr("get_unique_dir_name");

    register_unique_variable_id_exception(m);
    register_type_var_t(m);
    register_plugin_remote(m);
    register_plugin_endpoint(m);
    register_plugin_page(m);
    register_variable_types(m);
    register_plugin_variable(m);
    register_custom_variable(m);
    register_variable_group(m);
    register_variable_list(m);
    register_plugin_block_types(m);
    register_output_id_not_found(m);
    register_block_var_pair(m);
    register_block_connection(m);
    register_block_not_found_error(m);
    register_plugin_block(m);
    register_note_block(m);
    register_ghost_block(m);
    register_plugin_config(m);
    register_input_block(m);
    register_kelto_pydantic_model(m);
    register_status(m);
    register_remote_union(m);
    register_slurm_job(m);
    register_slurm_block(m);
    register_platform_type(m);
    register_plugin_meta_model(m);
    register_plugin(m);
    register_custom_variable_parser(m);
    register_custom_inputs_parser(m);
    register_custom_block_parser(m);
}
