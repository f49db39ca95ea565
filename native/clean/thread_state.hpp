// torch's per-thread state, row by row (native/README.md has the table): what makes threaded
// mode step aside, what the caller hands its worker threads, and how a worker takes it on.
#pragma once

#include <vector>

#include "clean/state.hpp"

namespace velmora::clean::thread_state {

// What the module's state keeps of the table: the probes of the rows that make threaded mode
// step aside, the device types besides "cpu" that keep an autocast dtype, and the accelerator
// modules this torch has.
std::vector<StepAsideProbe> step_aside_probes(PyObject* torch);
Ref other_autocast_devices(PyObject* get_autocast_dtype);
Ref accelerator_modules(PyObject* torch);

// In the caller: whether threaded mode must run the workers here, in slot order, because
// threads would not see some state of this thread (or because this thread is a worker itself).
bool must_step_aside(const State& s);

// In the caller: the state the workers take on, as one tuple.
Ref capture(const State& s);

// In a worker: takes on the caller's captured state and gives it back as nested
// with-statements would, innermost first.
class Carried {
 public:
  explicit Carried(const State& s) noexcept : s_(s) {}
  Carried(const Carried&) = delete;
  Carried& operator=(const Carried&) = delete;

  void enter_all(PyObject* captured);
  // Leaves every mode entered. Each __exit__ sees the exception in flight, if any, and one that
  // an __exit__ raises takes its place; whatever is in flight at the end is raised.
  void leave();

 private:
  void enter_context(Ref manager);
  void set_autocast_dtype(PyObject* device, PyObject* dtype, Ref previous);
  void set_flag(const Ref& getter, const Ref& setter, PyObject* wanted);

  // A context manager to leave, or else setter(device, previous) (setter(previous) without a
  // device) to call.
  struct Undo {
    Ref manager;
    Ref setter;
    Ref device;
    Ref previous;
  };
  const State& s_;
  std::vector<Undo> undo_;
};

// Marks this thread as running one of forward's workers while it lives, so that a forward
// called inside the worker steps aside.
class InWorker {
 public:
  InWorker() noexcept;
  ~InWorker();
  InWorker(const InWorker&) = delete;
  InWorker& operator=(const InWorker&) = delete;
};

}  // namespace velmora::clean::thread_state
