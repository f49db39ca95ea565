// The wrapper's layer stack and processors, read afresh at each use, as the forward's Python
// reads `self.layer_array[...]` and `self.processor_array[...]`.
#pragma once

#include "clean/state.hpp"

namespace velmora::clean {

// len(self.layer_array)
Py_ssize_t layer_count(PyObject* self);
// self.layer_array[index]
Ref layer_at(PyObject* self, PyObject* index);
// self.processor_array[index]
Ref processor_at(PyObject* self, PyObject* index);
// `self.processor_array[c] != None`: a dendrite processor counts as present when it compares
// unequal to None.
bool dendrite_processor_present(PyObject* self, PyObject* c);
// `self.processor_array[-1] is not None`
bool main_processor_present(const State& s, PyObject* self);

}  // namespace velmora::clean
