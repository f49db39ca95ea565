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
// torch's own attribute machinery would read them there (nn_fast), the configuration's answer
// as the package's own getter computes it (collab::stock_answer), and the row is taken and
// viewed with torch's cheaper forms of the same calls where nothing can tell them apart
// (weight_row, view_row).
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
    Ref row = weight_row(entry.get(), i);
    const py::Method view_method(row.get(), view);
    Ref shape = view_shape(s_, self_);
    Ref viewed = view_row(view_method, row.get(), shape.get());
    const py::Method to_method(viewed.get(), to);
    Ref device_obj = py::getattr(y, device);
    Ref moved = to_method({device_obj.get()});
    Ref earlier = py::getitem(outs_, i);
    Ref product = py::mul(moved.get(), earlier.get());
    return py::add(y, product.get());
  }

  // entry[i, :]. Of a strided tensor of two or more dimensions, torch makes that select(0, i)
  // and skips the full slice (it keeps it only while the jit traces), which is what `entry[i]`
  // makes too, at less cost: its parser takes the int at once, without walking a tuple. So the
  // int goes alone where nothing can tell the two apart: torch's own indexing of an exact Tensor
  // or Parameter, no torch function mode, no jit trace, a tensor that is not nested and has at
  // least two dimensions. Same operator, same arguments, same errors; all checked here.
  Ref weight_row(PyObject* entry, Py_ssize_t i) const {
    Ref index = py::int_object(i);
    if (int_index_alike(entry)) return py::getitem(entry, index.get());
    Ref key = py::tuple_of({index.get(), s_.full_slice.get()});
    return py::getitem(entry, key.get());
  }

  bool int_index_alike(PyObject* entry) const {
    // torch treats a Parameter as a Tensor: it asks neither's __torch_function__.
    PyObject* type = py::type_of(entry);
    if (type != s_.tensor_type.get() && type != s_.parameter_type.get()) return false;
    if (!s_.tensor_getitem || _PyType_Lookup(Py_TYPE(entry), names::dunder_getitem) != s_.tensor_getitem.get())
      return false;
    if (!off(s_.function_mode_count.get()) || !not_tracing(s_)) return false;
    Ref dims = stock_getter(entry, names::ndim, s_.tensor_ndim.get());
    if (!dims || !PyLong_CheckExact(dims.get()) || PyLong_AsLong(dims.get()) < 2) return false;
    Ref nested = stock_getter(entry, names::is_nested, s_.tensor_is_nested.get());
    return nested.get() == Py_False;
  }

  // obj.<name> through torch's own C getter, where the class finds that one (so the read runs no
  // Python code); null, with no error set, where it would find anything else.
  static Ref stock_getter(PyObject* obj, PyObject* name, PyObject* stock) {
    if (stock == nullptr || _PyType_Lookup(Py_TYPE(obj), name) != stock) return Ref();
    const PyGetSetDef* def = reinterpret_cast<PyGetSetDescrObject*>(stock)->d_getset;
    return own(def->get(obj, def->closure));
  }

  // row.view(shape). Given the list, torch's parser first tries it as the first int of the
  // spread form `view(*shape)` and formats and clears the TypeError that gives, about a third of
  // what the whole row costs. So the ints go in spread where nothing in Python can see how they
  // were passed: torch's own `view` on an exact tensor, no torch function mode, a list of plain
  // ints that fit in 64 bits. The parser then makes the same operator call with the same sizes,
  // and any error is the operator's own. Everything is checked here, at the call.
  Ref view_row(const py::Method& view_method, PyObject* row, PyObject* shape) const {
    constexpr Py_ssize_t max_spread = 8;
    const Py_ssize_t n = PyList_CheckExact(shape) ? PyList_GET_SIZE(shape) : 0;
    if (n < 1 || n > max_spread || !view_method.calls_unbound(s_.tensor_view.get()) || !plain_sizes(shape, n) ||
        py::type_of(row) != s_.tensor_type.get() || !off(s_.function_mode_count.get()))
      return view_method({shape});
    // Owned: the list may be one that Python code the operator runs could change.
    Ref sizes[max_spread];
    PyObject* stack[max_spread + 2];
    stack[1] = row;
    for (Py_ssize_t j = 0; j < n; ++j) {
      sizes[j] = Ref::borrow(PyList_GET_ITEM(shape, j));
      stack[j + 2] = sizes[j].get();
    }
    return own(PyObject_Vectorcall(s_.tensor_view.get(), stack + 1,
                                   static_cast<size_t>(n + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
  }

  // Every entry an exact int within int64 (a bool, a float or a huge int keeps the list).
  static bool plain_sizes(PyObject* shape, Py_ssize_t n) {
    for (Py_ssize_t j = 0; j < n; ++j) {
      PyObject* size = PyList_GET_ITEM(shape, j);
      int overflow = 0;
      if (!PyLong_CheckExact(size)) return false;
      (void)PyLong_AsLongLongAndOverflow(size, &overflow);
      if (overflow != 0) return false;
    }
    return true;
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
