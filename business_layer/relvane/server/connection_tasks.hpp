// The message tasks of one connection, shared with handlers that start tasks
// of their own for what the message holds (a kernel's batch), so that the
// connection's bound on work in flight counts those too.
#pragma once

#include "business_layer/relvane/relvane.hpp"

namespace relvane {

// The tasks of the connection whose message is being handled: the set the
// endpoint counts against MAX_CLIENT_TASKS, the completion callback that
// takes a task out of it and wakes the endpoint's reading, and a list [lock
// or None] in which the connection's batches take turns. All none when the
// message did not come through an endpoint.
struct ConnectionTasks {
  py::object tasks;
  py::object done;
  py::object turns;
};
ConnectionTasks current_connection_tasks();

// What the tasks started from here on see of their connection: its task set
// and callback, without the batches' turns (a batch inside a batch runs
// within its outer batch's turn).
void hide_batch_turns();

// A completion callback for tasks tracked in `state`, a list [set, future or
// None]: it reads the task's error, takes the task out of the set and
// completes the future if there is one.
py::object task_done_callback(py::list state);

}  // namespace relvane
