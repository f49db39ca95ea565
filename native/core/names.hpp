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

}  // namespace velmora
