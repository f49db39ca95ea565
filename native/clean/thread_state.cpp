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

// getattr(obj, name), or nullptr (no error set) when it is missing; obj may be nullptr.
Ref attr_or_null(PyObject* obj, const char* name) {
  if (obj == nullptr) return Ref();
  PyObject* value = PyObject_GetAttrString(obj, name);
  if (value != nullptr) return Ref::steal(value);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise();
  PyErr_Clear();
  return Ref();
}

// torch.<dotted path>, or nullptr when a step is missing.
Ref resolve(PyObject* torch, const char* dotted) {
  Ref current = Ref::borrow(torch);
  std::string path(dotted);
  size_t start = 0;
  while (current && start < path.size()) {
    const size_t dot = path.find('.', start);
    const std::string step = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    current = attr_or_null(current.get(), step.c_str());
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
      Ref key = attr_or_null(keys.get(), "PythonDispatcher");
      if (!key) return Ref();
      return py::tuple_of({key.get()});
    }
  }
  return Ref();
}

// Each entry is (target, args, kind, getter); getter is None but for held_when_stashed.
Ref make_probes(PyObject* torch) {
  Ref rows = own(PyList_New(0));
  for (const ProbeRow& row : probe_rows) {
    Ref owner = resolve(torch, row.owner);
    Ref target = attr_or_null(owner.get(), row.name);
    Ref getter = row.getter != nullptr ? attr_or_null(owner.get(), row.getter) : Ref::none();
    Ref args;
    if (target && getter) args = probe_argument(torch, row.arg);
    if (!target || !getter || !args) {
      if (row.missing == missing_is_absent) continue;
      target = Ref::none();
      getter = Ref::none();
      args = own(PyTuple_New(0));
    }
    Ref kind = own(PyLong_FromLong(row.kind));
    Ref entry = py::tuple_of({target.get(), args.get(), kind.get(), getter.get()});
    check(PyList_Append(rows.get(), entry.get()));
  }
  return own(PyList_AsTuple(rows.get()));
}

Ref other_autocast_devices(PyObject* get_autocast_dtype) {
  Ref devices = own(PyList_New(0));
  for (const char* name : other_autocast_device_names) {
    Ref device = own(PyUnicode_InternFromString(name));
    PyObject* dtype = PyObject_CallOneArg(get_autocast_dtype, device.get());
    if (dtype == nullptr) {
      // A device type this torch does not know keeps no autocast dtype.
      if (!PyErr_ExceptionMatches(PyExc_Exception)) raise();
      PyErr_Clear();
      continue;
    }
    Py_DECREF(dtype);
    check(PyList_Append(devices.get(), device.get()));
  }
  return own(PyList_AsTuple(devices.get()));
}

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

void make_slots(PyObject* state, PyObject* torch) {
  auto put = [&](State::Slot slot, Ref value) { PyTuple_SET_ITEM(state, slot, value.release()); };
  auto attr = [](PyObject* owner, const char* name) { return own(PyObject_GetAttrString(owner, name)); };
  Ref torch_c = attr(torch, "_C");
  put(State::step_aside_probes, make_probes(torch));
  put(State::is_fwd_grad_enabled, attr(torch_c.get(), "_is_fwd_grad_enabled"));
  put(State::set_fwd_grad_enabled, attr(torch_c.get(), "_set_fwd_grad_enabled"));
  put(State::is_multithreading_enabled, attr(torch_c.get(), "_is_multithreading_enabled"));
  put(State::set_multithreading_enabled, attr(torch_c.get(), "_set_multithreading_enabled"));
  put(State::get_num_threads, attr(torch, "get_num_threads"));
  put(State::set_num_threads, attr(torch, "set_num_threads"));
  put(State::local_include_set, attr(torch_c.get(), "_dispatch_tls_local_include_set"));
  put(State::local_exclude_set, attr(torch_c.get(), "_dispatch_tls_local_exclude_set"));
  put(State::force_dispatch_keys, attr(torch_c.get(), "_ForceDispatchKeyGuard"));
  put(State::is_autocast_cache_enabled, attr(torch, "is_autocast_cache_enabled"));
  put(State::set_autocast_dtype, attr(torch, "set_autocast_dtype"));
  Ref get_dtype = attr(torch, "get_autocast_dtype");
  put(State::other_autocast_devices, other_autocast_devices(get_dtype.get()));
  Ref modules = own(PyList_New(0));
  for (const char* name : accelerator_module_names)
    if (Ref module = attr_or_null(torch, name)) check(PyList_Append(modules.get(), module.get()));
  put(State::accelerator_modules, own(PyList_AsTuple(modules.get())));
}

bool must_step_aside(const State& s) {
  if (worker_depth > 0) return true;
  PyObject* rows = s[State::step_aside_probes];  // our own tuple of tuples, held by the state
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(rows); ++i) {
    PyObject* row = PyTuple_GET_ITEM(rows, i);
    PyObject* target = PyTuple_GET_ITEM(row, 0);
    if (target == Py_None) return true;
    PyObject* args = PyTuple_GET_ITEM(row, 1);
    const long kind = PyLong_AsLong(PyTuple_GET_ITEM(row, 2));
    Ref answer = own(PyObject_Vectorcall(target, &PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args), nullptr));
    bool truth = !answer.is_none() && py::truthy(answer.get());
    if (truth && kind == held_when_stashed) {
      Ref stashed = own(
          PyObject_Vectorcall(PyTuple_GET_ITEM(row, 3), &PyTuple_GET_ITEM(args, 0), PyTuple_GET_SIZE(args), nullptr));
      truth = !stashed.is_none();
    }
    if (kind == held_when_false ? !truth : truth) return true;
  }
  // torch.cuda.is_initialized() and the like, each read from its module at call time.
  PyObject* accelerators = s[State::accelerator_modules];
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(accelerators); ++i) {
    Ref probe = attr_or_null(PyTuple_GET_ITEM(accelerators, i), "is_initialized");
    if (!probe) continue;
    Ref answer = py::call(probe.get());
    if (py::truthy(answer.get())) return true;
  }
  return false;
}

Ref capture(const State& s) {
  PyObject* cpu = s[State::cpu];
  Ref values = own(PyTuple_New(captured_count));
  auto put = [&](Captured index, Ref value) { PyTuple_SET_ITEM(values.get(), index, value.release()); };
  put(inference, py::call(s[State::is_inference_mode_enabled]));
  put(grad, py::call(s[State::is_grad_enabled]));
  put(forward_ad, py::call(s[State::is_fwd_grad_enabled]));
  put(multithreading, py::call(s[State::is_multithreading_enabled]));
  put(autocast_on, py::call(s[State::is_autocast_enabled], {cpu}));
  put(autocast_dtype, py::call(s[State::get_autocast_dtype], {cpu}));
  put(autocast_cache, py::call(s[State::is_autocast_cache_enabled]));
  put(intra_op_threads, py::call(s[State::get_num_threads]));
  put(include_set, py::call(s[State::local_include_set]));
  put(exclude_set, py::call(s[State::local_exclude_set]));
  PyObject* devices = s[State::other_autocast_devices];
  Ref dtypes = own(PyTuple_New(PyTuple_GET_SIZE(devices)));
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(devices); ++i)
    PyTuple_SET_ITEM(dtypes.get(), i, py::call(s[State::get_autocast_dtype], {PyTuple_GET_ITEM(devices, i)}).release());
  put(other_autocast_dtypes, std::move(dtypes));
  return values;
}

void Carried::enter_all(PyObject* captured) {
  // The tuple sits on a list shared with Python code: take nothing in it on trust.
  PyObject* devices = s_[State::other_autocast_devices];
  if (!PyTuple_CheckExact(captured) || PyTuple_GET_SIZE(captured) != captured_count ||
      !PyTuple_CheckExact(PyTuple_GET_ITEM(captured, other_autocast_dtypes)) ||
      PyTuple_GET_SIZE(PyTuple_GET_ITEM(captured, other_autocast_dtypes)) != PyTuple_GET_SIZE(devices)) {
    PyErr_SetString(PyExc_TypeError, "the worker's modes must be the tuple forward captured");
    raise();
  }
  auto value = [captured](Captured index) { return PyTuple_GET_ITEM(captured, index); };
  PyObject* cpu = s_[State::cpu];

  // Intra-op threads: a fresh thread's operators would start a full team of their own. Asking
  // first also makes torch give this thread the process's setting. Not set back: the thread
  // ends with the worker, and setting it moves the process-wide count too.
  if (differs(s_[State::get_num_threads], {}, value(intra_op_threads)))
    py::call(s_[State::set_num_threads], {value(intra_op_threads)});

  if (differs(s_[State::is_inference_mode_enabled], {}, value(inference)))
    enter_context(py::call(s_[State::inference_mode], {value(inference)}));
  if (differs(s_[State::is_grad_enabled], {}, value(grad)))
    enter_context(py::call(s_[State::set_grad_enabled], {value(grad)}));
  // Inference mode turns both of these off; outside it they are flags of their own.
  set_flag(State::is_fwd_grad_enabled, State::set_fwd_grad_enabled, value(forward_ad));
  set_flag(State::is_multithreading_enabled, State::set_multithreading_enabled, value(multithreading));
  // CPU autocast, with its dtype even while off (a layer may turn autocast on itself) and
  // whether casts are cached.
  if (differs(s_[State::is_autocast_enabled], {cpu}, value(autocast_on)) ||
      differs(s_[State::get_autocast_dtype], {cpu}, value(autocast_dtype)) ||
      differs(s_[State::is_autocast_cache_enabled], {}, value(autocast_cache))) {
    PyObject* stack[] = {cpu, value(autocast_dtype), value(autocast_on), value(autocast_cache)};
    enter_context(own(PyObject_Vectorcall(s_[State::autocast], stack, 1, s_[State::autocast_kwnames])));
  }
  // Other devices' autocast dtypes (whether each is on is in the dispatch key sets below).
  PyObject* dtypes = value(other_autocast_dtypes);
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(devices); ++i) {
    PyObject* device = PyTuple_GET_ITEM(devices, i);
    Ref current = py::call(s_[State::get_autocast_dtype], {device});
    if (py::ne(current.get(), PyTuple_GET_ITEM(dtypes, i)))
      set_autocast_dtype(device, PyTuple_GET_ITEM(dtypes, i), std::move(current));
  }
  // The local dispatch key sets, last, as torch's own ThreadLocalState carries them: what the
  // modes above did not already make equal.
  if (!same(s_[State::local_include_set], value(include_set)) ||
      !same(s_[State::local_exclude_set], value(exclude_set)))
    enter_context(py::call(s_[State::force_dispatch_keys], {value(include_set), value(exclude_set)}));
}

void Carried::enter_context(Ref manager) {
  py::call_method(manager.get(), enter);
  undo_.push_back({std::move(manager), Ref(), Ref(), Ref()});
}

void Carried::set_autocast_dtype(PyObject* device, PyObject* dtype, Ref previous) {
  py::call(s_[State::set_autocast_dtype], {device, dtype});
  undo_.push_back({Ref(), Ref::borrow(s_[State::set_autocast_dtype]), Ref::borrow(device), std::move(previous)});
}

void Carried::set_flag(State::Slot getter, State::Slot setter, PyObject* wanted) {
  Ref current = py::call(s_[getter]);
  if (!py::ne(current.get(), wanted)) return;
  py::call(s_[setter], {wanted});
  undo_.push_back({Ref(), Ref::borrow(s_[setter]), Ref(), std::move(current)});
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
