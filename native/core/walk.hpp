// Steps both walks share: module paths, the class-property and torch type tests, the
// recursive call, and the loops over children and members that keep the failure note current.
#pragma once

#include "core/function.hpp"
#include "core/names.hpp"
#include "core/ops.hpp"
#include "core/walk_note.hpp"

namespace velmora::walk {

using names::Module;
using names::ModuleList;
using names::nn;
using names::Sequential;

// Captures what the walks' type tests share (process.cpp runs it once per process).
void init();

// name_so_far + "[" + str(id) + "]"
Ref child_path(PyObject* name_so_far, PyObject* id);
// name_so_far + "." + member
Ref member_path(PyObject* name_so_far, PyObject* member);

// name_so_far + "." + member, formed when first needed. Between two exact str the
// concatenation runs no code and cannot fail but for memory, so it may wait; otherwise it is
// formed at once, where the walk forms it.
class MemberPath {
 public:
  MemberPath(PyObject* name_so_far, PyObject* member);
  PyObject* get();
  // `path in container`. An exact list or tuple of exact str answers by comparing its entries
  // with the parts, as `in` compares them with the whole; an exact empty set, frozenset or
  // dict has nothing to compare.
  bool in(PyObject* container);

 private:
  bool matches(PyObject* entry) const;
  PyObject* prefix_;  // borrowed from the caller, as is member_
  PyObject* member_;
  Ref path_;
};

// isinstance(getattr(type(obj), member, None), property): the class is asked, so a property's
// getter never runs.
bool is_class_property(const Namespace& ns, PyObject* obj, PyObject* member);
// issubclass(type, nn.<kind>), with nn read at call time.
bool is_torch_subclass(const Namespace& ns, PyObject* type, PyObject* kind);
inline bool is_torch_kind(const Namespace& ns, PyObject* obj, PyObject* kind) {
  return is_torch_subclass(ns, py::type_of(obj), kind);
}

// net.get_submodule(id)
Ref get_submodule(PyObject* net, PyObject* id);

// The body of get_pretrained_nuv_attr(pretrained_dendrite, member), which both modules offer:
// None for a missing module, else getattr(pretrained_dendrite, member) with no default.
Ref pretrained_attr(const Frame& f);

// walk(child(), depth + 1, path, converted_list), the arguments evaluated from left to right
// after the caller has looked `walk` up.
template <class Child>
Ref descend(PyObject* walk, Child&& child, PyObject* depth, PyObject* path, PyObject* converted_list) {
  Ref sub = child();
  Ref one = py::int_object(1);
  Ref next_depth = py::add(depth, one.get());
  return py::call(walk, {sub.get(), next_depth.get(), path, converted_list});
}

Ref named_children(PyObject* net);

// for (submodule_id, child) in net.named_children(): body(submodule_id)
template <class Body>
void for_each_child(PyObject* net, WalkNote& note, Body&& body) {
  Ref children = named_children(net);
  py::for_each(children.get(), [&](PyObject* pair) {
    Ref submodule_id;
    Ref unused;
    py::unpack2(pair, submodule_id, unused);
    note.at_child(submodule_id.get());
    body(submodule_id.get());
    note.at_self();
  });
}

// for member in members: body(member)
template <class Body>
void for_each_member(PyObject* members, WalkNote& note, Body&& body) {
  py::for_each(members, [&](PyObject* member) {
    note.at_member(member);
    body(member);
    note.at_self();
  });
}

}  // namespace velmora::walk
