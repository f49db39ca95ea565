// Interned names, made once at import, and the call-time lookup of module-level names.
#pragma once

#include "core/errors.hpp"

namespace velmora {

// An identifier the code uses by name. Every Name defined in a module registers itself at
// static-initialisation time; `Name::intern_all()` makes the Python strings at import.
class Name {
 public:
  explicit Name(const char* text) noexcept : text_(text), next_(head()) { head() = this; }
  Name(const Name&) = delete;
  Name& operator=(const Name&) = delete;

  PyObject* get() const noexcept { return str_; }
  operator PyObject*() const noexcept { return str_; }
  const char* text() const noexcept { return text_; }

  static void intern_all();

 private:
  static Name*& head() noexcept {
    static Name* first = nullptr;
    return first;
  }
  const char* text_;
  Name* next_;
  PyObject* str_ = nullptr;  // immortal for our purposes: owned by the registry, never freed
};

// A module namespace as Python code sees it: its dict, then the builtins.
class Namespace {
 public:
  Namespace() = default;
  Namespace(PyObject* globals, PyObject* builtins) noexcept : globals_(globals), builtins_(builtins) {}

  // `name` as an expression statement would read it now; NameError when unbound.
  Ref lookup(PyObject* name) const;
  PyObject* globals() const noexcept { return globals_; }

 private:
  PyObject* globals_ = nullptr;   // borrowed: the module dict outlives its functions' calls
  PyObject* builtins_ = nullptr;  // borrowed: the builtins dict, kept alive by the interpreter
};

// The names read in more than one file, each interned once.
namespace names {

// Python's own.
inline const Name dunder_init{"__init__"};
inline const Name dunder_name{"__name__"};
inline const Name dunder_class{"__class__"};
inline const Name dunder_dir{"__dir__"};
inline const Name dunder_getattribute{"__getattribute__"};
inline const Name dunder_getattr{"__getattr__"};
inline const Name dunder_getitem{"__getitem__"};
inline const Name super{"super"};

// torch's: the module and its classes, the methods of modules and tensors.
inline const Name torch{"torch"};
inline const Name nn{"nn"};
inline const Name Module{"Module"};
inline const Name Sequential{"Sequential"};
inline const Name ModuleList{"ModuleList"};
inline const Name forward{"forward"};
inline const Name register_buffer{"register_buffer"};
inline const Name device{"device"};
inline const Name dtype{"dtype"};
inline const Name view{"view"};
inline const Name ndim{"ndim"};
inline const Name is_nested{"is_nested"};
inline const Name to{"to"};
inline const Name clone{"clone"};

// The block, where the two modules meet: its class's name and the attributes the wrapper takes over.
inline const Name NUVLayer{"NUVLayer"};
inline const Name layer_array{"layer_array"};
inline const Name processor_array{"processor_array"};
inline const Name skip_weights{"skip_weights"};
inline const Name node_index{"node_index"};
inline const Name num_cycles{"num_cycles"};
inline const Name view_tuple{"view_tuple"};

}  // namespace names

}  // namespace velmora
