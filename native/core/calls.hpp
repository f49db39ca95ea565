// Calls with unpacked arguments, as the interpreter makes them.
#pragma once

#include "core/errors.hpp"

namespace velmora::py {

// The arguments of f(*args, **kwargs) for arbitrary `args` and `kwargs` objects, with the
// interpreter's checks and texts (`callable` names f in them): the mapping is merged into a new
// dict first, then the iterable made a tuple. `keywords` is null when there are none.
struct Unpacked {
  Ref positional, keywords;
};
Unpacked unpack_arguments(PyObject* callable, PyObject* args, PyObject* kwargs);

// f(*args, **kwargs), unpacked as above.
Ref call_unpacked(PyObject* callable, PyObject* args, PyObject* kwargs);

// obj.name(*prefix, *args, **kwargs) where `args` is a tuple and `kwargs` a dict or nullptr.
Ref call_method_with(PyObject* obj, PyObject* name, std::initializer_list<PyObject*> prefix, PyObject* args,
                     PyObject* kwargs);

// callable(*prefix, *args, **kwargs) where `args` is a tuple and `kwargs` a dict or nullptr.
Ref call_with(PyObject* callable, std::initializer_list<PyObject*> prefix, PyObject* args, PyObject* kwargs);

}  // namespace velmora::py
