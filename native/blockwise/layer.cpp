// NUVLayer.__init__: the inference block holds the trained neuron's own modules,
// processors and weights, without the training scaffolding.
#include "blockwise/blockwise.hpp"
#include "collaborators/config.hpp"
#include "core/nn_fast.hpp"
#include "core/ops.hpp"

namespace velmora::blockwise {

namespace {

using names::layer_array;
using names::node_index;
using names::processor_array;
using names::register_buffer;
using names::skip_weights;
using names::view_tuple;

const Name tensor_name{"tensor"};
const Name ParameterList{"ParameterList"};
const Name append{"append"};
const Name internal_nonlinearity{"internal_nonlinearity"};

// Makes a new empty list on each call, so no two layers share one.
Ref new_parameter_list(const Namespace& ns) {
  Ref torch_nn = ns.lookup(nn);
  Ref cls = py::module_attr(torch_nn.get(), ParameterList);
  return py::call(cls.get());
}

// Stores what convert collected and settles skip_weights in three steps: start from the
// dendrite-to-dendrite weights, add the last weights to the top, and delete the attribute if
// nothing is left.
Ref layer_init(const Frame& f) {
  PyObject* self = f[0];
  PyObject* layer_array_arg = f[1];
  PyObject* processor_array_arg = f[2];
  PyObject* dendrites_to_top = f[3];
  PyObject* dendrites_to_dendrites = f[4];
  PyObject* node_index_arg = f[5];
  PyObject* num_cycles = f[6];
  PyObject* view_tuple_arg = f[7];

  // super(NUVLayer, self).__init__()
  Ref super_type = f.ns.lookup(names::super);
  Ref cls = f.ns.lookup(NUVLayer);
  Ref base = py::call(super_type.get(), {cls.get(), self});
  // nn.Module's own initialiser must run first. Assigning a submodule or registering a buffer
  // before it raises an error.
  py::call_method(base.get(), names::dunder_init);

  // Assignment through nn.Module registers the stack as a submodule, so its parameters belong to
  // this layer.
  py::setattr(self, layer_array, layer_array_arg);
  // As a buffer the count follows the layer across devices and into its state dict without being a
  // parameter.
  py::call_method(self, register_buffer, {collab::num_cycles, num_cycles});
  Ref torch_module = f.ns.lookup(torch);
  // The shape list, such as [1, -1, 1, 1], becomes a tensor because a buffer cannot hold a plain
  // list.
  Ref tensor = py::call_method(torch_module.get(), tensor_name, {view_tuple_arg});
  py::call_method(self, register_buffer, {view_tuple, tensor.get()});
  // convert passes a plain Python list, which nn.Module keeps as an ordinary attribute without
  // registering the entries.
  py::setattr(self, processor_array, processor_array_arg);

  // None and an empty list both count as absent. Otherwise the given object itself is stored, so
  // the append below extends that same object.
  if (py::truthy(dendrites_to_dendrites)) {
    py::setattr(self, skip_weights, dendrites_to_dendrites);
  } else {
    Ref empty = new_parameter_list(f.ns);
    py::setattr(self, skip_weights, empty.get());
  }
  if (py::truthy(dendrites_to_top)) {
    // self.skip_weights.append(dendrites_to_top[len(dendrites_to_top) - 1])
    Ref weights = nn_fast::getattr(self, skip_weights);
    Ref append_method = py::getattr(weights.get(), append);
    // Only the final entry is taken: with three entries, index 2.
    Ref last = py::getitem(dendrites_to_top, py::len(dendrites_to_top) - 1);
    py::call(append_method.get(), {last.get()});
  } else {
    // Without weights to the top, anything stored above is replaced by an empty list, which the
    // length check then removes.
    Ref empty = new_parameter_list(f.ns);
    py::setattr(self, skip_weights, empty.get());
  }
  Ref weights = nn_fast::getattr(self, skip_weights);
  // Absence of the attribute is the signal that there is no cascade: make_kept tests it with
  // hasattr. An empty list left here would read as a cascade.
  if (py::len(weights.get()) == 0) py::delattr(self, skip_weights);

  py::setattr(self, node_index, node_index_arg);
  // The forward function is obtained once, at construction, and stored on the layer.
  Ref forward_function = collab::ask(f.ns, collab::get_nuv_forward_function);
  py::setattr(self, internal_nonlinearity, forward_function.get());
  return Ref::none();
}

// Order fixes the index in the frame: self is f[0] and view_tuple is f[7].
constexpr const char* layer_init_params[] = {
    "self",       "layer_array", "processor_array", "dendrites_to_top", "dendrites_to_dendrites",
    "node_index", "num_cycles",  "view_tuple"};

constexpr const char* layer_init_doc =
    "Initialize an inference-time NUV layer block.\n"
    "        This functionaly is the same but has dendritic scaffolding cleaned up\n"
    "        for faster infrance and smaller memory footprint.\n"
    "\n"
    "        Parameters\n"
    "        ----------\n"
    "        layer_array : nn.Module\n"
    "            Ordered module stack used for dendrite and neuron modules.\n"
    "        processor_array : list\n"
    "            Processor objects aligned with ``layer_array``.\n"
    "        dendrites_to_top : nn.ParameterList or None\n"
    "            Connection weights from dendrites to the top module.\n"
    "        dendrites_to_dendrites : nn.ParameterList or None\n"
    "            Connection weights between dendrite modules.\n"
    "        node_index : int\n"
    "            Index of the feature dimension that corresponds to nodes.\n"
    "        num_cycles : torch.Tensor\n"
    "            Number of dendrite cycles simulate to simulate in order to set up architecture..\n"
    "        view_tuple : tuple\n"
    "            Broadcast shape used for dendrite weights.\n"
    "        ";

}  // namespace

const FunctionDef layer_init_def{.name = "__init__",
                                 .qualname = "NUVLayer.__init__",
                                 .doc = layer_init_doc,
                                 .params = layer_init_params,
                                 .body = layer_init};

}  // namespace velmora::blockwise
