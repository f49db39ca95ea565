// The clean module: its function table and the names its functions read (its state is in
// state.hpp).
#pragma once

#include "core/function.hpp"

namespace velmora::clean {

inline constexpr const char* module_name = "velmora.clean_velmora";

// Module-level names, resolved in the module namespace at call time.
inline const Name NUVModulePyThread{"NUVModulePyThread"};
inline const Name ModuleType{"ModuleType"};
inline const Name make_module{"make_module"};
inline const Name refresh_nuv{"refresh_nuv"};
inline const Name get_pretrained_nuv_attr{"get_pretrained_nuv_attr"};
inline const Name get_pretrained_nuv_var{"get_pretrained_nuv_var"};
inline const Name doing_threading{"doing_threading"};
inline const Name Thread{"Thread"};
using names::nn;

// The wrapper's own attributes.
using names::forward;
using names::layer_array;
using names::node_index;
using names::num_cycles;
using names::processor_array;
using names::skip_weights;
using names::view_tuple;
inline const Name process_and_forward{"process_and_forward"};
inline const Name process_and_pre{"process_and_pre"};

// The slots of the list a threaded call shares with its workers: the caller's per-thread state,
// and each worker's exception.
inline const Name modes{"modes"};
inline const Name errors{"errors"};

extern const FunctionDef wrapper_init_def;  // NUVModulePyThread.__init__
// The native bodies of the three computing methods, called as native(self, args, kwargs) by
// the Python methods of the class (which compilers can trace instead).
extern const FunctionDef process_and_forward_def;  // NUVModulePyThread.process_and_forward
extern const FunctionDef process_and_pre_def;      // NUVModulePyThread.process_and_pre
extern const FunctionDef forward_def;              // NUVModulePyThread.forward
extern const FunctionDef get_attr_def;             // get_pretrained_nuv_attr
extern const FunctionDef get_var_def;              // get_pretrained_nuv_var
extern const FunctionDef make_module_def;          // make_module
extern const FunctionDef refresh_nuv_def;          // refresh_nuv
extern const FunctionDef refresh_net_def;          // refresh_net

}  // namespace velmora::clean
