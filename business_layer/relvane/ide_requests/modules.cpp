// The IDE's module requests: execution and run requests go to the workbook's
// kernel (a run once the kernel holds the cached modules); edits and
// deletions go to the workbook (through its add-in), the module cache and,
// for updates and deletions, the kernel.
#include "business_layer/relvane/execution/pending_calls.hpp"
#include "business_layer/relvane/ide_requests/ide_requests.hpp"
#include "business_layer/relvane/workbook_state/workbook_state.hpp"

namespace relvane {

namespace {

// Whether `name` passes validate_python_identifier; a refused name is logged
// with the rule's message.
bool valid_name(py::handle name, const char* what) {
  py::object verdict = call(G(K("validate_python_identifier")), name);
  if (truthy(verdict[py::int_(0)])) return true;
  log_warning(fmt("Invalid {} name '{}': {}", what, shown(name), verdict[py::int_(1)]));
  return false;
}

// The module's whole new text, or null when the edit carries none: an edit
// without it (a misspelt key, a null) would erase the module in the cache, the
// workbook and the kernel. An explicit empty text is a real edit.
py::object edited_code(const py::str& client_id, const py::dict& message, const char* request,
                       py::handle module_name) {
  py::object code = find(message, K("code"));
  if (code && PyUnicode_Check(code.ptr())) return code;
  log_warning(fmt("Received {} from IDE {} for module '{}' without a text \"code\"; the module is left unchanged",
                  request, client_id, shown(module_name)));
  return py::object();
}

// The master's copy holds the workbook's text again after an update the
// workbook did not store: every IDE is shown it, so that the editor shows
// what runs.
Task tell_update_not_stored(py::object manager, py::str workbook_id, py::str module_name, py::object why) {
  log_warning(fmt("Workbook {} did not store module '{}' from update_module ({}): the master keeps the workbook's "
                  "copy and shows it to every IDE",
                  shown(workbook_id), shown(module_name), why));
  co_await call_method(manager, K("_push_modules"), workbook_id);
  co_return py::none();
}

Task store_update(py::object manager, py::str workbook_id, py::str module_name, py::str code,
                  unsigned long long serial) {
  py::object outcome = co_await edit_in_workbook(manager, workbook_id, module_name, code, serial);
  if (!truthy(outcome[py::int_(0)]))
    co_await tell_update_not_stored(manager, workbook_id, module_name, outcome[py::int_(1)]);
  co_return py::none();
}

bool addin_connected(py::handle manager, py::handle workbook_id) {
  return !call_method(manager, K("get_connection"), K("addin"), workbook_id).is_none();
}

Task handle_ide_execution_request(py::str client_id, py::dict message) {
  py::object workbook_id = get(message, K("workbook_id"));
  if (!truthy(workbook_id)) {
    log_warning(py::str("Received execution_request from IDE without workbook_id"));
    co_return py::none();
  }
  if (!truthy(co_await wait_for_starting_kernel(workbook_id, borrow(K("execution_request")), client_id)))
    co_return py::none();
  co_await send_to(K("kernel"), workbook_id, message);
  co_return py::none();
}

Task handle_run_module(py::str client_id, py::dict message) {
  py::object workbook_id = get(message, K("workbook_id"));
  py::object module_name = get(message, K("module_name"));
  py::object function_name = get(message, K("function_name"));
  const char* missing = !truthy(workbook_id)    ? "workbook_id"
                        : !truthy(module_name)  ? "module_name"
                        : !truthy(function_name) ? "function_name"
                                                 : nullptr;
  if (missing) {
    log_warning(fmt("Received run_module from IDE without {}", missing));
    co_return py::none();
  }
  if (!valid_name(module_name, "module") || !valid_name(function_name, "function")) co_return py::none();
  log_info(fmt("[BusinessLayer] Routing run_module to kernel: {}.{} (workbook_id={})", module_name, function_name,
               shown(workbook_id)));
  // A kernel that is starting (after a restart, a spawn or the workbook's open) runs it once it is ready.
  if (!truthy(co_await wait_for_starting_kernel(workbook_id, fmt("run_module {}.{}", module_name, function_name),
                                                client_id)))
    co_return py::none();
  // As before a worksheet call: the kernel runs the text the master holds,
  // a module saved since the kernel last got it included.
  co_await call(G(K("full_code_sync")), workbook_id);
  co_await send_to(K("kernel"), workbook_id, message);
  co_return py::none();
}

Task handle_update_module(py::str client_id, py::dict message) {
  py::object workbook_id = get(message, K("workbook_id"));
  py::object module_name = get(message, K("module_name"));
  if (py::object fault = non_text(message, {K("workbook_id"), K("module_name")})) {
    refuse(client_id, "update_module", fault);
    co_return py::none();
  }
  if (!truthy(workbook_id) || !truthy(module_name)) {
    log_warning(py::str("Received update_module from IDE without workbook_id or module_name"));
    co_return py::none();
  }
  py::object code = edited_code(client_id, message, "update_module", module_name);
  if (!code) co_return py::none();
  // The name reaches the kernel, which imports it.
  if (!valid_name(module_name, "module")) co_return py::none();
  py::object manager = G(K("manager"));
  // The workbook keeps the modules: without its add-in nothing is changed.
  if (!addin_connected(manager, workbook_id)) {
    co_await tell_update_not_stored(manager, workbook_id, module_name, py::str("its add-in is not connected"));
    co_return py::none();
  }
  // The text is the master's at once; the workbook is asked in the background.
  unsigned long long serial = begin_module_edit(manager, workbook_id, module_name, code, true);
  start_background_task(tv::as_awaitable(store_update(manager, workbook_id, module_name, code, serial)));
  co_await send_to(K("kernel"), workbook_id, message);
  co_return py::none();
}

// Names are echoed as shown() shows them: whole for any that a stored module can have.
py::dict outcome(PyObject* type, py::handle workbook_id, py::handle module_name, py::handle success) {
  py::dict answer;
  set_item(answer, K("type"), type);
  set_item(answer, K("workbook_id"), shown(workbook_id));
  set_item(answer, K("module_name"), shown(module_name));
  set_item(answer, K("success"), success);
  return answer;
}

Task handle_save_module(py::str client_id, py::dict message) {
  py::object workbook_id = get(message, K("workbook_id"));
  py::object module_name = get(message, K("module_name"));
  py::object manager = G(K("manager"));
  if (py::object fault = non_text(message, {K("workbook_id"), K("module_name")})) {
    refuse(client_id, "save_module", fault);
    co_await call_method(manager, K("send_to_ide"),
                         outcome(K("module_saved"), workbook_id, module_name, py::bool_(false)));
    co_return py::none();
  }
  if (!truthy(workbook_id) || !truthy(module_name)) {
    log_warning(py::str("Received save_module from IDE without workbook_id or module_name"));
    co_return py::none();
  }
  // The IDE waits for the outcome of a save: it learns that nothing was saved.
  py::object code = edited_code(client_id, message, "save_module", module_name);
  if (!code) {
    co_await call_method(manager, K("send_to_ide"),
                         outcome(K("module_saved"), workbook_id, module_name, py::bool_(false)));
    co_return py::none();
  }
  // The cache feeds every kernel sync: a name the kernel could not import
  // safely never enters it. The IDE learns that nothing was saved.
  if (!valid_name(module_name, "module")) {
    co_await call_method(manager, K("send_to_ide"),
                         outcome(K("module_saved"), workbook_id, module_name, py::bool_(false)));
    co_return py::none();
  }
  // The text is the master's at once, as for an update: a run, a call or a read
  // that comes while the workbook is still asked uses it, until the workbook
  // has not stored it. Without the add-in nothing changes.
  unsigned long long serial =
      begin_module_edit(manager, workbook_id, module_name, code, addin_connected(manager, workbook_id));
  py::object result = co_await edit_in_workbook(manager, workbook_id, module_name, code, serial);
  co_await call_method(manager, K("send_to_ide"),
                       outcome(K("module_saved"), workbook_id, module_name, result[py::int_(0)]));
  co_return py::none();
}

Task handle_delete_module(py::str client_id, py::dict message) {
  py::object workbook_id = get(message, K("workbook_id"));
  py::object module_name = get(message, K("module_name"));
  py::object manager = G(K("manager"));
  if (py::object fault = non_text(message, {K("workbook_id"), K("module_name")})) {
    refuse(client_id, "delete_module", fault);
    co_await call_method(manager, K("send_to_ide"),
                         outcome(K("module_deleted"), workbook_id, module_name, py::bool_(false)));
    co_return py::none();
  }
  if (!truthy(workbook_id) || !truthy(module_name)) {
    log_warning(py::str("Received delete_module from IDE without workbook_id or module_name"));
    co_return py::none();
  }
  // As for saves: a name no module can have deletes nothing anywhere.
  if (!valid_name(module_name, "module")) {
    co_await call_method(manager, K("send_to_ide"),
                         outcome(K("module_deleted"), workbook_id, module_name, py::bool_(false)));
    co_return py::none();
  }
  // The module goes once the workbook has deleted it.
  unsigned long long serial = begin_module_edit(manager, workbook_id, module_name, py::none(), false);
  py::object result = co_await edit_in_workbook(manager, workbook_id, module_name, py::none(), serial);
  py::object deleted = result[py::int_(0)];
  if (truthy(deleted)) {
    py::dict notice;
    set_item(notice, K("type"), K("delete_module"));
    set_item(notice, K("workbook_id"), workbook_id);
    set_item(notice, K("module_name"), module_name);
    co_await send_to(K("kernel"), workbook_id, notice);

    // A module of that name sent later must reach the kernel again.
    py::dict synced = as_dict(attr(G(K("manager")), K("_synced_hashes")), "_synced_hashes");
    if (synced.contains(workbook_id))
      call_method(as_dict(synced[workbook_id], "_synced_hashes entry"), K("pop"), module_name, py::none());
  }
  co_await call_method(G(K("manager")), K("send_to_ide"),
                       outcome(K("module_deleted"), workbook_id, module_name, deleted));
  co_return py::none();
}

}  // namespace

void define_module_edit_handlers(Scope& m) {
  const std::vector<Param> params = handler_params();
  tv::def<&handle_ide_execution_request>(m, "handle_ide_execution_request", params);
  tv::def<&handle_run_module>(m, "handle_run_module", params);
  tv::def<&handle_update_module>(m, "handle_update_module", params);
  tv::def<&handle_save_module>(m, "handle_save_module", params);
  tv::def<&handle_delete_module>(m, "handle_delete_module", params);
}

}  // namespace relvane
