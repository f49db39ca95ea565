// What is captured once per process, in the order the pieces need it: made by the first module
// execution, found made by every later one (a second module, a module imported again).
#pragma once

#include "core/errors.hpp"

namespace velmora::process {

// Before an execution binds anything: the interned names, the names type and object define,
// and the atexit callback that tells destructors when the GIL may be missing.
void prepare();

// Once torch is imported: torch's own methods that the shortcuts compare with.
void capture_torch(PyObject* torch, PyObject* torch_nn);

}  // namespace velmora::process
