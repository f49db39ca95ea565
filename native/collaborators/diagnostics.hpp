// What the walks print: each message with the builtin print, only when the configuration's
// get_extra_verbose(), asked at that moment, is true.
#pragma once

#include "core/names.hpp"

namespace velmora::collab {

// The truth of pc.get_extra_verbose(), asked now.
bool verbose(const Namespace& ns);
// print(message), with `print` resolved as Python code resolves it.
void print(const Namespace& ns, PyObject* message);

// `if pc.get_extra_verbose(): print(m1); print(m2); ...`: the configuration is asked once, and
// each message is made by its builder just before it is printed.
template <class... Build>
void say(const Namespace& ns, Build&&... build) {
  if (!verbose(ns)) return;
  (
      [&] {
        Ref message = build();
        print(ns, message.get());
      }(),
      ...);
}

// text % arg
Ref formatted(const char* text, PyObject* arg);

}  // namespace velmora::collab
