/*
 * Finds the package's configuration object and gets answers from it in two ways. `ask` makes the
 * real Python method call. `stock_answer` reads the value straight from the instance dict when its
 * checks show that the call would yield the same, and otherwise returns null, leaving the call to
 * be made.
 */
#include "collaborators/config.hpp"

#include "core/module_call.hpp"
#include "core/ops.hpp"

namespace velmora::collab {

Ref configuration(const Namespace& ns) {
  Ref globals_module = ns.lookup(globals_velmora);
  return py::module_attr(globals_module.get(), pc);
}

Ref ask(const Namespace& ns, PyObject* getter) {
  Ref config = configuration(ns);
  return py::call_method(config.get(), getter);
}

Ref stock_answer(const Namespace& ns, PyObject* getter, PyObject* stock_getter, PyObject* stock_code,
                 PyObject* attribute) {
  if (stock_getter == nullptr || !PyFunction_Check(stock_getter) || PyFunction_GET_CODE(stock_getter) != stock_code ||
      module_call::frames_watched())
    return Ref();
  Ref globals_module = ns.lookup(globals_velmora);
  PyObject* found = py::module_dict_entry(globals_module.get(), pc);
  if (found == nullptr) return Ref();
  Ref config = Ref::borrow(found);
  PyTypeObject* type = Py_TYPE(config.get());
  // A class entry named like the attribute could be a data descriptor, which would win over the
  // instance dict, so its mere presence rules the shortcut out.
  if (type->tp_getattro != PyObject_GenericGetAttr || _PyType_Lookup(type, getter) != stock_getter ||
      _PyType_Lookup(type, attribute) != nullptr)
    return Ref();
  PyObject** dict_ptr = _PyObject_GetDictPtr(config.get());
  if (dict_ptr == nullptr || *dict_ptr == nullptr || !PyDict_CheckExact(*dict_ptr)) return Ref();
  Ref dict = Ref::borrow(*dict_ptr);
  PyObject* own_getter = PyDict_GetItemWithError(dict.get(), getter);
  if (own_getter == nullptr && PyErr_Occurred()) raise();
  if (own_getter != nullptr) return Ref();  // the instance's own getter stands in front of the class's
  PyObject* value = PyDict_GetItemWithError(dict.get(), attribute);
  if (value == nullptr && PyErr_Occurred()) raise();
  // An absent key gives null as well, without an error.
  return Ref::borrow(value);
}

}  // namespace velmora::collab
