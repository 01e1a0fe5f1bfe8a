// The IDE's whole new list of a workbook's published functions. The list
// replaces the workbook's only when every entry holds the three names and the
// workbook's add-in is there to store it; otherwise nothing changes, and the
// IDEs get the list as it stands with "success": false and the reason.
#include "business_layer/relvane/ide_requests/ide_requests.hpp"

namespace relvane {

namespace {

// Why `entry` cannot be published, or null.
py::object entry_fault(py::handle manager, py::handle entry, Py_ssize_t index) {
  if (!PyDict_Check(entry.ptr()))
    return fmt("entry {} of \"functions\" must be an object, not {}", py::int_(index),
               py::str(Py_TYPE(entry.ptr())->tp_name));
  py::dict func = py::reinterpret_borrow<py::dict>(entry);
  if (!truthy(call_method(manager, K("_validate_function_entry"), func)))
    return fmt("entry {} of \"functions\" lacks \"module_name\", \"function_name\" or \"excel_name\"",
               py::int_(index));
  for (PyObject* key : {K("module_name"), K("function_name"), K("excel_name")}) {
    py::object value = get(func, key);
    if (!PyUnicode_Check(value.ptr()) || PyUnicode_GET_LENGTH(value.ptr()) == 0)
      return fmt("entry {} of \"functions\": \"{}\" must be a non-empty text", py::int_(index), borrow(key));
  }
  py::object dimension = find(func, K("dimension"));
  if (dimension && !PyUnicode_Check(dimension.ptr()))
    return fmt("entry {} of \"functions\": \"dimension\" must be text", py::int_(index));
  py::object streaming = find(func, K("streaming"));
  if (streaming && !PyBool_Check(streaming.ptr()))
    return fmt("entry {} of \"functions\": \"streaming\" must be true or false", py::int_(index));
  return py::object();
}

Task handle_update_published_functions(py::str client_id, py::dict message) {
  py::object workbook_id = get(message, K("workbook_id"));
  if (py::object fault = non_text(message, {K("workbook_id")})) {
    refuse(client_id, "update_published_functions", fault);
    co_return py::none();
  }
  if (!truthy(workbook_id)) {
    log_warning(py::str("Received update_published_functions from IDE without workbook_id"));
    co_return py::none();
  }
  py::object manager = G(K("manager"));
  // A misspelt key must not clear the list: [] clears it.
  py::object functions = find(message, K("functions"));
  py::object fault;
  py::list entries;
  if (!functions) {
    fault = py::str("\"functions\" is missing (an empty list clears the list)");
  } else if (!PyList_Check(functions.ptr())) {
    fault = fmt("\"functions\" must be a list, not {}", py::str(Py_TYPE(functions.ptr())->tp_name));
  } else {
    entries = snapshot(functions);
    Py_ssize_t index = 0;
    for (py::handle entry : entries)
      if ((fault = entry_fault(manager, entry, index++))) break;
  }
  if (!fault && !addin_connected(workbook_id))
    fault = fmt("the add-in of workbook {} is not connected: the list could not be stored", shown(workbook_id));
  if (fault) {
    refuse(client_id, "update_published_functions", fault);
    py::dict answer;
    set_item(answer, K("type"), K("published_functions_state"));
    set_item(answer, K("workbook_id"), shown(workbook_id));
    set_item(answer, K("functions"), get(attr(manager, K("published_functions")), workbook_id, py::list()));
    set_item(answer, K("success"), Py_False);
    set_item(answer, K("error"), fault);
    co_await call_method(manager, K("send_to_ide"), answer);
    co_return py::none();
  }
  co_await call_method(manager, K("handle_update_published_functions"), workbook_id, entries);
  co_return py::none();
}

}  // namespace

void define_published_function_handler(Scope& m) {
  tv::def<&handle_update_published_functions>(m, "handle_update_published_functions", handler_params());
}

}  // namespace relvane
