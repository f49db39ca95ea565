// What a wrapper keeps inside velmora.cached(net) (see velmora/_cached.py): copies of the rows
// its cascade multiplies, made at its first call inside by the ordinary steps, and the forward
// function. Copies, never views of a weight: a broken promise gives stale numbers, never a read
// of memory that a weight's storage no longer holds.
#include "clean/cached.hpp"

#include "clean/cascade.hpp"
#include "clean/clean.hpp"

#include "collaborators/config.hpp"
#include "core/nn_fast.hpp"
#include "core/ops.hpp"

namespace velmora::clean::cached {

namespace {

using namespace collab;

using names::clone;
using names::device;
using names::to;
using names::view;

// What one wrapper keeps: (length of layer_array, whether it has a cascade, the forward function,
// the devices of the outputs the rows were made for, the rows: one tuple of k rows for output k).
enum Kept : Py_ssize_t { kept_length, kept_cascade, kept_function, kept_devices, kept_rows, kept_size };

// The registry entry [wrapper, depth, kept] of `self`, or null when it is in no cached() context.
PyObject* promise_of(const State& s, PyObject* self) {
  PyObject* promises = s.promises.get();
  if (PyDict_GET_SIZE(promises) == 0) return nullptr;
  Ref key = own(PyLong_FromVoidPtr(self));
  PyObject* entry = PyDict_GetItemWithError(promises, key.get());  // an int key: no code runs
  if (entry == nullptr) {
    if (PyErr_Occurred()) raise();
    return nullptr;
  }
  if (!PyList_CheckExact(entry) || PyList_GET_SIZE(entry) != 3 || PyList_GET_ITEM(entry, 0) != self) return nullptr;
  return entry;
}

// Nothing that the kept rows would hide: no grad mode (nothing may record or save the rows),
// no torch function or dispatch mode, no jit trace, no torch.func transform.
bool unwatched(const State& s) {
  if (!off(s.is_grad_enabled.get()) || !off(s.function_mode_count.get()) || !off(s.dispatch_mode_count.get()))
    return false;
  if (!s.functorch_transform || !not_tracing(s)) return false;
  Ref transform = py::call(s.functorch_transform.get());
  return transform.is_none();
}

bool plain_outputs(const State& s, PyObject* outs) {
  for (Py_ssize_t k = 0; k < PyList_GET_SIZE(outs); ++k)
    if (py::type_of(PyList_GET_ITEM(outs, k)) != s.tensor_type.get()) return false;
  return true;
}

// Whether `kept` was made for these outputs: as many, on the devices the rows were moved to.
bool fits(PyObject* kept, PyObject* outs) {
  if (!PyTuple_CheckExact(kept)) return false;
  const Py_ssize_t n = PyList_GET_SIZE(outs);
  if (PyLong_AsSsize_t(PyTuple_GET_ITEM(kept, kept_length)) != n) return false;
  if (PyTuple_GET_ITEM(kept, kept_cascade) != Py_True) return true;
  PyObject* devices = PyTuple_GET_ITEM(kept, kept_devices);
  for (Py_ssize_t k = 1; k < n; ++k) {
    Ref now = py::getattr(PyList_GET_ITEM(outs, k), device);
    if (!py::eq(now.get(), PyTuple_GET_ITEM(devices, k))) return false;
  }
  return true;
}

// What the wrapper keeps for these outputs, made by the ordinary steps' reads and calls, each row
// then copied.
Ref make_kept(const Frame& f, const State& s, PyObject* outs) {
  PyObject* self = f[0];
  const Py_ssize_t n = PyList_GET_SIZE(outs);
  Ref kept = own(PyTuple_New(kept_size));
  auto put = [&](Kept slot, Ref value) { PyTuple_SET_ITEM(kept.get(), slot, value.release()); };
  put(kept_length, py::int_object(n));
  Ref layers = nn_fast::getattr(self, layer_array);
  const bool cascade = nn_fast::len(layers.get()) > 1 && nn_fast::hasattr(self, skip_weights);
  put(kept_cascade, Ref::borrow(cascade ? Py_True : Py_False));
  if (!cascade) {
    for (Kept slot : {kept_function, kept_devices, kept_rows}) put(slot, Ref::none());
    return kept;
  }
  put(kept_function, ask(f.ns, get_nuv_forward_function));
  Ref devices = own(PyTuple_New(n));
  Ref rows = own(PyTuple_New(n));
  Ref weights = nn_fast::getattr(self, skip_weights);
  for (Py_ssize_t k = 0; k < n; ++k) {
    Ref out_device = py::getattr(PyList_GET_ITEM(outs, k), device);
    Ref output_rows = own(PyTuple_New(k));
    if (k > 0) {
      Ref entry = nn_fast::getitem(weights.get(), k - 1);
      for (Py_ssize_t i = 0; i < k; ++i) {
        Ref key = py::tuple_of({py::int_object(i).get(), s.full_slice.get()});
        Ref row = py::getitem(entry.get(), key.get());
        Ref shape = view_shape(s, self);
        Ref viewed = py::call_method(row.get(), view, {shape.get()});
        Ref moved = py::call_method(viewed.get(), to, {out_device.get()});
        PyTuple_SET_ITEM(output_rows.get(), i, py::call_method(moved.get(), clone).release());
      }
    }
    PyTuple_SET_ITEM(devices.get(), k, out_device.release());
    PyTuple_SET_ITEM(rows.get(), k, output_rows.release());
  }
  put(kept_devices, std::move(devices));
  put(kept_rows, std::move(rows));
  return kept;
}

}  // namespace

Ref combine(const Frame& f, const State& s, PyObject* outs) {
  PyObject* found = promise_of(s, f[0]);
  if (found == nullptr) return Ref();
  Ref entry = Ref::borrow(found);  // held: another thread may leave the context meanwhile
  if (!PyList_Check(outs) || PyList_GET_SIZE(outs) == 0 || !unwatched(s) || !plain_outputs(s, outs)) return Ref();
  Ref kept = Ref::borrow(PyList_GET_ITEM(entry.get(), 2));
  if (!fits(kept.get(), outs)) {
    try {
      kept = make_kept(f, s, outs);
    } catch (const PythonError&) {
      // The exact steps then raise what they raise, in their order (a forward function that
      // fails before a row that cannot be made, say); BaseException-only errors go on at once.
      if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
      PyErr_Clear();
      return Ref();
    }
    check(PyList_SetItem(entry.get(), 2, Ref::borrow(kept.get()).release()));
  }
  const Py_ssize_t n = PyList_GET_SIZE(outs);
  const bool cascade = PyTuple_GET_ITEM(kept.get(), kept_cascade) == Py_True;
  PyObject* function = PyTuple_GET_ITEM(kept.get(), kept_function);
  PyObject* rows = PyTuple_GET_ITEM(kept.get(), kept_rows);
  Ref y;
  for (Py_ssize_t k = 0; k < n; ++k) {
    y = py::getitem(outs, k);
    if (cascade) {
      PyObject* output_rows = PyTuple_GET_ITEM(rows, k);
      for (Py_ssize_t i = 0; i < k; ++i) {
        Ref earlier = py::getitem(outs, i);
        Ref product = py::mul(PyTuple_GET_ITEM(output_rows, i), earlier.get());
        y = py::add(y.get(), product.get());
      }
      if (k < n - 1) y = py::call(function, {y.get()});
    }
    py::setitem(outs, k, y.get());
  }
  return y;
}

}  // namespace velmora::clean::cached
