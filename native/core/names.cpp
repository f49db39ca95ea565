/*
 * Interns the registered names by walking their linked list, and resolves a global name at call
 * time in the module's dict and then in the builtins.
 */
#include "core/names.hpp"

namespace velmora {

namespace {

// NameError carries the missing name, as the interpreter's own does.
void raise_name_error(PyObject* name) {
  Ref message = own(PyUnicode_FromFormat("name '%U' is not defined", name));
  Ref error = own(PyObject_CallOneArg(PyExc_NameError, message.get()));
  if (PyObject_SetAttrString(error.get(), "name", name) < 0) raise();
  PyErr_SetObject(PyExc_NameError, error.get());
}

}  // namespace

void Name::intern_all() {
  for (Name* n = head(); n != nullptr; n = n->next_) {
    // Names that already have a string are skipped, so a repeated call keeps existing pointers and
    // fills in only what is missing.
    if (n->str_ != nullptr) continue;
    n->str_ = PyUnicode_InternFromString(n->text_);
    if (n->str_ == nullptr) raise();
  }
}

Ref Namespace::lookup(PyObject* name) const {
  PyObject* value = PyDict_GetItemWithError(globals_, name);
  if (value == nullptr) {
    if (PyErr_Occurred()) raise();
    value = PyDict_GetItemWithError(builtins_, name);
    if (value == nullptr) {
      // A failed lookup keeps its own exception; NameError is set only when the name is simply
      // absent.
      if (!PyErr_Occurred()) raise_name_error(name);
      raise();
    }
  }
  return Ref::borrow(value);
}

}  // namespace velmora
