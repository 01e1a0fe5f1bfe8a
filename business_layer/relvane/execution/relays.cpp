// Relays between a workbook's add-in, its kernel and the IDE connections, and
// the kernel-control requests that act on the sender's own id. A workbook's
// add-in and kernel share the workbook id, so the other side is addressed by
// the sender's client id; the IDEs learn the workbook from "workbook_id".
#include "business_layer/relvane/execution/pending_calls.hpp"
#include "business_layer/relvane/relvane.hpp"
#include "business_layer/relvane/server/reader.hpp"

namespace relvane {

namespace {

bool is_type(py::handle type, const char* name) {
  return PyUnicode_Check(type.ptr()) && PyUnicode_CompareWithASCIIString(type.ptr(), name) == 0;
}

// An event's result and a stream's values carry their call's kernel id: they
// go to the connection that made the call, under its own id, or to nobody.
Route route_call_answer(py::handle workbook_id, py::handle message) {
  py::object type = get(message, K("type"));
  bool stream = is_type(type, "streaming_function_result");
  if (!stream && !is_type(type, "event_execution_result")) return Route::Relay;
  bool end = !stream || truthy(get(message, K("done"), Py_False)) || contains(message, K("error"));
  return route_kernel_answer(G(K("manager")), workbook_id, message, K("request_id"), end);
}

// ---------------------------------------------------------------- add-in side

Task handle_forward_to_kernel(py::str client_id, py::dict message) {
  co_await send_to(K("kernel"), client_id, message);
  co_return py::none();
}

Task handle_forward_to_addin(py::str client_id, py::dict message) {
  // A present "workbook_id" names the add-in whatever its value; a non-text
  // value is refused by send_message.
  py::object workbook_id = find(message, K("workbook_id"));
  co_await send_to(K("addin"), workbook_id ? workbook_id : client_id, message);
  co_return py::none();
}

Task handle_broadcast_to_ide(py::str, py::dict message) {
  co_await broadcast_to_ide(message);
  co_return py::none();
}

Task handle_execution_request(py::str client_id, py::dict message) {
  co_await send_to(K("kernel"), client_id, message);
  co_return py::none();
}

Task handle_spawn_kernel(py::str client_id, py::dict) {
  py::object manager = G(K("manager"));
  // What is sent for the kernel from now on waits for it.
  if (!call_method(manager, K("spawn_kernel"), client_id).is_none()) mark_kernel_starting(manager, client_id);
  co_return py::none();
}

Task handle_terminate_kernel(py::str client_id, py::dict) {
  call_method(G(K("manager")), K("terminate_kernel"), client_id);
  co_return py::none();
}

Task handle_excel_response(py::str client_id, py::dict message) {
  co_await send_to(K("kernel"), client_id, message);
  co_return py::none();
}

Task handle_sys_response(py::str client_id, py::dict message) {
  debug("[Server] Routing sys_response from addin {} to kernel", client_id);
  co_await send_to(K("kernel"), client_id, message);
  co_return py::none();
}

Task handle_event_config_response(py::str client_id, py::dict message) {
  set_item(message, K("workbook_id"), client_id);
  co_await call_method(G(K("manager")), K("send_to_ide"), message);
  co_return py::none();
}

// ---------------------------------------------------------------- kernel side

// An Office.js request of user code carries the id of the call it works for
// (taken out here: the add-in knows only its own ids). A request of a call
// whose add-in connection has gone is sent to no other: the object ids it
// names are that connection's, which a newer one counts afresh. So is one,
// with or without a call id, that was read while another connection (or none)
// was the workbook's (a release made outside any call, in a batch that began
// before a reload). The kernel is answered at once, so the user code fails
// instead of waiting; a release waits for no answer.
bool refuse_departed_request(py::handle manager, py::handle workbook_id, py::handle message) {
  py::object call_id = find(message, K("call_id"));
  if (call_id && PyDict_DelItem(message.ptr(), K("call_id")) < 0) throw py::error_already_set();
  py::object method = get(message, K("method"));
  py::object request_id = get(message, K("requestId"));
  if (!calling_connection(manager, workbook_id)) {
    debug("Dropped {} {} of kernel/{}: the add-in connection it was sent for has gone", shown(method),
          shown(request_id), workbook_id);
  } else if (!call_id || (!made_by_departed_addin(manager, workbook_id, call_id) &&
                          !registered_connection(manager, K("addin"), workbook_id).is_none())) {
    return false;
  } else {
    debug("Dropped {} {} of kernel/{} for call {}: the add-in connection that made the call has gone", shown(method),
          shown(request_id), workbook_id, shown(call_id));
  }
  if (is_type(method, "DEL")) return true;
  py::object kernel = registered_connection(manager, K("kernel"), workbook_id);
  if (kernel.is_none()) return true;
  py::dict error;
  set_item(error, K("message"), K("The workbook connection that made this call has gone"));
  py::dict answer;
  set_item(answer, K("type"), K("excel_response"));
  set_item(answer, K("kind"), K("response"));
  set_item(answer, K("requestId"), request_id);
  set_item(answer, K("ok"), Py_False);
  set_item(answer, K("error"), error);
  socket_send(kernel, answer);
  return true;
}

Task handle_kernel_to_addin(py::str client_id, py::dict message) {
  py::object manager = G(K("manager"));
  py::object kind = get(message, K("kind"));
  // A callable's answer, in the add-in's response envelope, is one connection's.
  if (is_type(kind, "response")) {
    if (route_kernel_answer(manager, client_id, message, K("requestId"), true) == Route::Drop) co_return py::none();
  } else if (is_type(kind, "request")) {
    if (refuse_departed_request(manager, client_id, message)) co_return py::none();
    // Workbook code waits for the add-in's answer: its reading must reach it.
    if (!is_type(get(message, K("method")), "DEL")) {
      py::object addin = registered_connection(manager, K("addin"), client_id);
      if (!addin.is_none()) awaits_office_answer_from(addin, get(message, K("requestId")));
    }
  } else if (!calling_connection(manager, client_id)) {
    debug("Dropped {} of kernel/{}: the add-in connection it was sent for has gone", get(message, K("type")),
          client_id);
    co_return py::none();
  }
  co_await call_method(manager, K("send_to_addin"), client_id, message);
  co_return py::none();
}

Task handle_kernel_to_ide(py::str client_id, py::dict message) {
  py::object given = get(message, K("workbook_id"));
  py::object workbook_id = truthy(given) ? given : py::object(client_id);
  set_item(message, K("workbook_id"), workbook_id);
  log_info(fmt("[BusinessLayer] Forwarded {} to IDE for workbook {}", get(message, K("type")), shown(workbook_id)));
  co_await broadcast_to_ide(message);
  co_return py::none();
}

Task handle_kernel_transfert(py::str client_id, py::dict message) {
  if (route_call_answer(client_id, message) == Route::Drop) co_return py::none();
  StreamSource stream(message, client_id);
  // The add-in's copy first; a failed send to it keeps the IDEs from getting one.
  co_await send_to(K("addin"), client_id, message);
  co_await broadcast_to_ide(message);
  co_return py::none();
}

}  // namespace

void define_addin_relays(Scope& m) {
  const std::vector<Param> params = {"client_id", "message"};
  tv::def<&handle_forward_to_kernel>(m, "handle_forward_to_kernel", params);
  tv::def<&handle_forward_to_addin>(m, "handle_forward_to_addin", params);
  tv::def<&handle_broadcast_to_ide>(m, "handle_broadcast_to_ide", params);
  tv::def<&handle_execution_request>(m, "handle_execution_request", params);
  tv::def<&handle_spawn_kernel>(m, "handle_spawn_kernel", params);
  tv::def<&handle_terminate_kernel>(m, "handle_terminate_kernel", params);
  tv::def<&handle_excel_response>(m, "handle_excel_response", params);
  tv::def<&handle_sys_response>(m, "handle_sys_response", params);
}

void define_event_config_relay(Scope& m) {
  tv::def<&handle_event_config_response>(m, "handle_event_config_response", {"client_id", "message"});
}

void define_kernel_relays(Scope& m) {
  const std::vector<Param> params = {"client_id", "message"};
  tv::def<&handle_kernel_to_addin>(m, "handle_kernel_to_addin", params);
  tv::def<&handle_kernel_to_ide>(m, "handle_kernel_to_ide", params);
  tv::def<&handle_kernel_transfert>(m, "handle_kernel_transfert", params);
}

}  // namespace relvane
