// What a wrapper keeps between forward calls, and when a kept row may stand in for the calls
// that make it.
#include "clean/kept_rows.hpp"

#include <algorithm>
#include <string_view>

#include "core/ops.hpp"

namespace velmora::clean {

namespace {

const Name storage_offset{"storage_offset"};
const Name shape_name{"shape"};
const Name stride_name{"stride"};
const Name dtype_name{"dtype"};
const Name is_neg{"is_neg"};
const Name is_conj{"is_conj"};
const Name detach{"detach"};
const Name is_cpu{"is_cpu"};
const Name view_name{"view"};
const Name current_level{"_current_level"};
const Name impls{"_impls"};

// An int answer of a probe: whether it is `expected`.
bool int_is(PyObject* value, long expected) {
  if (!PyLong_Check(value)) return false;
  const long n = PyLong_AsLong(value);
  if (n == -1 && PyErr_Occurred()) raise();
  return n == expected;
}

// Python's own comparison of ints, sizes and strides (tuples of ints) and devices: no user code.
bool same(PyObject* a, PyObject* b) { return check(PyObject_RichCompareBool(a, b, Py_EQ)) != 0; }

// --- kernels registered from Python ------------------------------------------------------

// Dispatch keys that a cascade of kept rows never reaches: those of other devices and layouts
// (rows are kept for strided CPU tensors only), and those that only a torch function or dispatch
// mode, a tensor subclass, a torch.func transform or a tracer brings in, which the decision
// rules out by itself. Kernels that torch registers from Python at import live there.
constexpr std::string_view unreached_keys[] = {
    "Meta",   "CUDA",   "HIP",    "MPS",       "XPU",     "HPU",           "XLA",        "MTIA",
    "Lazy",   "IPU",    "MAIA",   "Vulkan",    "Metal",   "PrivateUse",    "Sparse",     "Quantized",
    "Nested", "Mkldnn", "Python", "FuncTorch", "Batched", "Functionalize", "PreDispatch"};

// Whether `key`, an entry "namespace/operator.overload/dispatch key" of torch.library's
// registry, puts a Python kernel of an aten operator where a cascade's tensors may reach it:
// then it may run inside any torch call of the cascade (the row's, `*`, `+`, the forward
// function), and none of them may be left out or relied on to run no code.
bool watched_registration(PyObject* key) {
  if (!PyUnicode_Check(key)) return true;  // not what the registry holds: assume the worst
  Py_ssize_t length = 0;
  const char* text = PyUnicode_AsUTF8AndSize(key, &length);
  if (text == nullptr) raise();
  const std::string_view entry(text, static_cast<size_t>(length));
  constexpr std::string_view aten = "aten/";
  if (entry.substr(0, aten.size()) != aten) return false;
  const size_t slash = entry.rfind('/');
  const std::string_view dispatch_key = entry.substr(slash + 1);
  return std::ranges::none_of(unreached_keys, [dispatch_key](std::string_view unreached) {
    return dispatch_key.find(unreached) != std::string_view::npos;
  });
}

// torch.library._impls is the registry of every kernel that torch.library has registered from
// Python and not yet removed. It is scanned again whenever its size changes.
struct RegistryScan {
  Py_ssize_t size = -1;
  bool clean = false;
};
RegistryScan registry_scan;

bool no_python_kernels(PyObject* library) {
  if (library == Py_None) return false;
  PyObject* registry = py::module_dict_entry(library, impls);
  if (registry == nullptr || !PyAnySet_CheckExact(registry)) return false;  // this torch cannot tell
  Ref held = Ref::borrow(registry);
  const Py_ssize_t size = PySet_GET_SIZE(held.get());
  if (size != registry_scan.size) {
    bool clean = true;
    Ref items = own(PySequence_List(held.get()));
    for (Py_ssize_t j = 0; clean && j < PyList_GET_SIZE(items.get()); ++j)
      clean = !watched_registration(PyList_GET_ITEM(items.get(), j));
    registry_scan = {size, clean};
  }
  return registry_scan.clean;
}

}  // namespace

Verdict decide(const State& s) {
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
  Verdict verdict;
  for (const Probe& probe : probes) {
    PyObject* function = s[probe.slot];
    if (function == Py_None) return verdict;  // this torch cannot tell: never rely on it blind
    Ref answer = py::call(function);
    if (probe.zero ? !int_is(answer.get(), 0) : !answer.is_none()) return verdict;
  }
  if (!no_python_kernels(s[State::library])) return verdict;
  Ref grad = py::call(s[State::is_grad_enabled]);
  if (py::truthy(grad.get())) {
    PyObject* hooks = s[State::saved_tensor_hooks];
    PyObject* anomaly = s[State::is_anomaly_enabled];
    if (hooks == Py_None || anomaly == Py_None) return verdict;
    Ref top = py::call(hooks, {Py_False});
    Ref detecting = py::call(anomaly);
    verdict.torch_only = top.is_none() && !py::truthy(detecting.get());
    return verdict;
  }
  verdict.torch_only = true;
  PyObject* forward_ad = s[State::forward_ad];
  PyObject* level = forward_ad == Py_None ? nullptr : py::module_dict_entry(forward_ad, current_level);
  verdict.rows_unseen = level != nullptr && int_is(level, -1);
  return verdict;
}

EntryFacts EntryFacts::read(PyObject* entry) {
  EntryFacts facts;
  facts.offset = py::call_method(entry, storage_offset);
  facts.size = py::getattr(entry, shape_name);
  facts.stride = py::call_method(entry, stride_name);
  facts.dtype = py::getattr(entry, dtype_name);
  Ref negative = py::call_method(entry, is_neg);
  facts.negative = py::truthy(negative.get());
  Ref conjugate = py::call_method(entry, is_conj);
  facts.conjugate = py::truthy(conjugate.get());
  return facts;
}

bool EntryFacts::has_row(Py_ssize_t i) const {
  if (!PyTuple_Check(size.get()) || PyTuple_GET_SIZE(size.get()) < 2) return false;
  const Py_ssize_t rows = PyLong_AsSsize_t(PyTuple_GET_ITEM(size.get(), 0));
  if (rows == -1 && PyErr_Occurred()) raise();
  return i < rows;
}

// --- the records -------------------------------------------------------------------------

// Row i of one entry, viewed with `shape`.
struct KeptRows::Row {
  Ref shape, row;
};

// What the rows of one entry were made from, and the rows made so far (one slot per input).
// `alias` is the entry detached when the record was made: it holds the storage alive, so the
// storage found in the entry later is the same one only if it is this one.
struct KeptRows::Entry {
  Ref alias;
  EntryFacts facts;
  std::vector<Row> rows;
};

// The registry's record of one wrapper: a weak reference to it (whose callback drops the
// record) and the record of each entry of its skip_weights (entry k - 1 for output k).
struct KeptRows::Wrapper {
  Ref weakref;
  std::vector<std::shared_ptr<Entry>> entries;
};

namespace {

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

constexpr const char* capsule_name = "velmora.clean_velmora.kept_rows";

template <class Wrapper>
void delete_record(PyObject* capsule) {
  delete static_cast<Wrapper*>(PyCapsule_GetPointer(capsule, capsule_name));
}

// The weakref callback: drops the wrapper's record once the wrapper is gone.
PyObject* forget(PyObject* registry_and_key, PyObject* weakref) {
  PyObject* registry = PyTuple_GET_ITEM(registry_and_key, 0);
  PyObject* key = PyTuple_GET_ITEM(registry_and_key, 1);
  Ref held = Ref::borrow(PyDict_GetItemWithError(registry, key));
  if (!held) return PyErr_Occurred() ? nullptr : Py_NewRef(Py_None);
  if (PyCapsule_IsValid(held.get(), capsule_name) && PyCapsule_GetContext(held.get()) == weakref &&
      PyDict_DelItem(registry, key) < 0)
    return nullptr;
  return Py_NewRef(Py_None);
}

PyMethodDef forget_def = {"_forget_kept_rows", forget, METH_O, nullptr};

bool facts_match(const EntryFacts& a, const EntryFacts& b) {
  return a.negative == b.negative && a.conjugate == b.conjugate && a.dtype.is(b.dtype.get()) &&
         same(a.offset.get(), b.offset.get()) && same(a.size.get(), b.size.get()) &&
         same(a.stride.get(), b.stride.get());
}

}  // namespace

KeptRows::Wrapper* KeptRows::wrapper_rows(bool create) {
  if (rows_ != nullptr) return rows_;
  PyObject* registry = s_[State::kept_rows];
  Ref key = own(PyLong_FromVoidPtr(wrapper_));
  Ref found = Ref::borrow(PyDict_GetItemWithError(registry, key.get()));
  if (!found && PyErr_Occurred()) raise();
  // A record left by a wrapper that lived at this address before is not this one's (its
  // callback has dropped it, unless the wrapper died without one running).
  if (found && PyCapsule_IsValid(found.get(), capsule_name)) {
    auto* record = static_cast<Wrapper*>(PyCapsule_GetPointer(found.get(), capsule_name));
    if (referent(record->weakref.get()) == wrapper_) return rows_ = record;
  }
  if (!create) return nullptr;
  Ref registry_and_key = py::tuple_of({registry, key.get()});
  Ref callback = own(PyCFunction_New(&forget_def, registry_and_key.get()));
  Ref weakref = Ref::steal(PyWeakref_NewRef(wrapper_, callback.get()));
  if (!weakref) {
    // A wrapper that takes no weak references keeps nothing.
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) raise();
    PyErr_Clear();
    return nullptr;
  }
  auto record = std::make_unique<Wrapper>();
  record->weakref = std::move(weakref);
  Ref capsule = own(PyCapsule_New(record.get(), capsule_name, delete_record<Wrapper>));
  Wrapper* kept = record.release();  // the capsule owns it now
  check(PyCapsule_SetContext(capsule.get(), kept->weakref.get()));
  check(PyDict_SetItem(registry, key.get(), capsule.get()));
  return rows_ = kept;
}

// The record of output k's entry when it was made from `entry` as it is now.
std::shared_ptr<KeptRows::Entry> KeptRows::entry_record(Py_ssize_t k, PyObject* entry, const EntryFacts& facts) {
  Wrapper* rows = wrapper_rows(false);
  if (rows == nullptr || static_cast<size_t>(k) > rows->entries.size()) return nullptr;
  std::shared_ptr<Entry> record = rows->entries[static_cast<size_t>(k - 1)];  // held: a call below may replace it
  if (!record || !facts_match(record->facts, facts)) return nullptr;
  Ref same_storage = py::call(s_[State::is_alias_of], {entry, record->alias.get()});
  return py::truthy(same_storage.get()) ? record : nullptr;
}

Ref KeptRows::find(Py_ssize_t k, Py_ssize_t i, PyObject* entry, const EntryFacts& facts, PyObject* shape) {
  if (s_[State::is_alias_of] == Py_None) return Ref();
  std::shared_ptr<Entry> record;
  if (matched_entry_ == entry && matched_k_ == k && matched_) {
    record = matched_;
  } else {
    record = entry_record(k, entry, facts);
    matched_entry_ = entry;
    matched_k_ = k;
    matched_ = record;
  }
  if (!record || static_cast<size_t>(i) >= record->rows.size()) return Ref();
  const Row& kept = record->rows[static_cast<size_t>(i)];
  if (!kept.row) return Ref();
  Ref row = Ref::borrow(kept.row.get());
  Ref kept_shape = Ref::borrow(kept.shape.get());
  if (!same(kept_shape.get(), shape)) return Ref();
  return row;
}

void KeptRows::keep(Py_ssize_t k, Py_ssize_t i, PyObject* entry, PyObject* shape) {
  if (s_[State::is_alias_of] == Py_None) return;
  Ref alias = py::call_method(entry, detach);
  EntryFacts facts = EntryFacts::read(alias.get());
  Ref on_cpu = py::getattr(alias.get(), is_cpu);
  if (!facts.has_row(i) || !py::truthy(on_cpu.get())) return;
  std::shared_ptr<Entry> record = entry_record(k, alias.get(), facts);
  if (!record) {
    record = std::make_shared<Entry>();
    record->alias = std::move(alias);
    record->facts = std::move(facts);
    record->rows.resize(static_cast<size_t>(k));
  }
  Row row{Ref::borrow(shape), Ref()};
  try {
    Ref key = py::tuple_of({py::int_object(i).get(), s_[State::full_slice]});
    Ref taken = py::getitem(record->alias.get(), key.get());
    row.row = py::call_method(taken.get(), view_name, {shape});
  } catch (const PythonError&) {
    // The entry changed shape under another thread: nothing is kept, the next call tries again.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
    PyErr_Clear();
    return;
  }
  Wrapper* rows = wrapper_rows(true);
  if (rows == nullptr || static_cast<size_t>(i) >= record->rows.size()) return;
  // What is replaced is dropped only once the records are consistent again: dropping it may
  // run code that calls this wrapper.
  Row replaced = std::exchange(record->rows[static_cast<size_t>(i)], std::move(row));
  if (rows->entries.size() < static_cast<size_t>(k)) rows->entries.resize(static_cast<size_t>(k));
  std::shared_ptr<Entry> replaced_entry = std::exchange(rows->entries[static_cast<size_t>(k - 1)], std::move(record));
  matched_entry_ = nullptr;
}

}  // namespace velmora::clean
