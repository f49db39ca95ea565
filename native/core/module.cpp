/*
 * Imports modules and names, builds classes and binds values for a module that fills its namespace
 * while it executes. import_from tries the package attribute first, then the table of loaded
 * modules, and only then raises. make_class picks a metaclass, has it prepare a namespace, fills
 * that and calls the metaclass. Failures end in raise() with a Python error already set, so a step
 * that recovers from one must clear it first.
 */
#include "core/module.hpp"

#include "core/names.hpp"
#include "core/ops.hpp"

namespace velmora {

Ref import_module(const char* name) { return own(PyImport_ImportModule(name)); }

namespace {

[[noreturn]] void raise_cannot_import(PyObject* package, PyObject* name) {
  Ref package_name = py::getattr_or_none(package, names::dunder_name);
  Ref path = Ref::steal(PyModule_GetFilenameObject(package));
  // A package without a usable __file__ leaves an error set here; it must go before the message is
  // built, which then says "unknown location".
  if (!path) PyErr_Clear();
  Ref message =
      path ? own(PyUnicode_FromFormat("cannot import name %R from %R (%S)", name, package_name.get(), path.get()))
           : own(PyUnicode_FromFormat("cannot import name %R from %R (unknown location)", name, package_name.get()));
  PyErr_SetImportError(message.get(), package_name.get(), path ? path.get() : Py_None);
  raise();
}

}  // namespace

Ref import_from(const char* package, const char* name, PyObject* globals, bool name_is_module) {
  Ref package_name = own(PyUnicode_FromString(package));
  Ref attr_name = own(PyUnicode_FromString(name));
  Ref fromlist = py::tuple_of({attr_name.get()});
  // The non-empty fromlist makes this return the package itself: for "a.b" it gives a.b, where an
  // empty one would give a. It also lets the import system load the name as a submodule.
  Ref pkg = own(PyImport_ImportModuleLevelObject(package_name.get(), globals, nullptr, fromlist.get(), 0));
  PyObject* value = PyObject_GetAttr(pkg.get(), attr_name.get());
  if (value != nullptr) return Ref::steal(value);
  // Only a missing attribute leads to the fallback; any other error from the read reaches the
  // caller unchanged.
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise();
  PyErr_Clear();
  Ref full_name = own(PyUnicode_FromFormat("%s.%s", package, name));
  PyObject* modules = PyImport_GetModuleDict();  // borrowed
  // In a circular import a submodule can be in sys.modules before its parent has it as an
  // attribute.
  Ref module = Ref::borrow(PyDict_GetItemWithError(modules, full_name.get()));
  if (module) return module;
  // A null result means either an absent key or a failed lookup; only the latter has an error set.
  if (PyErr_Occurred()) raise();
  if (name_is_module) {
    Ref message = own(PyUnicode_FromFormat("No module named %R", full_name.get()));
    Ref error = own(PyObject_CallOneArg(PyExc_ModuleNotFoundError, message.get()));
    check(PyObject_SetAttrString(error.get(), "name", full_name.get()));
    PyErr_SetObject(PyExc_ModuleNotFoundError, error.get());
    raise();
  }
  raise_cannot_import(pkg.get(), attr_name.get());
}

namespace {

// The metaclass a class statement would pick for `bases`.
Ref most_derived_metaclass(PyObject* bases) {
  // With base metaclasses type, M, type, where M derives from type, the winner goes from type to M
  // and stays M. Empty bases give type.
  const Py_ssize_t n = PyTuple_GET_SIZE(bases);
  PyObject* winner = reinterpret_cast<PyObject*>(&PyType_Type);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* candidate = py::type_of(PyTuple_GET_ITEM(bases, i));
    if (py::issubclass(winner, candidate)) continue;
    if (py::issubclass(candidate, winner)) {
      winner = candidate;
      continue;
    }
    PyErr_SetString(PyExc_TypeError,
                    "metaclass conflict: the metaclass of a derived class must be a (non-strict) "
                    "subclass of the metaclasses of all its bases");
    raise();
  }
  return Ref::borrow(winner);
}

}  // namespace

Ref make_class(const char* name, PyObject* bases, PyObject* module_name, std::span<const Member> members) {
  Ref class_name = own(PyUnicode_FromString(name));
  Ref meta = most_derived_metaclass(bases);
  Ref prepare_name = own(PyUnicode_FromString("__prepare__"));
  Ref prepare = py::getattr_or_none(meta.get(), prepare_name.get());
  Ref ns = prepare.is_none() ? own(PyDict_New()) : py::call(prepare.get(), {class_name.get(), bases});
  // The mapping calls are needed because __prepare__ may return something other than a dict.
  check(PyMapping_SetItemString(ns.get(), "__module__", module_name));
  check(PyMapping_SetItemString(ns.get(), "__qualname__", class_name.get()));
  // Members go in last, so one named __module__ or __qualname__ replaces the value set above, and
  // the later of two duplicates wins.
  for (const Member& m : members) check(PyMapping_SetItemString(ns.get(), m.name, m.value));
  return py::call(meta.get(), {class_name.get(), bases, ns.get()});
}

void bind(PyObject* module, const char* name, PyObject* value) { check(PyObject_SetAttrString(module, name, value)); }

void refuse_subinterpreter([[maybe_unused]] PyObject* module) {
#if PY_VERSION_HEX < 0x030C0000
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
    Ref name = own(PyModule_GetNameObject(module));
    PyErr_Format(PyExc_ImportError, "module %U does not support loading in subinterpreters", name.get());
    raise();
  }
#endif
}

}  // namespace velmora
