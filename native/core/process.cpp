// The one place that captures what lives for the whole process, step by step in order. A step
// runs once even when two threads import the package's modules at the same time.
#include "core/process.hpp"

#include <atomic>

#include "core/module.hpp"
#include "core/module_call.hpp"
#include "core/names.hpp"
#include "core/nn_fast.hpp"
#include "core/ops.hpp"
#include "core/tensor_dir.hpp"
#include "core/walk.hpp"

namespace velmora::process {

namespace {

// Runs a capture once per process. The first caller runs it; one that comes meanwhile waits,
// with the GIL released so that the first can go on, and then finds it made. A capture that
// fails is run again by the next caller. Code that the capture runs (a finalizer, say) and that
// imports a module of the package gets an ImportError instead of waiting for itself.
// Constant-initialised, so no static guard is waited on with the GIL held.
class Once {
 public:
  template <class Capture>
  void run(Capture&& capture) {
    if (done_.load(std::memory_order_acquire)) return;
    const unsigned long self = PyThread_get_thread_ident();
    if (owner_.load(std::memory_order_relaxed) == self) {
      PyErr_SetString(PyExc_ImportError,
                      "velmora: a module of the package imported while its first import is still capturing");
      raise();
    }
    lock();
    struct Release {
      Once& once;
      ~Release() {
        once.owner_.store(0, std::memory_order_relaxed);
        once.unlock();
      }
    } release_at_exit{*this};
    if (done_.load(std::memory_order_relaxed)) return;
    owner_.store(self, std::memory_order_relaxed);
    capture();
    done_.store(true, std::memory_order_release);
  }

 private:
#if PY_VERSION_HEX >= 0x030D0000
  // PyMutex_Lock detaches the thread state while it waits.
  void lock() { PyMutex_Lock(&mutex_); }
  void unlock() { PyMutex_Unlock(&mutex_); }
  PyMutex mutex_ = {};
#else
  // Every build before 3.13 has a GIL, which guards the lock's making.
  void lock() {
    if (lock_ == nullptr) lock_ = PyThread_allocate_lock();
    if (lock_ == nullptr) {
      PyErr_NoMemory();
      raise();
    }
    if (PyThread_acquire_lock(lock_, NOWAIT_LOCK)) return;
    PyThreadState* saved = PyEval_SaveThread();
    PyThread_acquire_lock(lock_, WAIT_LOCK);
    PyEval_RestoreThread(saved);
  }
  void unlock() { PyThread_release_lock(lock_); }
  PyThread_type_lock lock_ = nullptr;
#endif
  std::atomic<bool> done_{false};
  std::atomic<unsigned long> owner_{0};  // the thread running the capture, 0 when none
};

constinit Once prepared;
constinit Once torch_captured;

PyObject* note_exit(PyObject* /*self*/, PyObject* /*unused*/) {
  interpreter_exiting.store(true, std::memory_order_relaxed);
  Py_RETURN_NONE;
}

PyMethodDef note_exit_def = {"velmora_interpreter_exiting", note_exit, METH_NOARGS, nullptr};

// atexit.register(note_exit)
void register_exit_note() {
  Ref callback = own(PyCFunction_New(&note_exit_def, nullptr));
  Ref atexit = import_module("atexit");
  Ref register_name = py::unicode("register");
  py::call_method(atexit.get(), register_name.get(), {callback.get()});
}

}  // namespace

void prepare() {
  prepared.run([] {
    Name::intern_all();  // every Name, before any is read
    walk::init();
    register_exit_note();
  });
}

void capture_torch(PyObject* torch, PyObject* torch_nn) {
  torch_captured.run([&] {
    {
      // nn.Module's two call frames and nn.Linear.forward; then nn.Module's attribute hooks
      // and the containers' methods; then what decides Tensor.__dir__.
      Ref module_class = own(PyObject_GetAttrString(torch_nn, "Module"));
      Ref linear = own(PyObject_GetAttrString(torch_nn, "Linear"));
      module_call::init(module_class.get(), linear.get());
    }
    nn_fast::init(torch_nn);
    tensor_dir::init(torch);
  });
}

}  // namespace velmora::process
