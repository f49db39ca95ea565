// Import of velmora.clean_velmora: the configuration sibling, the libraries, the wrapper
// class and the functions, bound in this order.
#include "clean/clean.hpp"
#include "collaborators/config.hpp"
#include "core/module.hpp"
#include "core/nn_fast.hpp"
#include "core/ops.hpp"

namespace velmora::clean {

namespace {

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, module_name, nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

const Name module_class_name{"Module"};

Ref init() {
  Name::intern_all();
  Ref module = own(PyModule_Create(&module_def));
  PyObject* globals = PyModule_GetDict(module.get());  // borrowed
  Ref builtins_module = import_module("builtins");
  const Namespace ns(globals, PyModule_GetDict(builtins_module.get()));
  Ref module_name_obj = py::unicode(module_name);
  auto bind_function = [&](const FunctionDef& def) {
    bind(module.get(), def.name, make_function(def, module_name_obj.get(), ns).get());
  };

  bind(module.get(), "globals_velmora", import_from(collab::package, "globals_velmora", globals, true).get());
  bind(module.get(), "copy", import_module("copy").get());
  bind(module.get(), "nn", import_module("torch.nn").get());
  Ref torch_module = import_module("torch");
  bind(module.get(), "torch", torch_module.get());
  bind(module.get(), "pdb", import_module("pdb").get());
  bind(module.get(), "Thread", import_from("threading", "Thread", globals, false).get());
  bind(module.get(), "doing_threading", Py_False);
  init_thread_support(torch_module.get(), module_name_obj.get());
  nn_fast::init(ns.lookup(nn).get());

  // class NUVModulePyThread(nn.Module): __init__, process_and_forward, process_and_pre, forward
  Ref torch_nn = ns.lookup(nn);
  Ref module_class = py::getattr(torch_nn.get(), module_class_name);
  Ref bases = py::tuple_of({module_class.get()});
  Ref init_method = make_function(wrapper_init_def, module_name_obj.get(), ns);
  Ref forward_worker = make_function(process_and_forward_def, module_name_obj.get(), ns);
  Ref main_worker = make_function(process_and_pre_def, module_name_obj.get(), ns);
  Ref forward_method = make_function(forward_def, module_name_obj.get(), ns);
  const Member members[] = {
      {"__init__", init_method.get()},
      {"process_and_forward", forward_worker.get()},
      {"process_and_pre", main_worker.get()},
      {"forward", forward_method.get()},
  };
  Ref wrapper_class = make_class("NUVModulePyThread", bases.get(), module_name_obj.get(), members);
  bind(module.get(), "NUVModulePyThread", wrapper_class.get());

  bind_function(get_attr_def);
  bind_function(get_var_def);
  bind(module.get(), "ModuleType", wrapper_class.get());
  bind_function(make_module_def);
  bind_function(refresh_nuv_def);
  bind_function(refresh_net_def);
  return module;
}

}  // namespace

}  // namespace velmora::clean

PyMODINIT_FUNC PyInit_clean_velmora() {
  return velmora::boundary([] { return velmora::clean::init(); });
}
