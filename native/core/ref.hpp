// Ref: the one owner of a strong reference. Algorithm code never calls Py_DECREF itself.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <utility>

namespace velmora {

// Set by an atexit callback (see process::prepare), which runs before the interpreter starts to
// end daemon threads: until then every thread that runs our code holds the GIL.
inline std::atomic<bool> interpreter_exiting{false};

// Whether this thread holds the GIL. At interpreter exit CPython ends a daemon thread that
// asks for the GIL with pthread_exit, whose forced unwind runs our destructors without it.
inline bool gil_held() noexcept {
  if (!interpreter_exiting.load(std::memory_order_relaxed)) return true;
#if PY_VERSION_HEX >= 0x030D0000
  return PyThreadState_GetUnchecked() != nullptr;  // the thread's own, null while detached
#elif PY_VERSION_HEX >= 0x030C0000
  return _PyThreadState_UncheckedGet() != nullptr;
#else
  // 3.11 keeps one current thread state for the whole runtime: the GIL holder's.
  PyThreadState* holder = _PyThreadState_UncheckedGet();
  return holder != nullptr && holder->thread_id == PyThread_get_thread_ident();
#endif
}

class Ref {
 public:
  Ref() noexcept = default;
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
  // Dropping a reference can run a finalizer, and a finalizer can meet the forced unwind that
  // ends a thread at exit; letting it pass (noexcept(false)) keeps that from terminating.
  // NOLINTNEXTLINE(bugprone-unsafe-to-allow-exceptions): noexcept would make that unwind terminate.
  Ref& operator=(Ref&& other) noexcept(false) {
    if (this != &other) {
      PyObject* old = p_;
      p_ = other.p_;
      other.p_ = nullptr;
      Py_XDECREF(old);
    }
    return *this;
  }
  // Without the GIL (a thread ended at exit) the reference is left: the thread's other
  // objects are left the same way by the interpreter itself. noexcept(false) as operator= is, and
  // for the same reason.
  // NOLINTNEXTLINE(bugprone-unsafe-to-allow-exceptions): noexcept would make that unwind terminate.
  ~Ref() noexcept(false) {
    if (p_ != nullptr && gil_held()) Py_DECREF(p_);
  }

  // Takes over a reference the caller owns (a "new reference" of the C API).
  [[nodiscard]] static Ref steal(PyObject* p) noexcept { return Ref(p); }
  // Adds a reference of our own to an object somebody else owns.
  [[nodiscard]] static Ref borrow(PyObject* p) noexcept {
    Py_XINCREF(p);
    return Ref(p);
  }
  static Ref none() noexcept { return borrow(Py_None); }

  PyObject* get() const noexcept { return p_; }
  // Hands the reference to the caller, e.g. as the result of a C API slot.
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  bool is(PyObject* other) const noexcept { return p_ == other; }
  bool is_none() const noexcept { return p_ == Py_None; }

 private:
  explicit Ref(PyObject* p) noexcept : p_(p) {}
  PyObject* p_ = nullptr;
};

}  // namespace velmora
