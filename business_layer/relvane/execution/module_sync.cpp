// A kernel asking for one module: answered from the cache, or asked of the
// workbook's add-in when the cache has no text for it.
#include "business_layer/relvane/relvane.hpp"

namespace relvane {

namespace {

// Answers a kernel's request for one module's text: a cached string goes straight back to the
// kernel as an update_module message, and anything else is asked of the workbook's add-in.
Task handle_kernel_request_module_sync(py::str client_id, py::dict message) {
  py::object module_name = get(message, K("module_name"));
  // Without a workbook_id in the message, the requesting client's id is used as the workbook.
  py::object workbook_id = get(message, K("workbook_id"), client_id);
  log_info(fmt("[Server] Kernel requesting module sync: {} for workbook: {}", shown(module_name), shown(workbook_id)));

  py::object manager = G(K("manager"));
  py::object code = call_method(manager, K("get_module"), workbook_id, module_name);
  // Only a non-empty str counts as cached: None, an empty string or any other type falls through
  // to asking the add-in.
  if (PyUnicode_Check(code.ptr()) && PyUnicode_GET_LENGTH(code.ptr()) > 0) {
    log_info(fmt("[Server] Sending cached module {} to kernel", shown(module_name)));
    py::dict update;
    set_item(update, K("type"), K("update_module"));
    set_item(update, K("module_name"), module_name);
    set_item(update, K("code"), code);
    co_await call_method(manager, K("send_message"), K("kernel"), workbook_id, update);
    co_return py::none();
  }

  log_info(fmt("[Server] Module {} not in cache, requesting from addin", shown(module_name)));
  py::dict request;
  set_item(request, K("type"), K("get_module_request"));
  set_item(request, K("module_name"), module_name);
  // This handler awaits only the send, not the add-in's reply.
  set_item(request, K("for_streaming"), Py_True);
  co_await call_method(manager, K("send_to_addin"), workbook_id, request);
  co_return py::none();
}

}  // namespace

// Exposes the handler to Python, taking client_id and message.
void define_module_sync_handler(Scope& m) {
  tv::def<&handle_kernel_request_module_sync>(m, "handle_kernel_request_module_sync", {"client_id", "message"});
}

}  // namespace relvane
