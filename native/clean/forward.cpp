// NUVModulePyThread.forward and its two workers: every dendrite module and the main module
// run on the same inputs (one after the other, or one thread each), then the outputs are
// combined in the weighted cascade.
#include "clean/cached.hpp"
#include "clean/clean.hpp"
#include "clean/thread_state.hpp"
#include "collaborators/config.hpp"
#include "core/calls.hpp"
#include "core/module.hpp"
#include "core/module_call.hpp"
#include "core/nn_fast.hpp"
#include "core/ops.hpp"

namespace velmora::clean {

namespace {

using namespace collab;

const Name modes{"modes"};
const Name errors{"errors"};
const Name start{"start"};
const Name join{"join"};
const Name tolist{"tolist"};
const Name view{"view"};
const Name to{"to"};
const Name device{"device"};
const Name target{"target"};
const Name args_name{"args"};
const Name kwargs_name{"kwargs"};
const Name dtype{"dtype"};
const Name enabled{"enabled"};
const Name cache_enabled{"cache_enabled"};
const Name promises_name{"promises"};

// --- the layer stack, read afresh at each use -------------------------------------------

// container[index] where index is a Python object, the int case through the shortcuts.
Ref item(PyObject* container, PyObject* index) {
  if (PyLong_CheckExact(index)) {
    int overflow = 0;
    const long long i = PyLong_AsLongLongAndOverflow(index, &overflow);
    if (overflow == 0) {
      if (PyList_CheckExact(container)) {
        const Py_ssize_t n = PyList_GET_SIZE(container);
        if (-n <= i && i < n) return Ref::borrow(PyList_GET_ITEM(container, i < 0 ? i + n : i));
      } else {
        return nn_fast::getitem(container, static_cast<Py_ssize_t>(i));
      }
    }
  }
  return py::getitem(container, index);
}

// len(self.layer_array)
Py_ssize_t layer_count(PyObject* self) {
  Ref layers = nn_fast::getattr(self, layer_array);
  return nn_fast::len(layers.get());
}

// self.layer_array[index]
Ref layer_at(PyObject* self, PyObject* index) {
  Ref layers = nn_fast::getattr(self, layer_array);
  return item(layers.get(), index);
}

// self.processor_array[index]
Ref processor_at(PyObject* self, PyObject* index) {
  Ref processors = nn_fast::getattr(self, processor_array);
  return item(processors.get(), index);
}

// `self.processor_array[c] != None`: a dendrite processor counts as present when it compares
// unequal to None.
bool dendrite_processor_present(PyObject* self, PyObject* c) {
  Ref processor = processor_at(self, c);
  return py::ne(processor.get(), Py_None);
}

// `self.processor_array[-1] is not None`
bool main_processor_present(const State& s, PyObject* self) {
  Ref processor = processor_at(self, s[State::minus_one]);
  return !processor.is_none();
}

// --- running under the caller's state ---------------------------------------------------

// Runs one worker's body. From one of forward's threads (its output list is the carrier type)
// the body runs under the caller's per-thread state and an exception is kept in the list for
// forward to raise; any other call is a plain call whose exception propagates.
template <class Body>
Ref run_worker(const State& s, PyObject* outs, PyObject* slot, Body&& body) {
  if (py::type_of(outs) != s[State::outputs_type]) {
    body();
    return Ref::none();
  }
  try {
    const thread_state::InWorker in_worker;
    thread_state::Carried carried(s);
    try {
      Ref captured = py::getattr(outs, modes);
      carried.enter_all(captured.get());
      body();
    } catch (const PythonError&) {
      carried.leave();  // raises what is in flight
      throw;
    }
    carried.leave();
  } catch (const PythonError&) {
    Ref error = fetch_error();
    try {
      Ref slots = py::getattr(outs, errors);
      py::setitem(slots.get(), slot, error.get());
    } catch (const PythonError&) {
      PyErr_WriteUnraisable(outs);
    }
  }
  return Ref::none();
}

// --- the workers ------------------------------------------------------------------------

// values[index] for the tuple of a worker's positional values (IndexError when it is too short).
Ref positional(PyObject* values, Py_ssize_t index) {
  if (PyTuple_CheckExact(values) && index < PyTuple_GET_SIZE(values))
    return Ref::borrow(PyTuple_GET_ITEM(values, index));
  return py::getitem(values, index);
}

// process_and_forward(self, c, dendrite_outs, *inputs, **kwargs)
Ref process_and_forward_body(const Frame& f) {
  const State s(f.state);
  PyObject* self = f[0];
  PyObject* values = f.varargs;
  Ref c = positional(values, 0);
  Ref outs = positional(values, 1);
  return run_worker(s, outs.get(), c.get(), [&] {
    Ref inputs = own(PyTuple_GetSlice(values, 2, PyTuple_GET_SIZE(values)));
    Ref result;
    if (dendrite_processor_present(self, c.get())) {
      Ref processor = processor_at(self, c.get());
      Ref pre_hook = py::getattr(processor.get(), pre);
      processor = Ref();
      Ref pair = py::call(pre_hook.get(), inputs.get(), f.varkw);
      Ref new_inputs;
      Ref new_kwargs;
      py::unpack2(pair.get(), new_inputs, new_kwargs);
      Ref layer = layer_at(self, c.get());
      py::Unpacked call_args = py::unpack_arguments(layer.get(), new_inputs.get(), new_kwargs.get());
      result = module_call::call(layer.get(), call_args.positional.get(), call_args.keywords.get());
    } else {
      Ref layer = layer_at(self, c.get());
      result = module_call::call(layer.get(), inputs.get(), f.varkw);
    }
    if (dendrite_processor_present(self, c.get())) {
      Ref processor = processor_at(self, c.get());
      result = py::call_method(processor.get(), post, {result.get()});
    }
    py::setitem(outs.get(), c.get(), result.get());
  });
}

// process_and_pre(self, dendrite_outs, *inputs, **kwargs)
Ref process_and_pre_body(const Frame& f) {
  const State s(f.state);
  PyObject* self = f[0];
  PyObject* values = f.varargs;
  Ref outs = positional(values, 0);
  Ref slot;
  if (py::type_of(outs.get()) == s[State::outputs_type]) slot = py::int_object(py::len(outs.get()) - 1);
  return run_worker(s, outs.get(), slot.get(), [&] {
    Ref inputs = own(PyTuple_GetSlice(values, 1, PyTuple_GET_SIZE(values)));
    Ref main = layer_at(self, s[State::minus_one]);
    Ref result = module_call::call_forward(main.get(), inputs.get(), f.varkw);
    main = Ref();
    if (main_processor_present(s, self)) {
      Ref processor = processor_at(self, s[State::minus_one]);
      result = py::call_method(processor.get(), pre, {result.get()});
    }
    py::setitem(outs.get(), layer_count(self) - 1, result.get());
  });
}

// --- forward ----------------------------------------------------------------------------

Ref new_outputs(const State& s, Py_ssize_t n, bool threaded) {
  Ref outs = py::new_list(n);
  for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(outs.get(), i, Py_NewRef(Py_None));
  if (!threaded) return outs;
  Ref carrier = py::call(s[State::outputs_type], {outs.get()});
  Ref captured = thread_state::capture(s);
  py::setattr(carrier.get(), modes, captured.get());
  Ref slots = py::new_list(n);
  for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(slots.get(), i, Py_NewRef(Py_None));
  py::setattr(carrier.get(), errors, slots.get());
  return carrier;
}

// (prefix..., *args)
Ref args_with(std::initializer_list<PyObject*> prefix, PyObject* args) {
  const auto nprefix = static_cast<Py_ssize_t>(prefix.size());
  Ref tuple = own(PyTuple_New(nprefix + PyTuple_GET_SIZE(args)));
  Py_ssize_t i = 0;
  for (PyObject* p : prefix) PyTuple_SET_ITEM(tuple.get(), i++, Py_NewRef(p));
  for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(args); ++j)
    PyTuple_SET_ITEM(tuple.get(), i++, Py_NewRef(PyTuple_GET_ITEM(args, j)));
  return tuple;
}

// Thread(target=self.<worker>, args=(prefix..., *args), kwargs=kwargs), evaluated in that
// order with Thread read at call time.
Ref new_thread(const Frame& f, const State& s, PyObject* worker_name, std::initializer_list<PyObject*> prefix) {
  Ref thread_class = f.ns.lookup(Thread);
  Ref worker = py::getattr(f[0], worker_name);
  Ref worker_args = args_with(prefix, f.varargs);
  PyObject* stack[] = {worker.get(), worker_args.get(), f.varkw};
  return own(PyObject_Vectorcall(thread_class.get(), stack, 0, s[State::thread_kwnames]));
}

// Starts the threads in key order, then joins them in key order. If a start fails, the
// threads already started are joined before the exception propagates.
void start_and_join(PyObject* threads, Py_ssize_t count) {
  for (Py_ssize_t i = 0; i < count; ++i) {
    try {
      Ref thread = py::getitem(threads, i);
      py::call_method(thread.get(), start);
    } catch (const PythonError&) {
      Ref pending = fetch_error();
      for (Py_ssize_t j = 0; j < i; ++j) {
        PyObject* started = PyDict_GetItemWithError(threads, py::int_object(j).get());
        PyObject* result = started ? PyObject_CallMethodNoArgs(started, join) : nullptr;
        if (result == nullptr) {
          if (PyErr_Occurred()) PyErr_WriteUnraisable(threads);
        } else {
          Py_DECREF(result);
        }
      }
      restore_error(std::move(pending));
      raise();
    }
  }
  for (Py_ssize_t i = 0; i < count; ++i) {
    Ref thread = py::getitem(threads, i);
    py::call_method(thread.get(), join);
  }
}

// A worker's exception, raised in the caller once every thread has been joined: the lowest
// slot's, as sequential mode would have raised it first.
void raise_worker_error(PyObject* outs) {
  Ref slots = py::getattr(outs, errors);
  const Py_ssize_t n = py::len(slots.get());
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref error = py::getitem(slots.get(), i);
    if (error.is_none()) continue;
    if (!PyExceptionInstance_Check(error.get())) {
      PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
      raise();
    }
    restore_error(std::move(error));
    raise();
  }
}

// --- the cascade -----------------------------------------------------------------------

// The combination step of one forward call, which velmora/_traceable.py renders in Python:
//
//   for k in range(len(self.layer_array)):
//       y = dendrite_outs[k]
//       if len(self.layer_array) > 1 and hasattr(self, "skip_weights"):
//           for i in range(k):
//               y = y + self.skip_weights[k - 1][i, :].view(self.view_tuple.tolist()).to(y.device) * dendrite_outs[i]
//           if k < len(self.layer_array) - 1:
//               y = globals_velmora.pc.get_nuv_forward_function()(y)
//       dendrite_outs[k] = y
//
// Every read and every call is made where these steps make it, each on what it reads then;
// nothing read stands for a later read. Only the glue is cheaper, each shortcut checked where it
// is used: the wrapper's attributes and its containers' entries are read from their dicts where
// torch's own attribute machinery would read them there (nn_fast), and the configuration's
// answer as the package's own getter computes it (collab::stock_answer).
class Cascade {
 public:
  Cascade(const Frame& f, const State& s, PyObject* outs) noexcept : f_(f), s_(s), self_(f[0]), outs_(outs) {}

  // The loop above; returns the last y, null when there was no output.
  Ref combine() {
    Ref y;
    const Py_ssize_t n = layer_count(self_);
    for (Py_ssize_t k = 0; k < n; ++k) {
      y = py::getitem(outs_, k);
      if (layer_count(self_) > 1 && nn_fast::hasattr(self_, skip_weights)) {
        for (Py_ssize_t i = 0; i < k; ++i) y = add_contribution(y.get(), k, i);
        if (k < layer_count(self_) - 1) y = apply_forward_function(y.get());
      }
      py::setitem(outs_, k, y.get());
    }
    return y;
  }

 private:
  // y + self.skip_weights[k - 1][i, :].view(self.view_tuple.tolist()).to(y.device) * dendrite_outs[i],
  // in Python's order: each method is read before its arguments are evaluated.
  Ref add_contribution(PyObject* y, Py_ssize_t k, Py_ssize_t i) const {
    Ref weights = nn_fast::getattr(self_, skip_weights);
    Ref entry = nn_fast::getitem(weights.get(), k - 1);
    Ref key = py::tuple_of({py::int_object(i).get(), s_[State::full_slice]});
    Ref row = py::getitem(entry.get(), key.get());
    const py::Method view_method(row.get(), view);
    Ref shape = view_shape();
    Ref viewed = view_method({shape.get()});
    const py::Method to_method(viewed.get(), to);
    Ref device_obj = py::getattr(y, device);
    Ref moved = to_method({device_obj.get()});
    Ref earlier = py::getitem(outs_, i);
    Ref product = py::mul(moved.get(), earlier.get());
    return py::add(y, product.get());
  }

  // self.view_tuple.tolist(), or what a fake buffer (non-strict export) stands for.
  Ref view_shape() const {
    Ref shape_tensor = nn_fast::getattr(self_, view_tuple);
    if (py::type_of(shape_tensor.get()) != s_[State::tensor_type])
      return py::call(s_[State::view_shape], {shape_tensor.get()});
    const py::Method tolist_method(shape_tensor.get(), tolist);
    return tolist_method();
  }

  // y = globals_velmora.pc.get_nuv_forward_function()(y)
  Ref apply_forward_function(PyObject* y) const {
    Ref function = collab::stock_answer(f_.ns, get_nuv_forward_function, s_[State::stock_getter],
                                        s_[State::stock_getter_code], s_[State::getter_attribute]);
    if (!function) function = ask(f_.ns, get_nuv_forward_function);
    return py::call(function.get(), {y});
  }

  const Frame& f_;
  const State& s_;
  PyObject* self_;  // borrowed from the call
  PyObject* outs_;  // borrowed from the call
};

// self.<worker>(prefix..., *args, **kwargs) in the calling thread. When the method is this
// module's own (read from the class, nothing of its name on the instance), the Python function
// would only pass the call on to `body`, so `body` runs at once with what it would receive.
void call_worker(const Frame& f, const State& s, PyObject* worker_name, Ref (*body)(const Frame&),
                 std::initializer_list<PyObject*> prefix) {
  PyObject* self = f[0];
  PyObject* method = PyDict_GetItemWithError(s[State::own_methods], worker_name);  // exact str keys only
  if (method == nullptr && PyErr_Occurred()) raise();
  if (method != nullptr && nn_fast::binds_class_function(self, worker_name, method)) {
    Ref worker_args = args_with(prefix, f.varargs);
    Ref worker_kwargs = own(PyDict_Copy(f.varkw));  // **kwargs makes the callee a dict of its own
    const Frame worker{f.args, worker_args.get(), worker_kwargs.get(), f.ns, f.state};
    body(worker);
    return;
  }
  py::call_method_with(self, worker_name, prefix, f.varargs, f.varkw);
}

Ref forward_body(const Frame& f) {
  const State s(f.state);
  PyObject* self = f[0];

  Ref doing_multi = f.ns.lookup(doing_threading);
  // Threaded mode steps aside, running the workers here in slot order, when threads would
  // not see this thread's torch state.
  const bool threaded = py::truthy(doing_multi.get()) && !thread_state::must_step_aside(s);
  Ref outs = new_outputs(s, layer_count(self), threaded);
  Ref threads = threaded ? own(PyDict_New()) : Ref();

  const Py_ssize_t dendrites = layer_count(self) - 1;
  for (Py_ssize_t c = 0; c < dendrites; ++c) {
    Ref index = py::int_object(c);
    if (threaded) {
      Ref thread = new_thread(f, s, process_and_forward, {index.get(), outs.get()});
      py::setitem(threads.get(), index.get(), thread.get());
    } else {
      call_worker(f, s, process_and_forward, process_and_forward_body, {index.get(), outs.get()});
    }
  }
  if (threaded) {
    Ref thread = new_thread(f, s, process_and_pre, {outs.get()});
    py::setitem(threads.get(), layer_count(self) - 1, thread.get());
    start_and_join(threads.get(), py::len(outs.get()));
    raise_worker_error(outs.get());
    if (py::len(outs.get()) == 0) {
      // No layers: the main-module thread's key, -1, lies outside the start pass. Its worker
      // runs here instead, as in sequential mode, whose error it then raises.
      Ref plain = py::new_list(0);
      call_worker(f, s, process_and_pre, process_and_pre_body, {plain.get()});
    }
  } else {
    call_worker(f, s, process_and_pre, process_and_pre_body, {outs.get()});
  }

  Ref y = cached::combine(f, s, outs.get());
  if (!y) y = Cascade(f, s, outs.get()).combine();
  const bool post_processed = main_processor_present(s, self);
  if (!y) {
    PyErr_SetString(PyExc_UnboundLocalError,
                    "cannot access local variable 'y' where it is not associated with a value");
    raise();
  }
  if (post_processed) {
    Ref processor = processor_at(self, s[State::minus_one]);
    y = py::call_method(processor.get(), post, {y.get()});
  }
  return y;
}

constexpr const char* forward_doc =
    "Compute module output with optional threaded dendrite evaluation.\n"
    "\n"
    "        Parameters\n"
    "        ----------\n"
    "        *args : tuple\n"
    "            Positional arguments passed into each wrapped layer.\n"
    "        **kwargs : dict\n"
    "            Keyword arguments passed into each wrapped layer.\n"
    "\n"
    "        Returns\n"
    "        -------\n"
    "        Any\n"
    "            Final module output after skip connections and post-processing.\n"
    "        ";

constexpr const char* process_and_forward_doc =
    "Run one dendrite layer forward pass and store its output.\n"
    "\n"
    "        Parameters\n"
    "        ----------\n"
    "        *args2 : tuple\n"
    "            Positional values where the first two entries are layer index and\n"
    "            shared output buffer.\n"
    "        **kwargs2 : dict\n"
    "            Keyword arguments forwarded to the wrapped layer.\n"
    "\n"
    "        Returns\n"
    "        -------\n"
    "        None\n"
    "            This function does not return a value.\n"
    "        ";

constexpr const char* process_and_pre_doc =
    "Run the final layer pre-pass used before skip accumulation.\n"
    "\n"
    "        Parameters\n"
    "        ----------\n"
    "        *args : tuple\n"
    "            Positional values where the first entry is the shared output\n"
    "            buffer and the remaining values are layer inputs.\n"
    "        **kwargs : dict\n"
    "            Keyword arguments forwarded to the wrapped layer.\n"
    "\n"
    "        Returns\n"
    "        -------\n"
    "        None\n"
    "            This function does not return a value.\n"
    "        ";

}  // namespace

Ref State::make(PyObject* torch, PyObject* traceable, PyObject* globals_module, PyObject* module_name_obj) {
  Ref state = own(PyTuple_New(count));
  auto put = [&](Slot slot, Ref value) { PyTuple_SET_ITEM(state.get(), slot, value.release()); };
  auto attr = [](PyObject* owner, const char* name) { return own(PyObject_GetAttrString(owner, name)); };

  // class _WorkerOutputs(list): __slots__ = ("modes", "errors")
  Ref bases = py::tuple_of({reinterpret_cast<PyObject*>(&PyList_Type)});
  Ref slot_names = py::tuple_of({modes, errors});
  const Member members[] = {{"__slots__", slot_names.get()}};
  put(outputs_type, make_class("_WorkerOutputs", bases.get(), module_name_obj, members));
  put(is_grad_enabled, attr(torch, "is_grad_enabled"));
  put(set_grad_enabled, attr(torch, "set_grad_enabled"));
  put(is_inference_mode_enabled, attr(torch, "is_inference_mode_enabled"));
  put(inference_mode, attr(torch, "inference_mode"));
  put(is_autocast_enabled, attr(torch, "is_autocast_enabled"));
  put(get_autocast_dtype, attr(torch, "get_autocast_dtype"));
  put(autocast, attr(torch, "autocast"));
  thread_state::make_slots(state.get(), torch);
  put(own_methods, own(PyDict_New()));
  put(tensor_type, attr(torch, "Tensor"));
  put(view_shape, attr(traceable, "view_shape"));
  put(cpu, own(PyUnicode_InternFromString("cpu")));
  put(full_slice, own(PySlice_New(nullptr, nullptr, nullptr)));
  put(minus_one, py::int_object(-1));
  put(thread_kwnames, py::tuple_of({target, args_name, kwargs_name}));
  put(autocast_kwnames, py::tuple_of({dtype, enabled, cache_enabled}));
  // A probe this torch does not have is None.
  auto probe = [](PyObject* owner, const char* name) {
    PyObject* value = owner != nullptr ? PyObject_GetAttrString(owner, name) : nullptr;
    if (value != nullptr) return Ref::steal(value);
    if (owner != nullptr && !PyErr_ExceptionMatches(PyExc_AttributeError)) raise();
    PyErr_Clear();
    return Ref::none();
  };
  auto probe_owner = [](const Ref& owner) { return owner.is_none() ? nullptr : owner.get(); };
  Ref cached_module = import_module("velmora._cached");
  put(promises, py::getattr(cached_module.get(), promises_name));
  Ref torch_c = probe(torch, "_C");
  put(function_mode_count, probe(probe_owner(torch_c), "_len_torch_function_stack"));
  put(dispatch_mode_count, probe(probe_owner(torch_c), "_len_torch_dispatch_stack"));
  put(tracing_state, probe(probe_owner(torch_c), "_get_tracing_state"));
  Ref functorch = probe(probe_owner(torch_c), "_functorch");
  put(functorch_transform, probe(probe_owner(functorch), "peek_interpreter_stack"));
  // The package's own getter of the forward function, while its body is `return self.<one name>`.
  Ref config_class = probe(globals_module, "Config");
  Ref getter = probe(probe_owner(config_class), "get_nuv_forward_function");
  Ref code = getter.is_none() || !PyFunction_Check(getter.get()) ? Ref::none()
                                                                 : Ref::borrow(PyFunction_GET_CODE(getter.get()));
  PyObject* names = code.is_none() ? nullptr : reinterpret_cast<PyCodeObject*>(code.get())->co_names;
  const bool one_read =
      names != nullptr && PyTuple_GET_SIZE(names) == 1 && reinterpret_cast<PyCodeObject*>(code.get())->co_argcount == 1;
  put(stock_getter, one_read ? std::move(getter) : Ref::none());
  put(getter_attribute, one_read ? Ref::borrow(PyTuple_GET_ITEM(names, 0)) : Ref::none());
  put(stock_getter_code, one_read ? std::move(code) : Ref::none());
  return state;
}

namespace {

// native(self, args, kwargs), as the class's Python methods call it: the body sees `args` and
// `kwargs` as its *args and **kwargs.
template <Ref (*body)(const Frame&)>
Ref called_from_method(const Frame& f) {
  if (!PyTuple_CheckExact(f[1]) || !PyDict_CheckExact(f[2])) {
    PyErr_SetString(PyExc_TypeError, "velmora: a native method takes (self, args tuple, kwargs dict)");
    raise();
  }
  const Frame inner{f.args, f[1], f[2], f.ns, f.state};
  return body(inner);
}

constexpr const char* native_params[] = {"self", "args", "kwargs"};

}  // namespace

const FunctionDef forward_def{.name = "forward",
                              .qualname = "NUVModulePyThread.forward",
                              .doc = forward_doc,
                              .params = native_params,
                              .body = called_from_method<forward_body>};
const FunctionDef process_and_forward_def{.name = "process_and_forward",
                                          .qualname = "NUVModulePyThread.process_and_forward",
                                          .doc = process_and_forward_doc,
                                          .params = native_params,
                                          .body = called_from_method<process_and_forward_body>};
const FunctionDef process_and_pre_def{.name = "process_and_pre",
                                      .qualname = "NUVModulePyThread.process_and_pre",
                                      .doc = process_and_pre_doc,
                                      .params = native_params,
                                      .body = called_from_method<process_and_pre_body>};

}  // namespace velmora::clean
