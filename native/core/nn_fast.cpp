#include "core/nn_fast.hpp"

#include "core/names.hpp"
#include "core/ops.hpp"

namespace velmora::nn_fast {

namespace {

const Name getattribute_name{"__getattribute__"};
const Name getattr_name{"__getattr__"};
const Name getitem_name{"__getitem__"};
const Name len_name{"__len__"};
const Name parameters{"_parameters"};
const Name buffers{"_buffers"};
const Name modules{"_modules"};
const Name size_name{"_size"};
const Name item_by_idx{"_get_item_by_idx"};
const Name abs_string_index{"_get_abs_string_index"};

struct Stock {
  getattrofunc getattro = nullptr;           // the attribute slot of nn.Module
  PyObject* object_getattribute = nullptr;   // object.__getattribute__
  PyObject* module_getattr = nullptr;        // nn.Module.__getattr__
  PyObject* sequential_getitem = nullptr;
  PyObject* sequential_len = nullptr;
  PyObject* sequential_item_by_idx = nullptr;
  PyObject* parameter_list_getitem = nullptr;
  PyObject* parameter_list_len = nullptr;
  PyObject* parameter_list_abs_index = nullptr;
};
Stock stock;

PyObject* own_dict_entry(PyObject* cls, PyObject* name) {
  Ref dict = own(PyObject_GetAttrString(cls, "__dict__"));
  Ref value = py::getitem(dict.get(), name);
  return value.release();  // kept for the life of the process
}

PyObject* type_lookup(PyObject* obj, PyObject* name) { return _PyType_Lookup(Py_TYPE(obj), name); }

// Whether `obj`'s own dict holds `name`, shadowing a method of its class.
bool instance_has(PyObject* obj, PyObject* name) {
  PyObject** dict_ptr = _PyObject_GetDictPtr(obj);
  if (dict_ptr == nullptr || *dict_ptr == nullptr) return false;
  PyObject* value = PyDict_GetItemWithError(*dict_ptr, name);
  if (value == nullptr && PyErr_Occurred()) raise();
  return value != nullptr;
}

// Attribute reads on `obj` behave as nn.Module's: generic lookup, then nn.Module.__getattr__.
bool stock_attributes(PyObject* obj) {
  return Py_TYPE(obj)->tp_getattro == stock.getattro &&
         type_lookup(obj, getattribute_name) == stock.object_getattribute &&
         type_lookup(obj, getattr_name) == stock.module_getattr;
}

enum class Lookup { found, missing, unknown };

// Where the stock hooks would find `name`: the instance dict (no class attribute of that
// name exists), else _parameters, _buffers, _modules in that order. `found` sets `value`
// (borrowed from the module's dicts, which the caller keeps alive through `module`).
Lookup stock_lookup(PyObject* obj, PyObject* name, PyObject** value) {
  if (!PyUnicode_CheckExact(name) || !stock_attributes(obj)) return Lookup::unknown;
  if (type_lookup(obj, name) != nullptr) return Lookup::unknown;
  PyObject** dict_ptr = _PyObject_GetDictPtr(obj);
  if (dict_ptr == nullptr || *dict_ptr == nullptr || !PyDict_CheckExact(*dict_ptr)) return Lookup::unknown;
  PyObject* dict = *dict_ptr;
  if ((*value = PyDict_GetItemWithError(dict, name)) != nullptr) return Lookup::found;
  if (PyErr_Occurred()) raise();
  for (PyObject* store : {parameters.get(), buffers.get(), modules.get()}) {
    PyObject* entries = PyDict_GetItemWithError(dict, store);
    if (entries == nullptr) {
      if (PyErr_Occurred()) raise();
      continue;
    }
    if (!PyDict_CheckExact(entries)) return Lookup::unknown;
    if ((*value = PyDict_GetItemWithError(entries, name)) != nullptr) return Lookup::found;
    if (PyErr_Occurred()) raise();
  }
  return Lookup::missing;
}

// `obj.<name>` for one of the private dicts or counters the stock container methods read.
PyObject* stock_private(PyObject* obj, PyObject* name) {
  PyObject* value = nullptr;
  return stock_lookup(obj, name, &value) == Lookup::found ? value : nullptr;
}

// len() of a stock Sequential or ParameterList, or -1 when the shortcut does not apply.
Py_ssize_t stock_len(PyObject* obj) {
  PyObject* len_function = type_lookup(obj, len_name);
  if (len_function == nullptr) return -1;
  if (len_function == stock.sequential_len) {
    PyObject* children = stock_private(obj, modules);
    return children != nullptr && PyDict_CheckExact(children) ? PyDict_GET_SIZE(children) : -1;
  }
  if (len_function == stock.parameter_list_len) {
    PyObject* size = stock_private(obj, size_name);
    if (size == nullptr || !PyLong_CheckExact(size)) return -1;
    Py_ssize_t n = PyLong_AsSsize_t(size);
    if (n < 0) {
      PyErr_Clear();
      return -1;
    }
    return n;
  }
  return -1;
}

}  // namespace

void init(PyObject* torch_nn) {
  Ref module_class = own(PyObject_GetAttrString(torch_nn, "Module"));
  Ref sequential = own(PyObject_GetAttrString(torch_nn, "Sequential"));
  Ref parameter_list = own(PyObject_GetAttrString(torch_nn, "ParameterList"));
  stock.getattro = reinterpret_cast<PyTypeObject*>(module_class.get())->tp_getattro;
  stock.object_getattribute = Py_NewRef(_PyType_Lookup(&PyBaseObject_Type, getattribute_name));
  stock.module_getattr = own_dict_entry(module_class.get(), getattr_name);
  stock.sequential_getitem = own_dict_entry(sequential.get(), getitem_name);
  stock.sequential_len = own_dict_entry(sequential.get(), len_name);
  stock.sequential_item_by_idx = own_dict_entry(sequential.get(), item_by_idx);
  stock.parameter_list_getitem = own_dict_entry(parameter_list.get(), getitem_name);
  stock.parameter_list_len = own_dict_entry(parameter_list.get(), len_name);
  stock.parameter_list_abs_index = own_dict_entry(parameter_list.get(), abs_string_index);
}

Ref getattr(PyObject* module, PyObject* name) {
  PyObject* value = nullptr;
  if (stock_lookup(module, name, &value) == Lookup::found) return Ref::borrow(value);
  return py::getattr(module, name);
}

Ref getattr_or_none(PyObject* module, PyObject* name) {
  PyObject* value = nullptr;
  switch (stock_lookup(module, name, &value)) {
    case Lookup::found:
      return Ref::borrow(value);
    case Lookup::missing:
      return Ref::none();
    case Lookup::unknown:
      break;
  }
  return py::getattr_or_none(module, name);
}

bool hasattr(PyObject* module, PyObject* name) {
  PyObject* value = nullptr;
  switch (stock_lookup(module, name, &value)) {
    case Lookup::found:
      return true;
    case Lookup::missing:
      return false;
    case Lookup::unknown:
      break;
  }
  return py::hasattr(module, name);
}

bool probe(PyObject* module, PyObject* name) {
  PyObject* value = nullptr;
  if (stock_lookup(module, name, &value) != Lookup::unknown) return true;
  return py::probe_getattr(module, name);
}

Py_ssize_t len(PyObject* container) {
  Py_ssize_t n = stock_len(container);
  return n >= 0 ? n : py::len(container);
}

Ref getitem(PyObject* container, Py_ssize_t index) {
  PyObject* getitem_function = type_lookup(container, getitem_name);
  if (getitem_function != nullptr && getitem_function == stock.sequential_getitem &&
      type_lookup(container, item_by_idx) == stock.sequential_item_by_idx && !instance_has(container, item_by_idx)) {
    // _get_item_by_idx(self._modules.values(), idx): the idx-th child in order.
    const Py_ssize_t size = stock_len(container);
    PyObject* children = size >= 0 ? stock_private(container, modules) : nullptr;
    if (children != nullptr && -size <= index && index < size) {
      Py_ssize_t wanted = index < 0 ? index + size : index;
      Py_ssize_t pos = 0;
      PyObject *key, *value;
      while (PyDict_Next(children, &pos, &key, &value))
        if (wanted-- == 0) return Ref::borrow(value);
    }
  } else if (getitem_function != nullptr && getitem_function == stock.parameter_list_getitem &&
             type_lookup(container, abs_string_index) == stock.parameter_list_abs_index &&
             !instance_has(container, abs_string_index)) {
    // getattr(self, str(absolute index))
    const Py_ssize_t size = stock_len(container);
    if (size >= 0 && -size <= index && index < size) {
      Ref key = own(PyUnicode_FromFormat("%zd", index < 0 ? index + size : index));
      return getattr(container, key.get());
    }
  }
  return py::getitem(container, index);
}

}  // namespace velmora::nn_fast
