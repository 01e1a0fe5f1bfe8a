// Turns on a socket for senders that wait for room (see credit.hpp). One
// waiter at a time holds the turn: it was woken because the backlog was within
// the mark, and until it has sent and passed the turn on nobody else goes, not
// even a sender that comes meanwhile and finds room.
#include "business_layer/relvane/connection/credit.hpp"

#include <deque>
#include <optional>
#include <unordered_map>

namespace relvane {

namespace {

// The senders waiting on one socket, while there are any.
struct Turns {
  py::object websocket;            // held while it has waiters: the key is its address
  std::deque<py::object> waiting;  // their futures, in the order they came
  bool given = false;              // a waiter was woken and has not passed the turn on
  bool gone = false;               // the socket has gone: every waiter wakes with False
};

// Kept for the process: the entries hold Python objects.
std::unordered_map<PyObject*, Turns>& all_turns() {
  static auto* turns = new std::unordered_map<PyObject*, Turns>();
  return *turns;
}

bool within_mark(py::handle websocket) {
  const size_t backlog = socket_backlog(websocket);
  if (backlog == 0) return true;  // the usual case: nothing waits
  PyObject* mark = PyDict_GetItemWithError(globals().ptr(), K("CLIENT_HIGH_WATER"));
  if (!mark && PyErr_Occurred()) throw py::error_already_set();
  double limit = mark ? PyFloat_AsDouble(mark) : -1.0;
  if (limit == -1.0 && PyErr_Occurred()) PyErr_Clear();
  if (limit < 0) limit = 1024.0 * 1024.0;
  return static_cast<double>(backlog) <= limit;
}

// Wakes the next waiter when it may go; forgets a socket nobody waits on.
void offer(PyObject* key) {
  auto& turns = all_turns();
  auto it = turns.find(key);
  if (it == turns.end()) return;
  Turns& t = it->second;
  while (!t.given && !t.waiting.empty()) {
    if (!t.gone && !within_mark(t.websocket)) return;
    py::object future = std::move(t.waiting.front());
    t.waiting.pop_front();
    if (truthy(call_method(future, K("done")))) continue;  // its waiter was cancelled
    call_method(future, K("set_result"), t.gone ? Py_False : Py_True);
    if (!t.gone) t.given = true;
  }
  if (!t.given && t.waiting.empty()) turns.erase(it);
}

}  // namespace

bool has_room(py::handle websocket) {
  auto& turns = all_turns();
  if (!turns.empty() && turns.count(websocket.ptr())) return false;
  return within_mark(websocket);
}

Task take_turn(py::object websocket) {
  if (has_room(websocket)) co_return py::bool_(true);
  Turns& t = all_turns()[websocket.ptr()];
  if (!t.websocket) t.websocket = websocket;
  py::object future = call_method(call_method(G(K("asyncio")), K("get_running_loop")), K("create_future"));
  t.waiting.push_back(future);
  offer(websocket.ptr());
  py::object mine;
  std::optional<py::error_already_set> failure;
  try {
    mine = co_await future;
  } catch (py::error_already_set& e) {
    failure = e;
  }
  if (failure) {
    // Cancelled: a turn it was given passes on; unwoken, it is skipped.
    if (truthy(call_method(future, K("done"))) && !truthy(call_method(future, K("cancelled"))) &&
        truthy(call_method(future, K("result"))))
      pass_turn(websocket);
    throw *failure;
  }
  co_return mine;
}

void pass_turn(py::handle websocket) {
  auto& turns = all_turns();
  auto it = turns.find(websocket.ptr());
  if (it == turns.end()) return;
  it->second.given = false;
  offer(websocket.ptr());
}

Task send_in_turn(py::object websocket, py::object message) {
  if (has_room(websocket)) {
    socket_send(websocket, message);
    co_return py::bool_(true);
  }
  bool mine = truthy(co_await take_turn(websocket));
  if (!mine) co_return py::bool_(false);
  Finally pass{[&] { pass_turn(websocket); }, "a socket's turn"};
  socket_send(websocket, message);
  co_return py::bool_(true);
}

void room_came(py::handle websocket) {
  if (!all_turns().empty()) offer(websocket.ptr());
}

void turns_end(py::handle websocket) {
  auto& turns = all_turns();
  auto it = turns.find(websocket.ptr());
  if (it == turns.end()) return;
  it->second.gone = true;
  it->second.given = false;
  offer(websocket.ptr());
}

}  // namespace relvane
