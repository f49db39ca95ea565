// The note a failing walk adds to the exception that stops it: which module path it was at.
#pragma once

#include "core/errors.hpp"

namespace velmora {

// Tracks where one level of a walk is: the module itself, or one of its children or members.
// `attach()` adds "velmora: <walk> failed at module path '<path>'" to the raised exception,
// unless a deeper level already did; nothing else about the exception changes.
class WalkNote {
 public:
  WalkNote(const char* walk, PyObject* name_so_far) noexcept : walk_(walk), base_(name_so_far) {}

  void at_child(PyObject* id) { set(Step::child, id); }
  void at_member(PyObject* member) { set(Step::member, member); }
  void at_self() { set(Step::self, nullptr); }

  // Call with an exception raised; leaves it raised.
  void attach() const;

 private:
  enum class Step { self, child, member };
  void set(Step step, PyObject* key) {
    step_ = step;
    key_ = Ref::borrow(key);
  }
  Ref path() const;

  const char* walk_;
  PyObject* base_;  // borrowed: the walk's name_so_far argument
  Step step_ = Step::self;
  Ref key_;  // the child's name or member being handled
};

}  // namespace velmora
