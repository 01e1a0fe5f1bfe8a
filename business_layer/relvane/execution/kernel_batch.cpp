// A kernel's "batch": every packed message dispatched as if it had arrived
// alone, in order, a slice per turn of the loop. A batch can hold thousands of
// messages (the releases of a large range): started all at once they would
// stand ahead of every other client's message for as long as they take.
#include <algorithm>
#include <optional>

#include "business_layer/relvane/relvane.hpp"
#include "business_layer/relvane/server/connection_tasks.hpp"

namespace relvane {

namespace {

// Elements started per turn of the loop before the batch lets others run.
constexpr Py_ssize_t kSlice = 64;

Task handle_kernel_batch(py::str client_id, py::dict message) {
  py::object elements = find(message, K("messages"));
  if (!elements) elements = py::list();
  py::list messages = as_list(elements, "batch messages");
  if (py::len(messages) == 0) co_return py::none();

  py::object loop = call_method(G(K("asyncio")), K("get_running_loop"));
  py::object sleep = attr(G(K("asyncio")), K("sleep"));
  py::object zero = py::int_(0);
  py::object handle_message = G(K("handle_message"));
  // The connection's bound on work in flight holds for the elements too: they
  // join its task set. Each batch keeps one element going whatever the others
  // hold, so batches waiting for room cannot wait on each other.
  ConnectionTasks connection = current_connection_tasks();
  // The connection's batches take turns, in the order they came: each turn of
  // the loop starts one slice of one batch, however many wait behind it.
  py::object turn;
  if (!connection.turns.is_none()) {
    py::list turns = connection.turns;
    if (turns[0].is_none()) turns[0] = call_method(G(K("asyncio")), K("Lock"));
    turn = turns[0];
    hide_batch_turns();
  }
  bool holding = false;
  const Py_ssize_t bound = std::max<Py_ssize_t>(1, py::cast<Py_ssize_t>(G(K("MAX_CLIENT_TASKS"))));
  py::set mine;
  py::list state(2);  // [this batch's unfinished elements, the future it waits on or None]
  PyList_SET_ITEM(state.ptr(), 0, mine.inc_ref().ptr());
  PyList_SET_ITEM(state.ptr(), 1, py::none().release().ptr());
  py::object done = task_done_callback(state);
  auto full = [&] {
    Py_ssize_t in_flight = PySet_GET_SIZE(mine.ptr());
    if (in_flight == 0) return false;
    if (!connection.tasks.is_none()) in_flight = std::max(in_flight, PySet_GET_SIZE(connection.tasks.ptr()));
    return in_flight >= bound;
  };

  std::optional<py::error_already_set> failure;
  try {
    if (turn) {
      co_await call_method(turn, K("acquire"));
      holding = true;
    }
    Py_ssize_t index = 0;
    Py_ssize_t started = 0;
    for (py::handle element : snapshot(messages)) {
      // One malformed element must not cost the valid ones beside it.
      if (!PyDict_CheckExact(element.ptr())) {
        log_warning(fmt("Skipping kernel batch element {} from {}: expected an object, got {}", index, client_id,
                        py::str(attr(py::type::handle_of(element), K("__name__")))));
        ++index;
        continue;
      }
      ++index;
      while (full()) {
        py::object room = call_method(loop, K("create_future"));
        PyList_SetItem(state.ptr(), 1, room.inc_ref().ptr());
        co_await room;
      }
      if (started > 0 && started % kSlice == 0) co_await call(sleep, zero);
      // Failures stay with their element: logged by the dispatch, read by the callbacks, not raised.
      py::object task = call_method(loop, K("create_task"), call(handle_message, K("kernel"), client_id, element));
      if (PySet_Add(mine.ptr(), task.ptr()) < 0) throw py::error_already_set();
      call_method(task, K("add_done_callback"), done);
      if (!connection.tasks.is_none()) {
        if (PySet_Add(connection.tasks.ptr(), task.ptr()) < 0) throw py::error_already_set();
        call_method(task, K("add_done_callback"), connection.done);
      }
      ++started;
    }
    if (holding) {
      holding = false;
      call_method(turn, K("release"));
    }
    // The batch ends with its last element.
    while (PySet_GET_SIZE(mine.ptr()) > 0) {
      py::object room = call_method(loop, K("create_future"));
      PyList_SetItem(state.ptr(), 1, room.inc_ref().ptr());
      co_await room;
    }
  } catch (py::error_already_set& e) {
    failure = e;
  }
  if (failure) {
    // Cancelled (or failed): what the batch started goes with it.
    PyList_SetItem(state.ptr(), 1, py::none().release().ptr());
    if (holding) call_method(turn, K("release"));
    for (py::handle task : py::list(mine)) call_method(task, K("cancel"));
    throw *failure;
  }
  co_return py::none();
}

}  // namespace

void define_kernel_batch(Scope& m) {
  tv::def<&handle_kernel_batch>(m, "handle_kernel_batch", {"client_id", "message"});
}

}  // namespace relvane
