// The weight rows a wrapper's cascade multiplies, kept between forward calls while nothing
// they were made from has changed.
#pragma once

#include "clean/clean.hpp"

namespace velmora::clean {

// One forward call's access to what its wrapper keeps: for each contribution (the row from
// output i into output k) the viewed row `skip_weights[k - 1][i, :].view(shape)`, made once
// by the exact steps and used again while host-side reads prove that the exact steps would
// make the same view: the same entry and view_tuple objects, the same data pointers, dtypes,
// devices, shapes and strides, the same view_tuple version, an output on the row's device.
// It stands in only where no one can tell: exact tensor classes, no torch function or
// dispatch mode, no jit trace or torch.func transform, and under grad mode only for weights
// that do not require grad (a kept row carries no autograd history).
//
// What is kept lives outside the wrapper (a registry in the module's state, keyed by the
// wrapper and dropped with it), so state dicts, pickles, copies and `__dict__` never see it.
class KeptRows {
 public:
  KeptRows(const State& s, PyObject* self) noexcept : s_(s), self_(self) {}
  KeptRows(const KeptRows&) = delete;
  KeptRows& operator=(const KeptRows&) = delete;

  // Whether a kept row may stand in for the torch calls of this contribution of output k,
  // given the entry of skip_weights just read and the output y. When false, the caller
  // takes the exact steps and keeps nothing.
  bool applies(Py_ssize_t k, PyObject* entry, PyObject* y);

  // The kept row for input i of output k, to be multiplied with `earlier`, or null. `quiet`
  // tells whether the reads of the entry and of view_tuple ran no Python code.
  Ref find(Py_ssize_t k, Py_ssize_t i, PyObject* entry, PyObject* shape_tensor, PyObject* y, PyObject* earlier,
           bool quiet);

  // Keeps `viewed`, the row just made by the exact steps after `find` found none, when the
  // move to y's device returned it unchanged (`moved`).
  void keep(Py_ssize_t k, Py_ssize_t i, PyObject* shape, PyObject* viewed, PyObject* moved);

 private:
  bool modes_allow();
  void validate(Py_ssize_t k, PyObject* entry, PyObject* shape_tensor);
  PyObject* holder(bool create);

  const State& s_;
  PyObject* self_;  // borrowed from the call
  Ref holder_;      // the wrapper's list in the registry, once looked up
  // The checks of the output being combined, made at its first contribution.
  Py_ssize_t k_ = -1;
  bool modes_ok_ = false;
  bool grad_on_ = false;
  bool checked_ = false;   // entry_ and shape_tensor_ were validated
  bool keepable_ = false;  // what they are made of may be kept
  bool stand_in_ = false;  // the row `find` looked for may be kept
  Ref entry_;
  Ref shape_tensor_;
  Ref entry_layout_;       // (data_ptr, shape, stride, dtype, device) read at the check
  Ref view_layout_;        // (version, data_ptr, shape, stride, dtype, device)
  Ref view_record_;        // valid records, or null
  Ref entry_record_;
};

}  // namespace velmora::clean
