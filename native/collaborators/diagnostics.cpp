// The walks' messages: asked of the configuration, formatted and printed as Python code would.
#include "collaborators/diagnostics.hpp"

#include "collaborators/config.hpp"
#include "core/ops.hpp"

namespace velmora::collab {

namespace {
const Name print_name{"print"};
}

bool verbose(const Namespace& ns) {
  Ref answer = ask(ns, get_extra_verbose);
  return py::truthy(answer.get());
}

void print(const Namespace& ns, PyObject* message) {
  Ref print_function = ns.lookup(print_name);
  py::call(print_function.get(), {message});
}

Ref formatted(const char* text, PyObject* arg) {
  Ref format = py::unicode(text);
  return py::remainder(format.get(), arg);
}

}  // namespace velmora::collab
