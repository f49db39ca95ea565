// Import of velmora.blockwise_velmora: the sibling modules, the libraries, NUVLayer and the
// six functions, bound in this order.
#include "blockwise/blockwise.hpp"
#include "collaborators/config.hpp"
#include "core/module.hpp"
#include "core/nn_fast.hpp"
#include "core/ops.hpp"

namespace velmora::blockwise {

namespace {

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, module_name, nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

const Name module_class_name{"Module"};

const FunctionDef* const functions[] = {
    &unwrap_params_def, &convert_def, &get_attr_def, &get_var_def, &optimize_module_def, &blockwise_network_def,
};

Ref init() {
  Name::intern_all();
  Ref module = own(PyModule_Create(&module_def));
  PyObject* globals = PyModule_GetDict(module.get());  // borrowed
  Ref builtins_module = import_module("builtins");
  const Namespace ns(globals, PyModule_GetDict(builtins_module.get()));

  bind(module.get(), "globals_velmora", import_from(collab::package, "globals_velmora", globals, true).get());
  bind(module.get(), "modules_velmora", import_from(collab::package, "modules_velmora", globals, true).get());
  bind(module.get(), "utils_velmora", import_from(collab::package, "utils_velmora", globals, true).get());
  bind(module.get(), "NUVTrackedModule",
       import_from("velmora.network_velmora", "NUVTrackedModule", globals, false).get());
  bind(module.get(), "nn", import_module("torch.nn").get());
  bind(module.get(), "torch", import_module("torch").get());
  bind(module.get(), "pdb", import_module("pdb").get());
  bind(module.get(), "np", import_module("numpy").get());
  bind(module.get(), "string", import_module("string").get());
  bind(module.get(), "copy", import_module("copy").get());

  nn_fast::init(ns.lookup(nn).get());
  init_unwrap_shortcut(ns.lookup(torch).get());

  // class NUVLayer(nn.Module): __init__ only.
  Ref torch_nn = ns.lookup(nn);
  Ref module_class = py::getattr(torch_nn.get(), module_class_name);
  Ref bases = py::tuple_of({module_class.get()});
  Ref module_name_obj = py::unicode(module_name);
  Ref init_function = make_function(layer_init_def, module_name_obj.get(), ns);
  const Member members[] = {{"__init__", init_function.get()}};
  bind(module.get(), "NUVLayer", make_class("NUVLayer", bases.get(), module_name_obj.get(), members).get());

  for (const FunctionDef* def : functions)
    bind(module.get(), def->name, make_function(*def, module_name_obj.get(), ns).get());
  return module;
}

}  // namespace

}  // namespace velmora::blockwise

PyMODINIT_FUNC PyInit_blockwise_velmora() {
  return velmora::boundary([] { return velmora::blockwise::init(); });
}
