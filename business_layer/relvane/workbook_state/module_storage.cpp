// Saving, loading and deleting one module in the workbook through its add-in;
// the module cache follows each change the add-in confirms.
#include "business_layer/relvane/dicts.hpp"
#include "business_layer/relvane/workbook_state/workbook_state.hpp"

namespace relvane {

Task edit_in_workbook(py::object self, py::str workbook_id, py::str module_name, py::object code,
                      unsigned long long serial) {
  // A None code means a deletion; this flag picks both the request type and the log wording.
  const bool save = !code.is_none();
  // Set just before the normal settle below, so the guard settles as refused only when an
  // exception escapes or the coroutine is dropped mid-wait, and an edit is never settled twice.
  bool settled = false;
  // A cancelled wait leaves nothing of the edit behind.
  Finally unsettled{[&] {
                      if (!settled) settle_module_edit(self, workbook_id, module_name, serial, kRefused);
                    },
                    "a module edit"};
  py::dict message = save ? dict_of({{K("type"), K("save_module_request")}, {K("module_name"), module_name},
                                     {K("code"), code}})
                          : dict_of({{K("type"), K("delete_module_request")}, {K("module_name"), module_name}});
  // A fresh uuid4 text per request; it goes into the message and is handed to module_edit_sent.
  py::object rid = py::str(call_method(G(K("uuid")), K("uuid4")));
  set_item(message, K("request_id"), rid);
  py::object addin = call_method(self, K("get_connection"), K("addin"), workbook_id);
  // With no add-in connection the edit is never marked as sent and keeps the serial from
  // begin_module_edit, yet the request is still attempted below.
  if (!addin.is_none()) serial = module_edit_sent(self, workbook_id, module_name, serial, addin, rid);
  py::object error;
  // These defaults survive a connection error: refused, success False, and only the error text as
  // the reason.
  EditAnswer answer = kRefused;
  py::object success = py::bool_(false), why;
  try {
    py::object reply = co_await ask_addin(self, workbook_id, message);
    // The reply's "success" is returned as given (False when missing); only its truthiness decides
    // whether the edit counts as stored.
    success = get(reply, K("success"), Py_False);
    if (truthy(success)) {
      answer = kStored;
      if (save)
        debug("Saved module '{}' to workbook: {}", shown(module_name), shown(workbook_id));
      else
        debug("Deleted module '{}' from workbook: {}", shown(module_name), shown(workbook_id));
    } else {
      why = py::str("the workbook refused it");
    }
  } catch (py::error_already_set& e) {
    // Any other exception propagates, and the guard then settles the edit as refused.
    if (!is_request_failure(e)) throw;
    error = e.value();
    // A timeout becomes kUnanswered, so a late answer can still be applied; a connection error
    // stays kRefused.
    if (e.matches(PyExc_TimeoutError)) {
      answer = kUnanswered;
      why = fmt("no answer came within {} s", G(K("ADDIN_TIMEOUT")));
    } else {
      why = py::str(error);
    }
  }
  // Only request failures are logged here; a plain refusal by the workbook produces no warning.
  if (error)
    log_warning(fmt(save ? "Error saving module to workbook {}: {}" : "Error deleting module from workbook {}: {}",
                    shown(workbook_id), py::str(error)));
  settled = true;
  ModuleChange change = settle_module_edit(self, workbook_id, module_name, serial, answer);
  // A module that only the master's copy held (a new module's text shown at
  // once) goes from the kernel too.
  if (save && change.removed) {
    py::dict notice = dict_of({{K("type"), K("delete_module")}, {K("workbook_id"), workbook_id},
                               {K("module_name"), module_name}});
    co_await call_method(self, K("send_message"), K("kernel"), workbook_id, notice);
  }
  // For example, a stored save yields (True, None), a refusal (False, "the workbook refused it"),
  // and a timeout (False, "no answer came within {ADDIN_TIMEOUT} s").
  co_return py::make_tuple(success, why ? why : py::none());
}

namespace {

// Begun with shown_at_once false, so the master's copy keeps its text while the workbook is asked;
// only the success element reaches the caller.
Task save_module_to_addin(py::object self, py::str workbook_id, py::str module_name, py::str code) {
  unsigned long long serial = begin_module_edit(self, workbook_id, module_name, code, false);
  py::object outcome = co_await edit_in_workbook(self, workbook_id, module_name, code, serial);
  co_return outcome[py::int_(0)];
}

Task load_module_from_addin(py::object self, py::str workbook_id, py::str module_name) {
  // A save or delete started while the load is out makes its answer stale.
  ModuleWatch watch(self, workbook_id, module_name);
  py::object error;
  try {
    py::dict message = dict_of({{K("type"), K("load_module_request")}, {K("module_name"), module_name}});
    py::object reply = co_await ask_addin(self, workbook_id, message);
    py::object code = get(reply, K("code"));
    // Only text goes into the cache: anything else counts as no such module.
    if (!code.is_none() && !PyUnicode_CheckExact(code.ptr())) {
      const AnswerReader answer{workbook_id, "load_module_request"};
      // The wrong-typed value is reported through AnswerReader's skip warning and then handled as
      // an absent module.
      answer.skip(fmt("module '{}'", shown(module_name)), "its source as text", code);
      code = py::none();
    }
    if (!code.is_none()) {
      // Whether the cache took the text is ignored: the workbook's text is returned even when a
      // newer edit kept it out of the cache.
      watch.store(code);
      debug("Loaded module '{}' from workbook: {}", shown(module_name), shown(workbook_id));
    }
    co_return code;
  } catch (py::error_already_set& e) {
    if (!is_request_failure(e)) throw;
    error = e.value();
  }
  // A timeout or connection error ends like a missing module, with None, so the caller cannot tell
  // the two apart.
  log_warning(fmt("Error loading module from workbook {}: {}", shown(workbook_id), py::str(error)));
  co_return py::none();
}

Task delete_module_from_addin(py::object self, py::str workbook_id, py::str module_name) {
  // A deletion passes None both to begin the edit and to the request, which makes edit_in_workbook
  // send delete_module_request.
  unsigned long long serial = begin_module_edit(self, workbook_id, module_name, py::none(), false);
  py::object outcome = co_await edit_in_workbook(self, workbook_id, module_name, py::none(), serial);
  co_return outcome[py::int_(0)];
}

}  // namespace

void define_module_storage_methods(Scope& cls) {
  tv::def<&save_module_to_addin>(cls, "save_module_to_addin", {"self", "workbook_id", "module_name", "code"});
  tv::def<&load_module_from_addin>(cls, "load_module_from_addin", {"self", "workbook_id", "module_name"});
  tv::def<&delete_module_from_addin>(cls, "delete_module_from_addin", {"self", "workbook_id", "module_name"});
}

}  // namespace relvane
