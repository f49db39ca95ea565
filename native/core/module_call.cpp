#include "core/module_call.hpp"

#include <iterator>

#include "core/names.hpp"
#include "core/ops.hpp"
#include "core/type_cache.hpp"

namespace velmora::module_call {

namespace {

const Name call_name{"__call__"};
const Name getattribute_name{"__getattribute__"};
const Name call_impl_name{"_call_impl"};
const Name compiled_call_impl{"_compiled_call_impl"};
const Name forward_name{"forward"};
const Name torch_name{"torch"};
const Name c_name{"_C"};
const Name get_tracing_state{"_get_tracing_state"};
const Name backward_hooks{"_backward_hooks"};
const Name backward_pre_hooks{"_backward_pre_hooks"};
const Name forward_hooks{"_forward_hooks"};
const Name forward_pre_hooks{"_forward_pre_hooks"};
const Name global_backward_pre_hooks{"_global_backward_pre_hooks"};
const Name global_backward_hooks{"_global_backward_hooks"};
const Name global_forward_hooks{"_global_forward_hooks"};
const Name global_forward_pre_hooks{"_global_forward_pre_hooks"};

// The hook dicts _call_impl tests, on the module and in its module's globals.
const Name* const module_hooks[] = {&backward_hooks, &backward_pre_hooks, &forward_hooks, &forward_pre_hooks};
const Name* const global_hooks[] = {&global_backward_pre_hooks, &global_backward_hooks, &global_forward_hooks,
                                    &global_forward_pre_hooks};

// What the two frames read, in their order: _wrapped_call_impl's names, then the head of
// _call_impl's up to the call of forward when no hook is there.
constexpr const char* wrapped_names[] = {"_compiled_call_impl", "_call_impl"};
constexpr const char* call_impl_head[] = {"torch",
                                          "_C",
                                          "_get_tracing_state",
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

struct Stock {
  ternaryfunc tp_call = nullptr;           // nn.Module's call slot
  getattrofunc tp_getattro = nullptr;      // nn.Module's attribute slot
  PyObject* object_getattribute = nullptr;
  PyObject* wrapped = nullptr;             // nn.Module.__call__, that is _wrapped_call_impl
  PyObject* wrapped_code = nullptr;
  PyObject* call_impl = nullptr;           // nn.Module._call_impl
  PyObject* call_impl_code = nullptr;
};
// Captured at the first module execution, kept for the life of the process; null members
// keep the ordinary call.
Stock stock;
bool stock_captured = false;

bool names_start_with(PyObject* code, const char* const* names, size_t count) {
  PyObject* co_names = reinterpret_cast<PyCodeObject*>(code)->co_names;
  if (!PyTuple_Check(co_names) || PyTuple_GET_SIZE(co_names) < static_cast<Py_ssize_t>(count)) return false;
  for (size_t i = 0; i < count; ++i) {
    PyObject* name = PyTuple_GET_ITEM(co_names, static_cast<Py_ssize_t>(i));
    if (!PyUnicode_Check(name) || PyUnicode_CompareWithASCIIString(name, names[i]) != 0) return false;
  }
  return true;
}

// cls.__dict__[name] when it is a plain function, else null.
PyObject* own_function(PyObject* cls, const char* name) {
  PyObject* dict = reinterpret_cast<PyTypeObject*>(cls)->tp_dict;
  PyObject* value = dict != nullptr ? PyDict_GetItemString(dict, name) : nullptr;
  return value != nullptr && PyFunction_Check(value) ? value : nullptr;
}

// Whether instances of `type` go through nn.Module's own __call__ and read the attributes the
// frames read from their instance dict: no class attribute of those names but the stock ones.
bool stock_frames(PyTypeObject* type) {
  if (type->tp_call != stock.tp_call) return false;
  if (type->tp_getattro != PyObject_GenericGetAttr && type->tp_getattro != stock.tp_getattro) return false;
  if (_PyType_Lookup(type, getattribute_name) != stock.object_getattribute) return false;
  if (_PyType_Lookup(type, call_name) != stock.wrapped) return false;
  if (_PyType_Lookup(type, call_impl_name) != stock.call_impl) return false;
  if (_PyType_Lookup(type, compiled_call_impl) != Py_None) return false;
  for (const Name* name : module_hooks)
    if (_PyType_Lookup(type, name->get()) != nullptr) return false;
  return true;
}

Immortal<TypeCache<bool>> frames_cache;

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

// Whether the frames, run now on `module`, would find nothing compiled and nothing hooked,
// each answer read from a dict without running Python code.
bool nothing_hooked(PyObject* module) {
  PyObject** dict_ptr = _PyObject_GetDictPtr(module);
  if (dict_ptr == nullptr || *dict_ptr == nullptr || !PyDict_CheckExact(*dict_ptr)) return false;
  Ref dict = Ref::borrow(*dict_ptr);  // held, as the generic lookup holds it
  PyObject* compiled = entry(dict.get(), compiled_call_impl);
  if (compiled != nullptr && compiled != Py_None) return false;
  if (entry(dict.get(), call_impl_name) != nullptr) return false;
  for (const Name* name : module_hooks)
    if (!empty_hooks(entry(dict.get(), name->get()))) return false;
  PyObject* globals = PyFunction_GET_GLOBALS(stock.call_impl);
  if (!PyDict_CheckExact(globals)) return false;
  for (const Name* name : global_hooks)
    if (!empty_hooks(entry(globals, name->get()))) return false;
  return true;
}

// Whether a trace function or profiler would see the frames skipped.
bool frames_watched() {
  const PyThreadState* tstate = PyThreadState_Get();
  return tstate->c_tracefunc != nullptr || tstate->c_profilefunc != nullptr;
}

// torch._C._get_tracing_state(), with `torch` read from _call_impl's globals; false when that
// takes more than the usual reads.
bool not_tracing() {
  PyObject* torch = entry(PyFunction_GET_GLOBALS(stock.call_impl), torch_name);
  if (torch == nullptr) return false;
  Ref held = Ref::borrow(torch);
  Ref torch_c = py::getattr(held.get(), c_name);
  Ref probe = py::getattr(torch_c.get(), get_tracing_state);
  Ref state = py::call(probe.get());
  return !py::truthy(state.get());
}

}  // namespace

void init(PyObject* module_class) {
  if (stock_captured) return;
  stock_captured = true;
  auto* type = reinterpret_cast<PyTypeObject*>(module_class);
  PyObject* wrapped = own_function(module_class, "_wrapped_call_impl");
  PyObject* call_impl = own_function(module_class, "_call_impl");
  if (wrapped == nullptr || call_impl == nullptr || _PyType_Lookup(type, call_name) != wrapped) return;
  PyObject* wrapped_code = PyFunction_GET_CODE(wrapped);
  PyObject* call_impl_code = PyFunction_GET_CODE(call_impl);
  if (!names_start_with(wrapped_code, wrapped_names, std::size(wrapped_names)) ||
      !names_start_with(call_impl_code, call_impl_head, std::size(call_impl_head)))
    return;
  stock.tp_call = type->tp_call;
  stock.tp_getattro = type->tp_getattro;
  stock.object_getattribute = Py_NewRef(_PyType_Lookup(&PyBaseObject_Type, getattribute_name));
  stock.wrapped = Py_NewRef(wrapped);
  stock.wrapped_code = Py_NewRef(wrapped_code);
  stock.call_impl = Py_NewRef(call_impl);
  stock.call_impl_code = Py_NewRef(call_impl_code);
}

namespace {

// Whether module(*args, **kwargs) would only call forward.
bool only_forward_would_run(PyObject* module) {
  return stock.call_impl != nullptr && has_stock_frames(Py_TYPE(module)) &&
         PyFunction_GET_CODE(stock.wrapped) == stock.wrapped_code &&
         PyFunction_GET_CODE(stock.call_impl) == stock.call_impl_code && !frames_watched() &&
         nothing_hooked(module) && not_tracing();
}

}  // namespace

Ref call(PyObject* module, PyObject* args, PyObject* kwargs) {
  if (!only_forward_would_run(module)) return py::call(module, args, kwargs);
  Ref forward = py::getattr(module, forward_name);
  return py::call(forward.get(), args, kwargs);
}

}  // namespace velmora::module_call
