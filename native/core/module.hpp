// Building a module namespace at import: imports, classes made by their metaclass, functions.
#pragma once

#include <new>
#include <span>
#include <type_traits>

#include "core/function.hpp"

namespace velmora {

// `import name` (a dotted name gives the submodule itself, as `import a.b as c` does).
Ref import_module(const char* name);

// `from package import name`: the package's attribute, else sys.modules["package.name"],
// else an ImportError. For a name that is a submodule (`name_is_module`), that error is the
// import system's ModuleNotFoundError for "package.name"; otherwise it is the interpreter's
// "cannot import name" ImportError.
Ref import_from(const char* package, const char* name, PyObject* globals, bool name_is_module);

// A class made as a class statement makes it: the most derived metaclass of `bases`, its
// __prepare__ namespace, __module__ and __qualname__, then `members` in order.
struct Member {
  const char* name;
  PyObject* value;  // borrowed
};
Ref make_class(const char* name, PyObject* bases, PyObject* module_name, std::span<const Member> members);

// module.name = value
void bind(PyObject* module, const char* name, PyObject* value);

// Refuses to run in an interpreter other than the main one, as torch does. From 3.12 on the
// module's slots tell the import system so; 3.11 has no such slot.
void refuse_subinterpreter(PyObject* module);

// The state a module object keeps in its own memory (PEP 489), of a type that lists what it
// holds for the collector: `int traverse(visitproc, void*)` and `void clear()`.
template <class State>
State& module_state(PyObject* module) noexcept {
  return *static_cast<State*>(PyModule_GetState(module));
}

namespace detail {

// The state is made in the memory the import system has just zeroed for it, before the
// execution step runs, and so exists whenever the memory does.
template <class State>
int traverse_state(PyObject* module, visitproc visit, void* arg) {
  auto* state = static_cast<State*>(PyModule_GetState(module));
  return state != nullptr ? state->traverse(visit, arg) : 0;
}

template <class State>
int clear_state(PyObject* module) {
  if (auto* state = static_cast<State*>(PyModule_GetState(module))) state->clear();
  return 0;
}

// Cleared first, so that code a dropped reference runs finds no half-destroyed state.
template <class State>
void free_state(void* module) {
  if (auto* state = static_cast<State*>(PyModule_GetState(static_cast<PyObject*>(module)))) {
    state->clear();
    state->~State();
  }
}

}  // namespace detail

// The slots of a module initialised in phases, whose execution step is `Exec` (after the
// module's `State`, if it has one, is made). Neither module loads in a subinterpreter (torch
// itself runs in the main interpreter only), and both rely on the GIL (native/README.md says
// where).
template <void (*Exec)(PyObject*), class State>
int exec_slot(PyObject* module) {
  if constexpr (!std::is_void_v<State>) new (PyModule_GetState(module)) State();
  return status_boundary([module] { Exec(module); });
}

template <void (*Exec)(PyObject*), class State>
inline PyModuleDef_Slot phased_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_slot<Exec, State>)},
#if PY_VERSION_HEX >= 0x030C0000
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
#if PY_VERSION_HEX >= 0x030D0000
    {Py_mod_gil, Py_MOD_GIL_USED},
#endif
    {0, nullptr},
};

// The definition of such a module: with a `State`, each module object keeps one, traversed,
// cleared and destroyed with it; without, it asks for no per-module memory (m_size 0).
// importlib.reload leaves an extension module as it is (the import system runs a module's
// execution once per module object); an import after `del sys.modules[name]` makes a new module
// object, executed afresh, with a state of its own.
template <void (*Exec)(PyObject*), class State = void>
constexpr PyModuleDef phased_module(const char* name) noexcept {
  if constexpr (std::is_void_v<State>) {
    return {PyModuleDef_HEAD_INIT, name, nullptr, 0, nullptr, phased_slots<Exec, State>, nullptr, nullptr, nullptr};
  } else {
    return {PyModuleDef_HEAD_INIT,
            name,
            nullptr,
            sizeof(State),
            nullptr,
            phased_slots<Exec, State>,
            detail::traverse_state<State>,
            detail::clear_state<State>,
            detail::free_state<State>};
  }
}

}  // namespace velmora
