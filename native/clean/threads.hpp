// Threaded mode's threads: the output list shared with the workers, the threads made, started
// and joined, and the workers' exceptions raised in the caller.
#pragma once

#include "clean/state.hpp"

namespace velmora::clean {

// [None] * n; in threaded mode the list is of the carrier type, with the caller's per-thread
// state (`modes`) and one error slot per output (`errors`).
Ref new_outputs(const State& s, Py_ssize_t n, bool threaded);

// Thread(target=self.<worker>, args=(prefix..., *args), kwargs=kwargs), evaluated in that
// order with Thread read at call time.
Ref new_thread(const Frame& f, const State& s, PyObject* worker_name, std::initializer_list<PyObject*> prefix);

// Starts the threads of `threads` ({slot: thread}) in key order, then joins them in key order.
// If a start fails, the threads already started are joined before the exception propagates.
void start_and_join(PyObject* threads, Py_ssize_t count);

// A worker's exception, raised in the caller once every thread has been joined: the lowest
// slot's, as sequential mode would have raised it first.
void raise_worker_error(PyObject* outs);

}  // namespace velmora::clean
