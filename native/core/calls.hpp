// Calls with unpacked arguments, as the interpreter makes them.
#pragma once

#include "core/errors.hpp"

namespace velmora::py {

// f(*args, **kwargs) for arbitrary `args` and `kwargs` objects, with the interpreter's checks
// and texts: the mapping is merged into a new dict first, then the iterable made a tuple.
Ref call_unpacked(PyObject* callable, PyObject* args, PyObject* kwargs);

// obj.name(*prefix, *args, **kwargs) where `args` is a tuple and `kwargs` a dict or nullptr.
Ref call_method_with(PyObject* obj, PyObject* name, std::initializer_list<PyObject*> prefix, PyObject* args,
                     PyObject* kwargs);

}  // namespace velmora::py
