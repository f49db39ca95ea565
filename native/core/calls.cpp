/*
 * Makes Python calls out of separate pieces: a receiver or callable, leading values, a tuple and
 * keywords. `call_unpacked` takes arbitrary objects, has `unpack_arguments` check and convert
 * them, and passes a tuple and dict on. `call_with` and `call_method_with` expect a real tuple and
 * dict, and lay borrowed pointers out in one flat array for the vectorcall protocol. For these,
 * `stack_size` must run first, as the array cannot grow while `fill_stack` fills it.
 */
#include "core/calls.hpp"

#include <vector>

#include "core/names.hpp"
#include "core/ops.hpp"

namespace velmora::py {

namespace {

// An array of borrowed pointers whose capacity is fixed at construction: up to 16 fit inline, more
// take one heap block. `push_back` checks no bound, so the capacity must cover every push. `data_`
// may point into the object itself, so it must stay where it was built.
class SmallStack {
 public:
  explicit SmallStack(size_t capacity) {
    if (capacity > inline_size) heap_.resize(capacity);
    data_ = capacity > inline_size ? heap_.data() : inline_;
  }
  void push_back(PyObject* p) noexcept { data_[size_++] = p; }
  PyObject** data() noexcept { return data_; }
  size_t size() const noexcept { return size_; }

 private:
  static constexpr size_t inline_size = 16;
  PyObject* inline_[inline_size];
  std::vector<PyObject*> heap_;
  PyObject** data_;
  size_t size_ = 0;
};

const Name qualname{"__qualname__"};
const Name module{"__module__"};

// How the interpreter names a callable in its argument-unpacking errors.
Ref function_str(PyObject* callable) {
  PyObject* q = PyObject_GetAttr(callable, qualname);
  if (q == nullptr) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise();
    PyErr_Clear();
    return str(callable);
  }
  Ref qual = Ref::steal(q);
  Ref mod = getattr_or_none(callable, module);
  // Module "m" and qualified name "A.f" give "m.A.f()", while a builtin gives just "len()".
  if (!mod.is_none() && PyUnicode_Check(mod.get()) && PyUnicode_CompareWithASCIIString(mod.get(), "builtins") != 0)
    return own(PyUnicode_FromFormat("%S.%S()", mod.get(), qual.get()));
  return own(PyUnicode_FromFormat("%S()", qual.get()));
}

}  // namespace

Unpacked unpack_arguments(PyObject* callable, PyObject* args, PyObject* kwargs) {
  Ref kw = own(PyDict_New());
  if (PyDict_Merge(kw.get(), kwargs, 1) < 0) {
    // PyDict_Merge reports an object without keys() as an AttributeError; only that becomes the
    // "must be a mapping" text, and other errors pass through unchanged.
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
      PyErr_Clear();
      Ref name = function_str(callable);
      raise_type_error("%U argument after ** must be a mapping, not %.200s", name.get(), Py_TYPE(kwargs)->tp_name);
    }
    raise();
  }
  Ref positional;
  // Only an exact tuple is reused as it is; a subclass may define its own iteration, so it is
  // converted like other iterables.
  if (PyTuple_CheckExact(args)) {
    positional = Ref::borrow(args);
  } else {
    if (Py_TYPE(args)->tp_iter == nullptr && !PySequence_Check(args)) {
      Ref name = function_str(callable);
      raise_type_error("%U argument after * must be an iterable, not %.200s", name.get(), Py_TYPE(args)->tp_name);
    }
    positional = to_tuple(args);
  }
  if (PyDict_GET_SIZE(kw.get()) == 0) kw = Ref();
  return {std::move(positional), std::move(kw)};
}

Ref call_unpacked(PyObject* callable, PyObject* args, PyObject* kwargs) {
  Unpacked unpacked = unpack_arguments(callable, args, kwargs);
  return own(PyObject_Call(callable, unpacked.positional.get(), unpacked.keywords.get()));
}

namespace {

// The vectorcall arguments of f(*prefix, *args, **kwargs): `stack` holds the positional values
// and then the keyword values, `kwnames` the keywords (null when there are none).
Ref fill_stack(SmallStack& stack, std::initializer_list<PyObject*> prefix, PyObject* args, PyObject* kwargs) {
  for (PyObject* p : prefix) stack.push_back(p);
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args); ++i) stack.push_back(PyTuple_GET_ITEM(args, i));
  const Py_ssize_t nkw = kwargs == nullptr ? 0 : PyDict_GET_SIZE(kwargs);
  if (nkw == 0) return Ref();
  Ref kwnames = own(PyTuple_New(nkw));
  Py_ssize_t pos = 0;
  Py_ssize_t i = 0;
  PyObject* key;
  PyObject* value;
  // Names and values are taken in the same pass, so name i belongs to the i-th value after the
  // positional ones. The values stay borrowed, so `kwargs` must outlive the call.
  while (PyDict_Next(kwargs, &pos, &key, &value)) {
    PyTuple_SET_ITEM(kwnames.get(), i++, Ref::borrow(key).release());
    stack.push_back(value);
  }
  return kwnames;
}

// The extra 1 is the receiver's slot, which `call_with` leaves unused. Two prefix values, three
// arguments and one keyword give 7.
size_t stack_size(std::initializer_list<PyObject*> prefix, PyObject* args, PyObject* kwargs) {
  const Py_ssize_t nkw = kwargs == nullptr ? 0 : PyDict_GET_SIZE(kwargs);
  return 1 + prefix.size() + static_cast<size_t>(PyTuple_GET_SIZE(args) + nkw);
}

}  // namespace

Ref call_method_with(PyObject* obj, PyObject* name, std::initializer_list<PyObject*> prefix, PyObject* args,
                     PyObject* kwargs) {
  // Most calls fit the small buffer; the rest take one allocation.
  SmallStack stack(stack_size(prefix, args, kwargs));
  stack.push_back(obj);
  Ref kwnames = fill_stack(stack, prefix, args, kwargs);
  // The receiver counts as positional here: in the 7-slot example with one keyword, this is 6.
  const size_t npositional = stack.size() - static_cast<size_t>(kwnames ? PyTuple_GET_SIZE(kwnames.get()) : 0);
  return own(PyObject_VectorcallMethod(name, stack.data(), npositional, kwnames.get()));
}

Ref call_with(PyObject* callable, std::initializer_list<PyObject*> prefix, PyObject* args, PyObject* kwargs) {
  SmallStack stack(stack_size(prefix, args, kwargs));
  Ref kwnames = fill_stack(stack, prefix, args, kwargs);
  const size_t npositional = stack.size() - static_cast<size_t>(kwnames ? PyTuple_GET_SIZE(kwnames.get()) : 0);
  return own(PyObject_Vectorcall(callable, stack.data(), npositional, kwnames.get()));
}

}  // namespace velmora::py
