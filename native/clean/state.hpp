// The state of one clean_velmora module object: made when the module executes, kept in the
// module's own memory and reached from the type of its functions, as CPython's modules keep theirs.
#pragma once

#include <vector>

#include "core/function.hpp"

namespace velmora::clean {

// One row of the table of per-thread state that makes threaded mode step aside
// (thread_state.cpp has the rows).
struct StepAsideProbe {
  Ref target;  // the probe; null where this torch lacks it (the state may be there, unseen)
  Ref args;    // the tuple it is called with
  long kind;   // how its answer reads (thread_state.cpp's Kind)
  Ref getter;  // for an answer that tells an object is stashed: what reads it; null otherwise
};

// What the functions of one module object share. Every field but those said to be nullable is
// set once the module has executed; the collector sees through all of them (traverse, clear).
struct State {
  Ref outputs_type;  // the list subclass (slots `modes`, `errors`) a threaded call shares with its workers

  // torch's per-thread switches that workers take on (thread_state.cpp).
  Ref is_grad_enabled;
  Ref set_grad_enabled;
  Ref is_inference_mode_enabled;
  Ref inference_mode;
  Ref is_autocast_enabled;
  Ref get_autocast_dtype;
  Ref autocast;
  std::vector<StepAsideProbe> step_aside_probes;  // in the order of the table
  Ref is_fwd_grad_enabled;
  Ref set_fwd_grad_enabled;
  Ref is_multithreading_enabled;
  Ref set_multithreading_enabled;
  Ref get_num_threads;
  Ref set_num_threads;
  Ref local_include_set;    // torch._C._dispatch_tls_local_include_set
  Ref local_exclude_set;    // torch._C._dispatch_tls_local_exclude_set
  Ref force_dispatch_keys;  // torch._C._ForceDispatchKeyGuard
  Ref is_autocast_cache_enabled;
  Ref set_autocast_dtype;
  Ref other_autocast_devices;  // tuple: the device types besides "cpu" this torch keeps an autocast dtype for
  Ref accelerator_modules;     // tuple: torch.cuda, torch.xpu, torch.mtia, those this torch has

  // The class's two workers as this module made them, which the native forward calls itself.
  Ref forward_worker;  // NUVModulePyThread.process_and_forward
  Ref main_worker;     // NUVModulePyThread.process_and_pre

  Ref tensor_type;       // torch.Tensor
  Ref tensor_view;       // torch.Tensor's own `view`, the C method of its base; null where it is not that
  Ref tensor_getitem;    // torch.Tensor's own `__getitem__`, the C slot of its base; null where it is not that
  Ref tensor_ndim;       // torch.Tensor's own `ndim` getter, of its base; null where it is not that
  Ref tensor_is_nested;  // torch.Tensor's own `is_nested` getter, of its base; null where it is not that
  Ref parameter_type;    // torch.nn.Parameter
  Ref view_shape;        // velmora._traceable.view_shape, for a view_tuple that is not a plain tensor
  Ref cpu;               // "cpu"
  Ref full_slice;        // slice(None)
  Ref minus_one;         // -1
  Ref thread_kwnames;    // ("target", "args", "kwargs")
  Ref autocast_kwnames;  // ("dtype", "enabled", "cache_enabled")

  // velmora.cached: {id(wrapper): [wrapper, depth, what it keeps]} (velmora/_cached.py), and the
  // probes of what sends a call down the ordinary steps all the same.
  Ref promises;
  Ref function_mode_count;  // torch._C._len_torch_function_stack; null where this torch lacks it
  Ref dispatch_mode_count;  // torch._C._len_torch_dispatch_stack; null where this torch lacks it
  Ref tracing_state;        // torch._C._get_tracing_state; null where this torch lacks it
  Ref functorch_transform;  // torch._C._functorch.peek_interpreter_stack; null where this torch lacks it

  // globals_velmora.Config.get_nuv_forward_function, its code and the one name it reads
  // (`return self.<name>`); all three null where the getter is not that.
  Ref stock_getter;
  Ref stock_getter_code;
  Ref getter_attribute;

  // What the collector needs: every reference held, visited; every reference, dropped.
  int traverse(visitproc visit, void* arg);
  void clear();
};

// probe() is falsy; a probe this torch lacks (null) cannot tell, so it counts as on.
bool off(PyObject* probe);

// torch._C._get_tracing_state() is None: the jit is not tracing (false where this torch lacks it).
bool not_tracing(const State& s);

// Fills the state of a module object while it executes.
void make_state(State& s, PyObject* torch, PyObject* traceable, PyObject* globals_module, PyObject* module_name);

// The state of the module whose function is running. SystemError once the collector has cleared
// it (a function called from a finalizer of the module's own cycle).
inline const State& state_of(const Frame& f) {
  const auto* s = static_cast<const State*>(f.state);
  if (!s->outputs_type) {
    PyErr_SetString(PyExc_SystemError, "velmora: the module's state has been cleared");
    raise();
  }
  return *s;
}

}  // namespace velmora::clean
