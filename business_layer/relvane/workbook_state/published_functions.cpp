// The functions a workbook publishes as worksheet functions: stored per
// workbook, sent to the add-in with their parameter lists, shown to the IDE.
#include "business_layer/relvane/workbook_state/workbook_state.hpp"

namespace relvane {

namespace {

// self is unused; only the presence of the three keys is checked, not their values or types, while
// dimension and streaming are optional and take defaults when pushed.
bool validate_function_entry(py::object, py::dict func) {
  return contains(func, K("module_name")) && contains(func, K("function_name")) && contains(func, K("excel_name"));
}

Task handle_update_published_functions(py::object self, py::str workbook_id, py::list functions) {
  log_info(fmt("Updating published functions for workbook: {}, count: {}", workbook_id, py::len(functions)));
  // Replaces the workbook's whole list; the same list is then passed on explicitly, so neither
  // push reads it back from the cache.
  as_dict(attr(self, K("published_functions")), "published_functions")[workbook_id] = functions;
  // The add-in push completes before the IDE push begins.
  co_await call_method(self, K("_push_custom_functions_to_addin"), workbook_id, functions);
  co_await call_method(self, K("_push_published_functions_state"), workbook_id, functions);
  co_return py::none();
}

Task push_custom_functions_to_addin(py::object self, py::str workbook_id, OptList functions) {
  py::object entries = functions;
  // Any false value falls back to the cache, so an explicit empty list is replaced by the cached
  // one, unlike the IDE push, which falls back only on None.
  if (!truthy(entries)) {
    entries = get(attr(self, K("published_functions")), workbook_id, py::list());
    check_cached(entries, "ConnectionManager._push_custom_functions_to_addin", "published_functions", true);
  }
  // A workbook with no cached modules gives an empty dict, so every entry's source text becomes
  // "".
  py::object modules = get(attr(self, K("workbook_modules")), workbook_id, py::dict());
  py::list specs;
  for (py::handle item : py::iter(entries)) {
    py::dict func = as_dict(item, "published function entry");
    py::object module_name = get(func, K("module_name"), K(""));
    py::object function_name = get(func, K("function_name"), K(""));
    py::object excel_name = get(func, K("excel_name"), K(""));
    py::object dimension = get(func, K("dimension"), K("Scalar"));
    py::object streaming = get(func, K("streaming"), Py_False);
    // Missing and empty names are both skipped, while an empty excel_name is still sent.
    if (!truthy(module_name) || !truthy(function_name)) {
      log_warning(fmt("Skipping function with missing module_name or function_name: {}", shown_entry(func)));
      continue;
    }
    // A name that is no text (a later list of the add-in's, an IDE's) would fail the whole push.
    if (!PyUnicode_CheckExact(module_name.ptr()) || !PyUnicode_CheckExact(function_name.ptr())) {
      log_warning(fmt("Skipping function whose module_name or function_name is not text: {}", shown_entry(func)));
      continue;
    }
    // A module absent from the cache gives "", and extract_function_parameters is called on that
    // empty text.
    py::object text = get(modules, module_name, K(""));
    py::dict spec;
    set_item(spec, K("module"), module_name);
    set_item(spec, K("function"), function_name);
    set_item(spec, K("excel_name"), excel_name);
    set_item(spec, K("parameters"), call(G(K("extract_function_parameters")), text, function_name));
    set_item(spec, K("dimension"), dimension);
    set_item(spec, K("streaming"), streaming);
    specs.append(spec);
  }
  py::dict message;
  set_item(message, K("type"), K("sync_custom_functions"));
  set_item(message, K("functions"), specs);
  PushLog log{"custom functions", workbook_id, "Add-in"};
  // With no websocket and the workbook id as addin_workbook, this goes only to that workbook's
  // add-in; the message itself carries no workbook_id.
  co_await push_message(self, message, py::none(), workbook_id, log);
  co_return py::none();
}

Task push_published_functions_state(py::object self, py::str workbook_id, OptList functions, py::object websocket) {
  py::object list = functions;
  // Only None falls back to the cache, which is read from the published_functions of the global
  // manager rather than from self; an empty list is sent as given.
  if (list.is_none()) {
    list = get(attr(G(K("manager")), K("published_functions")), workbook_id, py::list());
    check_cached(list, "ConnectionManager._push_published_functions_state", "published_functions", true);
  }
  py::dict message;
  set_item(message, K("type"), K("published_functions_state"));
  set_item(message, K("workbook_id"), workbook_id);
  set_item(message, K("functions"), list);
  PushLog log{"published functions state", workbook_id};
  // No websocket means the state goes to every IDE, while a given socket receives it alone.
  co_await push_message(self, message, websocket, py::none(), log);
  co_return py::none();
}

}  // namespace

void define_published_function_methods(Scope& cls) {
  tv::def<&validate_function_entry>(cls, "_validate_function_entry", {"self", "func"});
  tv::def<&handle_update_published_functions>(cls, "handle_update_published_functions",
                                              {"self", "workbook_id", "functions"});
  // functions defaults to None, which triggers the cache fallback above.
  tv::def<&push_custom_functions_to_addin>(cls, "_push_custom_functions_to_addin",
                                           {"self", "workbook_id", {"functions", py::none()}});
  tv::def<&push_published_functions_state>(
      cls, "_push_published_functions_state",
      {"self", "workbook_id", {"functions", py::none()}, {"websocket", py::none()}});
}

}  // namespace relvane
