// Equivalent shortcuts for reading the state of stock torch.nn modules.
//
// Reading a child, parameter or buffer through the interpreter costs a failed generic lookup,
// an AttributeError and a call of nn.Module.__getattr__. When a module's type keeps the stock
// attribute hooks (and container methods), the same answer is read from its dicts directly.
// Anything else, and every error, goes the ordinary way, so results and exceptions match.
#pragma once

#include "core/errors.hpp"

namespace velmora::nn_fast {

// Captures the stock hooks of nn.Module, nn.Sequential and nn.ParameterList (process.cpp runs it
// once per process).
void init(PyObject* torch_nn);

// Whether `self.__dict__` on instances of `type` is their instance dict: the class attribute is
// the descriptor the interpreter gives every Python class whose instances have a dict, not a
// property or descriptor of the class's own.
bool standard_dict_attribute(PyTypeObject* type);

// getattr(module, name)
Ref getattr(PyObject* module, PyObject* name);
// What getattr(module, name) gives when the stock hooks find it in the module's own dicts (so
// reading it runs no Python code); null, with no error set, otherwise.
Ref stock_attribute(PyObject* module, PyObject* name);
// hasattr(module, name)
bool hasattr(PyObject* module, PyObject* name);
// The guarded probe of the walks: false when the member is to be skipped.
bool probe(PyObject* module, PyObject* name);
// type(getattr(module, name, None)), without making the bound method when the read would
// only bind a plain Python function of the class to the module.
Ref type_of_member(PyObject* module, PyObject* name);
// Whether reading `name` on `obj` would bind `function`, the class's attribute, with nothing
// of that name on the instance to take its place.
bool binds_class_function(PyObject* obj, PyObject* name, PyObject* function);
// The plain Python function of obj's class that reading `name` on `obj` would bind (nothing of
// that name on the instance, attribute reads that start with object.__getattribute__); null,
// with no error set, otherwise. Borrowed from the class.
PyObject* class_function(PyObject* obj, PyObject* name);
// module.get_submodule(target)
Ref get_submodule(PyObject* module, PyObject* target);
// module.__dir__()
Ref dir(PyObject* module);
// len(container)
Py_ssize_t len(PyObject* container);
// container[index]
Ref getitem(PyObject* container, Py_ssize_t index);

}  // namespace velmora::nn_fast
