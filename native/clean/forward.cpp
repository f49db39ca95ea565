// NUVModulePyThread.forward: every dendrite module and the main module run on the same inputs
// (one after the other, or one thread each), then the outputs are combined in the weighted
// cascade and the main output post-processed.
#include "clean/cached.hpp"
#include "clean/cascade.hpp"
#include "clean/clean.hpp"
#include "clean/layer_stack.hpp"
#include "clean/thread_state.hpp"
#include "clean/threads.hpp"
#include "clean/workers.hpp"
#include "collaborators/config.hpp"
#include "core/calls.hpp"
#include "core/nn_fast.hpp"
#include "core/ops.hpp"

namespace velmora::clean {

namespace {

using collab::post;

// self.<worker>(prefix..., *args, **kwargs) in the calling thread. When the method is `own_method`,
// this module's own (read from the class, nothing of its name on the instance), the Python
// function would only pass the call on to `body`, so `body` runs at once with what it would
// receive.
void call_worker(const Frame& f, PyObject* worker_name, const Ref& own_method, Ref (*body)(const Frame&),
                 std::initializer_list<PyObject*> prefix) {
  PyObject* self = f[0];
  if (own_method && nn_fast::binds_class_function(self, worker_name, own_method.get())) {
    Ref worker_args = py::tuple_with_prefix(prefix, f.varargs);
    Ref worker_kwargs = own(PyDict_Copy(f.varkw));  // **kwargs makes the callee a dict of its own
    const Frame worker{f.args, worker_args.get(), worker_kwargs.get(), f.ns, f.state};
    body(worker);
    return;
  }
  py::call_method_with(self, worker_name, prefix, f.varargs, f.varkw);
}

Ref forward_body(const Frame& f) {
  const State& s = state_of(f);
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
      call_worker(f, process_and_forward, s.forward_worker, process_and_forward_body, {index.get(), outs.get()});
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
      call_worker(f, process_and_pre, s.main_worker, process_and_pre_body, {plain.get()});
    }
  } else {
    call_worker(f, process_and_pre, s.main_worker, process_and_pre_body, {outs.get()});
  }

  Ref y = cached::combine(f, s, outs.get());
  if (!y) y = cascade(f, s, outs.get());
  const bool post_processed = main_processor_present(s, self);
  if (!y) {
    PyErr_SetString(PyExc_UnboundLocalError,
                    "cannot access local variable 'y' where it is not associated with a value");
    raise();
  }
  if (post_processed) {
    Ref processor = processor_at(self, s.minus_one.get());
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
