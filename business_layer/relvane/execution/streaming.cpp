// Streaming worksheet functions: the add-in's start request is checked, the
// kernel's modules brought up to date and the call forwarded; results flow back
// through the kernel relays to the connection that started the stream, which
// alone can cancel it.
#include "business_layer/relvane/connection/credit.hpp"
#include "business_layer/relvane/dicts.hpp"
#include "business_layer/relvane/execution/call_flow.hpp"
#include "business_layer/relvane/execution/pending_calls.hpp"
#include "business_layer/relvane/execution/request_ids.hpp"

namespace relvane {

namespace {

Task _send_streaming_error(py::str client_id, py::str request_id, py::str error_msg) {
  co_await call_method(G(K("manager")), K("send_to_addin"), client_id, streaming_error(request_id, error_msg));
  co_return py::none();
}

Task handle_streaming_function_execution(py::str client_id, py::dict message) {
  py::object request_id = get(message, K("request_id"));
  py::object module_name = get(message, K("module_name"));
  py::object function_name = get(message, K("function_name"));
  py::object args = get(message, K("args"), py::list());

  // Without an id there is nothing to answer under.
  if (!truthy(request_id)) {
    log_warning(py::str("streaming_function_execution missing request_id"));
    co_return py::none();
  }

  py::object manager = G(K("manager"));
  const ConnectionTables tables(manager);
  py::object origin = calling_connection(tables, client_id);
  if (!origin) {
    debug("Dropped streaming_function_execution {} of addin/{}: its connection has been replaced",
          shown(request_id), client_id);
    co_return py::none();
  }

  py::object error = refused_request_id(K("streaming_function_execution"), request_id, client_id);
  if (error.is_none() && stream_of(manager, origin, request_id)) {
    // Its values and its cancel could not tell the two apart: the running one goes on.
    py::str text = fmt("A stream is already running under request_id {}", request_id);
    log_warning(text);
    co_await call_method(manager, K("send_to_addin"), client_id, streaming_error(request_id, text));
    co_return py::none();
  }
  if (error.is_none()) error = call_name_error("streaming_function_execution", module_name, function_name);
  if (!error.is_none()) {
    log_warning(error);
    co_await call(G(K("_send_streaming_error")), client_id, shown(request_id), error);
    co_return py::none();
  }

  // Known from now on, so that a cancel sent right after the start finds it.
  py::object kernel_id = new_kernel_id();
  record_kernel_call(manager, kernel_id, client_id, origin, request_id, true);
  bool sent = false;
  try {
    // A stream started while the workbook's kernel starts waits for it.
    if (py::object starting = kernel_starting(tables, client_id)) {
      py::object late = co_await wait_kernel_start(
          starting, fmt("streaming_function_execution {} of addin/{}", request_id, client_id));
      if (!late.is_none()) {
        // It never starts; a connection that has gone meanwhile forgot it.
        if (!find_kernel_call(manager, kernel_id, client_id, true))
          debug("Dropped streaming_function_execution {} of addin/{}: its connection has gone", request_id, client_id);
        else
          co_await call_method(manager, K("send_to_addin"), client_id, streaming_error(request_id, py::str(late)));
        co_return py::none();
      }
    }
    py::object failed;
    if (!code_already_synced(client_id)) {
      try {
        co_await call(G(K("full_code_sync")), client_id);
      } catch (py::error_already_set& e) {
        failed = sync_failure(client_id, e);
      }
    }
    if (failed) {
      find_kernel_call(manager, kernel_id, client_id, true);  // it never starts
      py::str text = fmt("Code synchronisation failed: {}", failed);
      co_await call(G(K("_send_streaming_error")), client_id, request_id, text);
      co_return py::none();
    }

    // Not sent for a connection that left meanwhile (its streams were
    // cancelled), nor kept without a kernel to run it.
    py::object kernel = tables.kernel(client_id);
    bool turn = !kernel.is_none() && has_room(origin) && has_room(kernel);
    if (!kernel.is_none() && !turn) turn = truthy(co_await call_turn(client_id, origin, kernel));
    Finally pass{[&] {
                   if (turn) pass_turn(kernel);
                 },
                 "the kernel's turn"};
    if (kernel.is_none() || !turn) {
      debug("Dropped streaming_function_execution {} of addin/{}: the workbook has no kernel connection", request_id,
            client_id);
    } else if (find_kernel_call(manager, kernel_id, client_id, false)) {
      py::dict execute = dict_of({{K("type"), K("execute_streaming_function")},
                                  {K("request_id"), kernel_id},
                                  {K("module_name"), module_name},
                                  {K("function_name"), function_name},
                                  {K("args"), args}});
      sent = true;
      socket_send(kernel, execute);
      debug("[TIMING] Forwarded to kernel: type={}, request_id={}", get(message, K("type")), request_id);
    } else {
      debug("Dropped streaming_function_execution {} of addin/{}: its connection has gone", request_id, client_id);
    }
  } catch (py::error_already_set& e) {
    find_kernel_call(manager, kernel_id, client_id, true);  // it never started
    throw;
  }
  if (!sent) find_kernel_call(manager, kernel_id, client_id, true);
  co_return py::none();
}

Task handle_cancel_streaming_function(py::str client_id, py::dict message) {
  py::object manager = G(K("manager"));
  py::object request_id = get(message, K("request_id"));
  py::object refused = refused_request_id(K("cancel_streaming_function"), request_id, client_id);
  if (!refused.is_none()) {
    log_warning(refused);
    co_return py::none();
  }
  // Only the connection that started a stream can stop it.
  py::object origin = calling_connection(manager, client_id);
  py::object kernel_id = origin ? stream_of(manager, origin, request_id) : py::object();
  if (!kernel_id) {
    debug("Dropped cancel_streaming_function {} of addin/{}: its connection runs no such stream", request_id,
          client_id);
    co_return py::none();
  }
  py::dict cancel;
  set_item(cancel, K("type"), K("cancel_streaming_function"));
  set_item(cancel, K("request_id"), kernel_id);
  co_await call_method(manager, K("send_message"), K("kernel"), client_id, cancel);
  co_return py::none();
}

}  // namespace

void define_streaming_handlers(Scope& m) {
  tv::def<&_send_streaming_error>(m, "_send_streaming_error", {"client_id", "request_id", "error_msg"});
  tv::def<&handle_streaming_function_execution>(m, "handle_streaming_function_execution", {"client_id", "message"});
  tv::def<&handle_cancel_streaming_function>(m, "handle_cancel_streaming_function", {"client_id", "message"});
}

}  // namespace relvane
