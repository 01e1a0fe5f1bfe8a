// The ids an add-in gives its calls. The master keeps each one with its call
// until the call ends and echoes it in the answers, so an id is bounded like a
// client id: text of at most kMaxRequestId characters, or a plain scalar.
#pragma once

#include "business_layer/relvane/relvane.hpp"

namespace relvane {

constexpr Py_ssize_t kMaxRequestId = 256;

// None for an id a call may carry: text of at most kMaxRequestId characters,
// an integer of at most 64 bits, a float, a truth value or null. Otherwise the
// refusal, as text that names the call and its client (for the warning and
// the error answer). Costs a type test for the usual short text.
py::object refused_request_id(py::handle message_type, py::handle id, py::handle client_id);

}  // namespace relvane
