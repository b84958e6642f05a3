// KeltoAPI.plugins: binds the services taken from KeltoAPI.utils, then every class and type name in the
// order in which the module defines them.
#include "register.hpp"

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
