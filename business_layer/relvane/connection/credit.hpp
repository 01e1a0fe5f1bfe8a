// A sender's credit on a client's socket: what waits for the socket (its
// outbox's backlog, connection/outbox.cpp) against CLIENT_HIGH_WATER. A sender
// that can wait (a call, a module sync or a relay to a workbook's kernel; a
// workbook's call while answers pile up for its add-in) takes a turn: it goes
// once the backlog is within the mark and every sender that came before it has
// gone, so that they leave in the order they came and the socket never holds
// more than the mark and one message of theirs.
#pragma once

#include "business_layer/relvane/relvane.hpp"

namespace relvane {

// Whether a sender may go now: the socket's backlog is within the mark and
// nobody waits for a turn on it.
bool has_room(py::handle websocket);

// Waits for a turn on the socket: True once the caller holds it, False when
// the socket has gone meanwhile (nothing may be sent then). The holder sends,
// or decides not to, without awaiting anything, and then calls pass_turn.
Task take_turn(py::object websocket);
void pass_turn(py::handle websocket);

// Sends the message in its turn; True when it went, False when the socket had
// gone meanwhile.
Task send_in_turn(py::object websocket, py::object message);

// From the outbox: the socket's backlog shrank (the next waiter may go), or
// the socket is gone or closing (every waiter wakes, with False).
void room_came(py::handle websocket);
void turns_end(py::handle websocket);

}  // namespace relvane
