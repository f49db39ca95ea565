/*
 * Resolves the sibling module, its configuration object and `print` through the caller's namespace
 * on each call and keeps nothing, so a rebound `pc` or a replaced getter takes effect at the next
 * question.
 */
#include "collaborators/config.hpp"

#include "core/ops.hpp"

namespace velmora::collab {

namespace {
const Name print_name{"print"};
}

Ref configuration(const Namespace& ns) {
  Ref globals_module = ns.lookup(globals_velmora);
  return py::module_attr(globals_module.get(), pc);
}

Ref ask(const Namespace& ns, PyObject* getter) {
  Ref config = configuration(ns);
  return py::call_method(config.get(), getter);
}

bool verbose(const Namespace& ns) {
  Ref answer = ask(ns, get_extra_verbose);
  return py::truthy(answer.get());
}

void print(const Namespace& ns, PyObject* message) {
  Ref print_function = ns.lookup(print_name);
  py::call(print_function.get(), {message});
}

}  // namespace velmora::collab
