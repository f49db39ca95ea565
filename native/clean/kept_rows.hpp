// The weight rows a wrapper's cascade multiplies, kept between forward calls, and the facts
// under which a kept row may stand in for the torch calls that make it.
#pragma once

#include <memory>
#include <vector>

#include "clean/clean.hpp"

namespace velmora::clean {

// What a cascade's torch calls would show now.
struct Verdict {
  // A torch call on plain tensors runs torch's own code and nothing else: no torch function or
  // dispatch mode, no jit trace, no torch.func transform, no kernel registered from Python for
  // an aten operator at a key a CPU tensor reaches, and under grad mode no saved-tensor hook and
  // no anomaly mode (which captures Python stacks).
  bool torch_only = false;
  // And nobody would see the calls that make a weight row (`entry[i, :]`, `.view(shape)`,
  // `.to(device)`) left out: grad mode off, so nothing records or saves them, and no
  // forward-mode AD level, which would carry tangents through them.
  bool rows_unseen = false;
};
Verdict decide(const State& s);

// What the rows of one weight entry are made of, read from the entry: which storage (compared by
// identity with one that a record holds alive, so it cannot be recycled), where in it (offset,
// sizes, strides), its dtype, and its negative and conjugate bits.
struct EntryFacts {
  Ref offset, size, stride, dtype;
  bool negative = false, conjugate = false;

  static EntryFacts read(PyObject* entry);
  // Whether entry[i, :] takes a row rather than raising: two dimensions or more, i < size[0].
  bool has_row(Py_ssize_t i) const;
};

// What one wrapper keeps, as one forward call sees it. The kept rows are detached aliases of the
// views the exact steps made: tensors of their own over the weights' storage, which hold no
// reference to a user's tensor and change no use count, and are used only where nothing records
// them, so nothing a call returns reaches them. They live outside the wrapper (a registry in the
// module's state, keyed by the wrapper and dropped with it): state dicts, pickles, copies and
// `__dict__` never see them.
class KeptRows {
 public:
  KeptRows(const State& s, PyObject* wrapper) noexcept : s_(s), wrapper_(wrapper) {}
  KeptRows(const KeptRows&) = delete;
  KeptRows& operator=(const KeptRows&) = delete;

  // The row kept for input i of output k, for `entry` as it is now (`facts` read from it) and
  // viewed with `shape`; null when none is. Rows are kept on the CPU only.
  Ref find(Py_ssize_t k, Py_ssize_t i, PyObject* entry, const EntryFacts& facts, PyObject* shape);

  // Keeps row i of `entry` viewed with `shape`, after the exact steps made it for output k. The
  // row is made again from a detached alias of the entry, and the record from that alias: if
  // another thread replaces the entry's data meanwhile, the record still tells what its rows
  // were made from.
  void keep(Py_ssize_t k, Py_ssize_t i, PyObject* entry, PyObject* shape);

  // Python code may have run: the entry matched last is matched again.
  void forget() noexcept { matched_entry_ = nullptr; }

 private:
  struct Row;
  struct Entry;
  struct Wrapper;

  Wrapper* wrapper_rows(bool create);
  std::shared_ptr<Entry> entry_record(Py_ssize_t k, PyObject* entry, const EntryFacts& facts);

  const State& s_;
  PyObject* wrapper_;        // borrowed from the call
  Wrapper* rows_ = nullptr;  // the registry's record of the wrapper, once looked up; lives as long as it
  // The record that the entry of output matched_k_ matched, while no Python code has run.
  PyObject* matched_entry_ = nullptr;  // compared by identity only
  Py_ssize_t matched_k_ = 0;
  std::shared_ptr<Entry> matched_;
};

}  // namespace velmora::clean
