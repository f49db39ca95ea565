// The combination step from what a wrapper keeps while the user promises, inside
// velmora.cached(net), that what its cascade reads does not change.
#pragma once

#include "clean/state.hpp"

namespace velmora::clean::cached {

// The combination step from kept copies of the weight rows and the forward function, when the
// wrapper is inside a cached() context and nothing sends the call down the ordinary steps (grad
// mode, a torch function or dispatch mode, a torch.func transform, jit tracing, outputs that are
// not plain tensors); returns the last output. Null, with nothing done, otherwise.
Ref combine(const Frame& f, const State& s, PyObject* outs);

}  // namespace velmora::clean::cached
