#include "business_layer/relvane/execution/request_ids.hpp"

namespace relvane {

namespace {

constexpr Py_ssize_t kShownChars = 64;

// Whether an integer fits 64 bits; one that does not is as long as text can be.
bool fits_64_bits(PyObject* n) {
  int overflow = 0;
  long long value = PyLong_AsLongLongAndOverflow(n, &overflow);
  if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
  return overflow == 0;
}

}  // namespace

py::object refused_request_id(py::handle message_type, py::handle id, py::handle client_id) {
  PyObject* v = id.ptr();
  const char* why;
  if (PyUnicode_Check(v)) {
    if (PyUnicode_GET_LENGTH(v) <= kMaxRequestId) return py::none();
    why = "request id too long (max 256 characters)";
  } else if (v == Py_None || PyBool_Check(v) || PyFloat_CheckExact(v)) {
    return py::none();
  } else if (PyLong_CheckExact(v)) {
    if (fits_64_bits(v)) return py::none();
    why = "request id too large (max 64 bits)";
  } else {
    return fmt("{} of addin/{} refused: a request id must be text, a number, a truth value or null, not {}",
               message_type, client_id, Py_TYPE(v)->tp_name);
  }
  return fmt("{} of addin/{} refused: {}", message_type, client_id, why);
}

py::object shown_id(py::handle id) {
  PyObject* v = id.ptr();
  if (PyUnicode_Check(v)) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(v);
    if (n <= kMaxRequestId) return borrow(v);
    py::object start = steal(PyUnicode_Substring(v, 0, kShownChars));
    return fmt("{}\u2026 ({} characters)", start, n);
  }
  if (v == Py_None || PyBool_Check(v) || PyFloat_CheckExact(v) || (PyLong_CheckExact(v) && fits_64_bits(v)))
    return borrow(v);
  return fmt("<{}>", Py_TYPE(v)->tp_name);
}

}  // namespace relvane
