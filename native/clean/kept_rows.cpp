// What a wrapper keeps between forward calls: the viewed weight rows of its cascade, and the
// host-side reads that tell whether they still are what the exact steps would make.
#include "clean/kept_rows.hpp"

#include "core/ops.hpp"

namespace velmora::clean {

namespace {

const Name data_ptr{"data_ptr"};
const Name shape_name{"shape"};
const Name stride{"stride"};
const Name dtype_name{"dtype"};
const Name device_name{"device"};
const Name version{"_version"};
const Name requires_grad{"requires_grad"};
const Name itemsize{"itemsize"};

// The registry maps id(wrapper) to the wrapper's list:
//   [weakref to the wrapper, view record or None, entry record of output 1, of output 2, ...]
// view record:  (view_tuple, its layout with its version first, view_tuple.tolist())
// entry record: (entry, its layout, the view record its rows were made with, [row or None] * k)
// A record is never changed once made, except for the rows filled in; a change of what it was
// made from replaces it. Threads share the records; each use holds its own references.
constexpr Py_ssize_t weakref_slot = 0;
constexpr Py_ssize_t view_slot = 1;
Py_ssize_t entry_slot(Py_ssize_t k) { return 1 + k; }
enum ViewRecord : Py_ssize_t { view_tensor, view_layout_item, view_shape_item };
enum EntryRecord : Py_ssize_t { entry_tensor, entry_layout_item, entry_view_item, entry_rows_item };
constexpr Py_ssize_t layout_device = 4;  // in an entry's layout

Ref layout_of(PyObject* tensor) {
  Ref pointer = py::call_method(tensor, data_ptr);
  Ref size = py::getattr(tensor, shape_name);
  Ref strides = py::call_method(tensor, stride);
  Ref dtype = py::getattr(tensor, dtype_name);
  Ref device = py::getattr(tensor, device_name);
  return py::tuple_of({pointer.get(), size.get(), strides.get(), dtype.get(), device.get()});
}

Ref view_layout_of(PyObject* tensor) {
  Ref counter = py::getattr(tensor, version);
  Ref layout = layout_of(tensor);
  Ref all = own(PyTuple_New(1 + PyTuple_GET_SIZE(layout.get())));
  PyTuple_SET_ITEM(all.get(), 0, counter.release());
  for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(layout.get()); ++j)
    PyTuple_SET_ITEM(all.get(), j + 1, Py_NewRef(PyTuple_GET_ITEM(layout.get(), j)));
  return all;
}

// Tuples of ints, sizes, dtypes and devices: torch's own comparisons, no user code.
bool same(PyObject* a, PyObject* b) { return check(PyObject_RichCompareBool(a, b, Py_EQ)) != 0; }

// An int result of a probe: whether it is 0.
bool is_zero(PyObject* value) {
  if (!PyLong_Check(value)) return false;
  const long n = PyLong_AsLong(value);
  if (n == -1 && PyErr_Occurred()) raise();
  return n == 0;
}

// The item of a record, when `record` is a tuple made here; null otherwise.
PyObject* record_item(PyObject* record, Py_ssize_t index) {
  return PyTuple_CheckExact(record) && PyTuple_GET_SIZE(record) > index ? PyTuple_GET_ITEM(record, index) : nullptr;
}

PyObject* referent(PyObject* weakref) {
#if PY_VERSION_HEX >= 0x030D0000
  PyObject* object = nullptr;
  if (PyWeakref_GetRef(weakref, &object) < 0) raise();
  Py_XDECREF(object);  // compared by identity only, while the caller holds its own reference
  return object;
#else
  return PyWeakref_GetObject(weakref);
#endif
}

// The weakref callback: drops the wrapper's list once the wrapper is gone.
PyObject* forget(PyObject* registry_and_key, PyObject* weakref) {
  PyObject* registry = PyTuple_GET_ITEM(registry_and_key, 0);
  PyObject* key = PyTuple_GET_ITEM(registry_and_key, 1);
  Ref held = Ref::borrow(PyDict_GetItemWithError(registry, key));
  if (!held) return PyErr_Occurred() ? nullptr : Py_NewRef(Py_None);
  if (PyList_CheckExact(held.get()) && PyList_GET_SIZE(held.get()) > weakref_slot &&
      PyList_GET_ITEM(held.get(), weakref_slot) == weakref && PyDict_DelItem(registry, key) < 0)
    return nullptr;
  return Py_NewRef(Py_None);
}

PyMethodDef forget_def = {"_forget_kept_rows", forget, METH_O, nullptr};

// The ints of a tuple of ints (a size or strides), or false.
bool ints_of(PyObject* tuple, long long* out, Py_ssize_t capacity, Py_ssize_t& count) {
  if (!PyTuple_Check(tuple) || PyTuple_GET_SIZE(tuple) > capacity) return false;
  count = PyTuple_GET_SIZE(tuple);
  for (Py_ssize_t d = 0; d < count; ++d) {
    out[d] = PyLong_AsLongLong(PyTuple_GET_ITEM(tuple, d));
    if (out[d] == -1 && PyErr_Occurred()) raise();
  }
  return true;
}

// Whether `row` reads the memory that row i of a 2-d entry of `layout` holds, in the order a
// view of that row would: another thread may have replaced the entry's data between the check
// of the layout and the making of the row. A live row keeps its storage, so no other live
// storage has memory at its address: the same address is the same memory.
bool row_matches(PyObject* row, Py_ssize_t i, PyObject* layout) {
  long long size[2], strides[2], row_size[8], row_strides[8];
  Py_ssize_t dims = 0, row_dims = 0, row_stride_dims = 0;
  if (!ints_of(PyTuple_GET_ITEM(layout, 1), size, 2, dims) || dims != 2) return false;
  if (!ints_of(PyTuple_GET_ITEM(layout, 2), strides, 2, dims) || dims != 2) return false;
  Ref made = layout_of(row);
  if (PyTuple_GET_ITEM(made.get(), 3) != PyTuple_GET_ITEM(layout, 3) ||
      !same(PyTuple_GET_ITEM(made.get(), layout_device), PyTuple_GET_ITEM(layout, layout_device)))
    return false;
  if (!ints_of(PyTuple_GET_ITEM(made.get(), 1), row_size, 8, row_dims) ||
      !ints_of(PyTuple_GET_ITEM(made.get(), 2), row_strides, 8, row_stride_dims) || row_dims != row_stride_dims)
    return false;
  Ref itemsize_object = py::getattr(PyTuple_GET_ITEM(layout, 3), itemsize);
  const long long item = PyLong_AsLongLong(itemsize_object.get());
  const long long base = PyLong_AsLongLong(PyTuple_GET_ITEM(layout, 0));
  const long long pointer = PyLong_AsLongLong(PyTuple_GET_ITEM(made.get(), 0));
  if (PyErr_Occurred()) raise();
  if (pointer != base + static_cast<long long>(i) * strides[0] * item) return false;
  // A view of the 1-d row (size[1] elements, stride strides[1]) in row-major order.
  long long elements = 1;
  for (Py_ssize_t d = row_dims - 1; d >= 0; --d) {
    if (row_size[d] != 1 && row_strides[d] != strides[1] * elements) return false;
    elements *= row_size[d];
  }
  return elements == size[1];
}

}  // namespace

bool KeptRows::modes_allow() {
  struct Probe {
    State::Slot slot;
    bool zero;  // a count that must be 0, else a state that must be None
  };
  const Probe probes[] = {
      {State::function_mode_count, true},
      {State::dispatch_mode_count, true},
      {State::tracing_state, false},
      {State::functorch_transform, false},
  };
  for (const Probe& probe : probes) {
    PyObject* function = s_[probe.slot];
    if (function == Py_None) return false;  // this torch cannot tell: never keep blind
    Ref answer = py::call(function);
    if (probe.zero ? !is_zero(answer.get()) : !answer.is_none()) return false;
  }
  Ref grad = py::call(s_[State::is_grad_enabled]);
  grad_on_ = py::truthy(grad.get());
  if (grad_on_) {
    // Under grad mode the product saves the row for backward: saved-tensor hooks would see it.
    PyObject* hooks = s_[State::saved_tensor_hooks];
    if (hooks == Py_None) return false;
    Ref top = py::call(hooks, {Py_False});
    if (!top.is_none()) return false;
  }
  return true;
}

bool KeptRows::applies(Py_ssize_t k, PyObject* entry, PyObject* y) {
  stand_in_ = false;
  if (k != k_) {
    // Python code ran since the last output (the forward function): every check is made again.
    k_ = k;
    checked_ = false;
    modes_ok_ = modes_allow();
  }
  PyObject* tensor = s_[State::tensor_type];
  const PyObject* entry_type = py::type_of(entry);
  if (!modes_ok_ || (entry_type != tensor && entry_type != s_[State::parameter_type]) || py::type_of(y) != tensor) {
    // What runs instead may run Python code (a subclass's __torch_function__): the next
    // contribution checks everything again.
    checked_ = false;
    return false;
  }
  if (grad_on_) {
    // A row of weights that require grad carries the history of the view: only the exact
    // steps make it.
    Ref needs_grad = py::getattr(entry, requires_grad);
    if (py::truthy(needs_grad.get())) {
      checked_ = false;
      return false;
    }
  }
  return true;
}

PyObject* KeptRows::holder(bool create) {
  if (holder_) return holder_.get();
  PyObject* registry = s_[State::kept_rows];
  Ref key = own(PyLong_FromVoidPtr(self_));
  Ref found = Ref::borrow(PyDict_GetItemWithError(registry, key.get()));
  if (!found && PyErr_Occurred()) raise();
  // A list left by a wrapper that lived at this address before is not this one's.
  if (found && PyList_CheckExact(found.get()) && PyList_GET_SIZE(found.get()) > view_slot &&
      referent(PyList_GET_ITEM(found.get(), weakref_slot)) == self_) {
    holder_ = std::move(found);
    return holder_.get();
  }
  if (!create) return nullptr;
  Ref registry_and_key = py::tuple_of({registry, key.get()});
  Ref callback = own(PyCFunction_New(&forget_def, registry_and_key.get()));
  PyObject* weakref = PyWeakref_NewRef(self_, callback.get());
  if (weakref == nullptr) {
    // A wrapper that takes no weak references keeps nothing.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) raise();
    PyErr_Clear();
    return nullptr;
  }
  Ref list = py::new_list(2);
  PyList_SET_ITEM(list.get(), weakref_slot, weakref);
  PyList_SET_ITEM(list.get(), view_slot, Py_NewRef(Py_None));
  check(PyDict_SetItem(registry, key.get(), list.get()));
  holder_ = std::move(list);
  return holder_.get();
}

// Reads what the entry and view_tuple are now and finds the records made from the same.
void KeptRows::validate(Py_ssize_t k, PyObject* entry, PyObject* shape_tensor) {
  checked_ = true;
  keepable_ = false;
  entry_ = Ref::borrow(entry);
  shape_tensor_ = Ref::borrow(shape_tensor);
  entry_layout_ = Ref();
  view_layout_ = Ref();
  view_record_ = Ref();
  entry_record_ = Ref();
  if (py::type_of(shape_tensor) != s_[State::tensor_type]) return;
  try {
    entry_layout_ = layout_of(entry);
    view_layout_ = view_layout_of(shape_tensor);
  } catch (const PythonError&) {
    // A tensor without these (a sparse one, say) keeps nothing; the exact steps decide.
    PyErr_Clear();
    return;
  }
  // Only real floating-point weights: a complex entry could change its conjugate bit
  // without a change of anything read here.
  PyObject* dtype = PyTuple_GET_ITEM(entry_layout_.get(), 3);
  const int allowed = PySequence_Contains(s_[State::keepable_dtypes], dtype);
  if (check(allowed) == 0) return;
  keepable_ = true;

  PyObject* list = holder(false);
  if (list == nullptr) return;
  Ref view_record = Ref::borrow(PyList_GET_ITEM(list, view_slot));
  if (record_item(view_record.get(), view_tensor) != shape_tensor ||
      !same(record_item(view_record.get(), view_layout_item), view_layout_.get()))
    return;
  view_record_ = std::move(view_record);
  if (PyList_GET_SIZE(list) <= entry_slot(k)) return;
  Ref entry_record = Ref::borrow(PyList_GET_ITEM(list, entry_slot(k)));
  if (record_item(entry_record.get(), entry_tensor) != entry ||
      record_item(entry_record.get(), entry_view_item) != view_record_.get() ||
      !same(record_item(entry_record.get(), entry_layout_item), entry_layout_.get()))
    return;
  entry_record_ = std::move(entry_record);
}

Ref KeptRows::find(Py_ssize_t k, Py_ssize_t i, PyObject* entry, PyObject* shape_tensor, PyObject* y,
                   PyObject* earlier, bool quiet) {
  // Within one output only torch's own operators run between contributions, unless a read
  // ran Python code: the checks of its first contribution hold for the same objects.
  if (!(quiet && checked_ && entry_.is(entry) && shape_tensor_.is(shape_tensor))) validate(k, entry, shape_tensor);
  if (py::type_of(earlier) != s_[State::tensor_type]) {
    // The product would hand the row to a subclass's __torch_function__.
    checked_ = false;
    return Ref();
  }
  stand_in_ = true;
  if (!entry_record_) return Ref();
  Ref y_device = py::getattr(y, device_name);
  PyObject* layout = PyTuple_GET_ITEM(entry_record_.get(), entry_layout_item);
  if (!same(y_device.get(), PyTuple_GET_ITEM(layout, layout_device))) return Ref();
  PyObject* rows = PyTuple_GET_ITEM(entry_record_.get(), entry_rows_item);
  if (i >= PyList_GET_SIZE(rows)) return Ref();
  PyObject* row = PyList_GET_ITEM(rows, i);
  return row == Py_None ? Ref() : Ref::borrow(row);
}

void KeptRows::keep(Py_ssize_t k, Py_ssize_t i, PyObject* shape, PyObject* viewed, PyObject* moved) {
  // A row moved to another device is a copy, which would not follow the weights.
  if (!stand_in_ || !keepable_ || viewed != moved || py::type_of(viewed) != s_[State::tensor_type]) return;
  try {
    if (!row_matches(viewed, i, entry_layout_.get())) return;
  } catch (const PythonError&) {
    PyErr_Clear();  // not kept: the next call makes the row again
    return;
  }
  PyObject* list = holder(true);
  if (list == nullptr) return;
  if (!view_record_) {
    view_record_ = py::tuple_of({shape_tensor_.get(), view_layout_.get(), shape});
    check(PyList_SetItem(list, view_slot, Py_NewRef(view_record_.get())));
  }
  if (!entry_record_) {
    Ref rows = py::new_list(k);
    for (Py_ssize_t j = 0; j < k; ++j) PyList_SET_ITEM(rows.get(), j, Py_NewRef(Py_None));
    entry_record_ = py::tuple_of({entry_.get(), entry_layout_.get(), view_record_.get(), rows.get()});
    while (PyList_GET_SIZE(list) <= entry_slot(k)) check(PyList_Append(list, Py_None));
    check(PyList_SetItem(list, entry_slot(k), Py_NewRef(entry_record_.get())));
  }
  PyObject* rows = PyTuple_GET_ITEM(entry_record_.get(), entry_rows_item);
  if (i < PyList_GET_SIZE(rows)) check(PyList_SetItem(rows, i, Py_NewRef(viewed)));
}

}  // namespace velmora::clean
