// The IDE's event-configuration requests: relays to the add-in, the cached
// event-manager view, and handler registration, which the workbook state
// applies once the add-in has confirmed it.
#include "business_layer/relvane/dicts.hpp"
#include "business_layer/relvane/ide_requests/ide_requests.hpp"

namespace relvane {

namespace {

bool all_true(std::initializer_list<py::handle> values) {
  for (py::handle v : values)
    if (!truthy(v)) return false;
  return true;
}

// Whether one of an IDE request's required values is missing or empty; such a
// request is logged and dropped.
bool lacks_parameters(const char* request, std::initializer_list<py::handle> values) {
  if (all_true(values)) return false;
  log_warning(fmt("Received {} from IDE with missing parameters", request));
  return true;
}

// Why a request for the workbook reaches nobody.
py::str addin_away(py::handle workbook_id) {
  return fmt("the add-in of workbook {} is not connected", shown(workbook_id));
}

Task handle_event_request_to_addin(py::str client_id, py::dict message) {
  py::object workbook_id = get(message, K("workbook_id"));
  if (py::object fault = non_text(message, {K("workbook_id")})) {
    log_warning(fmt("Refused {} from IDE {}: {}", get(message, K("type")), client_id, fault));
    co_return py::none();
  }
  if (!truthy(workbook_id)) {
    log_warning(fmt("Received {} from IDE without workbook_id", get(message, K("type"))));
    co_return py::none();
  }
  // The add-in stores a save's "config" as the workbook's bindings: one that is
  // no object (a null, a misspelt key) would erase them.
  py::object type = get(message, K("type"));
  int is_save = PyObject_RichCompareBool(type.ptr(), K("save_event_config_request"), Py_EQ);
  if (is_save < 0) throw py::error_already_set();
  py::object config = get(message, K("config"));
  if (is_save && !PyDict_Check(config.ptr())) {
    refuse(client_id, "save_event_config_request",
           fmt("\"config\" must be an object, not {}", py::str(Py_TYPE(config.ptr())->tp_name)));
    co_return py::none();
  }
  // Sent to nobody otherwise, and the IDE would wait for what never comes.
  if (!addin_connected(workbook_id)) {
    log_warning(fmt("Refused {} from IDE {}: {}", type, client_id, addin_away(workbook_id)));
    co_return py::none();
  }
  co_await call_method(G(K("manager")), K("send_to_addin"), workbook_id, message);
  co_return py::none();
}

Task handle_refresh_event_manager_state(py::str client_id, py::dict message) {
  py::object workbook_id = get(message, K("workbook_id"));
  if (!truthy(workbook_id)) {
    log_warning(py::str("Received refresh_event_manager_state from IDE without workbook_id"));
    co_return py::none();
  }
  py::object manager = G(K("manager"));
  bool cached = as_dict(attr(manager, K("workbook_tree")), "workbook_tree").contains(workbook_id) &&
                as_dict(attr(manager, K("event_definitions")), "event_definitions").contains(workbook_id);
  if (cached) {
    co_await call_method(manager, K("_push_event_manager_state"), workbook_id);
    debug("Pushed cached event manager state for: {}", shown(workbook_id));
    co_return py::none();
  }
  if (!addin_connected(workbook_id)) {
    refuse(client_id, "refresh_event_manager_state", addin_away(workbook_id));
    co_return py::none();
  }
  debug("No cached data, triggering scan for: {}", shown(workbook_id));
  py::dict scan;
  set_item(scan, K("type"), K("scan_objects_request"));
  set_item(scan, K("workbook_id"), workbook_id);
  co_await call_method(manager, K("send_to_addin"), workbook_id, scan);
  co_return py::none();
}

Task no_change() { co_return py::bool_(false); }

// Awaits the manager's registry change and tells the IDEs how it went; a
// change not made names what it was about as shown() shows it.
Task answer_handler_change(PyObject* type, py::object workbook_id, py::object object_id, py::object event_name,
                           py::object change) {
  py::object success = co_await change;
  bool made = truthy(success);
  py::dict result = dict_of({{K("type"), type},
                             {K("workbook_id"), made ? workbook_id : shown(workbook_id)},
                             {K("object_id"), made ? object_id : shown(object_id)},
                             {K("event_name"), made ? event_name : shown(event_name)},
                             {K("success"), success}});
  co_await call_method(G(K("manager")), K("send_to_ide"), result);
  co_return py::none();
}

// The IDEs learn that a change of the wrong shape was not made.
Task answer_refused_change(py::str client_id, const char* request, PyObject* type, py::dict message,
                           py::object fault) {
  refuse(client_id, request, fault);
  co_await answer_handler_change(type, get(message, K("workbook_id")), get(message, K("object_id")),
                                 get(message, K("event_name")), tv::as_awaitable(no_change()));
  co_return py::none();
}

Task handle_register_handler(py::str client_id, py::dict message) {
  py::object workbook_id = get(message, K("workbook_id"));
  py::object object_type = get(message, K("object_type"));
  py::object object_id = get(message, K("object_id"));
  py::object event_name = get(message, K("event_name"));
  py::object module_name = get(message, K("module_name"));
  py::object function_name = get(message, K("function_name"));
  if (py::object fault = non_text(message, {K("workbook_id"), K("object_type"), K("object_id"), K("event_name"),
                                            K("module_name"), K("function_name")})) {
    co_await answer_refused_change(client_id, "register_handler", K("register_handler_result"), message, fault);
    co_return py::none();
  }
  if (lacks_parameters("register_handler",
                       {workbook_id, object_type, object_id, event_name, module_name, function_name}))
    co_return py::none();
  // The add-in would bind the event to a function no module can hold.
  py::object bad_name = invalid_name_fault(module_name, "module");
  if (!bad_name) bad_name = invalid_name_fault(function_name, "function");
  if (bad_name) {
    co_await answer_refused_change(client_id, "register_handler", K("register_handler_result"), message, bad_name);
    co_return py::none();
  }
  py::object change = call_method(G(K("manager")), K("handle_register_handler"), workbook_id, object_type, object_id,
                                  event_name, module_name, function_name);
  co_await answer_handler_change(K("register_handler_result"), workbook_id, object_id, event_name, change);
  co_return py::none();
}

Task handle_unregister_handler(py::str client_id, py::dict message) {
  py::object workbook_id = get(message, K("workbook_id"));
  py::object object_id = get(message, K("object_id"));
  py::object event_name = get(message, K("event_name"));
  if (py::object fault = non_text(message, {K("workbook_id"), K("object_id"), K("event_name")})) {
    co_await answer_refused_change(client_id, "unregister_handler", K("unregister_handler_result"), message, fault);
    co_return py::none();
  }
  if (lacks_parameters("unregister_handler", {workbook_id, object_id, event_name})) co_return py::none();
  py::object change = call_method(G(K("manager")), K("handle_unregister_handler"), workbook_id, object_id, event_name);
  co_await answer_handler_change(K("unregister_handler_result"), workbook_id, object_id, event_name, change);
  co_return py::none();
}

// Why a rename's "events" cannot be taken, or null. Checked whole before the
// first binding moves: a request refused midway would leave bindings removed.
py::object rename_entries_fault(py::handle events) {
  if (!PyList_Check(events.ptr()))
    return fmt("\"events\" must be a list, not {}", py::str(Py_TYPE(events.ptr())->tp_name));
  Py_ssize_t index = 0;
  for (py::handle item : events) {
    if (!PyDict_Check(item.ptr()))
      return fmt("entry {} of \"events\" must be an object, not {}", py::int_(index),
                 py::str(Py_TYPE(item.ptr())->tp_name));
    py::object fault = non_text(py::reinterpret_borrow<py::dict>(item),
                                {K("object_type"), K("object_id"), K("event_name"), K("function_name")});
    if (fault) return fmt("entry {} of \"events\": {}", py::int_(index), fault);
    ++index;
  }
  return py::object();
}

Task handle_rename_module_in_events(py::str client_id, py::dict message) {
  py::object workbook_id = get(message, K("workbook_id"));
  py::object old_name = get(message, K("old_module_name"));
  py::object new_name = get(message, K("new_module_name"));
  // A copy: the entries named when the request arrived, whatever another task
  // does to the message's list while this one awaits.
  py::object given = get(message, K("events"));
  py::object events = PyList_Check(given.ptr()) ? py::object(snapshot(given)) : given;
  py::object fault = non_text(message, {K("workbook_id"), K("old_module_name"), K("new_module_name")});
  if (!fault && truthy(new_name)) fault = invalid_name_fault(new_name, "module");
  // Without the list (a misspelt key) nothing would move, without a word; [] moves nothing.
  if (!fault && given.is_none()) fault = py::str("\"events\" is missing: a list of the bindings to move");
  if (!fault) fault = rename_entries_fault(events);
  if (fault) {
    refuse(client_id, "rename_module_in_events", fault);
    co_return py::none();
  }
  if (lacks_parameters("rename_module_in_events", {workbook_id, old_name, new_name})) co_return py::none();
  if (!truthy(events)) {
    debug("[BusinessLayer] No events to update for module rename: {} -> {}", shown(old_name), shown(new_name));
    co_return py::none();
  }
  log_info(fmt("[BusinessLayer] Renaming module in {} event handler(s): {} -> {}", py::len(events), shown(old_name),
               shown(new_name)));
  for (py::handle item : events) {
    py::dict entry = as_dict(item, "rename event entry");
    py::object object_type = get(entry, K("object_type"));
    py::object object_id = get(entry, K("object_id"));
    py::object event_name = get(entry, K("event_name"));
    py::object function_name = get(entry, K("function_name"));
    if (!all_true({object_type, object_id, event_name, function_name})) {
      log_warning(fmt("[BusinessLayer] Skipping event with missing parameters: {}", shown_entry(entry)));
      continue;
    }
    py::object removed =
        co_await call_method(G(K("manager")), K("handle_unregister_handler"), workbook_id, object_id, event_name);
    py::object added = co_await call_method(G(K("manager")), K("handle_register_handler"), workbook_id, object_type,
                                            object_id, event_name, new_name, function_name);
    // Unbound after a confirmed removal: the handler would stop firing, so it
    // goes back to the module it was bound to.
    if (truthy(removed) && !truthy(added)) {
      log_warning(fmt("[BusinessLayer] Could not bind {}[{}].{} to {}, restoring {}", shown(object_type),
                      shown(object_id), shown(event_name), shown(new_name), shown(old_name)));
      py::object restored = co_await call_method(G(K("manager")), K("handle_register_handler"), workbook_id,
                                                 object_type, object_id, event_name, old_name, function_name);
      if (!truthy(restored))
        log_error(fmt("[BusinessLayer] Event handler {}[{}].{} is left unbound", shown(object_type), shown(object_id),
                      shown(event_name)));
    }
  }
  log_info(py::str("[BusinessLayer] Successfully updated event handlers for module rename"));
  co_return py::none();
}

}  // namespace

void define_event_request_handlers(Scope& m) {
  const std::vector<Param> params = handler_params();
  tv::def<&handle_event_request_to_addin>(m, "handle_event_request_to_addin", params);
  tv::def<&handle_refresh_event_manager_state>(m, "handle_refresh_event_manager_state", params);
  tv::def<&handle_register_handler>(m, "handle_register_handler", params);
  tv::def<&handle_unregister_handler>(m, "handle_unregister_handler", params);
  tv::def<&handle_rename_module_in_events>(m, "handle_rename_module_in_events", params);
}

}  // namespace relvane
