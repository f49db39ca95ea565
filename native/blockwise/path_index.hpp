// A hash index of the paths in the converted_list that blockwise_network creates, so the
// walk's `sub_name in converted_list` does not scan a list that grows with the network.
#pragma once

#include "core/errors.hpp"

namespace velmora::blockwise {

// Lives for one blockwise_network call and indexes the list it creates. The index is used
// only while every change to the list is one the walk made itself: the list is an exact list
// of exact str entries that only the native walk has been handed. Once the list reaches any
// other code (a rebound optimize_module, say), or holds anything else, the walk goes back to
// the list's own `in` for the rest of the call.
class PathIndex {
 public:
  explicit PathIndex(PyObject* list);
  PathIndex(const PathIndex&) = delete;
  PathIndex& operator=(const PathIndex&) = delete;
  ~PathIndex();

  // The index of `list`, if this thread's walk made one for it.
  static PathIndex* of(PyObject* list) noexcept;

  // `path in list`, as the list would answer.
  bool contains(PyObject* path);
  // Records `list += [path]` just done; `list` is what the name was rebound to.
  void appended(PyObject* list, PyObject* path);
  // The list was handed to code other than the native walk.
  void escaped() noexcept { valid_ = false; }

 private:
  bool usable() const noexcept { return valid_ && PyList_GET_SIZE(list_) == count_; }
  PyObject* list_;  // borrowed: owned by the blockwise_network call this index lives in
  Ref paths_;       // a set of the entries
  Py_ssize_t count_ = 0;
  bool valid_ = true;
  PathIndex* outer_;
};

}  // namespace velmora::blockwise
