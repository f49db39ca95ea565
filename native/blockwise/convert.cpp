// unWrap_params and convert_to_nuv_layer_block: one trained neuron module becomes one block.
#include "blockwise/blockwise.hpp"
#include "collaborators/config.hpp"
#include "core/nn_fast.hpp"
#include "core/ops.hpp"
#include "core/tensor_dir.hpp"

namespace velmora::blockwise {

namespace {

using namespace collab;

// Read on the model at call time, so a subclass that overrides parameters() decides what
// unwrap_params sees.
const Name parameters{"parameters"};

// for p in model.parameters(): if "wrapped" in p.__dir__(): del p.wrapped
Ref unwrap_params(const Frame& f) {
  Ref params = py::call_method(f[0], parameters);
  py::for_each(params.get(), [](PyObject* p) {
    using tensor_dir::Listed;
    // The quick listing can answer yes or no outright. Only an unknown answer pays for the
    // parameter's real __dir__ call below.
    Listed listed = tensor_dir::lists(p, wrapped);
    if (listed == Listed::unknown) {
      Ref listing = py::call_method(p, names::dunder_dir);
      listed = py::contains(listing.get(), wrapped) ? Listed::yes : Listed::no;
    }
    // Deletion is limited to listed names because deleting an absent attribute raises
    // AttributeError.
    if (listed == Listed::yes) py::delattr(p, wrapped);
  });
  return Ref::none();
}

// pretrained_dendrite.dendrite_module.<name>, followed anew each time.
Ref dendrite_attr(PyObject* neuron, PyObject* name) {
  // The local reference keeps the dendrite module alive while the second attribute is read from
  // it.
  Ref dendrite = nn_fast::getattr(neuron, dendrite_module);
  return nn_fast::getattr(dendrite.get(), name);
}

// pretrained_dendrite.dendrite_module.processors[i]
Ref dendrite_processor(PyObject* neuron, PyObject* index) {
  Ref list = dendrite_attr(neuron, processors);
  return py::getitem(list.get(), index);
}

// pretrained_dendrite.dendrite_module.dendrite_values[0].<name>
Ref first_dendrite_value(PyObject* neuron, PyObject* name) {
  // Entry 0 stands for the whole set, so dendrite_values must hold at least one entry.
  Ref values = dendrite_attr(neuron, dendrite_values);
  Ref first = py::getitem(values.get(), Py_ssize_t{0});
  return nn_fast::getattr(first.get(), name);
}

// Switches a dendrite layer's processor to its inference hooks. Each statement reads its
// right-hand side first, then the object it assigns to, as Python evaluates `a.x = b.y`.
void switch_dendrite_processor(PyObject* neuron, PyObject* index) {
  {
    // The processor is changed in place: its pre slot takes the value of pre_d. The inner scope
    // drops these references before the second statement starts.
    Ref holder = dendrite_processor(neuron, index);
    Ref hook = py::getattr(holder.get(), pre_d);
    Ref target = dendrite_processor(neuron, index);
    py::setattr(target.get(), pre, hook.get());
  }
  // Same steps for the other slot: post takes post_d.
  Ref holder = dendrite_processor(neuron, index);
  Ref hook = py::getattr(holder.get(), post_d);
  Ref target = dendrite_processor(neuron, index);
  py::setattr(target.get(), post, hook.get());
}

// Counterpart for the neuron's own processor, with a different pairing: post_n1 goes into pre and
// post_n2 goes into post. Here too the existing processor object is modified, not copied.
void switch_neuron_processor(PyObject* neuron) {
  {
    Ref holder = nn_fast::getattr(neuron, processor);
    Ref hook = py::getattr(holder.get(), post_n1);
    Ref target = nn_fast::getattr(neuron, processor);
    py::setattr(target.get(), pre, hook.get());
  }
  Ref holder = nn_fast::getattr(neuron, processor);
  Ref hook = py::getattr(holder.get(), post_n2);
  Ref target = nn_fast::getattr(neuron, processor);
  py::setattr(target.get(), post, hook.get());
}

// Builds two lists that line up by position, then hands them to NUVLayer. With two dendrite layers
// the stack is [layer 0, layer 1, main module] and the processors are [processor 0, processor 1,
// neuron processor]. The modules are reused, not copied, and the trained neuron is modified on the
// way: wrapped attributes go and processor hooks are switched.
Ref convert(const Frame& f) {
  PyObject* neuron = f[0];

  // Looked up by name at each call, so a rebound unWrap_params takes effect. It runs before any
  // layer is collected.
  Ref unwrap = f.ns.lookup(unWrap_params);
  py::call(unwrap.get(), {neuron});

  Ref layer_stack = py::new_list();
  Ref processor_list = py::new_list();

  Ref dendrite_layers = dendrite_attr(neuron, layers);
  const Py_ssize_t n = py::len(dendrite_layers.get());
  // Only the count is kept. The loop runs n times even though it reads the layers list again on
  // each pass.
  dendrite_layers = Ref();
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref index = py::int_object(i);
    {
      Ref layer_list = dendrite_attr(neuron, layers);
      Ref layer = py::getitem(layer_list.get(), index.get());
      py::append(layer_stack.get(), layer.get());
    }
    Ref empty = py::new_list();
    Ref processor_list_attr = dendrite_attr(neuron, processors);
    // With no processors at all, indexing would fail, so each layer gets a None entry. That keeps
    // processor_list as long as the stack.
    if (py::eq(processor_list_attr.get(), empty.get())) {
      py::append(processor_list.get(), Py_None);
      continue;
    }
    processor_list_attr = Ref();
    // A None processor has no hooks to switch and is appended as None. Otherwise the hooks are
    // switched first, and the entry is then fetched again for the list.
    if (!dendrite_processor(neuron, index.get()).is_none()) switch_dendrite_processor(neuron, index.get());
    Ref entry = dendrite_processor(neuron, index.get());
    py::append(processor_list.get(), entry.get());
  }

  // The main module must come last, after all dendrite layers, to match the neuron processor
  // appended last below.
  Ref main = nn_fast::getattr(neuron, main_module);
  py::append(layer_stack.get(), main.get());
  main = Ref();

  if (!nn_fast::getattr(neuron, processor).is_none()) switch_neuron_processor(neuron);
  Ref neuron_processor = nn_fast::getattr(neuron, processor);
  py::append(processor_list.get(), neuron_processor.get());
  neuron_processor = Ref();

  // One entry per output dimension: -1 at the node dimension and 1 elsewhere. Four dimensions with
  // node index 1 give [1, -1, 1, 1], a shape in which a row of per-node weights broadcasts over
  // the other dimensions.
  Ref view_list = py::new_list();
  Ref dimensions = first_dendrite_value(neuron, this_output_dimensions);
  const Py_ssize_t d = py::len(dimensions.get());
  dimensions = Ref();
  Ref minus_one = py::int_object(-1);
  Ref one = py::int_object(1);
  for (Py_ssize_t j = 0; j < d; ++j) {
    Ref position = py::int_object(j);
    // This index comes from the first dendrite value. The node_index argument passed to NUVLayer
    // below is read from the neuron itself.
    Ref node_dim = first_dendrite_value(neuron, this_node_index);
    py::append(view_list.get(), py::eq(position.get(), node_dim.get()) ? minus_one.get() : one.get());
  }

  // NUVLayer(nn.Sequential(*stack), processors, dendrites_to_top, dendrites_to_dendrites,
  //          this_node_index, num_cycles, view_list), arguments in that order.
  Ref layer_class = f.ns.lookup(NUVLayer);
  Ref torch_nn = f.ns.lookup(nn);
  Ref sequential_class = py::module_attr(torch_nn.get(), names::Sequential);
  // nn.Sequential takes its modules as separate positional arguments, so the list becomes the
  // argument tuple.
  Ref stack_args = py::to_tuple(layer_stack.get());
  Ref sequential = py::call(sequential_class.get(), stack_args.get(), nullptr);
  // The weights to the top and the node index live on the neuron, while the dendrite-to-dendrite
  // weights and the cycle count live on its dendrite module.
  Ref to_top = nn_fast::getattr(neuron, dendrites_to_top);
  Ref to_dendrites = dendrite_attr(neuron, dendrites_to_dendrites);
  Ref node_index = nn_fast::getattr(neuron, this_node_index);
  Ref cycles = dendrite_attr(neuron, num_cycles);
  // layer_init reads these by position as f[1] to f[7], so a change of order here needs the same
  // change there.
  return py::call(layer_class.get(), {sequential.get(), processor_list.get(), to_top.get(), to_dendrites.get(),
                                      node_index.get(), cycles.get(), view_list.get()});
}

constexpr const char* unwrap_params_params[] = {"model"};
constexpr const char* unwrap_params_doc =
    "Remove wrapped parameter attributes from a model in-place.\n"
    "\n"
    "    Parameters\n"
    "    ----------\n"
    "    model : nn.Module\n"
    "        Model whose parameters may contain a temporary ``wrapped`` attribute.\n"
    "\n"
    "    Returns\n"
    "    -------\n"
    "    None\n"
    "        This function does not return a value.\n"
    "    ";

constexpr const char* convert_params[] = {"pretrained_dendrite"};
constexpr const char* convert_doc =
    "Convert a training-time NUV neuron module to an inference NUV layer.\n"
    "\n"
    "    Parameters\n"
    "    ----------\n"
    "    pretrained_dendrite : NUVNeuronModule\n"
    "        Trained neuron module containing dendrite layers and processors.\n"
    "\n"
    "    Returns\n"
    "    -------\n"
    "    NUVLayer\n"
    "        Inference-ready wrapper with converted processors and dendrite connections.\n"
    "    ";

}  // namespace

const FunctionDef unwrap_params_def{.name = "unWrap_params",
                                    .qualname = "unWrap_params",
                                    .doc = unwrap_params_doc,
                                    .params = unwrap_params_params,
                                    .body = unwrap_params};
// The name must stay equal to the convert_to_nuv_layer_block that convert_into looks up, because
// the module binds the function under it.
const FunctionDef convert_def{.name = "convert_to_nuv_layer_block",
                              .qualname = "convert_to_nuv_layer_block",
                              .doc = convert_doc,
                              .params = convert_params,
                              .body = convert};

}  // namespace velmora::blockwise
