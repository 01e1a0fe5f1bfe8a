// Calls a workbook's kernel works on for an add-in connection.
//
// Request ids are the add-in's to choose, and an add-in that reloads counts
// them afresh while the kernel may still work on its predecessor's calls. So
// the kernel gets an id of the master's making for every call ("m:<n>", never
// the same twice in the process), and the call remembers the add-in connection
// that made it and that connection's own id: the answer goes back under the
// add-in's id, to that connection, or to nobody once it has gone.
//
// The tables live on the manager; each entry is (workbook id, add-in socket,
// the add-in's request id):
//   _pending_function_executions  kernel id -> entry: worksheet-function calls
//   _kernel_calls                 kernel id -> entry: event, stream and callable
//                                 calls (made on first use)
//   _streams                      (add-in socket, add-in's id) -> kernel id of
//                                 each running stream, for the cancel (made on first use)
//   _departed_before              workbook id -> the number of the last kernel id
//                                 made when an add-in connection of it last left
//                                 or was replaced: calls up to it are of connections
//                                 that have gone (made on first use)
#pragma once

#include "business_layer/relvane/relvane.hpp"

namespace relvane {

// A field of the manager, read from its own dict where it lives.
py::object manager_field(py::handle manager, PyObject* name);
// manager.get_connection(client_type, client_id), read straight from the table.
py::object registered_connection(py::handle manager, PyObject* client_type, py::handle client_id);

// The add-in and kernel connection tables, read once for a handler that
// looks in both (each is a dict client id -> socket, or a null object).
struct ConnectionTables {
  py::object addins, kernels;
  py::object starting;  // _kernel_starting, when there is one
  explicit ConnectionTables(py::handle manager);
  py::object addin(py::handle workbook_id) const;   // the socket or none
  py::object kernel(py::handle workbook_id) const;  // the socket or none
};

// Marks the running task, and every task it starts from now on, as serving the
// add-in connection `websocket`; the returned token undoes it.
py::object mark_connection(py::handle websocket);
void unmark_connection(py::handle token);

// The add-in connection the message being handled came from, while it is the
// workbook's: its socket (none when no add-in is connected and the handler was
// called directly). A null object for a connection that has been replaced or
// has left: its message is dropped.
py::object calling_connection(py::handle manager, py::handle workbook_id);
// Whether `websocket` is the workbook's add-in connection now.
bool is_current_addin(py::handle manager, py::handle workbook_id, py::handle websocket);
// The same, from tables already read.
py::object calling_connection(const ConnectionTables& tables, py::handle workbook_id);

// A new kernel id; and whether a value has the form of one.
py::object new_kernel_id();
bool is_kernel_id(py::handle value);

// Records a worksheet-function call before it goes to the kernel.
void record_pending_call(py::handle manager, py::handle kernel_id, py::handle workbook_id, py::handle websocket,
                         py::handle request_id);
// Takes the worksheet-function call that `workbook_id`'s kernel answers under
// `kernel_id`: its entry, or a null object when that workbook has no such call.
// Raises a type error for an id that cannot be a dictionary key.
py::object take_pending_call(py::handle manager, py::handle kernel_id, py::handle workbook_id);

// Records an event, stream or callable call; a stream can then be cancelled
// under the add-in's id. Raises a type error for an unhashable add-in id of a stream.
void record_kernel_call(py::handle manager, py::handle kernel_id, py::handle workbook_id, py::handle websocket,
                        py::handle request_id, bool stream);
// The entry of `workbook_id`'s call `kernel_id`, or a null object; `end` takes it out.
py::object find_kernel_call(py::handle manager, py::handle kernel_id, py::handle workbook_id, bool end);
// The kernel id of the stream that `websocket` runs under `request_id`, or a null object.
py::object stream_of(py::handle manager, py::handle websocket, py::handle request_id);

// For a kernel's answer that carries its call's kernel id under `key`: Relay
// for an id that is not the master's (an answer the master relays as it is),
// Drop for a call that is no longer outstanding or whose connection has gone
// (logged), Deliver once the add-in's own id is back in the message, which then
// goes to the workbook's add-in (the caller) and, for streams and events, the
// IDEs. `end` takes the call out.
enum class Route { Relay, Drop, Deliver };
Route route_kernel_answer(py::handle manager, py::handle workbook_id, py::handle message, PyObject* key, bool end);

// Forgets every call `workbook_id` has outstanding, for a kernel that was
// terminated or killed and so will never answer them; the add-in gets the end
// of each of its streams, with `why` as its error. Returns how many.
Py_ssize_t drop_pending_calls_of(py::handle manager, py::handle workbook_id, const char* why);

// The last message of a stream that ends with `error`, to its add-in.
py::dict streaming_error(py::handle request_id, py::handle error);

// Whether the call `kernel_id` was made by an add-in connection of
// `workbook_id` that has since left or been replaced.
bool made_by_departed_addin(py::handle manager, py::handle workbook_id, py::handle kernel_id);
// The workbook's kernel has gone: what its departed add-ins' calls asked no longer matters.
void forget_departures(py::handle manager, py::handle workbook_id);

// A newer kernel connection of `workbook_id` has replaced `kernel`: the
// streams started over it are cancelled there, as the master forgets them.
void cancel_streams_over(py::handle manager, py::handle workbook_id, py::handle kernel);

// A workbook whose kernel is on its way (its add-in has connected, or it was
// spawned or restarted) and whose kernel's connect work is not done yet: its
// calls and the IDEs' kernel-bound requests wait (each in its own task, so the
// sender's task bound bounds them) for the start in the table
// `_kernel_starting`. The start ends once that work is done, when no kernel is
// coming, or when KERNEL_START_TIMEOUT has passed since it began: every waiter
// wakes then, with the start's error if it failed.
void mark_kernel_starting(py::handle manager, py::handle workbook_id);
// The start a call of the workbook waits on, or a null object when none need.
py::object kernel_starting(py::handle manager, py::handle workbook_id);
py::object kernel_starting(const ConnectionTables& tables, py::handle workbook_id);
// The start is over (only `record`'s, when given): it is taken out and its
// waiters wake, with `error` (an exception object) when it failed.
void kernel_start_done(py::handle manager, py::handle workbook_id, py::handle record = py::handle(),
                       py::handle error = py::handle());
// Awaits a start for a call: None once it is over with a kernel to go to, else
// the error its call is answered with; logs the call (`what`, as "type id of
// addin/wb") as dropped when its connection leaves meanwhile.
Task wait_kernel_start(py::object record, py::str what);
// For an IDE's request bound for the workbook's kernel, which has no error
// answer: true once it may go (no start, or the start is over), false when the
// start failed, which is logged at WARNING as "{request} of ide/{ide_id} for
// workbook {workbook_id}" dropped.
Task wait_for_starting_kernel(py::object workbook_id, py::object request, py::object ide_id);

// The add-in connection `websocket` of `workbook_id` has left or was replaced:
// its calls are forgotten, its streams cancelled in the kernel, and results
// waiting to be sent to it dropped; `why` ends the log line.
void forget_connection_calls(py::handle manager, py::handle workbook_id, py::handle websocket, const char* why);

}  // namespace relvane
