// `name in t.__dir__()` from torch's own pieces. The stock listing is dir(type(t)) plus the keys
// of t.__dict__, sorted: a name is in it exactly when a class of the MRO defines it or the
// instance dict holds it.
#include "core/tensor_dir.hpp"

#include "core/names.hpp"
#include "core/nn_fast.hpp"
#include "core/ops.hpp"

namespace velmora::tensor_dir {

namespace {

const Name torch_function_name{"__torch_function__"};

// torch's own pieces that decide what Tensor.__dir__ lists.
struct Stock {
  PyObject* tensor_type = nullptr;          // torch.Tensor
  PyObject* tensor_dir = nullptr;           // torch.Tensor.__dir__
  PyObject* type_dir = nullptr;             // type.__dir__
  PyObject* object_getattribute = nullptr;  // object.__getattribute__
  PyObject* disabled_torch_function = nullptr;
  PyObject* torch_function_mode_enabled = nullptr;
};
// Captured by the first module execution, kept for the life of the process.
Stock stock;

bool dict_has(PyObject* dict, PyObject* key) {
  PyObject* value = PyDict_GetItemWithError(dict, key);
  if (value == nullptr && PyErr_Occurred()) raise();
  return value != nullptr;
}

}  // namespace

void init(PyObject* torch) {
  auto keep = [](Ref value) { return value.release(); };  // held for the life of the process
  Ref tensor = own(PyObject_GetAttrString(torch, "Tensor"));
  Ref torch_c = own(PyObject_GetAttrString(torch, "_C"));
  Ref tensor_dict = own(PyObject_GetAttrString(tensor.get(), "__dict__"));
  Ref type_dict = own(PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyType_Type), "__dict__"));
  stock.tensor_dir = keep(py::getitem(tensor_dict.get(), names::dunder_dir));
  stock.type_dir = keep(py::getitem(type_dict.get(), names::dunder_dir));
  stock.object_getattribute = Py_NewRef(_PyType_Lookup(&PyBaseObject_Type, names::dunder_getattribute));
  stock.disabled_torch_function = keep(own(PyObject_GetAttrString(torch_c.get(), "_disabled_torch_function_impl")));
  stock.torch_function_mode_enabled =
      keep(own(PyObject_GetAttrString(torch_c.get(), "_is_torch_function_mode_enabled")));
  stock.tensor_type = keep(std::move(tensor));
}

Listed lists(PyObject* t, PyObject* name) {
  PyTypeObject* type = Py_TYPE(t);
  if (!nn_fast::standard_dict_attribute(type)) return Listed::unknown;  // the listing reads t.__dict__
  // Held while it is read, as the interpreter holds it.
  PyObject** dict_ptr = _PyObject_GetDictPtr(t);
  Ref held = dict_ptr != nullptr ? Ref::borrow(*dict_ptr) : Ref();
  PyObject* dict = held.get();
  if (dict != nullptr && !PyDict_CheckExact(dict)) return Listed::unknown;
  if (_PyType_Lookup(type, names::dunder_getattribute) != stock.object_getattribute ||
      _PyType_Lookup(type, names::dunder_getattr) != nullptr ||
      _PyType_Lookup(type, names::dunder_dir) != stock.tensor_dir ||
      _PyType_Lookup(Py_TYPE(type), names::dunder_dir) != stock.type_dir)
    return Listed::unknown;
  const bool plain_tensor = reinterpret_cast<PyObject*>(type) == stock.tensor_type;
  if (!plain_tensor && _PyType_Lookup(type, torch_function_name) != stock.disabled_torch_function)
    return Listed::unknown;
  if (dict != nullptr) {
    // sorted() of the listing fails on a key that is not a str; leave that to the real call.
    // With str keys alone, the lookups below run no code of the dict's.
    Py_ssize_t pos = 0;
    PyObject* key;
    PyObject* value;
    while (PyDict_Next(dict, &pos, &key, &value))
      if (!PyUnicode_CheckExact(key)) return Listed::unknown;
    if (dict_has(dict, names::dunder_dir) || dict_has(dict, torch_function_name)) return Listed::unknown;
  }
  Ref mode_on = py::call(stock.torch_function_mode_enabled);
  if (py::truthy(mode_on.get())) return Listed::unknown;
  if (_PyType_Lookup(type, name) != nullptr) return Listed::yes;
  return dict != nullptr && dict_has(dict, name) ? Listed::yes : Listed::no;
}

}  // namespace velmora::tensor_dir
