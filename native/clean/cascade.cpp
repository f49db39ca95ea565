// The combination step of one forward call as the exact steps: each output receives the
// weighted outputs of the earlier ones, then the configured forward function.
#include "clean/cascade.hpp"

#include "clean/clean.hpp"
#include "clean/layer_stack.hpp"
#include "collaborators/config.hpp"
#include "core/nn_fast.hpp"
#include "core/ops.hpp"

namespace velmora::clean {

namespace {

using collab::get_nuv_forward_function;

using names::device;
using names::to;
using names::view;

const Name tolist{"tolist"};

// The combination step of one forward call, which velmora/_traceable.py renders in Python:
//
//   for k in range(len(self.layer_array)):
//       y = dendrite_outs[k]
//       if len(self.layer_array) > 1 and hasattr(self, "skip_weights"):
//           for i in range(k):
//               y = y + self.skip_weights[k - 1][i, :].view(self.view_tuple.tolist()).to(y.device) * dendrite_outs[i]
//           if k < len(self.layer_array) - 1:
//               y = globals_velmora.pc.get_nuv_forward_function()(y)
//       dendrite_outs[k] = y
//
// Every read and every call is made where these steps make it, each on what it reads then;
// nothing read stands for a later read. Only the glue is cheaper, each shortcut checked where it
// is used: the wrapper's attributes and its containers' entries are read from their dicts where
// torch's own attribute machinery would read them there (nn_fast), and the configuration's
// answer as the package's own getter computes it (collab::stock_answer).
class Cascade {
 public:
  Cascade(const Frame& f, const State& s, PyObject* outs) noexcept : f_(f), s_(s), self_(f[0]), outs_(outs) {}

  // The loop above; returns the last y, null when there was no output.
  Ref combine() {
    Ref y;
    const Py_ssize_t n = layer_count(self_);
    for (Py_ssize_t k = 0; k < n; ++k) {
      y = py::getitem(outs_, k);
      if (layer_count(self_) > 1 && nn_fast::hasattr(self_, skip_weights)) {
        for (Py_ssize_t i = 0; i < k; ++i) y = add_contribution(y.get(), k, i);
        if (k < layer_count(self_) - 1) y = apply_forward_function(y.get());
      }
      py::setitem(outs_, k, y.get());
    }
    return y;
  }

 private:
  // y + self.skip_weights[k - 1][i, :].view(self.view_tuple.tolist()).to(y.device) * dendrite_outs[i],
  // in Python's order: each method is read before its arguments are evaluated.
  Ref add_contribution(PyObject* y, Py_ssize_t k, Py_ssize_t i) const {
    Ref weights = nn_fast::getattr(self_, skip_weights);
    Ref entry = nn_fast::getitem(weights.get(), k - 1);
    Ref key = py::tuple_of({py::int_object(i).get(), s_.full_slice.get()});
    Ref row = py::getitem(entry.get(), key.get());
    const py::Method view_method(row.get(), view);
    Ref shape = view_shape(s_, self_);
    Ref viewed = view_method({shape.get()});
    const py::Method to_method(viewed.get(), to);
    Ref device_obj = py::getattr(y, device);
    Ref moved = to_method({device_obj.get()});
    Ref earlier = py::getitem(outs_, i);
    Ref product = py::mul(moved.get(), earlier.get());
    return py::add(y, product.get());
  }

  // y = globals_velmora.pc.get_nuv_forward_function()(y)
  Ref apply_forward_function(PyObject* y) const {
    Ref function = collab::stock_answer(f_.ns, get_nuv_forward_function, s_.stock_getter.get(),
                                        s_.stock_getter_code.get(), s_.getter_attribute.get());
    if (!function) function = collab::ask(f_.ns, get_nuv_forward_function);
    return py::call(function.get(), {y});
  }

  const Frame& f_;
  const State& s_;
  PyObject* self_;  // borrowed from the call
  PyObject* outs_;  // borrowed from the call
};

}  // namespace

Ref cascade(const Frame& f, const State& s, PyObject* outs) { return Cascade(f, s, outs).combine(); }

Ref view_shape(const State& s, PyObject* self) {
  Ref shape_tensor = nn_fast::getattr(self, view_tuple);
  if (py::type_of(shape_tensor.get()) != s.tensor_type.get()) return py::call(s.view_shape.get(), {shape_tensor.get()});
  return py::call_method(shape_tensor.get(), tolist);
}

}  // namespace velmora::clean
