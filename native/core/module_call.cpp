#include "core/module_call.hpp"

#include <algorithm>
#include <iterator>

#include "core/calls.hpp"
#include "core/names.hpp"
#include "core/nn_fast.hpp"
#include "core/ops.hpp"
#include "core/type_cache.hpp"

namespace velmora::module_call {

bool frames_watched() {
  const PyThreadState* tstate = PyThreadState_Get();
  return tstate->c_tracefunc != nullptr || tstate->c_profilefunc != nullptr;
}

namespace {

const Name call_name{"__call__"};
const Name call_impl_name{"_call_impl"};
const Name compiled_call_impl{"_compiled_call_impl"};
const Name c_name{"_C"};
const Name get_tracing_state{"_get_tracing_state"};
const Name is_tracing{"_is_tracing"};
const Name backward_hooks{"_backward_hooks"};
const Name backward_pre_hooks{"_backward_pre_hooks"};
const Name forward_hooks{"_forward_hooks"};
const Name forward_pre_hooks{"_forward_pre_hooks"};
const Name global_backward_pre_hooks{"_global_backward_pre_hooks"};
const Name global_backward_hooks{"_global_backward_hooks"};
const Name global_forward_hooks{"_global_forward_hooks"};
const Name global_forward_pre_hooks{"_global_forward_pre_hooks"};
const Name functional_name{"F"};
const Name linear_name{"linear"};
const Name weight_name{"weight"};
const Name bias_name{"bias"};

// The hook dicts _call_impl tests, on the module and in its module's globals.
const Name* const module_hooks[] = {&backward_hooks, &backward_pre_hooks, &forward_hooks, &forward_pre_hooks};
const Name* const global_hooks[] = {&global_backward_pre_hooks, &global_backward_hooks, &global_forward_hooks,
                                    &global_forward_pre_hooks};

// What the two frames read, in their order: _wrapped_call_impl's names, then the head of
// _call_impl's up to the call of forward when no hook is there. Its third name is the tracing
// probe, which torch 2.15 renamed: `torch._C._get_tracing_state()` became `torch._C._is_tracing()`.
constexpr const char* wrapped_names[] = {"_compiled_call_impl", "_call_impl"};
constexpr size_t probe_index = 2;
constexpr const char* call_impl_head[] = {"torch",
                                          "_C",
                                          "",  // the probe, one of tracing_probes
                                          "_slow_forward",
                                          "forward",
                                          "_backward_hooks",
                                          "_backward_pre_hooks",
                                          "_forward_hooks",
                                          "_forward_pre_hooks",
                                          "_global_backward_pre_hooks",
                                          "_global_backward_hooks",
                                          "_global_forward_hooks",
                                          "_global_forward_pre_hooks"};
const Name* const tracing_probes[] = {&get_tracing_state, &is_tracing};

struct Stock {
  ternaryfunc tp_call = nullptr;       // nn.Module's call slot
  getattrofunc tp_getattro = nullptr;  // nn.Module's attribute slot
  PyObject* object_getattribute = nullptr;
  PyObject* wrapped = nullptr;  // nn.Module.__call__, that is _wrapped_call_impl
  PyObject* wrapped_code = nullptr;
  PyObject* call_impl = nullptr;  // nn.Module._call_impl
  PyObject* call_impl_code = nullptr;
  PyObject* tracing_probe = nullptr;   // the name of the torch._C function _call_impl calls
  PyObject* linear_forward = nullptr;  // nn.Linear.forward
  PyObject* linear_code = nullptr;
};
// Captured at the first module execution, kept for the life of the process; null members
// keep the ordinary call.
Stock stock;

bool names_start_with(PyObject* code, const char* const* names, size_t count) {
  PyObject* co_names = reinterpret_cast<PyCodeObject*>(code)->co_names;
  if (!PyTuple_Check(co_names) || PyTuple_GET_SIZE(co_names) < static_cast<Py_ssize_t>(count)) return false;
  for (size_t i = 0; i < count; ++i) {
    PyObject* name = PyTuple_GET_ITEM(co_names, static_cast<Py_ssize_t>(i));
    if (!PyUnicode_Check(name) || PyUnicode_CompareWithASCIIString(name, names[i]) != 0) return false;
  }
  return true;
}

// _call_impl's tracing probe when its names start as call_impl_head says, else null.
PyObject* call_impl_probe(PyObject* code) {
  PyObject* co_names = reinterpret_cast<PyCodeObject*>(code)->co_names;
  if (!PyTuple_Check(co_names) || PyTuple_GET_SIZE(co_names) < static_cast<Py_ssize_t>(std::size(call_impl_head)))
    return nullptr;
  PyObject* probe = nullptr;
  for (const Name* candidate : tracing_probes) {
    const char* head[std::size(call_impl_head)];
    std::ranges::copy(call_impl_head, head);
    head[probe_index] = candidate->text();
    if (names_start_with(code, head, std::size(head))) probe = candidate->get();
  }
  return probe;
}

// cls.__dict__[name] when it is a plain function, else null.
PyObject* own_function(PyObject* cls, const char* name) {
  PyObject* dict = reinterpret_cast<PyTypeObject*>(cls)->tp_dict;
  PyObject* value = dict != nullptr ? PyDict_GetItemString(dict, name) : nullptr;
  return value != nullptr && PyFunction_Check(value) ? value : nullptr;
}

// What nn.Linear.forward reads, in order: `return F.linear(input, self.weight, self.bias)`.
constexpr const char* linear_names[] = {"F", "linear", "weight", "bias"};

// Keeps nn.Linear.forward when its body is the one linear_forward computes.
void capture_linear(PyObject* linear_class) {
  PyObject* forward = own_function(linear_class, "forward");
  if (forward == nullptr) return;
  PyObject* code = PyFunction_GET_CODE(forward);
  const auto* co = reinterpret_cast<PyCodeObject*>(code);
  constexpr unsigned int star_parameters = CO_VARARGS | CO_VARKEYWORDS;
  if (co->co_argcount != 2 || co->co_kwonlyargcount != 0 ||
      (static_cast<unsigned int>(co->co_flags) & star_parameters) ||
      PyTuple_GET_SIZE(co->co_names) != static_cast<Py_ssize_t>(std::size(linear_names)) ||
      !names_start_with(code, linear_names, std::size(linear_names)))
    return;
  stock.linear_forward = Py_NewRef(forward);
  stock.linear_code = Py_NewRef(code);
}

// Whether instances of `type` go through nn.Module's own __call__ and read the attributes the
// frames read from their instance dict: no class attribute of those names but the stock ones.
bool stock_frames(PyTypeObject* type) {
  if (type->tp_call != stock.tp_call) return false;
  if (type->tp_getattro != PyObject_GenericGetAttr && type->tp_getattro != stock.tp_getattro) return false;
  if (_PyType_Lookup(type, names::dunder_getattribute) != stock.object_getattribute) return false;
  if (_PyType_Lookup(type, call_name) != stock.wrapped) return false;
  if (_PyType_Lookup(type, call_impl_name) != stock.call_impl) return false;
  if (_PyType_Lookup(type, compiled_call_impl) != Py_None) return false;
  return std::ranges::none_of(module_hooks,
                              [type](const Name* name) { return _PyType_Lookup(type, name->get()) != nullptr; });
}

constinit Immortal<TypeCache<bool>> frames_cache;

bool has_stock_frames(PyTypeObject* type) {
  TypeCache<bool>& cache = frames_cache.value;
  if (const bool* known = cache.find(type)) return *known;
  const bool answer = stock_frames(type);
  cache.store(type, answer);
  return answer;
}

// An empty dict or OrderedDict, whose truth the frames test.
bool empty_hooks(PyObject* hooks) {
  return hooks != nullptr && (PyDict_CheckExact(hooks) || Py_IS_TYPE(hooks, &PyODict_Type)) &&
         PyDict_GET_SIZE(hooks) == 0;
}

// dict[name] for an exact str key, or null with no error set.
PyObject* entry(PyObject* dict, PyObject* name) {
  PyObject* value = PyDict_GetItemWithError(dict, name);
  if (value == nullptr && PyErr_Occurred()) raise();
  return value;
}

// The instance dict, held as the generic lookup holds it; null when it is not a plain dict.
Ref plain_instance_dict(PyObject* module) {
  PyObject** dict_ptr = _PyObject_GetDictPtr(module);
  if (dict_ptr == nullptr || *dict_ptr == nullptr || !PyDict_CheckExact(*dict_ptr)) return Ref();
  return Ref::borrow(*dict_ptr);
}

// Whether _wrapped_call_impl, run now on `module`, would find nothing compiled and call the
// class's _call_impl, each answer read from the instance dict.
bool nothing_compiled(PyObject* module) {
  Ref dict = plain_instance_dict(module);
  if (!dict) return false;
  PyObject* compiled = entry(dict.get(), compiled_call_impl);
  if (compiled != nullptr && compiled != Py_None) return false;
  return entry(dict.get(), call_impl_name) == nullptr;
}

// Whether _call_impl, run now on `module`, would find no hook on it or in its module's globals,
// each answer read from a dict without running Python code.
bool nothing_hooked(PyObject* module) {
  Ref dict = plain_instance_dict(module);
  if (!dict) return false;
  for (const Name* name : module_hooks)
    if (!empty_hooks(entry(dict.get(), name->get()))) return false;
  PyObject* globals = PyFunction_GET_GLOBALS(stock.call_impl);
  if (!PyDict_CheckExact(globals)) return false;
  return std::ranges::all_of(global_hooks,
                             [globals](const Name* name) { return empty_hooks(entry(globals, name->get())); });
}

// torch._C._get_tracing_state() (torch._C._is_tracing() from torch 2.15), with `torch` read from
// _call_impl's globals; false when that takes more than the usual reads.
bool not_tracing() {
  PyObject* torch = entry(PyFunction_GET_GLOBALS(stock.call_impl), names::torch);
  if (torch == nullptr) return false;
  Ref held = Ref::borrow(torch);
  Ref torch_c = py::module_attr(held.get(), c_name);
  Ref probe = py::module_attr(torch_c.get(), stock.tracing_probe);
  Ref state = py::call(probe.get());
  return !py::truthy(state.get());
}

}  // namespace

void init(PyObject* module_class, PyObject* linear_class) {
  capture_linear(linear_class);
  auto* type = reinterpret_cast<PyTypeObject*>(module_class);
  PyObject* wrapped = own_function(module_class, "_wrapped_call_impl");
  PyObject* call_impl = own_function(module_class, "_call_impl");
  if (wrapped == nullptr || call_impl == nullptr || _PyType_Lookup(type, call_name) != wrapped) return;
  PyObject* wrapped_code = PyFunction_GET_CODE(wrapped);
  PyObject* call_impl_code = PyFunction_GET_CODE(call_impl);
  PyObject* probe = call_impl_probe(call_impl_code);
  if (!names_start_with(wrapped_code, wrapped_names, std::size(wrapped_names)) || probe == nullptr) return;
  stock.tp_call = type->tp_call;
  stock.tp_getattro = type->tp_getattro;
  stock.object_getattribute = Py_NewRef(_PyType_Lookup(&PyBaseObject_Type, names::dunder_getattribute));
  stock.wrapped = Py_NewRef(wrapped);
  stock.wrapped_code = Py_NewRef(wrapped_code);
  stock.call_impl = Py_NewRef(call_impl);
  stock.call_impl_code = Py_NewRef(call_impl_code);
  stock.tracing_probe = probe;  // an interned name, alive for the process
}

namespace {

// Whether module(*args, **kwargs) would only call forward: _wrapped_call_impl finds nothing
// compiled and calls _call_impl, which is not tracing, reads `forward` (a function of the class,
// so the read runs no code) and finds no hook. Every read is a plain dict entry.
bool only_forward_would_run(PyObject* module) {
  return stock.call_impl != nullptr && has_stock_frames(Py_TYPE(module)) &&
         PyFunction_GET_CODE(stock.wrapped) == stock.wrapped_code &&
         PyFunction_GET_CODE(stock.call_impl) == stock.call_impl_code && !frames_watched() &&
         nothing_compiled(module) && not_tracing() && nn_fast::class_function(module, names::forward) != nullptr &&
         nothing_hooked(module);
}

// F.linear(input, self.weight, self.bias), the body of torch's own nn.Linear.forward, when
// `function` is that function with its own code, called with one positional input, and every
// name the body reads is a plain dict entry: the same builtin on the same arguments, without
// the frame. Null, with no error set, when any of that does not hold.
Ref linear_forward(PyObject* function, PyObject* self, PyObject* args, PyObject* kwargs) {
  if (function != stock.linear_forward || PyFunction_GET_CODE(function) != stock.linear_code) return Ref();
  if (PyTuple_GET_SIZE(args) != 1 || (kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0)) return Ref();
  if (frames_watched()) return Ref();
  PyObject* globals = PyFunction_GET_GLOBALS(function);
  if (!PyDict_CheckExact(globals)) return Ref();
  PyObject* found = entry(globals, functional_name);
  if (found == nullptr) return Ref();
  Ref functional = Ref::borrow(found);
  found = py::module_dict_entry(functional.get(), linear_name);
  if (found == nullptr) return Ref();
  Ref linear = Ref::borrow(found);
  Ref weight = nn_fast::stock_attribute(self, weight_name);
  if (!weight) return Ref();
  Ref bias = nn_fast::stock_attribute(self, bias_name);
  if (!bias) return Ref();
  PyObject* stack[] = {PyTuple_GET_ITEM(args, 0), weight.get(), bias.get()};
  return own(PyObject_Vectorcall(linear.get(), stack, 3, nullptr));
}

// function(self, *args, **kwargs): what calling the bound method runs.
Ref run_forward(PyObject* function, PyObject* self, PyObject* args, PyObject* kwargs) {
  if (Ref result = linear_forward(function, self, args, kwargs)) return result;
  if (PyErr_Occurred()) raise();
  return py::call_with(function, {self}, args, kwargs);
}

}  // namespace

Ref call(PyObject* module, PyObject* args, PyObject* kwargs) {
  if (!only_forward_would_run(module)) return py::call(module, args, kwargs);
  Ref forward = Ref::borrow(nn_fast::class_function(module, names::forward));
  return run_forward(forward.get(), module, args, kwargs);
}

Ref call_forward(PyObject* module, PyObject* args, PyObject* kwargs) {
  if (PyObject* function = nn_fast::class_function(module, names::forward)) {
    Ref forward = Ref::borrow(function);
    return run_forward(forward.get(), module, args, kwargs);
  }
  return py::call_method_with(module, names::forward, {}, args, kwargs);
}

}  // namespace velmora::module_call
