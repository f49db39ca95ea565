/*
 * Builds the note that says where a walk stopped and adds it to the exception in flight. The
 * exception is set aside, its notes are searched for the shared prefix, and only when none has it
 * is the current path formatted and passed to `add_note`. The exception is then raised again,
 * whether or not the note could be added.
 */
#include "core/walk_note.hpp"

#include "core/ops.hpp"

namespace velmora {

namespace {

constexpr const char* note_prefix = "velmora: ";
constexpr Py_ssize_t longest_path = 300;  // a cyclic graph's path grows without bound

bool has_walk_note(PyObject* exc) {
  PyObject* notes = PyObject_GetAttrString(exc, "__notes__");
  // An exception has no `__notes__` until its first note is added, so a failed lookup counts as no
  // note.
  if (notes == nullptr) {
    PyErr_Clear();
    return false;
  }
  Ref owned = Ref::steal(notes);
  if (!PyList_Check(notes)) return false;
  Ref prefix = own(PyUnicode_FromString(note_prefix));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(notes); ++i) {
    PyObject* note = PyList_GET_ITEM(notes, i);
    // Direction -1 matches at the start of the note; an error result is not 1 and so counts as no
    // match.
    if (PyUnicode_Check(note) && PyUnicode_Tailmatch(note, prefix.get(), 0, PY_SSIZE_T_MAX, -1) == 1) return true;
  }
  return false;
}

}  // namespace

Ref WalkNote::path() const {
  if (step_ == Step::self) return Ref::borrow(base_);
  Ref key_text = py::str(key_.get());
  // With base "net" and key 0 a child gives "net[0]"; a member "conv" gives "net.conv".
  Ref text = step_ == Step::child ? own(PyUnicode_FromFormat("%S[%U]", base_, key_text.get()))
                                  : own(PyUnicode_FromFormat("%S.%U", base_, key_text.get()));
  return text;
}

void WalkNote::attach() const {
  Ref exc = fetch_error();
  if (!exc) return;
  try {
    if (!has_walk_note(exc.get())) {
      Ref where = path();
      Ref note;
      if (PyUnicode_Check(where.get()) && PyUnicode_GET_LENGTH(where.get()) == 0) {
        note = own(PyUnicode_FromFormat("%s%s failed at the root module", note_prefix, walk_));
      } else {
        if (PyUnicode_Check(where.get()) && PyUnicode_GET_LENGTH(where.get()) > longest_path) {
          Py_ssize_t n = PyUnicode_GET_LENGTH(where.get());
          // Keeps the end, nearest the failure: of 1000 characters, 700 to 999 remain, and "..."
          // makes 303.
          Ref tail = own(PyUnicode_Substring(where.get(), n - longest_path, n));
          where = own(PyUnicode_FromFormat("...%U", tail.get()));
        }
        note = own(PyUnicode_FromFormat("%s%s failed at module path %R", note_prefix, walk_, where.get()));
      }
      Ref add_note = own(PyUnicode_InternFromString("add_note"));
      py::call_method(exc.get(), add_note.get(), {note.get()});
    }
  } catch (const PythonError&) {
    PyErr_Clear();  // a note that cannot be added must not replace the walk's own error
  }
  restore_error(std::move(exc));
}

}  // namespace velmora
