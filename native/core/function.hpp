// A function object that behaves like a Python function: name, qualname, module, doc,
// Python's own argument binding and TypeError texts, method binding through __get__,
// vectorcall, pickling by qualified name.
#pragma once

#include <span>

#include "core/names.hpp"

namespace velmora {

// The arguments of one call, bound to the parameters in their order.
struct Frame {
  PyObject* const* args;  // borrowed, one per named parameter
  PyObject* varargs;      // the *args tuple (borrowed), or nullptr when there is none
  PyObject* varkw;        // the **kwargs dict (borrowed), or nullptr when there is none
  const Namespace& ns;    // where the body resolves module-level names, like __globals__
  void* state = nullptr;  // the state of the module that made the function's type (its own
                          // code knows the type); unused by a module that keeps none

  PyObject* operator[](size_t i) const noexcept { return args[i]; }
};

using Body = Ref (*)(const Frame&);

// One row of a module's function table.
struct FunctionDef {
  const char* name;
  const char* qualname;
  const char* doc;
  std::span<const char* const> params;  // positional-or-keyword, no defaults
  const char* varargs = nullptr;        // name of the *args parameter, if any
  const char* varkw = nullptr;          // name of the **kwargs parameter, if any
  Body body = nullptr;
};

inline constexpr size_t max_params = 8;

// Whether `obj` is a function object made from `def` (so calling it runs our own code).
bool is_function_of(PyObject* obj, const FunctionDef& def) noexcept;

// The type of a module object's functions: each execution of a module makes its own, which
// keeps the module (and so its state) alive and hands each call that state.
Ref make_function_type(PyObject* module);

// Makes the function object for `def` of that type, resolving names in `ns` (whose globals it
// keeps alive).
Ref make_function(const FunctionDef& def, PyObject* type, PyObject* module_name, const Namespace& ns);

}  // namespace velmora
