/*
 * Checks an add-in's request id against the header's bounds, returning None when it may be kept
 * and echoed, or the refusal text that names the call and its client.
 */
#include "business_layer/relvane/execution/request_ids.hpp"

namespace relvane {

py::object refused_request_id(py::handle message_type, py::handle id, py::handle client_id) {
  PyObject* v = id.ptr();
  const char* why;
  if (PyUnicode_Check(v)) {
    // Length counts code points, so 256 characters pass and 257 are refused.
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

}  // namespace relvane
