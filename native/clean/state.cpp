// The state of one clean_velmora module object, field by field: what it reads from torch, the
// package and its own class when the module executes, and what the collector sees of it.
#include "clean/state.hpp"

#include "clean/clean.hpp"
#include "clean/thread_state.hpp"
#include "core/module.hpp"
#include "core/ops.hpp"

namespace velmora::clean {

namespace {

// The keyword names of a vectorcall: a tuple of interned str.
Ref kwnames(std::initializer_list<const char*> names) {
  // PyTuple_SET_ITEM takes over the reference, hence release(). If making a name fails midway, the
  // tuple frees the names it already has and its empty slots do no harm.
  Ref tuple = own(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
  Py_ssize_t i = 0;
  for (const char* name : names) PyTuple_SET_ITEM(tuple.get(), i++, own(PyUnicode_InternFromString(name)).release());
  return tuple;
}

// For names that must exist: a missing one raises and ends the import. Names that may be missing
// go through py::attr_or_null instead.
Ref attr(PyObject* owner, const char* name) { return own(PyObject_GetAttrString(owner, name)); }

// torch.Tensor's attribute `name` when it is torch's own: a C descriptor (of `kind`) of one of
// the class's static bases, its C base class; null when it is anything else, a Python function
// put there before this import among them.
Ref stock_tensor_slot(PyObject* tensor_type, PyObject* name, PyTypeObject* kind) {
  // A replaced torch.Tensor need not be a class, and the cast below is valid only for one.
  if (!PyType_Check(tensor_type)) return Ref();
  auto* type = reinterpret_cast<PyTypeObject*>(tensor_type);
  // Searches the class and its bases and returns the raw, borrowed descriptor without binding it
  // or setting an error. An override on torch.Tensor itself is found before the base's own and
  // fails one of the tests below.
  PyObject* found = _PyType_Lookup(type, name);
  if (found == nullptr || !Py_IS_TYPE(found, kind)) return Ref();
  PyTypeObject* owner = PyDescr_TYPE(found);
  // The kind alone does not prove the origin: tuple.__getitem__ assigned to the class is a wrapper
  // descriptor too, but its owner, tuple, is no base of torch.Tensor.
  if (owner == type || (owner->tp_flags & Py_TPFLAGS_HEAPTYPE) != 0 || !PyType_IsSubtype(type, owner)) return Ref();
  return Ref::borrow(found);
}

// Every reference the state holds, in the order of its fields.
template <class Visit>
void for_each_ref(State& s, Visit&& visit) {
  // traverse and clear share this one list, so they cannot disagree. A new Ref field of State must
  // be added here, or the collector will not see cycles through it and clear will not drop it.
  // outputs_type has to stay first, as clear relies on it.
  for (Ref* field : {&s.outputs_type, &s.is_grad_enabled, &s.set_grad_enabled, &s.is_inference_mode_enabled,
                     &s.inference_mode, &s.is_autocast_enabled, &s.get_autocast_dtype, &s.autocast})
    visit(*field);
  for (StepAsideProbe& row : s.step_aside_probes)
    for (Ref* field : {&row.target, &row.args, &row.getter}) visit(*field);
  for (Ref* field : {&s.is_fwd_grad_enabled,
                     &s.set_fwd_grad_enabled,
                     &s.is_multithreading_enabled,
                     &s.set_multithreading_enabled,
                     &s.get_num_threads,
                     &s.set_num_threads,
                     &s.local_include_set,
                     &s.local_exclude_set,
                     &s.force_dispatch_keys,
                     &s.is_autocast_cache_enabled,
                     &s.set_autocast_dtype,
                     &s.other_autocast_devices,
                     &s.accelerator_modules,
                     &s.forward_worker,
                     &s.main_worker,
                     &s.tensor_type,
                     &s.tensor_view,
                     &s.tensor_getitem,
                     &s.tensor_ndim,
                     &s.tensor_is_nested,
                     &s.parameter_type,
                     &s.view_shape,
                     &s.cpu,
                     &s.full_slice,
                     &s.minus_one,
                     &s.thread_kwnames,
                     &s.autocast_kwnames,
                     &s.promises,
                     &s.function_mode_count,
                     &s.dispatch_mode_count,
                     &s.tracing_state,
                     &s.functorch_transform,
                     &s.stock_getter,
                     &s.stock_getter_code,
                     &s.getter_attribute})
    visit(*field);
}

}  // namespace

// Once a visit returns nonzero the remaining fields are passed over and that value is returned, as
// the collector's protocol asks. Empty fields are skipped, so a state that is only partly filled
// can be traversed.
int State::traverse(visitproc visit, void* arg) {
  int status = 0;
  for_each_ref(*this, [&](Ref& field) {
    if (status == 0 && field) status = visit(field.get(), arg);
  });
  return status;
}

// outputs_type goes first: state_of then refuses the state to code that a dropped reference runs.
void State::clear() {
  // The probe rows stay in their container with empty references, so clearing twice is harmless.
  for_each_ref(*this, [](Ref& field) { field = Ref(); });
}

// True only when the probe exists and answers false. A missing probe gives false, since nothing
// then shows that the feature is off; an error in the probe is passed on.
bool off(PyObject* probe) {
  if (probe == nullptr) return false;
  Ref answer = py::call(probe);
  return !py::truthy(answer.get());
}

// Same caution as in off, but the answer is judged by identity with None and not by its truth, so
// a state object that happens to be falsy still counts as tracing.
bool not_tracing(const State& s) {
  if (!s.tracing_state) return false;
  Ref state = py::call(s.tracing_state.get());
  return state.is_none();
}

// Runs once the module's namespace has torch and the configuration. An error partway leaves the
// later fields empty. The fields read with attr are required; those from stock_tensor_slot and
// py::attr_or_null may end up null and need a test before use.
void make_state(State& s, PyObject* torch, PyObject* traceable, PyObject* globals_module, PyObject* module_name) {
  // class _WorkerOutputs(list): __slots__ = ("modes", "errors")
  Ref bases = py::tuple_of({reinterpret_cast<PyObject*>(&PyList_Type)});
  // The slots give the list subclass two attributes and no __dict__, so setting any other
  // attribute on an instance raises.
  Ref slot_names = py::tuple_of({modes, errors});
  const Member members[] = {{"__slots__", slot_names.get()}};
  s.outputs_type = make_class("_WorkerOutputs", bases.get(), module_name, members);
  s.is_grad_enabled = attr(torch, "is_grad_enabled");
  s.set_grad_enabled = attr(torch, "set_grad_enabled");
  s.is_inference_mode_enabled = attr(torch, "is_inference_mode_enabled");
  s.inference_mode = attr(torch, "inference_mode");
  s.is_autocast_enabled = attr(torch, "is_autocast_enabled");
  s.get_autocast_dtype = attr(torch, "get_autocast_dtype");
  s.autocast = attr(torch, "autocast");

  // What threaded mode steps aside for, and what the workers take on.
  Ref torch_c = attr(torch, "_C");
  s.step_aside_probes = thread_state::step_aside_probes(torch);
  s.is_fwd_grad_enabled = attr(torch_c.get(), "_is_fwd_grad_enabled");
  s.set_fwd_grad_enabled = attr(torch_c.get(), "_set_fwd_grad_enabled");
  s.is_multithreading_enabled = attr(torch_c.get(), "_is_multithreading_enabled");
  s.set_multithreading_enabled = attr(torch_c.get(), "_set_multithreading_enabled");
  s.get_num_threads = attr(torch, "get_num_threads");
  s.set_num_threads = attr(torch, "set_num_threads");
  s.local_include_set = attr(torch_c.get(), "_dispatch_tls_local_include_set");
  s.local_exclude_set = attr(torch_c.get(), "_dispatch_tls_local_exclude_set");
  s.force_dispatch_keys = attr(torch_c.get(), "_ForceDispatchKeyGuard");
  s.is_autocast_cache_enabled = attr(torch, "is_autocast_cache_enabled");
  s.set_autocast_dtype = attr(torch, "set_autocast_dtype");
  Ref get_dtype = attr(torch, "get_autocast_dtype");
  s.other_autocast_devices = thread_state::other_autocast_devices(get_dtype.get());
  s.accelerator_modules = thread_state::accelerator_modules(torch);
  torch_c = Ref();

  s.tensor_type = attr(torch, "Tensor");
  // Each kind is the form CPython gives that sort of C member: a method descriptor for a named
  // method, a wrapper descriptor for a special method filled from a type slot, a getset descriptor
  // for a computed attribute. With the wrong kind the field would be null even on an untouched
  // torch.
  s.tensor_view = stock_tensor_slot(s.tensor_type.get(), names::view, &PyMethodDescr_Type);
  s.tensor_getitem = stock_tensor_slot(s.tensor_type.get(), names::dunder_getitem, &PyWrapperDescr_Type);
  s.tensor_ndim = stock_tensor_slot(s.tensor_type.get(), names::ndim, &PyGetSetDescr_Type);
  s.tensor_is_nested = stock_tensor_slot(s.tensor_type.get(), names::is_nested, &PyGetSetDescr_Type);
  Ref torch_nn = attr(torch, "nn");
  s.parameter_type = attr(torch_nn.get(), "Parameter");
  torch_nn = Ref();
  s.view_shape = attr(traceable, "view_shape");
  s.cpu = own(PyUnicode_InternFromString("cpu"));
  // slice(None, None, None), the object that `:` stands for in `entry[i, :]`.
  s.full_slice = own(PySlice_New(nullptr, nullptr, nullptr));
  s.minus_one = py::int_object(-1);
  // In a vectorcall the keyword values follow the positional ones in the order of this tuple, so
  // callers must lay out their values in the same order.
  s.thread_kwnames = kwnames({"target", "args", "kwargs"});
  s.autocast_kwnames = kwnames({"dtype", "enabled", "cache_enabled"});

  Ref cached_module = import_module("velmora._cached");
  s.promises = attr(cached_module.get(), "promises");
  // Read leniently, unlike the fields above: these are private names, and when one is missing the
  // import goes on with a null field, which off and not_tracing answer with false.
  Ref torch_probes = py::attr_or_null(torch, "_C");
  s.function_mode_count = py::attr_or_null(torch_probes.get(), "_len_torch_function_stack");
  s.dispatch_mode_count = py::attr_or_null(torch_probes.get(), "_len_torch_dispatch_stack");
  s.tracing_state = py::attr_or_null(torch_probes.get(), "_get_tracing_state");
  Ref functorch = py::attr_or_null(torch_probes.get(), "_functorch");
  s.functorch_transform = py::attr_or_null(functorch.get(), "peek_interpreter_stack");

  // The package's own getter of the forward function, while its body is `return self.<one name>`.
  Ref config_class = py::attr_or_null(globals_module, "Config");
  Ref getter = py::attr_or_null(config_class.get(), "get_nuv_forward_function");
  // This return and the next leave the three getter fields empty. They end the whole function, so
  // any field that must be set regardless belongs above this part.
  if (!getter || !PyFunction_Check(getter.get())) return;
  PyObject* code = PyFunction_GET_CODE(getter.get());
  const auto* co = reinterpret_cast<PyCodeObject*>(code);
  // co_names lists the globals and attributes that the code uses. `return self.x` has one, x;
  // `return torch.relu` has two, torch and relu, and is turned down. The single argument is self.
  if (PyTuple_GET_SIZE(co->co_names) != 1 || co->co_argcount != 1) return;
  // code and co are borrowed from the function, which stays alive because the state now owns it.
  // The code object is kept as well since a function's __code__ can be reassigned; comparing the
  // two shows whether the body is still the one examined here.
  s.stock_getter = std::move(getter);
  s.getter_attribute = Ref::borrow(PyTuple_GET_ITEM(co->co_names, 0));
  s.stock_getter_code = Ref::borrow(code);
}

}  // namespace velmora::clean
