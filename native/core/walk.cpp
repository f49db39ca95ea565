#include "core/walk.hpp"

namespace velmora::walk {

namespace {
const Name property{"property"};
const Name named_children_name{"named_children"};
const Name get_submodule_name{"get_submodule"};
const Name open_bracket{"["};
const Name close_bracket{"]"};
const Name dot{"."};
}  // namespace

Ref child_path(PyObject* name_so_far, PyObject* id) {
  Ref path = py::add(name_so_far, open_bracket);
  Ref id_text = py::str(id);
  path = py::add(path.get(), id_text.get());
  return py::add(path.get(), close_bracket);
}

Ref member_path(PyObject* name_so_far, PyObject* member) {
  Ref path = py::add(name_so_far, dot);
  return py::add(path.get(), member);
}

bool is_class_property(const Namespace& ns, PyObject* obj, PyObject* member) {
  Ref class_attr = py::class_attr_or_none(py::type_of(obj), member);
  Ref property_type = ns.lookup(property);
  return py::isinstance(class_attr.get(), property_type.get());
}

bool is_torch_subclass(const Namespace& ns, PyObject* type, PyObject* kind) {
  Ref torch_nn = ns.lookup(nn);
  Ref cls = py::getattr(torch_nn.get(), kind);
  return py::issubclass(type, cls.get());
}

Ref get_submodule(PyObject* net, PyObject* id) { return py::call_method(net, get_submodule_name, {id}); }

Ref named_children(PyObject* net) { return py::call_method(net, named_children_name); }

}  // namespace velmora::walk
