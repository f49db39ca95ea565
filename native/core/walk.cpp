#include "core/walk.hpp"

#include "core/nn_fast.hpp"

namespace velmora::walk {

namespace {
const Name property{"property"};
const Name named_children_name{"named_children"};
const Name open_bracket{"["};
const Name close_bracket{"]"};
const Name dot{"."};

// The names type and object define. Both are immutable builtin types, so the set, made by the
// first module execution, stays right for the life of the process; asking it is cheaper than
// the interpreter's type lookup.
PyObject* type_names = nullptr;

// Whether the metaclass `meta` (or a base of it) defines `name`.
bool metaclass_defines(PyTypeObject* meta, PyObject* name) {
  if (meta != &PyType_Type) return _PyType_Lookup(meta, name) != nullptr;
  return check(PySet_Contains(type_names, name)) != 0;
}

// getattr(cls, name, None) for a class. A name that neither the class (through its MRO) nor
// its metaclass defines gives None at once when the metaclass keeps type's own lookup, the
// answer the interpreter reaches by way of an AttributeError.
// A plain function found on the class reads as itself (function.__get__ with no instance).
Ref class_attr_or_none(PyObject* cls, PyObject* name) {
  if (PyType_Check(cls) && PyUnicode_CheckExact(name) && Py_TYPE(cls)->tp_getattro == PyType_Type.tp_getattro &&
      !metaclass_defines(Py_TYPE(cls), name)) {
    PyObject* attr = _PyType_Lookup(reinterpret_cast<PyTypeObject*>(cls), name);
    if (attr == nullptr) return Ref::none();
    if (Py_IS_TYPE(attr, &PyFunction_Type)) return Ref::borrow(attr);
  }
  return py::getattr_or_none(cls, name);
}

}  // namespace

void init() {
  Ref names = own(PySet_New(nullptr));
  for (PyTypeObject* t : {&PyType_Type, &PyBaseObject_Type}) {
    Ref dict = own(PyObject_GetAttrString(reinterpret_cast<PyObject*>(t), "__dict__"));
    Ref keys = own(PyMapping_Keys(dict.get()));
    py::for_each(keys.get(), [&](PyObject* key) { check(PySet_Add(names.get(), key)); });
  }
  type_names = names.release();  // kept for the life of the process
}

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

MemberPath::MemberPath(PyObject* name_so_far, PyObject* member) : prefix_(name_so_far), member_(member) {
  if (!PyUnicode_CheckExact(name_so_far) || !PyUnicode_CheckExact(member)) {
    path_ = member_path(name_so_far, member);
    return;
  }
#if PY_VERSION_HEX < 0x030C0000
  if (PyUnicode_READY(name_so_far) < 0 || PyUnicode_READY(member) < 0) raise();
#endif
}

PyObject* MemberPath::get() {
  if (!path_) path_ = member_path(prefix_, member_);
  return path_.get();
}

bool MemberPath::matches(PyObject* entry) const {
#if PY_VERSION_HEX < 0x030C0000
  if (PyUnicode_READY(entry) < 0) raise();
#endif
  const Py_ssize_t n = PyUnicode_GET_LENGTH(prefix_);
  const Py_ssize_t total = n + 1 + PyUnicode_GET_LENGTH(member_);
  if (PyUnicode_GET_LENGTH(entry) != total || PyUnicode_READ_CHAR(entry, n) != '.') return false;
  const Py_ssize_t head = PyUnicode_Tailmatch(entry, prefix_, 0, n, -1);
  const Py_ssize_t tail = head == 1 ? PyUnicode_Tailmatch(entry, member_, n + 1, total, 1) : head;
  if (head < 0 || tail < 0) raise();
  return tail == 1;
}

bool MemberPath::in(PyObject* container) {
  if (!path_) {
    if (PyList_CheckExact(container) || PyTuple_CheckExact(container)) {
      PyObject** items = PySequence_Fast_ITEMS(container);
      const Py_ssize_t size = PySequence_Fast_GET_SIZE(container);
      Py_ssize_t i = 0;
      while (i < size && PyUnicode_CheckExact(items[i]) && !matches(items[i])) ++i;
      if (i == size) return false;
      if (PyUnicode_CheckExact(items[i])) return true;
    } else if ((PyAnySet_CheckExact(container) || PyDict_CheckExact(container)) && PyObject_Length(container) == 0) {
      return false;
    }
  }
  return py::contains(container, get());
}

bool is_class_property(const Namespace& ns, PyObject* obj, PyObject* member) {
  Ref class_attr = class_attr_or_none(py::type_of(obj), member);
  Ref property_type = ns.lookup(property);
  return py::isinstance(class_attr.get(), property_type.get());
}

bool is_torch_subclass(const Namespace& ns, PyObject* type, PyObject* kind) {
  Ref torch_nn = ns.lookup(nn);
  Ref cls = py::module_attr(torch_nn.get(), kind);
  return py::issubclass(type, cls.get());
}

Ref get_submodule(PyObject* net, PyObject* id) { return nn_fast::get_submodule(net, id); }

Ref pretrained_attr(const Frame& f) {
  if (f[0] == Py_None) return Ref::none();
  return py::getattr(f[0], f[1]);
}

Ref named_children(PyObject* net) { return py::call_method(net, named_children_name); }

}  // namespace velmora::walk
