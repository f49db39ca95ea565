// The clean module: its function table, the names its functions read, and the private state
// the threaded forward pass needs.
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
inline const Name nn{"nn"};

// The wrapper's own attributes.
inline const Name layer_array{"layer_array"};
inline const Name processor_array{"processor_array"};
inline const Name skip_weights{"skip_weights"};
inline const Name node_index{"node_index"};
inline const Name num_cycles{"num_cycles"};
inline const Name view_tuple{"view_tuple"};
inline const Name process_and_forward{"process_and_forward"};
inline const Name process_and_pre{"process_and_pre"};
inline const Name forward{"forward"};

// What the methods of one clean_velmora module object share, made when the module executes.
// It is a tuple, so the garbage collector sees through the functions that hold it.
class State {
 public:
  enum Slot : Py_ssize_t {
    outputs_type,  // the list subclass (slots `modes`, `errors`) a threaded call shares with its workers
    is_grad_enabled,
    set_grad_enabled,
    is_inference_mode_enabled,
    inference_mode,
    is_autocast_enabled,
    get_autocast_dtype,
    autocast,
    // The table of torch's per-thread state beyond the modes above (thread_state.cpp).
    step_aside_probes,  // ((probe or None, its arguments, how its answer reads, getter or None), ...)
    is_fwd_grad_enabled,
    set_fwd_grad_enabled,
    is_multithreading_enabled,
    set_multithreading_enabled,
    get_num_threads,
    set_num_threads,
    local_include_set,  // torch._C._dispatch_tls_local_include_set
    local_exclude_set,
    force_dispatch_keys,  // torch._C._ForceDispatchKeyGuard
    is_autocast_cache_enabled,
    set_autocast_dtype,
    other_autocast_devices,  // the device types besides "cpu" this torch keeps an autocast dtype for
    accelerator_modules,     // (torch.cuda, torch.xpu, torch.mtia), those this torch has
    own_methods,             // {name: the class's Python method} for the two workers, filled by the module's execution
    tensor_type,             // torch.Tensor
    view_shape,              // velmora._traceable.view_shape, for a view_tuple that is not a plain tensor
    cpu,                     // "cpu"
    full_slice,              // slice(None)
    minus_one,               // -1
    thread_kwnames,          // ("target", "args", "kwargs")
    autocast_kwnames,        // ("dtype", "enabled", "cache_enabled")
    // velmora.cached: {id(wrapper): [wrapper, depth, what it keeps]} (velmora/_cached.py), and the
    // probes of what sends a call down the ordinary steps all the same; None where this torch
    // lacks one.
    promises,
    function_mode_count,  // torch._C._len_torch_function_stack
    dispatch_mode_count,  // torch._C._len_torch_dispatch_stack
    tracing_state,        // torch._C._get_tracing_state
    functorch_transform,  // torch._C._functorch.peek_interpreter_stack
    // globals_velmora.Config.get_nuv_forward_function, its code and the one name it reads
    // (`return self.<name>`); None where the getter is not that.
    stock_getter,
    stock_getter_code,
    getter_attribute,
    count
  };
  explicit State(PyObject* tuple) noexcept : tuple_(tuple) {}
  PyObject* operator[](Slot slot) const noexcept { return PyTuple_GET_ITEM(tuple_, slot); }

  static Ref make(PyObject* torch, PyObject* traceable, PyObject* globals_module, PyObject* module_name);

 private:
  PyObject* tuple_;  // borrowed from the function being called
};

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
