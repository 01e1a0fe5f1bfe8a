// Shared pieces of the handlers for the IDE's requests and the add-in's
// IDE-control messages.
#pragma once

#include "business_layer/relvane/relvane.hpp"

namespace relvane {

// Every handler takes (client_id, message).
inline std::vector<Param> handler_params() { return {"client_id", "message"}; }

// A refused request from an IDE: the warning names the IDE and the fault.
inline void refuse(const py::str& client_id, const char* request, py::handle fault) {
  log_warning(fmt("Refused {} from IDE {}: {}", request, client_id, fault));
}

// Null when every value given under `keys` (present and not counted as
// missing) is text, else the fault: a number or a list that reached the stores
// would fail midway, with part of the change made.
inline py::object non_text(const py::dict& message, std::initializer_list<PyObject*> keys) {
  for (PyObject* key : keys) {
    py::object value = get(message, key);
    if (truthy(value) && !PyUnicode_Check(value.ptr()))
      return fmt("\"{}\" must be text, not {}", borrow(key), py::str(Py_TYPE(value.ptr())->tp_name));
  }
  return py::object();
}

// Why `name` cannot name a module or function ("invalid module name '1bad':
// Invalid identifier: 1bad"), or null when it can.
inline py::object invalid_name_fault(py::handle name, const char* what) {
  py::object reason = invalid_name(name);
  if (reason.is_none()) return py::object();
  return fmt("invalid {} name '{}': {}", what, shown(name), reason);
}

// Whether the workbook's add-in is connected: what it cannot store now is lost
// when it next connects and gives the workbook's own state.
inline bool addin_connected(py::handle workbook_id) {
  return !call_method(G(K("manager")), K("get_connection"), K("addin"), workbook_id).is_none();
}

// Definitions of each group, in the order the module binds them.
void define_module_edit_handlers(Scope& m);    // execution_request, run/update/save/delete_module
void define_debug_relay(Scope& m);             // handle_debug_command
void define_module_listing_handlers(Scope& m); // list_modules, get_module, get_all_modules
void define_kernel_query_relays(Scope& m);     // lsp, hover mode, object registry
void define_event_request_handlers(Scope& m);  // event configuration and handler registration
void define_published_function_handler(Scope& m);
void define_inspector_handlers(Scope& m);
void define_settings_handlers(Scope& m);
void define_control_handlers(Scope& m);

}  // namespace relvane
