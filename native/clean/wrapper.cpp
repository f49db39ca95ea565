// NUVModulePyThread.__init__: the wrapper takes over the block's modules, processors, skip
// weights and buffers; only node_index is copied.
#include "clean/clean.hpp"
#include "core/nn_fast.hpp"
#include "core/ops.hpp"

namespace velmora::clean {

namespace {

const Name detach{"detach"};

Ref wrapper_init(const Frame& f) {
  PyObject* self = f[0];
  PyObject* block = f[1];

  // super(NUVModulePyThread, self).__init__()
  Ref super_type = f.ns.lookup(names::super);
  // The two-argument form of super() is needed because the zero-argument one takes its class and
  // instance from a Python frame, and a native body has none.
  Ref cls = f.ns.lookup(NUVModulePyThread);
  Ref base = py::call(super_type.get(), {cls.get(), self});
  // nn.Module's own __init__ must run before anything is stored on self: it creates the registries
  // that submodule assignment and register_buffer write to.
  py::call_method(base.get(), names::dunder_init);

  Ref layers = nn_fast::getattr(block, layer_array);
  py::setattr(self, layer_array, layers.get());
  Ref processors = nn_fast::getattr(block, processor_array);
  py::setattr(self, processor_array, processors.get());

  if (nn_fast::hasattr(block, skip_weights)) {
    Ref weights = nn_fast::getattr(block, skip_weights);
    // With a single entry, or no such attribute on the block, nothing is set here, so code that
    // reads self's skip weights must allow for their absence.
    if (nn_fast::len(weights.get()) > 1) {
      Ref one = py::int_object(1);
      // slice(1, None): of three weights the wrapper keeps entries 1 and 2, and entry 0 is
      // dropped.
      Ref from_one = own(PySlice_New(one.get(), nullptr, nullptr));
      Ref block_weights = nn_fast::getattr(block, skip_weights);
      Ref tail = py::getitem(block_weights.get(), from_one.get());
      py::setattr(self, skip_weights, tail.get());
    }
  }

  Ref index = nn_fast::getattr(block, node_index);
  // clone() gives the buffer its own storage but keeps it in the autograd graph; detach() then
  // cuts that link.
  Ref copy = py::call_method(index.get(), names::clone);
  copy = py::call_method(copy.get(), detach);
  py::call_method(self, names::register_buffer, {node_index, copy.get()});
  // These two go in as the very objects the block holds, so an in-place change to either shows on
  // both sides.
  Ref cycles = nn_fast::getattr(block, num_cycles);
  py::call_method(self, names::register_buffer, {num_cycles, cycles.get()});
  Ref shape = nn_fast::getattr(block, view_tuple);
  py::call_method(self, names::register_buffer, {view_tuple, shape.get()});
  return Ref::none();
}

constexpr const char* wrapper_init_params[] = {"self", "original_module"};
constexpr const char* wrapper_init_doc =
    "Initialize a threaded inference wrapper from an existing NUV module.\n"
    "\n"
    "        Parameters\n"
    "        ----------\n"
    "        original_module : nn.Module\n"
    "            Existing NUV module that provides layers, processors, and buffers.\n"
    "        ";

}  // namespace

const FunctionDef wrapper_init_def{.name = "__init__",
                                   .qualname = "NUVModulePyThread.__init__",
                                   .doc = wrapper_init_doc,
                                   .params = wrapper_init_params,
                                   .body = wrapper_init};

}  // namespace velmora::clean
