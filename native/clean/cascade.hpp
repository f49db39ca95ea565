// The combination step of a wrapper's forward as the exact steps (velmora/_traceable.py renders
// the same steps in Python), and the shape one weight row is viewed with.
#pragma once

#include "clean/state.hpp"

namespace velmora::clean {

// The cascade over the outputs in `outs`, every read and call made where the exact steps make
// it; returns the last output, null when there was none.
Ref cascade(const Frame& f, const State& s, PyObject* outs);

// self.view_tuple.tolist(), or what a fake buffer (non-strict export) stands for.
Ref view_shape(const State& s, PyObject* self);

}  // namespace velmora::clean
