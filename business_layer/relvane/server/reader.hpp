// The reading side of one connection: frames from its socket become message
// tasks, as many at a time as its bounds allow; the rest is held, in order, as
// text, and started as room comes. The outbox (connection/outbox.cpp) is the
// writing side.
//
// Reading straight down: a frame is read, parsed and
//   - started at once when there is room: fewer than `max_tasks` of the
//     connection's messages, and fewer than `max_task_bytes` bytes of their
//     text, are being handled (a kernel's, also only while what waits for its
//     workbook's add-in is within the outbox's mark);
//   - started at once as well when it is an answer that ends a wait (up to
//     twice `max_tasks`), so that no wait is stuck behind the work that waits
//     on it;
//   - else held, up to `max_held` bytes.
// Past `max_held` the socket is left unread while nothing the connection owes
// is awaited (an answer to the master's own request, an answer to a kernel's
// Office.js request, the keep-alive's pong), and read again once what is held
// has drained to half of it. While something is awaited it is read on, and
// what cannot be held is an add-in's call that ends at once with its error
// answer; a kernel's messages are held all the same (they answer the add-in's
// calls); anything else is dropped with a warning.
#pragma once

#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>

#include "business_layer/relvane/relvane.hpp"

namespace relvane {

// What bounds one connection's reading, read from the module's globals as it opens.
struct ReadBounds {
  Py_ssize_t max_tasks;       // MAX_CLIENT_TASKS: its messages handled at a time
  Py_ssize_t max_task_bytes;  // MAX_CLIENT_TASK_BYTES: the bytes of their text together
  Py_ssize_t max_held;        // MAX_CLIENT_BACKLOG: bytes of its messages held beyond those
  static ReadBounds now();
};

// A frame the master refuses ends the reading with a close: its code, the
// close's reason and the words of the log line.
struct Refusal {
  int code;
  const char* reason;
  py::object what;
};

class Reader : public std::enable_shared_from_this<Reader> {
 public:
  // The reading of a registered connection. Its task set and completion
  // callback are made visible to the tasks the running task starts from now on
  // (connection_tasks.hpp), and an add-in's tasks are marked as serving it.
  static std::shared_ptr<Reader> open(py::object websocket, py::str client_type, py::str client_id);
  Reader(py::object websocket, py::str client_type, py::str client_id);
  ~Reader();

  // Reads until the client leaves or sends a frame the master refuses (then `refusal()`).
  static Task read(std::shared_ptr<Reader> self);
  const std::optional<Refusal>& refusal() const { return refusal_; }

  // A task of the connection started outside the reading (its connect work).
  void track(py::object task, Py_ssize_t bytes = 0);
  // The reading has ended: unfinished tasks are cancelled and held messages
  // dropped, with a line saying how many.
  void stop();
  // Last of all: the running task no longer serves the connection.
  void unmark();

  // A task of the connection has finished (its completion callback, which has
  // taken it out of the task set).
  void finished(py::handle task);
  // Something the connection owes is awaited: a paused reading goes on.
  void awaits_answer(int change);
  void awaits_office_answer(py::handle request_id);

 private:
  enum class Kind { Addin, Kernel, Other };
  struct Held {
    py::object text;
    py::object addin;  // a kernel's: the add-in connection it was read for
    Py_ssize_t size;
  };

  void take(py::object text, py::object value);
  bool room_for(Py_ssize_t size, py::handle addin) const;
  bool is_answer(py::handle message) const;
  void start(py::handle message, Py_ssize_t size);
  void hold(py::object text, Py_ssize_t size);
  void refuse_past_bound(py::handle message);
  bool awaited() const;
  bool must_pause() const { return full_ && !awaited(); }
  void wake();
  void drained();
  static Task pause(std::shared_ptr<Reader> self);
  static Task start_held(std::shared_ptr<Reader> self);

  py::object websocket_, frames_, loop_;
  py::str client_type_, client_id_;
  Kind kind_;
  const ReadBounds bounds_;

  // Messages being handled: the task set the kernel's batches join too, the
  // state its completion callback is bound to ([tasks, the future start_held
  // waits on for room or None, this reader]), and the bytes of each task's text.
  py::set tasks_;
  py::list state_;
  py::object done_;
  std::unordered_map<PyObject*, Py_ssize_t> task_bytes_;
  Py_ssize_t work_bytes_ = 0;

  std::deque<Held> held_;
  Py_ssize_t held_bytes_ = 0;
  py::object starter_;  // start_held's task, while there are held messages
  bool full_ = false;   // a message could not be held within max_held: the reading may pause
  bool trim_due_ = false;  // more than max_task_bytes were held or handled: memory goes back once all is done
  py::object wake_;     // the future a paused reading waits on
  Py_ssize_t refused_ = 0;  // calls refused since the bound was last passed

  int answers_awaited_ = 0;
  py::dict office_requests_;  // a kernel's Office.js requests to this add-in that await its answer

  py::object kernels_, addins_;  // a kernel's: the connection tables it is checked against
  py::object sent_for_;          // a kernel's: the add-in connection its last message was read for
  py::object marked_, tasks_token_;
  std::optional<Refusal> refusal_;
};

// Hooks for the rest of the master, by socket (nothing for one without a reader).
// The master awaits an answer of its own request from `websocket` (+1), or no longer (-1).
void awaits_answer_from(py::handle websocket, int change);
// A kernel's Office.js request went to the add-in connection `websocket`: the
// message that carries the same "requestId" back is awaited.
void awaits_office_answer_from(py::handle websocket, py::handle request_id);

}  // namespace relvane
