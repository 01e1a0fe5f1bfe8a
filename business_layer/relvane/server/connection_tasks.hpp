// The message tasks of one connection, shared with handlers that start tasks
// of their own for what the message holds (a kernel's batch), so that the
// connection's bound on work in flight counts those too.
#pragma once

#include "business_layer/relvane/relvane.hpp"

namespace relvane {

// The tasks of the connection whose message is being handled: the set the
// endpoint counts against MAX_CLIENT_TASKS, and the completion callback that
// takes a task out of it and wakes the endpoint's reading. Both are none when
// the message did not come through an endpoint.
struct ConnectionTasks {
  py::object tasks;
  py::object done;
};
ConnectionTasks current_connection_tasks();

// A completion callback for tasks tracked in `state`, a list [set, future or
// None]: it reads the task's error, takes the task out of the set and
// completes the future if there is one.
py::object task_done_callback(py::list state);

}  // namespace relvane
