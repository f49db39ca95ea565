// Import of velmora.clean_velmora: the configuration sibling, the libraries, the wrapper
// class and the functions, bound in this order. Each module object (a new one comes with an
// import after the last was dropped from sys.modules) gets its own class and functions, bound
// to its namespace and sharing that module object's state (state.hpp).
#include "core/module.hpp"
#include "clean/clean.hpp"
#include "clean/state.hpp"
#include "collaborators/config.hpp"
#include "core/ops.hpp"
#include "core/process.hpp"

namespace velmora::clean {

namespace {

const Name wrapper_methods{"wrapper_methods"};

// The class's computing methods: small Python functions that compilers can trace, each
// calling its native body (see velmora/_traceable.py).
Ref computing_methods(PyObject* traceable, PyObject* globals, PyObject* function_type, PyObject* module_name_obj,
                      const Namespace& ns) {
  Ref natives = own(PyDict_New());
  for (const FunctionDef* def : {&process_and_forward_def, &process_and_pre_def, &forward_def}) {
    Ref native = make_function(*def, function_type, module_name_obj, ns);
    Ref doc = py::unicode(def->doc);
    Ref entry = py::tuple_of({native.get(), doc.get()});
    check(PyDict_SetItemString(natives.get(), def->name, entry.get()));
  }
  Ref make = py::getattr(traceable, wrapper_methods);
  return py::call(make.get(), {globals, natives.get()});
}

void exec(PyObject* module) {
  refuse_subinterpreter(module);
  process::prepare();
  PyObject* globals = PyModule_GetDict(module);  // borrowed: the module owns it
  Ref builtins_module = import_module("builtins");
  const Namespace ns(globals, PyModule_GetDict(builtins_module.get()));
  Ref function_type = make_function_type(module);
  Ref module_name_obj = own(PyModule_GetNameObject(module));
  auto bind_function = [&](const FunctionDef& def) {
    bind(module, def.name, make_function(def, function_type.get(), module_name_obj.get(), ns).get());
  };

  // The class's Python methods take this namespace as their globals, which, as in any Python
  // module, carry the builtins the methods run with.
  check(PyDict_SetItemString(globals, "__builtins__", builtins_module.get()));

  bind(module, "globals_velmora", import_from(collab::package, "globals_velmora", globals, true).get());
  bind(module, "copy", import_module("copy").get());
  bind(module, "nn", import_module("torch.nn").get());
  Ref torch_module = import_module("torch");
  bind(module, "torch", torch_module.get());
  bind(module, "pdb", import_module("pdb").get());
  bind(module, "Thread", import_from("threading", "Thread", globals, false).get());
  bind(module, "doing_threading", Py_False);
  process::capture_torch(torch_module.get(), ns.lookup(nn).get());
  Ref traceable = import_module("velmora._traceable");
  Ref globals_module = ns.lookup(collab::globals_velmora);
  State& state = module_state<State>(module);
  make_state(state, torch_module.get(), traceable.get(), globals_module.get(), module_name_obj.get());

  // class NUVModulePyThread(nn.Module): __init__, process_and_forward, process_and_pre, forward
  Ref torch_nn = ns.lookup(nn);
  Ref module_class = py::getattr(torch_nn.get(), names::Module);
  Ref bases = py::tuple_of({module_class.get()});
  Ref init_method = make_function(wrapper_init_def, function_type.get(), module_name_obj.get(), ns);
  Ref methods = computing_methods(traceable.get(), globals, function_type.get(), module_name_obj.get(), ns);
  auto method = [&](const char* name) {
    Ref key = py::unicode(name);
    return py::getitem(methods.get(), key.get());
  };
  Ref forward_worker = method("process_and_forward");
  Ref main_worker = method("process_and_pre");
  Ref forward_method = method("forward");
  // The native forward calls the workers' bodies itself while they are these methods.
  state.forward_worker = Ref::borrow(forward_worker.get());
  state.main_worker = Ref::borrow(main_worker.get());
  const Member members[] = {
      {"__init__", init_method.get()},
      {"process_and_forward", forward_worker.get()},
      {"process_and_pre", main_worker.get()},
      {"forward", forward_method.get()},
  };
  Ref wrapper_class = make_class("NUVModulePyThread", bases.get(), module_name_obj.get(), members);
  bind(module, "NUVModulePyThread", wrapper_class.get());

  bind_function(get_attr_def);
  bind_function(get_var_def);
  bind(module, "ModuleType", wrapper_class.get());
  bind_function(make_module_def);
  bind_function(refresh_nuv_def);
  bind_function(refresh_net_def);
}

PyModuleDef module_def = phased_module<exec, State>(module_name);

}  // namespace

}  // namespace velmora::clean

PyMODINIT_FUNC PyInit_clean_velmora() { return PyModuleDef_Init(&velmora::clean::module_def); }
