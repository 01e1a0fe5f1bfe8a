// A call's way to the kernel, and the answers that end it at once (see call_flow.hpp).
#include "business_layer/relvane/execution/call_flow.hpp"

#include "business_layer/relvane/connection/credit.hpp"
#include "business_layer/relvane/execution/pending_calls.hpp"

namespace relvane {

namespace {

// A non-text `type` gives False instead of an error, and the comparison is exact, so
// "Function_Execution" matches nothing.
bool is(py::handle type, const char* name) {
  return PyUnicode_Check(type.ptr()) && PyUnicode_CompareWithASCIIString(type.ptr(), name) == 0;
}

py::dict error_record(py::handle error_type, py::handle text) {
  py::dict error;
  set_item(error, K("type"), error_type);
  set_item(error, K("message"), text);
  return error;
}

}  // namespace

bool is_call_type(py::handle type) {
  return is(type, "function_execution") || is(type, "streaming_function_execution") ||
         is(type, "event_execution") || is(type, "python_function_call");
}

py::object call_refusal(py::handle type, py::handle request_id, py::handle workbook_id, py::handle error_type,
                        py::handle text, py::handle message) {
  if (!request_id) return py::none();  // absent: the add-in knows the call by no id
  // Answers carry the bounded form, while the stream check below looks at the raw id.
  py::object id = shown(request_id);
  py::dict answer;
  if (is(type, "function_execution")) {
    set_item(answer, K("type"), K("function_execution_result"));
    set_item(answer, K("request_id"), id);
    set_item(answer, K("status"), K("error"));
    set_item(answer, K("error"), error_record(error_type, text));
    set_item(answer, K("logs"), K(""));
  } else if (is(type, "streaming_function_execution")) {
    // A stream's values and end go out under text ids only.
    if (!PyUnicode_Check(request_id.ptr()) || !truthy(request_id)) return py::none();
    return streaming_error(id, text);
  } else if (is(type, "event_execution")) {
    set_item(answer, K("type"), K("execution_error"));
    set_item(answer, K("success"), Py_False);
    set_item(answer, K("error"), error_record(error_type, text));
    set_item(answer, K("request_id"), id);
    set_item(answer, K("workbook_id"), workbook_id);
    // Each name is taken from the call and shown bounded; with no call given, both are empty text.
    for (PyObject* key : {K("module_name"), K("function_name")})
      set_item(answer, key, message ? shown(get(message, key, K(""))) : borrow(K("")));
  } else if (is(type, "python_function_call")) {
    py::dict error;
    set_item(error, K("message"), text);
    set_item(answer, K("kind"), K("response"));
    set_item(answer, K("requestId"), id);
    set_item(answer, K("ok"), Py_False);
    set_item(answer, K("error"), error);
  } else {
    return py::none();
  }
  return answer;
}

// Waits on the origin first, then on the kernel. After both waits it checks again that each
// connection is still the workbook's before reporting True.
Task call_turn(py::object workbook_id, py::object origin, py::object kernel) {
  py::object manager = G(K("manager"));
  if (!origin.is_none() && !has_room(origin)) {
    // The origin's turn is only waited for: it is passed on at once, so this call never holds it
    // while it waits for the kernel.
    if (truthy(co_await take_turn(origin))) pass_turn(origin);
  }
  if (!has_room(kernel) && !truthy(co_await take_turn(kernel))) co_return py::bool_(false);
  // Either may have gone while the call waited.
  if (registered_connection(manager, K("kernel"), workbook_id).is(kernel) &&
      (origin.is_none() || is_current_addin(manager, workbook_id, origin)))
    co_return py::bool_(true);
  // Hands the kernel's turn on when the call cannot go, so the next waiting call is not blocked.
  pass_turn(kernel);
  co_return py::bool_(false);
}

}  // namespace relvane
