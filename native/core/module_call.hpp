// module(*args, **kwargs) for stock torch.nn modules, without the two Python frames of
// nn.Module.__call__ when they would only call forward.
//
// nn.Module.__call__ is _wrapped_call_impl, which calls _call_impl, which calls forward
// straight away when nothing is compiled, traced or hooked. Where every read those frames make
// is answered by a plain dict entry (no descriptor, no property, no __getattr__) and no
// tracer or profiler watches Python frames, forward is called here with the same arguments.
// And where forward is torch's own nn.Linear.forward, its one line is computed here: the same
// builtin, F.linear, on the same arguments. Anything else is the ordinary call, so results,
// reads and exceptions match (a traceback just lacks the frames that were not run).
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
