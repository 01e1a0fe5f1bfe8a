// How a call of the add-in goes to the workbook's kernel: in its turn, or
// ended at once with its error answer when the master cannot take it (past
// what it holds for the workbook, or a message over the reassembly bound).
#pragma once

#include "business_layer/relvane/relvane.hpp"

namespace relvane {

// Whether `type` names one of the add-in's calls: "function_execution",
// "event_execution", "streaming_function_execution", "python_function_call".
bool is_call_type(py::handle type);

// The answer to the add-in's call of `type` with `request_id` (the add-in's
// own, shown bounded), failing with an error of `error_type` saying `text`:
// "function_execution_result" with "status" "error" for a worksheet function,
// the stream's end (a "streaming_function_result" with "error" and "done") for
// a stream, "execution_error" for an event, the response envelope for a
// callable. None when there is nothing to answer: not a call, or a call
// without an id the add-in could know it by (`request_id` a null handle, or a
// stream's that is not text). `message`, when given, is the
// call itself, whose names an event's answer repeats.
py::object call_refusal(py::handle type, py::handle request_id, py::handle workbook_id, py::handle error_type,
                        py::handle text, py::handle message = py::handle());

// Waits until a call of the add-in connection `origin` may go to `kernel`, the
// workbook's kernel connection: no more of the add-in's calls go while answers
// pile up for it beyond the outbox's mark, and none while more than the mark
// waits for the kernel's socket; they go in turn, in the order they came
// (connection/credit.hpp). True once the caller holds the kernel's turn: it
// sends at once, without awaiting, and then calls pass_turn(kernel). False
// when the kernel connection, or the add-in connection, is no longer the
// workbook's: nothing may be sent then. Callers look at has_room first, which
// is the usual case and needs no wait.
Task call_turn(py::object workbook_id, py::object origin, py::object kernel);

}  // namespace relvane
