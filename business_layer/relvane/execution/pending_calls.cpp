// Calls a workbook's kernel works on, each remembered with the add-in
// connection that made it (see pending_calls.hpp).
#include "business_layer/relvane/execution/pending_calls.hpp"

#include <vector>

namespace relvane {

namespace {

// The number of the last kernel id made.
unsigned long long last_kernel_id = 0;

// The number in a kernel id, 0 for what is none.
unsigned long long kernel_id_number(py::handle value) {
  if (!is_kernel_id(value)) return 0;
  const Py_UCS1* text = PyUnicode_1BYTE_DATA(value.ptr());
  unsigned long long n = 0;
  for (Py_ssize_t i = 2, end = PyUnicode_GET_LENGTH(value.ptr()); i < end; ++i) {
    if (n > (~0ULL - 9) / 10) return 0;  // more than any id made
    n = n * 10 + (text[i] - '0');
  }
  return n;
}

// The add-in connection whose messages the running task handles. Set by the
// endpoint once per connection: every task it starts copies it.
PyObject* connection_var() {
  static PyObject* var = nullptr;  // kept for the process
  if (!var) {
    var = PyContextVar_New("relvane.addin_connection", nullptr);
    if (!var) throw py::error_already_set();
  }
  return var;
}

bool same(PyObject* a, PyObject* b) {
  if (a == b) return true;
  int equal = PyObject_RichCompareBool(a, b, Py_EQ);
  if (equal < 0) throw py::error_already_set();
  return equal == 1;
}

py::object addin_socket(py::handle manager, py::handle workbook_id) {
  return registered_connection(manager, K("addin"), workbook_id);
}

py::dict pending_table(py::handle manager) {
  return as_dict(manager_field(manager, K("_pending_function_executions")), "_pending_function_executions");
}

// A table made on first use, or a null object when there is none (and `create`
// is false). An instance attribute: the instance's own dict answers without
// the cost of an AttributeError while there is none.
py::object lazy_table(py::handle manager, PyObject* name, bool create) {
  py::object fields = steal(PyObject_GenericGetDict(manager.ptr(), nullptr));
  py::object found = find(fields, name);
  if (found) return as_dict(found, PyUnicode_AsUTF8(name));
  if (!create) return py::object();
  py::dict table;
  set_attr(manager, name, table);
  return table;
}

// Entries: (workbook id, add-in socket, add-in's request id[, is a stream]).
constexpr Py_ssize_t kWorkbook = 0, kSocket = 1, kRequest = 2, kStream = 3;

PyObject* field(py::handle entry, Py_ssize_t i) { return PyTuple_GET_ITEM(entry.ptr(), i); }

bool entry_of(PyObject* entry, Py_ssize_t size, py::handle workbook_id) {
  return PyTuple_CheckExact(entry) && PyTuple_GET_SIZE(entry) == size &&
         same(PyTuple_GET_ITEM(entry, kWorkbook), workbook_id.ptr());
}

py::object stream_key(PyObject* websocket, PyObject* request_id) {
  return steal(PyTuple_Pack(2, websocket, request_id));
}

// Takes a stream's cancel entry out, when it is still this stream's.
void drop_stream_key(py::handle manager, py::handle kernel_id, py::handle entry) {
  py::object streams = lazy_table(manager, K("_streams"), false);
  if (!streams) return;
  py::object key = stream_key(field(entry, kSocket), field(entry, kRequest));
  PyObject* running = PyDict_GetItemWithError(streams.ptr(), key.ptr());
  if (!running) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return;
  }
  if (same(running, kernel_id.ptr()) && PyDict_DelItem(streams.ptr(), key.ptr()) < 0) throw py::error_already_set();
}

// The keys of `table` whose entries `pick` chooses; collected first, as
// taking them out changes the table.
template <class Pick>
std::vector<py::object> keys_where(py::handle table, Pick pick) {
  std::vector<py::object> keys;
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(table.ptr(), &pos, &key, &value))
    if (PyTuple_CheckExact(value) && PyTuple_GET_SIZE(value) > kRequest && pick(value)) keys.push_back(borrow(key));
  return keys;
}

}  // namespace

py::object manager_field(py::handle manager, PyObject* name) {
  // The instance's own dict first: the type's attribute cache is shared by the
  // whole process, and a lookup it misses walks the class.
  py::object fields = steal(PyObject_GenericGetDict(manager.ptr(), nullptr));
  if (PyObject* found = PyDict_GetItemWithError(fields.ptr(), name)) return borrow(found);
  if (PyErr_Occurred()) throw py::error_already_set();
  return attr(manager, name);
}

py::object registered_connection(py::handle manager, PyObject* client_type, py::handle client_id) {
  py::object table = find(manager_field(manager, K("active_connections")), client_type);
  return table ? get(table, client_id) : py::none();
}

ConnectionTables::ConnectionTables(py::handle manager) {
  // Both from the instance's own dict, fetched once.
  py::object fields = steal(PyObject_GenericGetDict(manager.ptr(), nullptr));
  PyObject* active = PyDict_GetItemWithError(fields.ptr(), K("active_connections"));
  if (!active && PyErr_Occurred()) throw py::error_already_set();
  py::object table = active ? borrow(active) : attr(manager, K("active_connections"));
  addins = find(table, K("addin"));
  kernels = find(table, K("kernel"));
  if (PyObject* found = PyDict_GetItemWithError(fields.ptr(), K("_kernel_starting")))
    starting = as_dict(found, "_kernel_starting");
  else if (PyErr_Occurred())
    throw py::error_already_set();
}

py::object ConnectionTables::addin(py::handle workbook_id) const {
  return addins ? get(addins, workbook_id) : py::none();
}

py::object ConnectionTables::kernel(py::handle workbook_id) const {
  return kernels ? get(kernels, workbook_id) : py::none();
}

py::object mark_connection(py::handle websocket) { return steal(PyContextVar_Set(connection_var(), websocket.ptr())); }

void unmark_connection(py::handle token) {
  // Fails only for a task whose context someone else has swapped: nothing to undo then.
  if (PyContextVar_Reset(connection_var(), token.ptr()) < 0) PyErr_Clear();
}

py::object calling_connection(py::handle manager, py::handle workbook_id) {
  PyObject* marked = nullptr;
  if (PyContextVar_Get(connection_var(), nullptr, &marked) < 0) throw py::error_already_set();
  py::object current = addin_socket(manager, workbook_id);
  if (!marked) return current;  // a handler called directly, not by an endpoint
  py::object origin = steal(marked);
  return origin.is(current) ? current : py::object();
}

py::object calling_connection(const ConnectionTables& tables, py::handle workbook_id) {
  PyObject* marked = nullptr;
  if (PyContextVar_Get(connection_var(), nullptr, &marked) < 0) throw py::error_already_set();
  py::object current = tables.addin(workbook_id);
  if (!marked) return current;
  py::object origin = steal(marked);
  return origin.is(current) ? current : py::object();
}

bool is_current_addin(py::handle manager, py::handle workbook_id, py::handle websocket) {
  return addin_socket(manager, workbook_id).is(websocket);
}

py::object new_kernel_id() {
  char digits[24];
  int n = 0;
  for (unsigned long long v = ++last_kernel_id; v; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
  PyObject* id = PyUnicode_New(2 + n, 127);
  if (!id) throw py::error_already_set();
  Py_UCS1* out = PyUnicode_1BYTE_DATA(id);
  out[0] = 'm';
  out[1] = ':';
  for (int i = 0; i < n; ++i) out[2 + i] = static_cast<Py_UCS1>(digits[n - 1 - i]);
  return steal(id);
}

bool is_kernel_id(py::handle value) {
  PyObject* v = value.ptr();
  if (!PyUnicode_CheckExact(v) || PyUnicode_KIND(v) != PyUnicode_1BYTE_KIND) return false;
  Py_ssize_t n = PyUnicode_GET_LENGTH(v);
  const Py_UCS1* text = PyUnicode_1BYTE_DATA(v);
  if (n < 3 || text[0] != 'm' || text[1] != ':') return false;
  for (Py_ssize_t i = 2; i < n; ++i)
    if (text[i] < '0' || text[i] > '9') return false;
  return true;
}

void record_pending_call(py::handle manager, py::handle kernel_id, py::handle workbook_id, py::handle websocket,
                         py::handle request_id) {
  // The add-in tells its answers apart by the id: one that could not key a
  // table of its own is refused, as for streams.
  if (PyObject_Hash(request_id.ptr()) == -1) throw py::error_already_set();
  py::object entry = steal(PyTuple_Pack(3, workbook_id.ptr(), websocket.ptr(), request_id.ptr()));
  set_item(pending_table(manager), kernel_id, entry);
}

py::object take_pending_call(py::handle manager, py::handle kernel_id, py::handle workbook_id) {
  py::dict pending = pending_table(manager);
  PyObject* entry = PyDict_GetItemWithError(pending.ptr(), kernel_id.ptr());  // raises for an unhashable id
  if (!entry) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::object();
  }
  // A kernel completes only its own workbook's calls.
  if (!entry_of(entry, 3, workbook_id)) return py::object();
  py::object taken = borrow(entry);
  if (PyDict_DelItem(pending.ptr(), kernel_id.ptr()) < 0) throw py::error_already_set();
  return taken;
}

void record_kernel_call(py::handle manager, py::handle kernel_id, py::handle workbook_id, py::handle websocket,
                        py::handle request_id, bool stream) {
  py::object entry = steal(PyTuple_Pack(4, workbook_id.ptr(), websocket.ptr(), request_id.ptr(), stream ? Py_True : Py_False));
  if (stream) set_item(lazy_table(manager, K("_streams"), true), stream_key(websocket.ptr(), request_id.ptr()), kernel_id);
  set_item(lazy_table(manager, K("_kernel_calls"), true), kernel_id, entry);
}

py::object find_kernel_call(py::handle manager, py::handle kernel_id, py::handle workbook_id, bool end) {
  py::object calls = lazy_table(manager, K("_kernel_calls"), false);
  if (!calls) return py::object();
  PyObject* entry = PyDict_GetItemWithError(calls.ptr(), kernel_id.ptr());
  if (!entry) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::object();
  }
  if (!entry_of(entry, 4, workbook_id)) return py::object();
  py::object found = borrow(entry);
  if (end) {
    if (PyDict_DelItem(calls.ptr(), kernel_id.ptr()) < 0) throw py::error_already_set();
    if (field(found, kStream) == Py_True) drop_stream_key(manager, kernel_id, found);
  }
  return found;
}

py::object stream_of(py::handle manager, py::handle websocket, py::handle request_id) {
  py::object streams = lazy_table(manager, K("_streams"), false);
  return streams ? find(streams, stream_key(websocket.ptr(), request_id.ptr())) : py::object();
}

Route route_kernel_answer(py::handle manager, py::handle workbook_id, py::handle message, PyObject* key, bool end) {
  py::object kernel_id = find(message, key);
  if (!kernel_id || !is_kernel_id(kernel_id)) return Route::Relay;
  py::object entry = find_kernel_call(manager, kernel_id, workbook_id, end);
  if (entry && !is_current_addin(manager, workbook_id, field(entry, kSocket))) {
    // Its connection has gone without the call being forgotten: it is now.
    if (!end) find_kernel_call(manager, kernel_id, workbook_id, true);
    entry = py::object();
  }
  if (!entry) {
    debug("Dropped {} of kernel/{} for call {}: no add-in connection waits for it", get(message, K("type")),
          workbook_id, kernel_id);
    return Route::Drop;
  }
  set_item(message, key, field(entry, kRequest));
  return Route::Deliver;
}

py::dict streaming_error(py::handle request_id, py::handle error) {
  py::dict answer;
  set_item(answer, K("type"), K("streaming_function_result"));
  set_item(answer, K("request_id"), request_id);
  set_item(answer, K("error"), error);
  set_item(answer, K("done"), Py_True);
  return answer;
}

Py_ssize_t drop_pending_calls_of(py::handle manager, py::handle workbook_id, const char* why) {
  auto of_workbook = [&](PyObject* entry) { return same(PyTuple_GET_ITEM(entry, kWorkbook), workbook_id.ptr()); };
  py::dict pending = pending_table(manager);
  std::vector<py::object> ids = keys_where(pending, of_workbook);
  for (const py::object& id : ids)
    if (PyDict_DelItem(pending.ptr(), id.ptr()) < 0) throw py::error_already_set();
  Py_ssize_t dropped = static_cast<Py_ssize_t>(ids.size());
  std::vector<py::object> ended;  // the add-in's ids of the streams that end here
  py::object addin;
  if (py::object calls = lazy_table(manager, K("_kernel_calls"), false)) {
    addin = addin_socket(manager, workbook_id);
    for (const py::object& id : keys_where(calls, of_workbook)) {
      py::object entry = find_kernel_call(manager, id, workbook_id, true);
      if (!entry) continue;
      ++dropped;
      if (field(entry, kStream) == Py_True && !addin.is_none() && field(entry, kSocket) == addin.ptr())
        ended.push_back(borrow(field(entry, kRequest)));
    }
  }
  // A cell that shows a stream would wait for ever for the end of one that no kernel runs.
  for (const py::object& rid : ended) {
    try {
      socket_send(addin, streaming_error(rid, py::str(why)));
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_Exception)) throw;
      debug("Could not end stream {} of addin/{}: {}", rid, workbook_id, e.value());
      break;
    }
  }
  if (!ended.empty()) log_info(fmt("Ended {} streams of addin/{}: {}", ended.size(), workbook_id, why));
  return dropped;
}

bool made_by_departed_addin(py::handle manager, py::handle workbook_id, py::handle kernel_id) {
  unsigned long long n = kernel_id_number(kernel_id);
  if (n == 0 || n > last_kernel_id) return false;
  py::object departed = lazy_table(manager, K("_departed_before"), false);
  py::object before = departed ? find(departed, workbook_id) : py::object();
  if (!before) return false;
  unsigned long long mark = PyLong_AsUnsignedLongLong(before.ptr());
  if (mark == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw py::error_already_set();
  return n <= mark;
}

void forget_departures(py::handle manager, py::handle workbook_id) {
  py::object departed = lazy_table(manager, K("_departed_before"), false);
  if (departed && PyDict_DelItem(departed.ptr(), workbook_id.ptr()) < 0) PyErr_Clear();
}

namespace {

// A kernel start: [asyncio.Event set when it is over, the timer that ends it
// at KERNEL_START_TIMEOUT or None, None or the error that the calls waiting
// for it get].
constexpr Py_ssize_t kStartOver = 0, kStartTimer = 1, kStartError = 2;

// Ends a start: every call waiting for it wakes, with `error` when it failed.
void finish_start(py::handle record, py::handle error) {
  py::object timer = borrow(PyList_GET_ITEM(record.ptr(), kStartTimer));
  if (!timer.is_none()) call_method(timer, K("cancel"));
  PyList_SetItem(record.ptr(), kStartTimer, py::none().release().ptr());
  PyList_SetItem(record.ptr(), kStartError, Py_NewRef(error ? error.ptr() : Py_None));
  call_method(borrow(PyList_GET_ITEM(record.ptr(), kStartOver)), K("set"));
}

// The start bound has passed: (manager, workbook id, record) as __self__.
PyObject* start_expired(PyObject* bound, PyObject*) {
  try {
    py::handle manager = PyTuple_GET_ITEM(bound, 0), workbook_id = PyTuple_GET_ITEM(bound, 1);
    py::object timeout = G(K("KERNEL_START_TIMEOUT"));
    log_warning(fmt("The kernel of workbook {} did not start within {} s", workbook_id, timeout));
    py::object error = call(borrow(PyExc_TimeoutError),
                            fmt("The workbook's kernel did not start within {} s", timeout));
    kernel_start_done(manager, workbook_id, PyTuple_GET_ITEM(bound, 2), error);
    Py_RETURN_NONE;
  } catch (...) {
    if (tv::forced_unwind()) throw;
    tv::set_python_error_from_current_exception();
  }
  return nullptr;
}
PyMethodDef start_expired_def = {"_kernel_start_expired", start_expired, METH_NOARGS, nullptr};

bool is_start_record(py::handle record) {
  return PyList_CheckExact(record.ptr()) && PyList_GET_SIZE(record.ptr()) == 3;
}

}  // namespace

void mark_kernel_starting(py::handle manager, py::handle workbook_id) {
  py::object table = lazy_table(manager, K("_kernel_starting"), true);
  if (find(table, workbook_id)) return;
  py::list record(3);
  PyList_SET_ITEM(record.ptr(), kStartOver, call_method(G(K("asyncio")), K("Event")).release().ptr());
  PyList_SET_ITEM(record.ptr(), kStartTimer, py::none().release().ptr());
  PyList_SET_ITEM(record.ptr(), kStartError, py::none().release().ptr());
  // One timer for the start, not one per waiting call: all of them end together.
  py::object bound = steal(PyTuple_Pack(3, manager.ptr(), workbook_id.ptr(), record.ptr()));
  py::object expire = steal(PyCFunction_New(&start_expired_def, bound.ptr()));
  py::object loop = call_method(G(K("asyncio")), K("get_running_loop"));
  PyList_SetItem(record.ptr(), kStartTimer,
                 call_method(loop, K("call_later"), G(K("KERNEL_START_TIMEOUT")), expire).release().ptr());
  set_item(table, workbook_id, record);
}

py::object kernel_starting(py::handle manager, py::handle workbook_id) {
  py::object table = lazy_table(manager, K("_kernel_starting"), false);
  return table ? find(table, workbook_id) : py::object();
}

py::object kernel_starting(const ConnectionTables& tables, py::handle workbook_id) {
  return tables.starting ? find(tables.starting, workbook_id) : py::object();
}

void kernel_start_done(py::handle manager, py::handle workbook_id, py::handle record, py::handle error) {
  py::object found = kernel_starting(manager, workbook_id);
  if (!found || (record && !found.is(record))) return;
  if (PyDict_DelItem(lazy_table(manager, K("_kernel_starting"), false).ptr(), workbook_id.ptr()) < 0)
    throw py::error_already_set();
  if (!is_start_record(found)) throw py::type_error("_kernel_starting holds something that is no kernel start");
  finish_start(found, error);
}

Task wait_kernel_start(py::object record, py::str what) {
  if (!is_start_record(record)) throw py::type_error("_kernel_starting holds something that is no kernel start");
  try {
    co_await call_method(borrow(PyList_GET_ITEM(record.ptr(), kStartOver)), K("wait"));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) debug("Dropped {}: its connection left while the kernel was starting", what);
    throw;
  }
  co_return borrow(PyList_GET_ITEM(record.ptr(), kStartError));
}

Task wait_for_starting_kernel(py::object workbook_id, py::object request, py::object ide_id) {
  py::object record = PyUnicode_Check(workbook_id.ptr()) ? kernel_starting(G(K("manager")), workbook_id) : py::object();
  if (!record) co_return py::bool_(true);
  py::str what = fmt("{} of ide/{} for workbook {}", request, ide_id, workbook_id);
  py::object error = co_await wait_kernel_start(record, what);
  if (error.is_none()) co_return py::bool_(true);
  log_warning(fmt("Dropped {}: {}", what, error));
  co_return py::bool_(false);
}

namespace {

// Asks `kernel` to stop the stream it runs as `kernel_id`; what the send
// raised, or nothing once it is on its way.
py::object send_stream_cancel(py::handle kernel, py::handle kernel_id) {
  py::dict cancel;
  set_item(cancel, K("type"), K("cancel_streaming_function"));
  set_item(cancel, K("request_id"), kernel_id);
  try {
    socket_send(kernel, cancel);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;
    return e.value();
  }
  return py::object();
}

}  // namespace

void cancel_streams_over(py::handle manager, py::handle workbook_id, py::handle kernel) {
  py::object calls = lazy_table(manager, K("_kernel_calls"), false);
  if (!calls) return;
  auto stream_of_workbook = [&](PyObject* entry) {
    return PyTuple_GET_SIZE(entry) > kStream && PyTuple_GET_ITEM(entry, kStream) == Py_True &&
           same(PyTuple_GET_ITEM(entry, kWorkbook), workbook_id.ptr());
  };
  for (const py::object& id : keys_where(calls, stream_of_workbook)) {
    if (py::object failed = send_stream_cancel(kernel, id)) {
      debug("Could not cancel stream {} over the earlier connection of kernel/{}: {}", id, workbook_id, failed);
      return;
    }
  }
}

void forget_connection_calls(py::handle manager, py::handle workbook_id, py::handle websocket, const char* why) {
  // Every call the connection made has an id up to the last one made: what
  // the kernel still asks for them finds nobody to ask.
  set_item(lazy_table(manager, K("_departed_before"), true), workbook_id,
           steal(PyLong_FromUnsignedLongLong(last_kernel_id)));
  auto of_socket = [&](PyObject* entry) { return PyTuple_GET_ITEM(entry, kSocket) == websocket.ptr(); };
  py::dict pending = pending_table(manager);
  std::vector<py::object> ids = keys_where(pending, of_socket);
  for (const py::object& id : ids)
    if (PyDict_DelItem(pending.ptr(), id.ptr()) < 0) throw py::error_already_set();
  Py_ssize_t calls_dropped = static_cast<Py_ssize_t>(ids.size());

  std::vector<py::object> streams;
  if (py::object calls = lazy_table(manager, K("_kernel_calls"), false)) {
    for (const py::object& id : keys_where(calls, of_socket)) {
      py::object entry = find_kernel_call(manager, id, workbook_id, true);
      if (!entry) continue;
      if (field(entry, kStream) == Py_True)
        streams.push_back(id);
      else
        ++calls_dropped;
    }
  }

  // Results already answered wait for the batcher's window: they were this connection's.
  Py_ssize_t results_dropped = 0;
  py::object waiting = attr(attr(manager, K("_result_batcher")), K("_pending"));
  if (PyDict_Check(waiting.ptr())) {
    py::object results = find(waiting, workbook_id);
    if (results) {
      results_dropped = PyList_Check(results.ptr()) ? PyList_GET_SIZE(results.ptr()) : 1;
      if (PyDict_DelItem(waiting.ptr(), workbook_id.ptr()) < 0) throw py::error_already_set();
    }
  }

  // The kernel stops the streams nobody reads any more.
  size_t cancelled = 0;
  py::object kernel = streams.empty() ? py::none() : registered_connection(manager, K("kernel"), workbook_id);
  for (const py::object& id : streams) {
    if (kernel.is_none()) break;  // no kernel, no stream
    if (py::object failed = send_stream_cancel(kernel, id)) {
      log_info(fmt("Could not cancel stream {} in kernel/{}: {}", id, workbook_id, failed));
      break;
    }
    ++cancelled;
  }

  if (calls_dropped || results_dropped || !streams.empty())
    log_info(fmt("Forgot {} outstanding calls and {} waiting results of addin/{} and cancelled {} of its streams: "
                 "the connection {}",
                 calls_dropped, results_dropped, workbook_id, cancelled, why));
}

}  // namespace relvane
