// module(*args, **kwargs) for stock torch.nn modules, without the two Python frames of
// nn.Module.__call__ when they would only call forward, and nn.Linear.forward computed as its one
// line. When that holds is said once, in docs/internals.md ("Dendrite modules and the main
// module"); anything else is the ordinary call.
#pragma once

#include "core/errors.hpp"

namespace velmora::module_call {

// Captures nn.Module's __call__ and _call_impl, and nn.Linear.forward (process.cpp runs it once
// per process); a torch whose frames read anything else than what the shortcut answers keeps the
// ordinary call everywhere.
void init(PyObject* module_class, PyObject* linear_class);

// Whether a trace function or profiler would see a Python frame that a shortcut leaves out.
bool frames_watched();

// module(*args, **kwargs); `kwargs` may be null.
Ref call(PyObject* module, PyObject* args, PyObject* kwargs);

// module.forward(*args, **kwargs); `kwargs` may be null.
Ref call_forward(PyObject* module, PyObject* args, PyObject* kwargs);

}  // namespace velmora::module_call
