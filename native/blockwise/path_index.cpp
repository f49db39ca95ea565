/*
 * Mirrors a list of paths in a set, so the walk can test membership without scanning the list.
 * Live indexes form a per-thread chain from the innermost outward, and of() finds the one for a
 * given list. The set is used only while it matches the list; after any doubt, lookups go to the
 * list itself.
 */
#include "blockwise/path_index.hpp"

namespace velmora::blockwise {

namespace {
// The innermost live index of this thread (walks can nest through user code).
thread_local PathIndex* innermost = nullptr;
}  // namespace

PathIndex::PathIndex(PyObject* list) : list_(list), paths_(own(PySet_New(nullptr))), outer_(innermost) {
  // Only an exact, empty list can start valid, since the set starts empty too.
  valid_ = PyList_CheckExact(list) && PyList_GET_SIZE(list) == 0;
  innermost = this;
}

PathIndex::~PathIndex() { innermost = outer_; }

PathIndex* PathIndex::of(PyObject* list) noexcept {
  for (PathIndex* index = innermost; index != nullptr; index = index->outer_)
    if (index->list_ == list) return index;
  return nullptr;
}

bool PathIndex::contains(PyObject* path) {
  if (usable() && PyUnicode_CheckExact(path)) return check(PySet_Contains(paths_.get(), path)) != 0;
  // Searching the list may run a path's own comparison code, which could change the list, so the
  // index is given up for good.
  valid_ = false;
  return check(PySequence_Contains(list_, path)) != 0;
}

void PathIndex::appended(PyObject* list, PyObject* path) {
  if (!valid_) return;
  // With count_ at 2, the same list must now hold 3 items and item 2 must be this very path
  // object.
  const bool in_place = list == list_ && PyList_GET_SIZE(list_) == count_ + 1 &&
                        PyList_GET_ITEM(list_, count_) == path && PyUnicode_CheckExact(path);
  if (!in_place) {
    valid_ = false;
    return;
  }
  check(PySet_Add(paths_.get(), path));
  ++count_;
}

}  // namespace velmora::blockwise
