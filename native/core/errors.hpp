// Errors: a C++ exception that only means "a Python error is set", turned back into a
// NULL return at the boundary where Python calls us.
#pragma once

#include <exception>
#include <new>

#include "core/ref.hpp"
#include "core/stack.hpp"

namespace velmora {

// Says only that a Python exception is set (the exception itself is in the thread state). It is
// no std::exception, so that no handler of C++ failures (boundary's, which reports a
// SystemError) can take it for one.
struct PythonError {};

// NOLINTNEXTLINE(bugprone-std-exception-baseclass): no std::exception on purpose, as said above.
[[noreturn]] inline void raise() { throw PythonError{}; }

// Checks a C API result that is a new reference.
inline Ref own(PyObject* p) {
  if (p == nullptr) raise();
  return Ref::steal(p);
}
// Checks a C API status result (-1 on error).
inline int check(int status) {
  if (status < 0) raise();
  return status;
}

[[noreturn]] void raise_type_error(const char* format, ...);

// The currently raised exception, taken out of the thread state (3.12 API with a 3.11 shim).
Ref fetch_error();
// Makes `exc` the raised exception again, consuming the reference.
void restore_error(Ref exc);

bool error_matches(PyObject* exc_type) noexcept;

// Runs `body` and turns our exceptions into the NULL-with-error-set convention. Nothing else
// is caught: the forced unwind that ends a thread at interpreter exit must go on (and not
// being noexcept lets it), or the process aborts.
template <class F>
PyObject* boundary(F&& body) {
  try {
    return body().release();
  } catch (const PythonError&) {
    return nullptr;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return nullptr;
  } catch (const std::exception& error) {
    PyErr_Format(PyExc_SystemError, "velmora: unexpected C++ exception: %s", error.what());
    return nullptr;
  }
}

// The same for a slot that reports with a status (a module's execution step): 0, or -1 with
// the exception set.
template <class F>
int status_boundary(F&& body) {
  PyObject* done = boundary([&] {
    body();
    return Ref::none();
  });
  if (done == nullptr) return -1;
  Py_DECREF(done);
  return 0;
}

// Holds one level of a recursive walk, so a cyclic or too deep graph raises RecursionError:
// at the interpreter's depth limit, or earlier when the thread's C stack runs short.
class RecursionGuard {
 public:
  explicit RecursionGuard(const char* where) {
    if (stack_nearly_exhausted()) {
      PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
      raise();
    }
    if (Py_EnterRecursiveCall(where) != 0) raise();
  }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
  ~RecursionGuard() {
    if (gil_held()) Py_LeaveRecursiveCall();
  }
};

}  // namespace velmora
