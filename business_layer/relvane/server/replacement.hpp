// Connections the master closes in the background: an add-in or IDE
// connection that a newer one under the same client type and id has replaced,
// and one whose message the master refuses while other tasks read it.
#pragma once

#include "business_layer/relvane/relvane.hpp"

namespace relvane {

// Forgets an add-in's calls, then tells the connection why it goes and closes
// it with 4003, in the background: the newer connection waits for none of it.
void close_replaced_connection(py::handle manager, py::handle client_type, py::handle client_id,
                               py::handle websocket);

// Closes a connection with `code` and `reason` in the background, with nothing
// more written to it before the close frame; one that does not complete the
// close within SLOW_CLIENT_TIMEOUT is dropped.
void close_in_background(py::handle websocket, int code, const char* reason);

}  // namespace relvane
