// The wrapper's layer stack and processors, each read through the shortcuts of stock torch.nn.
#include "clean/layer_stack.hpp"

#include "clean/clean.hpp"
#include "core/nn_fast.hpp"
#include "core/ops.hpp"

namespace velmora::clean {

namespace {

// container[index] where index is a Python object, the int case through the shortcuts.
Ref item(PyObject* container, PyObject* index) {
  if (PyLong_CheckExact(index)) {
    int overflow = 0;
    const long long i = PyLong_AsLongLongAndOverflow(index, &overflow);
    if (overflow == 0) {
      if (PyList_CheckExact(container)) {
        const Py_ssize_t n = PyList_GET_SIZE(container);
        if (-n <= i && i < n) return Ref::borrow(PyList_GET_ITEM(container, i < 0 ? i + n : i));
      } else {
        return nn_fast::getitem(container, static_cast<Py_ssize_t>(i));
      }
    }
  }
  return py::getitem(container, index);
}

}  // namespace

Py_ssize_t layer_count(PyObject* self) {
  Ref layers = nn_fast::getattr(self, layer_array);
  return nn_fast::len(layers.get());
}

Ref layer_at(PyObject* self, PyObject* index) {
  Ref layers = nn_fast::getattr(self, layer_array);
  return item(layers.get(), index);
}

Ref processor_at(PyObject* self, PyObject* index) {
  Ref processors = nn_fast::getattr(self, processor_array);
  return item(processors.get(), index);
}

bool dendrite_processor_present(PyObject* self, PyObject* c) {
  Ref processor = processor_at(self, c);
  return py::ne(processor.get(), Py_None);
}

bool main_processor_present(const State& s, PyObject* self) {
  Ref processor = processor_at(self, s.minus_one.get());
  return !processor.is_none();
}

}  // namespace velmora::clean
