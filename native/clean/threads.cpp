// Threaded mode's threads: one per worker, made with the caller's arguments, started and joined
// in slot order; what a worker raised is raised here afterwards.
#include "clean/threads.hpp"

#include "clean/clean.hpp"
#include "clean/thread_state.hpp"
#include "core/ops.hpp"

namespace velmora::clean {

namespace {

// The carrier list ties these steps together: it takes the caller's modes and an empty error slot
// per output to the workers, which record their exceptions there for raise_worker_error. That read
// must follow start_and_join, because a thread still running could yet fill its slot.
const Name start{"start"};
const Name join{"join"};

}  // namespace

Ref new_outputs(const State& s, Py_ssize_t n, bool threaded) {
  Ref outs = py::list_of_none(n);
  if (!threaded) return outs;
  Ref carrier = py::call(s.outputs_type.get(), {outs.get()});
  // Captured here, in the calling thread, because the getters report the state of whichever thread
  // runs them.
  Ref captured = thread_state::capture(s);
  py::setattr(carrier.get(), modes, captured.get());
  Ref slots = py::list_of_none(n);
  py::setattr(carrier.get(), errors, slots.get());
  return carrier;
}

Ref new_thread(const Frame& f, const State& s, PyObject* worker_name, std::initializer_list<PyObject*> prefix) {
  Ref thread_class = f.ns.lookup(Thread);
  Ref worker = py::getattr(f[0], worker_name);
  Ref worker_args = py::tuple_with_prefix(prefix, f.varargs);
  PyObject* stack[] = {worker.get(), worker_args.get(), f.varkw};
  // With zero positional arguments, all three stack entries are keyword values, matched by
  // position to ("target", "args", "kwargs").
  return own(PyObject_Vectorcall(thread_class.get(), stack, 0, s.thread_kwnames.get()));
}

void start_and_join(PyObject* threads, Py_ssize_t count) {
  for (Py_ssize_t i = 0; i < count; ++i) {
    try {
      Ref thread = py::getitem(threads, i);
      py::call_method(thread.get(), start);
    } catch (const PythonError&) {
      Ref pending = fetch_error();
      // If thread 2 fails to start, only 0 and 1 are joined; joining a thread that never started
      // raises RuntimeError.
      for (Py_ssize_t j = 0; j < i; ++j) {
        Ref key = py::int_object(j);
        Ref started = Ref::borrow(PyDict_GetItemWithError(threads, key.get()));
        Ref result = Ref::steal(started ? PyObject_CallMethodNoArgs(started.get(), join) : nullptr);
        // A failed join is reported without stopping the loop, so the remaining threads are still
        // joined.
        if (!result && PyErr_Occurred()) PyErr_WriteUnraisable(threads);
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
    // With slots [None, E1, E2], E1 is raised and E2 is never looked at.
    restore_error(std::move(error));
    raise();
  }
}

}  // namespace velmora::clean
