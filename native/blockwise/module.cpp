// Import of velmora.blockwise_velmora: the sibling modules, the libraries, NUVLayer and the
// six functions, bound in this order. Each module object (a new one comes with an import after
// the last was dropped from sys.modules) gets its own functions, bound to its namespace.
#include "core/module.hpp"
#include "blockwise/blockwise.hpp"
#include "collaborators/config.hpp"
#include "core/ops.hpp"
#include "core/process.hpp"

namespace velmora::blockwise {

namespace {

const FunctionDef* const functions[] = {
    &unwrap_params_def, &convert_def, &get_attr_def, &get_var_def, &optimize_module_def, &blockwise_network_def,
};

void exec(PyObject* module) {
  refuse_subinterpreter(module);
  process::prepare();
  PyObject* globals = PyModule_GetDict(module);  // borrowed: the module owns it
  Ref builtins_module = import_module("builtins");
  const Namespace ns(globals, PyModule_GetDict(builtins_module.get()));
  Ref function_type = make_function_type(module);
  Ref module_name_obj = own(PyModule_GetNameObject(module));

  bind(module, "globals_velmora", import_from(collab::package, "globals_velmora", globals, true).get());
  bind(module, "modules_velmora", import_from(collab::package, "modules_velmora", globals, true).get());
  bind(module, "utils_velmora", import_from(collab::package, "utils_velmora", globals, true).get());
  bind(module, "NUVTrackedModule", import_from("velmora.network_velmora", "NUVTrackedModule", globals, false).get());
  bind(module, "nn", import_module("torch.nn").get());
  bind(module, "torch", import_module("torch").get());
  bind(module, "pdb", import_module("pdb").get());
  bind(module, "np", import_module("numpy").get());
  bind(module, "string", import_module("string").get());
  bind(module, "copy", import_module("copy").get());

  process::capture_torch(ns.lookup(torch).get(), ns.lookup(nn).get());

  // class NUVLayer(nn.Module): __init__ only.
  Ref torch_nn = ns.lookup(nn);
  Ref module_class = py::getattr(torch_nn.get(), names::Module);
  Ref bases = py::tuple_of({module_class.get()});
  Ref init_function = make_function(layer_init_def, function_type.get(), module_name_obj.get(), ns);
  const Member members[] = {{"__init__", init_function.get()}};
  bind(module, "NUVLayer", make_class("NUVLayer", bases.get(), module_name_obj.get(), members).get());

  for (const FunctionDef* def : functions)
    bind(module, def->name, make_function(*def, function_type.get(), module_name_obj.get(), ns).get());
}

PyModuleDef module_def = phased_module<exec>(module_name);

}  // namespace

}  // namespace velmora::blockwise

PyMODINIT_FUNC PyInit_blockwise_velmora() { return PyModuleDef_Init(&velmora::blockwise::module_def); }
