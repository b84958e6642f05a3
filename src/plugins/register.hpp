// One registration function per name that KeltoAPI.plugins binds; module.cpp calls them in the order in
// which the module defines its classes.
#pragma once

#include "surface/common.hpp"

namespace kelto {

void register_unique_variable_id_exception(py::module_& m);
void register_type_var_t(py::module_& m);
void register_plugin_remote(py::module_& m);
// Must run before register_plugin_page, which reads PluginEndpoint from the module for its
// endpoints annotation.
void register_plugin_endpoint(py::module_& m);
// Needs PluginEndpoint already bound on the module, so it follows register_plugin_endpoint in the
// call order.
void register_plugin_page(py::module_& m);
void register_variable_types(py::module_& m);
void register_plugin_variable(py::module_& m);
void register_custom_variable(py::module_& m);
void register_variable_group(py::module_& m);
void register_variable_list(py::module_& m);
void register_plugin_block_types(py::module_& m);
void register_output_id_not_found(py::module_& m);
void register_block_var_pair(py::module_& m);
void register_block_connection(py::module_& m);
void register_block_not_found_error(py::module_& m);
void register_plugin_block(py::module_& m);
void register_note_block(py::module_& m);
void register_ghost_block(py::module_& m);
void register_plugin_config(py::module_& m);
void register_input_block(py::module_& m);
void register_kelto_pydantic_model(py::module_& m);
void register_status(py::module_& m);
void register_remote_union(py::module_& m);
void register_slurm_job(py::module_& m);
void register_slurm_block(py::module_& m);
// Must run before register_plugin_meta_model, which reads PlatformType from the module as the type
// of the platforms field.
void register_platform_type(py::module_& m);
// Builds PluginMetaModel from pydantic at call time, so pydantic must be importable and
// PlatformType already bound.
void register_plugin_meta_model(py::module_& m);
void register_plugin(py::module_& m);
void register_custom_variable_parser(py::module_& m);
void register_custom_inputs_parser(py::module_& m);
void register_custom_block_parser(py::module_& m);

}  // namespace kelto
