/*
 * Moves Python errors between the thread state and C++: it raises a formatted TypeError as a C++
 * exception, and takes the current exception out, or puts it back, as a single object on either
 * side of the 3.12 API change.
 */
#include "core/errors.hpp"

#include <cstdarg>
#include <new>

namespace velmora {

void raise_type_error(const char* format, ...) {
  va_list args;
  va_start(args, format);
  PyErr_FormatV(PyExc_TypeError, format, args);
  va_end(args);
  raise();
}

Ref fetch_error() {
#if PY_VERSION_HEX >= 0x030C0000
  return Ref::steal(PyErr_GetRaisedException());
#else
  PyObject* type;
  PyObject* value;
  PyObject* traceback;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return Ref();
  // The older API may hold a type with a bare value; normalizing makes the value a real instance,
  // which can then carry the traceback alone.
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return Ref::steal(value);
#endif
}

void restore_error(Ref exc) {
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exc.release());
#else
  PyObject* value = exc.release();
  if (value == nullptr) return;
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
  Py_INCREF(type);
  // PyErr_Restore steals all three references, hence the extra one on the type;
  // PyException_GetTraceback already returns a new one.
  PyErr_Restore(type, value, PyException_GetTraceback(value));
#endif
}

bool error_matches(PyObject* exc_type) noexcept { return PyErr_ExceptionMatches(exc_type) != 0; }

}  // namespace velmora
