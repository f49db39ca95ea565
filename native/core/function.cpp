/*
 * Implements a Python callable type whose bodies are C++ functions described by `FunctionDef`
 * tables. `make_function_type` builds the type for a module, and `make_function` then creates
 * instances that pair a table with a namespace. A call enters at `function_vectorcall`, which
 * either hands the arguments straight to the body or has `bind_and_run` sort them into parameter
 * slots first. Either way the body gets a `Frame` of borrowed pointers plus the module state, and
 * its C++ exceptions become Python errors on the way out. The remaining slots and tables give the
 * object the binding, attributes and pickling of a plain Python function.
 */
#include "core/function.hpp"

#include <structmember.h>

#include <string>

namespace velmora {

namespace {

// The instance layout. `def` is not owned, so the table must outlive every function made from it.
// Entries of `params` beyond the table's parameter count stay null.
struct FunctionObject {
  PyObject_HEAD vectorcallfunc vectorcall;
  const FunctionDef* def;
  Namespace ns;
  PyObject* globals;  // owned: keeps `ns` valid
  PyObject* name;
  PyObject* qualname;
  PyObject* module;
  PyObject* doc;
  PyObject* dict;
  PyObject* weaklist;
  PyObject* params[max_params];  // the parameter names, for keyword binding
};

FunctionObject* as_function(PyObject* self) { return reinterpret_cast<FunctionObject*>(self); }

// The state of the module whose execution made the function's type (which holds the module), as
// CPython's own modules reach theirs from a type.
void* module_state(FunctionObject* f) noexcept { return PyType_GetModuleState(Py_TYPE(f)); }

// --- argument binding -------------------------------------------------------------------

// What precedes the i-th of `count` names in the interpreter's list of missing names.
const char* missing_separator(size_t i, size_t count) {
  if (i == 0) return "";
  if (count == 2) return " and ";
  return i + 1 == count ? ", and " : ", ";
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'": the interpreter's list of missing names.
Ref join_missing(PyObject* const* names, size_t count) {
  Ref text = own(PyUnicode_FromString(""));
  for (size_t i = 0; i < count; ++i) {
    const char* sep = missing_separator(i, count);
    text = own(PyUnicode_FromFormat("%U%s%R", text.get(), sep, names[i]));
  }
  return text;
}

// Expects at least one empty slot. The names are listed in parameter order, whatever order the
// keywords came in.
[[noreturn]] void raise_missing(const FunctionObject* f, PyObject* const* slots) {
  PyObject* missing[max_params];
  size_t count = 0;
  for (size_t i = 0; i < f->def->params.size(); ++i)
    if (slots[i] == nullptr) missing[count++] = f->params[i];
  Ref names = join_missing(missing, count);
  raise_type_error("%U() missing %zu required positional argument%s: %U", f->qualname, count, count == 1 ? "" : "s",
                   names.get());
}

// With two parameters and three values this reads "f() takes 2 positional arguments but 3 were
// given".
[[noreturn]] void raise_too_many(const FunctionObject* f, Py_ssize_t given) {
  size_t takes = f->def->params.size();
  raise_type_error("%U() takes %zu positional argument%s but %zd %s given", f->qualname, takes, takes == 1 ? "" : "s",
                   given, given == 1 ? "was" : "were");
}

// Returns the parameter's index, or -1 when no name matches. The first pass compares pointers,
// which is enough for interned keywords; the second compares text, for keywords built at run time.
Py_ssize_t find_param(const FunctionObject* f, PyObject* keyword) {
  const size_t n = f->def->params.size();
  for (size_t i = 0; i < n; ++i)
    if (f->params[i] == keyword) return static_cast<Py_ssize_t>(i);
  for (size_t i = 0; i < n; ++i) {
    int equal = PyUnicode_Compare(f->params[i], keyword);
    // -1 also means "sorts before", so only the error indicator tells a failed comparison from an
    // ordinary mismatch.
    if (equal == -1 && PyErr_Occurred()) raise();
    if (equal == 0) return static_cast<Py_ssize_t>(i);
  }
  return -1;
}

// Binds a call the way the interpreter binds one to `def f(a, b, *args, **kwargs)`, with its
// checks in its order: keywords first, then surplus positionals, then missing ones.
Ref bind_and_run(FunctionObject* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const FunctionDef& def = *f->def;
  const auto nparams = static_cast<Py_ssize_t>(def.params.size());
  // The slots hold borrowed references, kept alive by the caller's argument array for the length
  // of the call. Null marks a parameter that has no value yet.
  PyObject* slots[max_params] = {};
  const Py_ssize_t npositional = nargs < nparams ? nargs : nparams;
  for (Py_ssize_t i = 0; i < npositional; ++i) slots[i] = args[i];

  Ref varargs;
  if (def.varargs) {
    // With two parameters and five positional values this is a tuple of three, holding args[2] to
    // args[4]. With no surplus it is an empty tuple, not null, so a body that declares varargs can
    // rely on having one.
    varargs = nargs > nparams ? own(PyTuple_New(nargs - nparams)) : own(PyTuple_New(0));
    for (Py_ssize_t i = nparams; i < nargs; ++i)
      PyTuple_SET_ITEM(varargs.get(), i - nparams, Ref::borrow(args[i]).release());
  }
  Ref varkw;
  if (def.varkw) varkw = own(PyDict_New());

  const Py_ssize_t nkw = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
  for (Py_ssize_t j = 0; j < nkw; ++j) {
    PyObject* keyword = PyTuple_GET_ITEM(kwnames, j);
    // In the vectorcall layout the keyword values follow the positional ones, in the order of
    // `kwnames`.
    PyObject* value = args[nargs + j];
    Py_ssize_t index = find_param(f, keyword);
    if (index >= 0) {
      // A filled slot means the value came by position as well: f(1, a=2) ends here when `a` is
      // the first parameter.
      if (slots[index] != nullptr) raise_type_error("%U() got multiple values for argument '%S'", f->qualname, keyword);
      slots[index] = value;
    } else if (varkw) {
      check(PyDict_SetItem(varkw.get(), keyword, value));
    } else {
      raise_type_error("%U() got an unexpected keyword argument '%S'", f->qualname, keyword);
    }
  }
  // This waits until the keywords are done, so a call with both an unknown keyword and surplus
  // values reports the keyword.
  if (!def.varargs && nargs > nparams) raise_too_many(f, nargs);
  for (Py_ssize_t i = 0; i < nparams; ++i)
    if (slots[i] == nullptr) raise_missing(f, slots);

  // `varargs` and `varkw` own the collected values until the body returns; the frame only borrows
  // them, and sees null for whichever the table does not declare.
  Frame frame{slots, varargs.get(), varkw.get(), f->ns, module_state(f)};
  return def.body(frame);
}

// The entry point for calls. PyVectorcall_NARGS strips the flag bit that the interpreter may set
// in the count, and `boundary` keeps C++ exceptions from crossing into the interpreter's C code.
PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  FunctionObject* f = as_function(self);
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  const FunctionDef& def = *f->def;
  return boundary([&]() -> Ref {
    // The common call: every parameter by position, nothing else to bind.
    if (kwnames == nullptr && !def.varargs && !def.varkw && nargs == static_cast<Py_ssize_t>(def.params.size())) {
      // The caller's array already has the layout of the slots, so it serves as the frame's
      // arguments without a copy.
      Frame frame{args, nullptr, nullptr, f->ns, module_state(f)};
      return def.body(frame);
    }
    return bind_and_run(f, args, nargs, kwnames);
  });
}

// --- the type ---------------------------------------------------------------------------

int function_traverse(PyObject* self, visitproc visit, void* arg) {
  FunctionObject* f = as_function(self);
  // Each instance of a heap type owns a reference to its type, and the collector has to be told of
  // it to find cycles that run through the type and its module.
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(f->globals);
  Py_VISIT(f->dict);
  Py_VISIT(f->doc);
  Py_VISIT(f->module);
  return 0;
}

// Name, qualified name and parameter names are left in place, because the repr, the getters and
// the error texts use them without a null check. Deallocation drops them.
int function_clear(PyObject* self) {
  FunctionObject* f = as_function(self);
  Py_CLEAR(f->globals);
  Py_CLEAR(f->dict);
  Py_CLEAR(f->doc);
  Py_CLEAR(f->module);
  return 0;
}

void function_dealloc(PyObject* self) {
  FunctionObject* f = as_function(self);
  PyTypeObject* type = Py_TYPE(self);
  // Untracking comes first, so that a collection started by the releases below cannot visit a
  // half-emptied object. Weak references are cleared next, while the fields are still there.
  PyObject_GC_UnTrack(self);
  if (f->weaklist != nullptr) PyObject_ClearWeakRefs(self);
  function_clear(self);
  Py_CLEAR(f->name);
  Py_CLEAR(f->qualname);
  for (size_t i = 0; i < max_params; ++i) Py_CLEAR(f->params[i]);
  type->tp_free(self);
  // The type goes last: `tp_free` is read from it, and the instance's reference may be the one
  // that keeps it alive.
  Py_DECREF(type);
}

// A function stored in a class binds the instance it is read through, like `function`.
PyObject* function_get(PyObject* self, PyObject* obj, PyObject* /*type*/) {
  // Read through the class there is no instance, and the function itself comes back, so C.f(obj)
  // takes `obj` as its first argument.
  if (obj == nullptr || obj == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) {
  return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

// Pickled and deep-copied by reference: `__module__` plus the qualified name.
PyObject* function_reduce(PyObject* self, PyObject* /*unused*/) { return Py_NewRef(as_function(self)->qualname); }

PyObject* get_str_field(PyObject* field) { return Py_NewRef(field); }

// A null value means the attribute is being deleted, which is refused like a non-string. This
// keeps the field non-null for the getters.
int set_str_field(PyObject** field, PyObject* value, const char* what) {
  if (value == nullptr || !PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
    return -1;
  }
  // Py_SETREF stores the new value before releasing the old one, so code run by that release never
  // sees a dangling field.
  Py_SETREF(*field, Py_NewRef(value));
  return 0;
}

PyObject* get_name(PyObject* self, void* /*closure*/) { return get_str_field(as_function(self)->name); }
int set_name(PyObject* self, PyObject* v, void* /*closure*/) {
  return set_str_field(&as_function(self)->name, v, "__name__");
}
PyObject* get_qualname(PyObject* self, void* /*closure*/) { return get_str_field(as_function(self)->qualname); }
int set_qualname(PyObject* self, PyObject* v, void* /*closure*/) {
  return set_str_field(&as_function(self)->qualname, v, "__qualname__");
}

// "(self, original_module)", "(self, *args, **kwargs)": what inspect.signature() reads.
PyObject* get_text_signature(PyObject* self, void* /*closure*/) {
  const FunctionDef& def = *as_function(self)->def;
  std::string text = "(";
  auto add = [&text](const std::string& part) {
    // The text starts as "(", so a size above 1 means that a part is already there and a comma is
    // due.
    if (text.size() > 1) text += ", ";
    text += part;
  };
  for (const char* p : def.params) add(p);
  if (def.varargs) add(std::string("*") + def.varargs);
  if (def.varkw) add(std::string("**") + def.varkw);
  text += ')';
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyObject* get_globals(PyObject* self, void* /*closure*/) { return Py_NewRef(as_function(self)->globals); }

// The three offset entries are not ordinary attributes: type creation from a spec reads them to
// learn where the vectorcall pointer, the instance dict and the weak reference list lie.
PyMemberDef function_members[] = {
    {"__module__", T_OBJECT, offsetof(FunctionObject, module), 0, nullptr},
    {"__doc__", T_OBJECT, offsetof(FunctionObject, doc), 0, nullptr},
    {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
    {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
    {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weaklist), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyGetSetDef function_getset[] = {
    {"__name__", get_name, set_name, nullptr, nullptr},
    {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
    {"__text_signature__", get_text_signature, nullptr, nullptr, nullptr},
    {"__globals__", get_globals, nullptr, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_get)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_members, function_members},
    {Py_tp_getset, function_getset},
    {Py_tp_methods, function_methods},
    {0, nullptr},
};

// METHOD_DESCRIPTOR lets the interpreter call obj.f(x) as f(obj, x) without building a bound
// method, which holds only as long as `function_get` binds in just that way. Instantiation from
// Python is disallowed because only `make_function` fills in the fields.
PyType_Spec function_spec = {
    "velmora.function",
    sizeof(FunctionObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
        Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    function_slots,
};

}  // namespace

// The slot is compared first, since `def` may be read only once the layout is known to be ours.
// Tables are told apart by address, so an equal copy of `def` does not match.
bool is_function_of(PyObject* obj, const FunctionDef& def) noexcept {
  // Every module execution makes its own type from the one spec, so the slot tells ours.
  return Py_TYPE(obj)->tp_dealloc == function_dealloc && as_function(obj)->def == &def;
}

// Passing the module here ties it to the type, which is what lets `module_state` find its state
// during a call.
Ref make_function_type(PyObject* module) { return own(PyType_FromModuleAndSpec(module, &function_spec, nullptr)); }

Ref make_function(const FunctionDef& def, PyObject* type_object, PyObject* module_name, const Namespace& ns) {
  // `params`, `slots` and the list of missing names are all arrays of `max_params` entries, so
  // this check bounds every later loop over the parameters.
  if (def.params.size() > max_params) {
    PyErr_SetString(PyExc_SystemError, "velmora: too many parameters in a function table");
    raise();
  }
  if (!PyType_Check(type_object) || reinterpret_cast<PyTypeObject*>(type_object)->tp_dealloc != function_dealloc) {
    PyErr_SetString(PyExc_SystemError, "velmora: not a function type");
    raise();
  }
  auto* type = reinterpret_cast<PyTypeObject*>(type_object);
  // The allocation leaves the fields after the header unset. Each must hold a value or null before
  // tracking starts, because the collector may visit the object from then on, and because a
  // failure in the string creation below deallocates it half built.
  Ref self = own(reinterpret_cast<PyObject*>(PyObject_GC_New(FunctionObject, type)));
  FunctionObject* f = as_function(self.get());
  f->vectorcall = function_vectorcall;
  f->def = &def;
  // No constructor has run on this memory, so the namespace is constructed in place rather than
  // assigned.
  new (&f->ns) Namespace(ns);
  f->globals = Py_NewRef(ns.globals());
  f->name = nullptr;
  f->qualname = nullptr;
  f->module = Py_NewRef(module_name);
  f->doc = nullptr;
  f->dict = nullptr;
  f->weaklist = nullptr;
  for (size_t i = 0; i < max_params; ++i) f->params[i] = nullptr;
  PyObject_GC_Track(self.get());

  f->name = own(PyUnicode_InternFromString(def.name)).release();
  f->qualname = own(PyUnicode_InternFromString(def.qualname)).release();
  f->doc = own(PyUnicode_FromString(def.doc)).release();
  // Interning makes the pointer comparison in `find_param` succeed for keywords written out in
  // Python source, which are interned too.
  for (size_t i = 0; i < def.params.size(); ++i)
    f->params[i] = own(PyUnicode_InternFromString(def.params[i])).release();
  return self;
}

}  // namespace velmora
