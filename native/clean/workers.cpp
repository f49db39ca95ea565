// The wrapper's two workers: each runs its module on the inputs, with the processor's hooks
// around it, and stores the output in its slot. In one of forward's threads it runs under the
// caller's per-thread state and keeps its exception for forward to raise.
#include "clean/workers.hpp"

#include "clean/clean.hpp"
#include "clean/layer_stack.hpp"
#include "clean/thread_state.hpp"
#include "collaborators/config.hpp"
#include "core/calls.hpp"
#include "core/module_call.hpp"
#include "core/ops.hpp"

namespace velmora::clean {

namespace {

using collab::post;
using collab::pre;

// Runs one worker's body. From one of forward's threads (its output list is the carrier type)
// the body runs under the caller's per-thread state and an exception is kept in the list for
// forward to raise; any other call is a plain call whose exception propagates.
template <class Body>
Ref run_worker(const State& s, PyObject* outs, PyObject* slot, Body&& body) {
  if (py::type_of(outs) != s.outputs_type.get()) {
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

// values[index] for the tuple of a worker's positional values (IndexError when it is too short).
Ref positional(PyObject* values, Py_ssize_t index) {
  if (PyTuple_CheckExact(values) && index < PyTuple_GET_SIZE(values))
    return Ref::borrow(PyTuple_GET_ITEM(values, index));
  return py::getitem(values, index);
}

}  // namespace

Ref process_and_forward_body(const Frame& f) {
  const State& s = state_of(f);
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

Ref process_and_pre_body(const Frame& f) {
  const State& s = state_of(f);
  PyObject* self = f[0];
  PyObject* values = f.varargs;
  Ref outs = positional(values, 0);
  Ref slot;
  if (py::type_of(outs.get()) == s.outputs_type.get()) slot = py::int_object(py::len(outs.get()) - 1);
  return run_worker(s, outs.get(), slot.get(), [&] {
    Ref inputs = own(PyTuple_GetSlice(values, 1, PyTuple_GET_SIZE(values)));
    Ref main = layer_at(self, s.minus_one.get());
    Ref result = module_call::call_forward(main.get(), inputs.get(), f.varkw);
    main = Ref();
    if (main_processor_present(s, self)) {
      Ref processor = processor_at(self, s.minus_one.get());
      result = py::call_method(processor.get(), pre, {result.get()});
    }
    py::setitem(outs.get(), layer_count(self) - 1, result.get());
  });
}

}  // namespace velmora::clean
