// One call per WebSocket connection: turn away bad clients, register, start the
// on-connect work, ping, have the connection's reader (reader.hpp) read it, and
// clean up however the reading ends.
#include <memory>
#include <optional>

#include "business_layer/relvane/connection/kernels.hpp"
#include "business_layer/relvane/execution/pending_calls.hpp"
#include "business_layer/relvane/relvane.hpp"
#include "business_layer/relvane/server/reader.hpp"
#include "business_layer/relvane/server/replacement.hpp"

namespace relvane {

namespace {

py::object on_connect_work(const std::string& client_type) {
  if (client_type == "addin") return G(K("on_addin_coonection"));
  if (client_type == "ide") return G(K("on_ide_connection"));
  if (client_type == "kernel") return G(K("on_kernel_connection"));
  return py::none();
}

py::dict workbook_message(PyObject* type, py::handle workbook_id) {
  py::dict message;
  set_item(message, K("type"), type);
  set_item(message, K("workbook_id"), workbook_id);
  return message;
}

// True for the errors a send raises when its peer has gone: the framework's
// disconnect, the WebSocket library's closed connection, a reset socket, or a
// send after the server has seen the close.
bool is_gone(const py::error_already_set& e) {
  static PyObject* closed = [] {
    PyObject* found = nullptr;
    if (PyObject* module = PyImport_ImportModule("websockets.exceptions")) {
      found = PyObject_GetAttrString(module, "ConnectionClosed");
      Py_DECREF(module);
    }
    if (!found) PyErr_Clear();
    return found;
  }();
  return e.matches(G(K("WebSocketDisconnect")).ptr()) || (closed && e.matches(closed)) ||
         e.matches(PyExc_OSError) || e.matches(PyExc_RuntimeError);
}

// A client's connect work, whose failure would otherwise leave no trace: a
// workbook whose connect work ended early has no kernel, and its calls go
// unanswered. A client that left meanwhile is no failure.
Task connect_work(py::object work, py::object websocket, py::str client_type, py::str client_id) {
  try {
    co_await call(work, websocket, client_type, client_id);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;  // cancelled: the client has gone
    if (is_gone(e))
      debug("Connect work of {}/{} ended: the client has gone ({})", client_type, client_id, e.value());
    else
      log_error_with_traceback(fmt("Error in the connect work of {}/{}: {}", client_type, client_id, e.value()),
                               e.value());
  }
  co_return py::none();
}

// A workbook's kernel connection has gone: it ended, or a newer one took its
// place. The calls sent over it will never be answered, so they leave the
// pending table at once; a paused kernel keeps its connection and its calls.
// The add-in is told unless the master is stopping.
Task kernel_departed(py::object manager, py::str workbook_id, bool tell_addin) {
  drop_pending_calls_of(manager, workbook_id, "The workbook's kernel has disconnected");
  if (registered_connection(manager, K("addin"), workbook_id).is_none()) forget_departures(manager, workbook_id);
  if (!tell_addin) co_return py::none();
  try {
    co_await call_method(manager, K("send_message"), K("addin"), workbook_id,
                         workbook_message(K("kernel_disconnected"), workbook_id));
  } catch (py::error_already_set& e) {
    // The add-in often leaves in the same moment (the workbook closes, the
    // master stops): a notice that nobody is left to read is no error.
    if (!is_gone(e)) throw;
    debug("Departure notice for {} dropped: the add-in has gone", workbook_id);
  }
  co_return py::none();
}

// The workbook's add-in has gone: its kernel process is ended. The kernel's
// connection, open until the process has died, is forgotten once it has: an
// add-in that returns meanwhile waits for that and then starts a kernel of its
// own, and the old connection's close, whenever it comes, is no news to it.
void end_kernel_of_departed_addin(py::handle manager, py::handle workbook_id) {
  py::object process = get(as_dict(attr(manager, K("kernel_processes")), "kernel_processes"), workbook_id);
  py::object connection = call_method(manager, K("get_connection"), K("kernel"), workbook_id);
  call_method(manager, K("terminate_kernel"), workbook_id);
  if (process.is_none()) return;  // a kernel the master did not start is not its to end
  if (!connection.is_none()) forget_kernel_connection_once_ended(manager, workbook_id, process, connection);
}

Task websocket_endpoint(py::object websocket, py::str client_type, py::str client_id) {
  const std::string type = client_type;
  if (type != "addin" && type != "ide" && type != "kernel" && type != "inspector") {
    co_await attr(websocket, K("close"))("code"_a = 4001, "reason"_a = "Invalid client type");
    co_return py::none();
  }
  py::tuple verdict = call(G(K("validate_client_id")), client_id);
  if (!truthy(verdict[0])) {
    co_await attr(websocket, K("close"))("code"_a = 4002,
                                         "reason"_a = py::str("Invalid client ID: ") + py::str(verdict[1]));
    co_return py::none();
  }
  py::object name = get(attr(websocket, K("query_params")), K("name"), K(""));
  py::object manager = G(K("manager"));

  std::shared_ptr<Reader> reader;
  bool pinged = false;
  // The reading ends with the client's departure, a frame it refuses or
  // another error; the cleanup below runs in every case.
  std::optional<py::error_already_set> failure;
  bool interrupted = false;  // cancelled: clean up without waiting on sends
  try {
    // The ping is the first message the client gets. Its send waits for the
    // server's handshake to finish, and a send started by another task in that
    // wait could overtake it: nobody can reach the socket before it is
    // registered, so the ping goes out between accepting and registering.
    co_await call_method(websocket, K("accept"));
    py::dict ping;
    set_item(ping, K("type"), K("ping"));
    try {
      co_await call_method(websocket, K("send_json"), ping);
    } catch (py::error_already_set& e) {
      // A client that left right after its handshake: a departure like any
      // other, though never registered.
      if (!is_gone(e)) throw;
      py::object disconnect = G(K("WebSocketDisconnect"));
      PyErr_SetObject(disconnect.ptr(), call(disconnect, py::int_(1006)).ptr());
      throw py::error_already_set();
    }
    pinged = true;
    py::object displaced = call_method(manager, K("get_connection"), client_type, client_id);
    co_await call_method(manager, K("connect"), client_type, client_id, websocket, name);
    log_info(fmt("Client connected: {}/{} (name: {})", client_type, client_id, shown(name)));
    // A workbook's kernel is judged by the keep-alive alone, and its add-in is
    // never closed for the answers that pile up for it.
    if (type == "kernel") set_closable(websocket, Closable::ForNothing);
    if (type == "addin") set_closable(websocket, Closable::NotForBacklog);
    // A kernel connection that this one replaces has gone as far as its workbook is concerned.
    if (type == "kernel" && !displaced.is_none() && !displaced.is(websocket)) {
      cancel_streams_over(manager, client_id, displaced);
      co_await kernel_departed(manager, client_id, true);
    }
    if ((type == "addin" || type == "ide") && !displaced.is_none() && !displaced.is(websocket))
      close_replaced_connection(manager, client_type, client_id, displaced);
    // Seen by the tasks created from here on, which copy this task's context.
    reader = Reader::open(websocket, client_type, client_id);
    py::object work = on_connect_work(type);
    if (!work.is_none())
      reader->track(call_method(call_method(G(K("asyncio")), K("get_running_loop")), K("create_task"),
                                tv::as_awaitable(connect_work(std::move(work), websocket, client_type, client_id))));
    co_await Reader::read(reader);
    if (const std::optional<Refusal>& refusal = reader->refusal()) {
      log_warning(fmt("Closing {}/{} with code {}: {}", client_type, client_id, refusal->code, refusal->what));
      // The close must not queue behind data the client has yet to take, and
      // no message may start before it: the frames of one partly written may
      // only be followed by the close.
      stop_sending(websocket);
      try {
        co_await attr(websocket, K("close"))("code"_a = refusal->code, "reason"_a = refusal->reason);
      } catch (py::error_already_set& e) {
        if (!is_gone(e)) throw;  // it left meanwhile: the departure is the same
      }
    }
  } catch (py::error_already_set& e) {
    if (!e.matches(G(K("WebSocketDisconnect")).ptr())) failure = e;
    interrupted = !e.matches(PyExc_Exception);
  }

  if (reader) reader->stop();
  drop_chunked_messages_of(manager, client_type, client_id, websocket);
  release_socket(websocket);
  log_info(fmt("Client disconnected: {}/{}", client_type, client_id));

  // A newer connection under the same type and id may have replaced this one:
  // then it is not ours to unregister, and the newcomer saw to the departure.
  if (call_method(manager, K("get_connection"), client_type, client_id).is(websocket)) {
    call_method(manager, K("disconnect"), client_type, client_id);
    if (type == "addin") {
      forget_connection_calls(manager, client_id, websocket, "has left");
      end_kernel_of_departed_addin(manager, client_id);
      // No kernel is coming for a workbook that has gone; with none left,
      // nothing will ask for its departed connections' calls.
      kernel_start_done(manager, client_id, py::handle(),
                        call(borrow(PyExc_ConnectionError), py::str("The workbook's add-in has left")));
      if (registered_connection(manager, K("kernel"), client_id).is_none()) forget_departures(manager, client_id);
    }
    // A kernel an IDE started under its own id ("spawn_kernel") serves nobody
    // once it has gone; one of a workbook whose add-in is here is the add-in's.
    if (type == "ide" && call_method(manager, K("get_connection"), K("addin"), client_id).is_none() &&
        !get(as_dict(attr(manager, K("kernel_processes")), "kernel_processes"), client_id).is_none())
      end_kernel_of_departed_addin(manager, client_id);
    if (type == "addin" && pinged && !interrupted)
      co_await call_method(manager, K("broadcast"), K("ide"), workbook_message(K("workbook_disconnected"), client_id));
    if (type == "kernel")
      co_await kernel_departed(manager, client_id,
                               !interrupted && !is_ending_kernel_connection(manager, client_id, websocket));
  } else if (type == "kernel" && registered_connection(manager, K("addin"), client_id).is_none() &&
             registered_connection(manager, K("kernel"), client_id).is_none()) {
    // Forgotten once its process ended, after its add-in had left.
    forget_departures(manager, client_id);
  }
  if (reader) reader->unmark();
  if (failure) throw *failure;
  co_return py::none();
}

}  // namespace

void define_endpoint(Scope& m) {
  py::object ws_type = G(K("WebSocket"));
  py::object str_type = py::type::of(py::str());
  tv::def<&websocket_endpoint>(m, "websocket_endpoint",
                               {tv::Param("websocket").with_annotation(ws_type),
                                tv::Param("client_type").with_annotation(str_type),
                                tv::Param("client_id").with_annotation(str_type)});
}

}  // namespace relvane
