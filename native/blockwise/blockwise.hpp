// The blockwise conversion module: its function table and the names its functions read.
#pragma once

#include "core/function.hpp"

namespace velmora::blockwise {

inline constexpr const char* module_name = "velmora.blockwise_velmora";

// Module-level names, resolved in the module namespace at call time.
using names::NUVLayer;
inline const Name unWrap_params{"unWrap_params"};
inline const Name convert_to_nuv_layer_block{"convert_to_nuv_layer_block"};
inline const Name optimize_module{"optimize_module"};
using names::nn;
using names::torch;

extern const FunctionDef layer_init_def;         // NUVLayer.__init__
extern const FunctionDef unwrap_params_def;      // unWrap_params
extern const FunctionDef convert_def;            // convert_to_nuv_layer_block
extern const FunctionDef get_attr_def;           // get_pretrained_nuv_attr
extern const FunctionDef get_var_def;            // get_pretrained_nuv_var
extern const FunctionDef optimize_module_def;    // optimize_module
extern const FunctionDef blockwise_network_def;  // blockwise_network

}  // namespace velmora::blockwise
