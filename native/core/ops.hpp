// One helper per Python operation, each checked: algorithm code reads like the Python it mirrors.
#pragma once

#include <cstring>
#include <initializer_list>

#include "core/errors.hpp"
#include "core/names.hpp"

namespace velmora::py {

// --- attributes -------------------------------------------------------------------------

inline Ref getattr(PyObject* obj, PyObject* name) { return own(PyObject_GetAttr(obj, name)); }

// module.__dict__[name] when that is where getattr(module, name) finds it (a plain module and
// a name its type does not define); null, with no error set, when the lookup would go elsewhere.
inline PyObject* module_dict_entry(PyObject* module, PyObject* name) {
  if (!Py_IS_TYPE(module, &PyModule_Type) || !PyUnicode_CheckExact(name) ||
      _PyType_Lookup(&PyModule_Type, name) != nullptr)
    return nullptr;
  PyObject* value = PyDict_GetItemWithError(PyModule_GetDict(module), name);
  if (value == nullptr && PyErr_Occurred()) raise();
  return value;
}

// getattr(module, name) for a module object, from its dict where the lookup would find it there.
inline Ref module_attr(PyObject* module, PyObject* name) {
  if (PyObject* value = module_dict_entry(module, name)) return Ref::borrow(value);
  return getattr(module, name);
}

// getattr(obj, name, None): only AttributeError turns into None.
inline Ref getattr_or_none(PyObject* obj, PyObject* name) {
  PyObject* value = PyObject_GetAttr(obj, name);
  if (value != nullptr) return Ref::steal(value);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise();
  PyErr_Clear();
  return Ref::none();
}

// getattr(obj, name) for what a torch may lack: null, with no error set, where only an
// AttributeError says it is missing, or where `obj` is null itself (a step before was missing).
inline Ref attr_or_null(PyObject* obj, const char* name) {
  if (obj == nullptr) return Ref();
  PyObject* value = PyObject_GetAttrString(obj, name);
  if (value != nullptr) return Ref::steal(value);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise();
  PyErr_Clear();
  return Ref();
}

// hasattr(obj, name): getattr, and only AttributeError means False.
inline bool hasattr(PyObject* obj, PyObject* name) {
  PyObject* value = PyObject_GetAttr(obj, name);
  if (value != nullptr) {
    Py_DECREF(value);
    return true;
  }
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise();
  PyErr_Clear();
  return false;
}

// The guarded probe `try: getattr(obj, name, None) except Exception: skip`. False means
// skip; AttributeError yields None and does not skip; BaseException-only errors propagate.
inline bool probe_getattr(PyObject* obj, PyObject* name) {
  PyObject* value = PyObject_GetAttr(obj, name);
  if (value != nullptr) {
    Py_DECREF(value);
    return true;
  }
  if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
    return true;
  }
  if (!PyErr_ExceptionMatches(PyExc_Exception)) raise();
  PyErr_Clear();
  return false;
}

inline void setattr(PyObject* obj, PyObject* name, PyObject* value) { check(PyObject_SetAttr(obj, name, value)); }
inline void delattr(PyObject* obj, PyObject* name) { check(PyObject_DelAttr(obj, name)); }

// --- calls ------------------------------------------------------------------------------

inline Ref call(PyObject* callable, std::initializer_list<PyObject*> args = {}) {
  return own(PyObject_Vectorcall(callable, args.begin(), args.size(), nullptr));
}
inline Ref call(PyObject* callable, PyObject* args_tuple, PyObject* kwargs_dict) {
  return own(PyObject_Call(callable, args_tuple, kwargs_dict));
}

// obj.name(*args): one method call, as LOAD_METHOD/CALL does it (no bound method is made
// when the class attribute is a plain method descriptor).
inline Ref call_method(PyObject* obj, PyObject* name, std::initializer_list<PyObject*> args = {}) {
  constexpr size_t max_args = 8;
  if (args.size() > max_args) {
    PyErr_SetString(PyExc_SystemError, "velmora: too many arguments for call_method");
    raise();
  }
  PyObject* stack[max_args + 1];
  stack[0] = obj;
  size_t n = 1;
  for (PyObject* a : args) stack[n++] = a;
  return own(PyObject_VectorcallMethod(name, stack, n | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// `obj.name` ahead of a call, read where Python reads it: before the arguments are evaluated,
// which may run code that rebinds the attribute. As LOAD_ATTR for a call does it, a method
// descriptor or function of the class, with nothing of its name on the instance, is held unbound
// and called with obj in front (no bound method is made).
class Method {
 public:
  Method(PyObject* obj, PyObject* name) {
    PyTypeObject* type = Py_TYPE(obj);
    if (type->tp_getattro == PyObject_GenericGetAttr && PyUnicode_CheckExact(name)) {
      PyObject* attr = _PyType_Lookup(type, name);  // borrowed from the type's cache
      if (attr != nullptr && PyType_HasFeature(Py_TYPE(attr), Py_TPFLAGS_METHOD_DESCRIPTOR) &&
          !instance_shadows(obj, name)) {
        callable_ = Ref::borrow(attr);
        self_ = obj;
        return;
      }
    }
    callable_ = own(PyObject_GetAttr(obj, name));
  }

  // Whether the call goes to `descriptor`, the class's attribute, with obj in front.
  bool calls_unbound(PyObject* descriptor) const noexcept { return self_ != nullptr && callable_.get() == descriptor; }

  Ref operator()(std::initializer_list<PyObject*> args = {}) const {
    constexpr size_t max_args = 4;
    if (args.size() > max_args) {
      PyErr_SetString(PyExc_SystemError, "velmora: too many arguments for a method call");
      raise();
    }
    PyObject* stack[max_args + 2];
    size_t n = 1;
    if (self_ != nullptr) stack[n++] = self_;
    for (PyObject* a : args) stack[n++] = a;
    return own(PyObject_Vectorcall(callable_.get(), stack + 1, (n - 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  }

 private:
  // Whether obj's own dict holds `name` (an exact str key: the lookup runs no code).
  static bool instance_shadows(PyObject* obj, PyObject* name) {
    PyObject** dict_ptr = _PyObject_GetDictPtr(obj);
    if (dict_ptr == nullptr || *dict_ptr == nullptr) return false;
    Ref dict = Ref::borrow(*dict_ptr);
    PyObject* found = PyDict_GetItemWithError(dict.get(), name);
    if (found == nullptr && PyErr_Occurred()) raise();
    return found != nullptr;
  }

  Ref callable_;
  PyObject* self_ = nullptr;  // borrowed from the caller, who holds obj until the call
};

// --- containers and numbers -------------------------------------------------------------

inline Ref getitem(PyObject* obj, PyObject* key) { return own(PyObject_GetItem(obj, key)); }
inline Ref getitem(PyObject* obj, Py_ssize_t index) {
  Ref key = own(PyLong_FromSsize_t(index));
  return getitem(obj, key.get());
}
inline void setitem(PyObject* obj, PyObject* key, PyObject* value) { check(PyObject_SetItem(obj, key, value)); }
inline void setitem(PyObject* obj, Py_ssize_t index, PyObject* value) {
  Ref key = own(PyLong_FromSsize_t(index));
  setitem(obj, key.get(), value);
}

inline Py_ssize_t len(PyObject* obj) {
  Py_ssize_t n = PyObject_Length(obj);
  if (n < 0) raise();
  return n;
}
inline bool truthy(PyObject* obj) { return check(PyObject_IsTrue(obj)) != 0; }

// `a == b` and `a != b` as Python evaluates them: no identity short-cut, except between exact
// str objects, whose equality runs no user code.
inline bool eq(PyObject* a, PyObject* b) {
  if (PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b)) {
    if (a == b) return true;
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(a) < 0 || PyUnicode_READY(b) < 0) raise();
#endif
    const Py_ssize_t n = PyUnicode_GET_LENGTH(a);
    if (n != PyUnicode_GET_LENGTH(b) || PyUnicode_KIND(a) != PyUnicode_KIND(b)) return false;
    return std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<size_t>(n) * PyUnicode_KIND(a)) == 0;
  }
  Ref result = own(PyObject_RichCompare(a, b, Py_EQ));
  return truthy(result.get());
}
inline bool ne(PyObject* a, PyObject* b) {
  Ref result = own(PyObject_RichCompare(a, b, Py_NE));
  return truthy(result.get());
}
// `item in container` (keeps the identity short-cut, as Python does).
inline bool contains(PyObject* container, PyObject* item) { return check(PySequence_Contains(container, item)) != 0; }

inline Ref str(PyObject* obj) { return own(PyObject_Str(obj)); }
inline Ref int_(PyObject* obj) { return own(PyNumber_Long(obj)); }
inline Ref add(PyObject* a, PyObject* b) { return own(PyNumber_Add(a, b)); }
inline Ref sub(PyObject* a, PyObject* b) { return own(PyNumber_Subtract(a, b)); }
inline Ref mul(PyObject* a, PyObject* b) { return own(PyNumber_Multiply(a, b)); }
inline Ref remainder(PyObject* a, PyObject* b) { return own(PyNumber_Remainder(a, b)); }
// `target += value`: the name is rebound to the result (for a list, the same object).
inline void iadd(Ref& target, PyObject* value) { target = own(PyNumber_InPlaceAdd(target.get(), value)); }

inline Ref int_object(Py_ssize_t v) { return own(PyLong_FromSsize_t(v)); }
inline Ref new_list(Py_ssize_t n = 0) { return own(PyList_New(n)); }
inline void append(PyObject* list, PyObject* item) { check(PyList_Append(list, item)); }
inline Ref list_of(std::initializer_list<PyObject*> items) {
  Ref list = new_list(static_cast<Py_ssize_t>(items.size()));
  Py_ssize_t i = 0;
  for (PyObject* item : items) PyList_SET_ITEM(list.get(), i++, Ref::borrow(item).release());
  return list;
}
inline Ref tuple_of(std::initializer_list<PyObject*> items) {
  Ref tuple = own(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  Py_ssize_t i = 0;
  for (PyObject* item : items) PyTuple_SET_ITEM(tuple.get(), i++, Ref::borrow(item).release());
  return tuple;
}
// (*prefix, *args) for a tuple `args`.
inline Ref tuple_with_prefix(std::initializer_list<PyObject*> prefix, PyObject* args) {
  const auto nprefix = static_cast<Py_ssize_t>(prefix.size());
  Ref tuple = own(PyTuple_New(nprefix + PyTuple_GET_SIZE(args)));
  Py_ssize_t i = 0;
  for (PyObject* item : prefix) PyTuple_SET_ITEM(tuple.get(), i++, Ref::borrow(item).release());
  for (Py_ssize_t j = 0; j < PyTuple_GET_SIZE(args); ++j)
    PyTuple_SET_ITEM(tuple.get(), i++, Ref::borrow(PyTuple_GET_ITEM(args, j)).release());
  return tuple;
}
// [None] * n
inline Ref list_of_none(Py_ssize_t n) {
  Ref list = new_list(n);
  for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(list.get(), i, Ref::none().release());
  return list;
}
inline Ref to_tuple(PyObject* iterable) { return own(PySequence_Tuple(iterable)); }
inline Ref unicode(const char* text) { return own(PyUnicode_FromString(text)); }

// --- types ------------------------------------------------------------------------------

inline PyObject* type_of(PyObject* obj) noexcept { return reinterpret_cast<PyObject*>(Py_TYPE(obj)); }
inline bool issubclass(PyObject* cls, PyObject* base) { return check(PyObject_IsSubclass(cls, base)) != 0; }
// isinstance(obj, cls). When cls is a plain class and obj's type fails the type test, the
// interpreter goes on to read obj.__class__; for an object whose attribute lookup is the
// generic one and whose __class__ is object's, that read gives type(obj) back, which the
// interpreter then disregards, so the type test is the whole answer.

inline bool isinstance(PyObject* obj, PyObject* cls) {
  if (PyType_CheckExact(cls)) {
    if (PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(cls))) return true;
    PyTypeObject* type = Py_TYPE(obj);
    if (type->tp_getattro == PyObject_GenericGetAttr &&
        _PyType_Lookup(type, names::dunder_class) == _PyType_Lookup(&PyBaseObject_Type, names::dunder_class))
      return false;
  }
  return check(PyObject_IsInstance(obj, cls)) != 0;
}

// --- iteration --------------------------------------------------------------------------

// for item in iterable: body(item). The iterator is asked for the next item only after the
// body of the previous one has run, as a for loop does.
template <class F>
void for_each(PyObject* iterable, F&& body) {
  Ref it = own(PyObject_GetIter(iterable));
  while (PyObject* raw = PyIter_Next(it.get())) {
    Ref item = Ref::steal(raw);
    body(item.get());
  }
  if (PyErr_Occurred()) raise();
}

// a, b = value
inline void unpack2(PyObject* value, Ref& first, Ref& second) {
  Ref it = Ref::steal(PyObject_GetIter(value));
  if (!it) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(value)->tp_name);
    }
    raise();
  }
  Ref items[2];
  for (int i = 0; i < 2; ++i) {
    items[i] = Ref::steal(PyIter_Next(it.get()));
    if (!items[i]) {
      if (!PyErr_Occurred()) PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
      raise();
    }
  }
  Ref extra = Ref::steal(PyIter_Next(it.get()));
  if (extra) {
    PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
    raise();
  }
  if (PyErr_Occurred()) raise();
  first = std::move(items[0]);
  second = std::move(items[1]);
}

}  // namespace velmora::py
