// A worker thread starts with torch's defaults, not its caller's. Each piece of torch's
// per-thread state is either carried into the workers here or makes threaded mode step aside
// (native/README.md has the table, row by row).
#include "clean/thread_state.hpp"

#include <string>

#include "core/calls.hpp"
#include "core/ops.hpp"

namespace velmora::clean::thread_state {

namespace {

const Name enter{"__enter__"};
const Name exit_name{"__exit__"};

// How a probe's answer is read.
enum Kind : long {
  held_when_true,     // called; the state is held when the answer is true (None counts as false)
  held_when_false,    // called; a flag that is on in a fresh thread, held when off
  held_when_stashed,  // called with a key; held when torch keeps an object under it that is not None
};

// What a torch without the probe means.
enum Missing : bool {
  missing_is_held,    // the state may be there, unseen: never start threads blind
  missing_is_absent,  // the probe came with the state itself: no probe, no state
};

struct ProbeRow {
  const char* owner;  // dotted path from torch ("" is torch itself)
  const char* name;
  Kind kind;
  Missing missing;
  enum Arg { none, py_false, context_key, python_dispatcher_key } arg;
  // held_when_stashed: what reads the object kept under the key.
  const char* getter = nullptr;
};

// The rows that make threaded mode step aside, in the order of the table.
constexpr ProbeRow probe_rows[] = {
    // Python dispatcher (its key in the local include set marks it on).
    {"_C", "_dispatch_tls_is_dispatch_key_included", held_when_true, missing_is_held, ProbeRow::python_dispatcher_key},
    // RecordFunction callbacks and the profiler's debug info.
    {"_C._autograd", "_profiler_enabled", held_when_true, missing_is_held, ProbeRow::none},
    // functorch: the transform stack and its two per-thread permissions.
    {"_C._functorch", "peek_interpreter_stack", held_when_true, missing_is_held, ProbeRow::none},
    {"_C._functorch", "get_inplace_requires_grad_allowed", held_when_true, missing_is_held, ProbeRow::none},
    {"_C._functorch", "get_single_level_autograd_function_allowed", held_when_true, missing_is_held, ProbeRow::none},
    // Autograd state beyond what is carried (grad, inference, forward AD, multithreading).
    {"_C", "_is_view_replay_enabled", held_when_true, missing_is_held, ProbeRow::none},
    {"_C", "_is_grad_layout_enforcement_enabled", held_when_false, missing_is_absent, ProbeRow::none},
    // Torch dispatch modes.
    {"_C", "_len_torch_dispatch_stack", held_when_true, missing_is_held, ProbeRow::none},
    // __torch_function__: disabled (DisableTorchFunction[Subclass]) or a mode on the stack.
    {"_C", "_is_torch_function_enabled", held_when_false, missing_is_held, ProbeRow::none},
    {"_C", "_len_torch_function_stack", held_when_true, missing_is_held, ProbeRow::none},
    // Saved-tensor hooks: pushed, or disabled with a message.
    {"_C._autograd", "_top_saved_tensors_default_hooks", held_when_true, missing_is_held, ProbeRow::py_false},
    {"_C._autograd", "_saved_tensors_hooks_is_enabled", held_when_false, missing_is_held, ProbeRow::none},
    {"_C", "_functionalization_reapply_views_tls", held_when_true, missing_is_held, ProbeRow::none},
    {"_C", "_get_dtensor_allow_implicit_replication", held_when_true, missing_is_absent, ProbeRow::none},
    // Python objects kept per thread: the caller's contextvars (the compiler configuration) that
    // a backward pass hands the engine's threads while it runs. torch 2.12 stashes None under the
    // key when the pass ends, later ones remove it, earlier ones stash nothing: only an object
    // there means a backward is under way.
    {"_C", "_is_key_in_tls", held_when_stashed, missing_is_held, ProbeRow::context_key, "_get_obj_in_tls"},
    // Outside torch's ThreadLocalState: a jit trace, a compilation or export, fx symbolic
    // tracing (a process-wide flag before torch 2.14; its tracer is not thread-safe), and deterministic
    // algorithms (random layers would draw from the one generator in thread order).
    {"_C", "_get_tracing_state", held_when_true, missing_is_held, ProbeRow::none},
    {"compiler", "is_compiling", held_when_true, missing_is_held, ProbeRow::none},
    {"fx._symbolic_trace", "is_fx_symbolic_tracing", held_when_true, missing_is_held, ProbeRow::none},
    {"", "are_deterministic_algorithms_enabled", held_when_true, missing_is_held, ProbeRow::none},
};

// The accelerator modules whose is_initialized() tells that a device of theirs is in use in this
// process: the current device and stream are per thread, and the workers would not share the
// caller's.
constexpr const char* accelerator_module_names[] = {"cuda", "xpu", "mtia"};

// Autocast keeps a dtype per device type; these are the ones torch may know besides "cpu".
constexpr const char* other_autocast_device_names[] = {"cuda", "xpu",  "mps",  "hpu",          "xla",
                                                       "ipu",  "mtia", "maia", "privateuseone"};

// The captured tuple, in this order.
enum Captured : Py_ssize_t {
  inference,
  grad,
  forward_ad,
  multithreading,
  autocast_on,
  autocast_dtype,
  autocast_cache,
  intra_op_threads,
  include_set,
  exclude_set,
  other_autocast_dtypes,
  captured_count
};

thread_local int worker_depth = 0;

// torch.<dotted path>, or nullptr when a step is missing.
Ref resolve(PyObject* torch, const char* dotted) {
  Ref current = Ref::borrow(torch);
  std::string path(dotted);
  size_t start = 0;
  while (current && start < path.size()) {
    const size_t dot = path.find('.', start);
    const std::string step = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    current = py::attr_or_null(current.get(), step.c_str());
    start = dot == std::string::npos ? path.size() : dot + 1;
  }
  return current;
}

Ref probe_argument(PyObject* torch, ProbeRow::Arg arg) {
  switch (arg) {
    case ProbeRow::none:
      return own(PyTuple_New(0));
    case ProbeRow::py_false:
      return py::tuple_of({Py_False});
    case ProbeRow::context_key: {
      Ref key = own(PyUnicode_InternFromString("context"));
      return py::tuple_of({key.get()});
    }
    case ProbeRow::python_dispatcher_key: {
      Ref keys = resolve(torch, "_C.DispatchKey");
      Ref key = py::attr_or_null(keys.get(), "PythonDispatcher");
      if (!key) return Ref();
      return py::tuple_of({key.get()});
    }
  }
  return Ref();
}

}  // namespace

std::vector<StepAsideProbe> step_aside_probes(PyObject* torch) {
  std::vector<StepAsideProbe> rows;
  for (const ProbeRow& row : probe_rows) {
    Ref owner = resolve(torch, row.owner);
    Ref target = py::attr_or_null(owner.get(), row.name);
    Ref getter = row.getter != nullptr ? py::attr_or_null(owner.get(), row.getter) : Ref();
    Ref args;
    if (target && (getter || row.getter == nullptr)) args = probe_argument(torch, row.arg);
    if (!target || (!getter && row.getter != nullptr) || !args) {
      if (row.missing == missing_is_absent) continue;
      target = Ref();
      getter = Ref();
      args = own(PyTuple_New(0));
    }
    rows.push_back({std::move(target), std::move(args), row.kind, std::move(getter)});
  }
  return rows;
}

Ref other_autocast_devices(PyObject* get_autocast_dtype) {
  Ref devices = own(PyList_New(0));
  for (const char* name : other_autocast_device_names) {
    Ref device = own(PyUnicode_InternFromString(name));
    Ref dtype = Ref::steal(PyObject_CallOneArg(get_autocast_dtype, device.get()));
    if (!dtype) {
      // A device type this torch does not know keeps no autocast dtype.
      if (!PyErr_ExceptionMatches(PyExc_Exception)) raise();
      PyErr_Clear();
      continue;
    }
    check(PyList_Append(devices.get(), device.get()));
  }
  return own(PyList_AsTuple(devices.get()));
}

Ref accelerator_modules(PyObject* torch) {
  Ref modules = own(PyList_New(0));
  for (const char* name : accelerator_module_names)
    if (Ref module = py::attr_or_null(torch, name)) check(PyList_Append(modules.get(), module.get()));
  return own(PyList_AsTuple(modules.get()));
}

namespace {

bool differs(PyObject* getter, std::initializer_list<PyObject*> args, PyObject* wanted) {
  Ref current = py::call(getter, args);
  return py::ne(current.get(), wanted);
}

// getter() == wanted, for values whose == is all they define (pybind's __ne__ goes through it).
bool same(PyObject* getter, PyObject* wanted) {
  Ref current = py::call(getter);
  Ref equal = own(PyObject_RichCompare(current.get(), wanted, Py_EQ));
  return py::truthy(equal.get());
}

}  // namespace

bool must_step_aside(const State& s) {
  if (worker_depth > 0) return true;
  for (const StepAsideProbe& row : s.step_aside_probes) {
    if (!row.target) return true;
    PyObject* args = row.args.get();  // our own tuple, held by the state
    Ref answer =
        own(PyObject_Vectorcall(row.target.get(), &PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args), nullptr));
    bool truth = !answer.is_none() && py::truthy(answer.get());
    if (truth && row.kind == held_when_stashed) {
      Ref stashed =
          own(PyObject_Vectorcall(row.getter.get(), &PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args), nullptr));
      truth = !stashed.is_none();
    }
    if (row.kind == held_when_false ? !truth : truth) return true;
  }
  // torch.cuda.is_initialized() and the like, each read from its module at call time.
  PyObject* accelerators = s.accelerator_modules.get();
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(accelerators); ++i) {
    Ref probe = py::attr_or_null(PyTuple_GET_ITEM(accelerators, i), "is_initialized");
    if (!probe) continue;
    Ref answer = py::call(probe.get());
    if (py::truthy(answer.get())) return true;
  }
  return false;
}

Ref capture(const State& s) {
  PyObject* cpu = s.cpu.get();
  Ref values = own(PyTuple_New(captured_count));
  auto put = [&](Captured index, Ref value) { PyTuple_SET_ITEM(values.get(), index, value.release()); };
  put(inference, py::call(s.is_inference_mode_enabled.get()));
  put(grad, py::call(s.is_grad_enabled.get()));
  put(forward_ad, py::call(s.is_fwd_grad_enabled.get()));
  put(multithreading, py::call(s.is_multithreading_enabled.get()));
  put(autocast_on, py::call(s.is_autocast_enabled.get(), {cpu}));
  put(autocast_dtype, py::call(s.get_autocast_dtype.get(), {cpu}));
  put(autocast_cache, py::call(s.is_autocast_cache_enabled.get()));
  put(intra_op_threads, py::call(s.get_num_threads.get()));
  put(include_set, py::call(s.local_include_set.get()));
  put(exclude_set, py::call(s.local_exclude_set.get()));
  PyObject* devices = s.other_autocast_devices.get();
  Ref dtypes = own(PyTuple_New(PyTuple_GET_SIZE(devices)));
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(devices); ++i)
    PyTuple_SET_ITEM(dtypes.get(), i, py::call(s.get_autocast_dtype.get(), {PyTuple_GET_ITEM(devices, i)}).release());
  put(other_autocast_dtypes, std::move(dtypes));
  return values;
}

void Carried::enter_all(PyObject* captured) {
  // The tuple sits on a list shared with Python code: take nothing in it on trust.
  PyObject* devices = s_.other_autocast_devices.get();
  if (!PyTuple_CheckExact(captured) || PyTuple_GET_SIZE(captured) != captured_count ||
      !PyTuple_CheckExact(PyTuple_GET_ITEM(captured, other_autocast_dtypes)) ||
      PyTuple_GET_SIZE(PyTuple_GET_ITEM(captured, other_autocast_dtypes)) != PyTuple_GET_SIZE(devices)) {
    PyErr_SetString(PyExc_TypeError, "the worker's modes must be the tuple forward captured");
    raise();
  }
  auto value = [captured](Captured index) { return PyTuple_GET_ITEM(captured, index); };
  PyObject* cpu = s_.cpu.get();

  // Intra-op threads: a fresh thread's operators would start a full team of their own. Asking
  // first also makes torch give this thread the process's setting. Not set back: the thread
  // ends with the worker, and setting it moves the process-wide count too.
  if (differs(s_.get_num_threads.get(), {}, value(intra_op_threads)))
    py::call(s_.set_num_threads.get(), {value(intra_op_threads)});

  if (differs(s_.is_inference_mode_enabled.get(), {}, value(inference)))
    enter_context(py::call(s_.inference_mode.get(), {value(inference)}));
  if (differs(s_.is_grad_enabled.get(), {}, value(grad)))
    enter_context(py::call(s_.set_grad_enabled.get(), {value(grad)}));
  // Inference mode turns both of these off; outside it they are flags of their own.
  set_flag(s_.is_fwd_grad_enabled, s_.set_fwd_grad_enabled, value(forward_ad));
  set_flag(s_.is_multithreading_enabled, s_.set_multithreading_enabled, value(multithreading));
  // CPU autocast, with its dtype even while off (a layer may turn autocast on itself) and
  // whether casts are cached.
  if (differs(s_.is_autocast_enabled.get(), {cpu}, value(autocast_on)) ||
      differs(s_.get_autocast_dtype.get(), {cpu}, value(autocast_dtype)) ||
      differs(s_.is_autocast_cache_enabled.get(), {}, value(autocast_cache))) {
    PyObject* stack[] = {cpu, value(autocast_dtype), value(autocast_on), value(autocast_cache)};
    enter_context(own(PyObject_Vectorcall(s_.autocast.get(), stack, 1, s_.autocast_kwnames.get())));
  }
  // Other devices' autocast dtypes (whether each is on is in the dispatch key sets below).
  PyObject* dtypes = value(other_autocast_dtypes);
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(devices); ++i) {
    PyObject* device = PyTuple_GET_ITEM(devices, i);
    Ref current = py::call(s_.get_autocast_dtype.get(), {device});
    if (py::ne(current.get(), PyTuple_GET_ITEM(dtypes, i)))
      set_autocast_dtype(device, PyTuple_GET_ITEM(dtypes, i), std::move(current));
  }
  // The local dispatch key sets, last, as torch's own ThreadLocalState carries them: what the
  // modes above did not already make equal.
  if (!same(s_.local_include_set.get(), value(include_set)) || !same(s_.local_exclude_set.get(), value(exclude_set)))
    enter_context(py::call(s_.force_dispatch_keys.get(), {value(include_set), value(exclude_set)}));
}

void Carried::enter_context(Ref manager) {
  py::call_method(manager.get(), enter);
  undo_.push_back({std::move(manager), Ref(), Ref(), Ref()});
}

void Carried::set_autocast_dtype(PyObject* device, PyObject* dtype, Ref previous) {
  py::call(s_.set_autocast_dtype.get(), {device, dtype});
  undo_.push_back({Ref(), Ref::borrow(s_.set_autocast_dtype.get()), Ref::borrow(device), std::move(previous)});
}

void Carried::set_flag(const Ref& getter, const Ref& setter, PyObject* wanted) {
  Ref current = py::call(getter.get());
  if (!py::ne(current.get(), wanted)) return;
  py::call(setter.get(), {wanted});
  undo_.push_back({Ref(), Ref::borrow(setter.get()), Ref(), std::move(current)});
}

namespace {

// The exception just raised takes the place of the one in flight, which becomes its context.
void take_raised(Ref& pending) {
  Ref raised = fetch_error();
  if (pending && raised.get() != pending.get()) PyException_SetContext(raised.get(), pending.release());
  pending = std::move(raised);
}

// setter(previous), or setter(device, previous) when there is a device.
void call_setter(PyObject* setter, PyObject* device, PyObject* previous, Ref& pending) {
  PyObject* args[] = {device, previous};
  const bool keyed = device != nullptr;
  Ref result = Ref::steal(PyObject_Vectorcall(setter, keyed ? args : args + 1, keyed ? 2 : 1, nullptr));
  if (!result) take_raised(pending);
}

// manager.__exit__(type, value, traceback) of the exception in flight, or of none.
void exit_context(PyObject* manager, Ref& pending) {
  Ref traceback = pending ? Ref::steal(PyException_GetTraceback(pending.get())) : Ref();
  PyObject* args[] = {manager, pending ? py::type_of(pending.get()) : Py_None, pending ? pending.get() : Py_None,
                      traceback ? traceback.get() : Py_None};
  Ref result = Ref::steal(PyObject_VectorcallMethod(exit_name, args, 4U | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  if (!result) {
    take_raised(pending);
  } else if (pending) {
    const int suppress = PyObject_IsTrue(result.get());  // a true __exit__ result swallows it
    if (suppress < 0) take_raised(pending);
    if (suppress > 0) pending = Ref();
  }
}

}  // namespace

void Carried::leave() {
  Ref pending = fetch_error();
  while (!undo_.empty()) {
    Undo entry = std::move(undo_.back());
    undo_.pop_back();
    if (entry.manager)
      exit_context(entry.manager.get(), pending);
    else
      call_setter(entry.setter.get(), entry.device.get(), entry.previous.get(), pending);
  }
  if (pending) {
    restore_error(std::move(pending));
    raise();
  }
}

InWorker::InWorker() noexcept { ++worker_depth; }
InWorker::~InWorker() { --worker_depth; }

}  // namespace velmora::clean::thread_state
