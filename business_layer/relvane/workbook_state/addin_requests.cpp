// The workbook's stored state pulled from its add-in when it connects:
// modules, published functions, packages with python paths, event data.
#include "business_layer/relvane/workbook_state/workbook_state.hpp"

namespace relvane {

namespace {

// What one pull reads from the add-in's reply: what is sound of it.
// Awaited while the reader lives.
using ReadReply = Task (*)(py::object self, const AnswerReader& answer, py::object reply);

// One pull: the request's type, how the reply is read, the warning logged on a
// timeout or a missing add-in ("{}" the workbook, then the error) and the
// result given then.
struct Pull {
  // Sent as the request's "type" and also named by the AnswerReader in its warnings.
  const char* request_type;
  ReadReply read;
  // A format with two "{}": the workbook id, then the error's text.
  const char* failure;
  py::object (*on_failure)();
};

// Asks the workbook's add-in with {"type": request_type} and reads the reply with pull.read. An
// error that is_request_failure accepts is kept, logged after the catch, and answered with
// pull.on_failure(); any other error propagates.
Task pull_from_addin(py::object self, py::str workbook_id, Pull pull) {
  py::object error;
  try {
    py::dict request;
    set_item(request, K("type"), py::str(pull.request_type));
    py::object reply = co_await ask_addin(self, workbook_id, request);
    // The reader is built only once a reply arrived, and it stays alive while read is awaited, as
    // ReadReply requires.
    const AnswerReader answer{workbook_id, pull.request_type};
    co_return co_await pull.read(self, answer, reply);
  } catch (py::error_already_set& e) {
    if (!is_request_failure(e)) throw;
    error = e.value();
  }
  // For example: "Error fetching modules from workbook wb1: <error text>".
  log_warning(fmt(pull.failure, workbook_id, py::str(error)));
  co_return pull.on_failure();
}

// Modules fall back to an empty dict; functions, packages and events fall back to None.
py::object no_result() { return py::none(); }
py::object empty_dict() { return py::dict(); }

Task read_modules(py::object self, const AnswerReader& answer, py::object reply) {
  py::object workbook_id = answer.workbook_id;
  // Only text enters the cache: every call syncs each cached module to the kernel.
  py::dict modules = co_await answer.modules(answer.payload(reply, K("modules"), false));
  // The cache for this workbook is replaced whole, and only then are pending module edits rebased
  // on it.
  as_dict(attr(self, K("workbook_modules")), "workbook_modules")[workbook_id] = modules;
  rebase_module_edits(self, workbook_id, modules);
  debug("Fetched {} modules from workbook: {}", py::len(modules), workbook_id);
  co_return modules;
}

Task read_functions(py::object, const AnswerReader& answer, py::object reply) {
  py::object workbook_id = answer.workbook_id;
  // true asks for a list, so a non-list becomes an empty list.
  py::list functions = co_await answer.functions(answer.payload(reply, K("functions"), true));
  log_info(fmt("Received {} functions from addin for workbook {}", py::len(functions), workbook_id));
  co_return functions;
}

Task read_packages(py::object, const AnswerReader& answer, py::object reply) {
  py::object workbook_id = answer.workbook_id;
  py::list packages = co_await answer.packages(answer.payload(reply, K("packages"), true));
  // Both parts are read fully before the combined dict is returned.
  py::list python_paths = co_await answer.python_paths(answer.payload(reply, K("python_paths"), true));
  log_info(fmt("Received {} packages and {} python paths from addin for workbook {}", py::len(packages),
               py::len(python_paths), workbook_id));
  py::dict info;
  set_item(info, K("packages"), packages);
  set_item(info, K("python_paths"), python_paths);
  co_return info;
}

Task read_events(py::object, const AnswerReader& answer, py::object reply) {
  py::object workbook_id = answer.workbook_id;
  // Each of the three parts is read and summed up on its own, so a bad part leaves the other two
  // intact.
  py::dict registered = co_await answer.handlers(answer.payload(reply, K("events_registered"), false));
  py::dict definitions = co_await answer.definitions(answer.payload(reply, K("events_definition"), false));
  py::dict tree = co_await answer.tree(answer.payload(reply, K("events_tree"), false));
  log_info(fmt("Received {} events_registered and {} events_definition and {} events_tree from addin for workbook {}",
               py::len(registered), py::len(definitions), py::len(tree), workbook_id));
  py::dict info;
  set_item(info, K("events_registered"), registered);
  set_item(info, K("events_definition"), definitions);
  set_item(info, K("events_tree"), tree);
  co_return info;
}

// Each Pull pairs a request with its reader, its warning and its fallback result.
constexpr Pull kModules{"get_modules_request", &read_modules, "Error fetching modules from workbook {}: {}",
                        &empty_dict};
constexpr Pull kFunctions{"get_functions_request", &read_functions,
                          "Error requesting functions from addin for workbook {}: {}", &no_result};
constexpr Pull kPackages{"get_packages_request", &read_packages,
                         "Error requesting packages from addin for workbook {}: {}", &no_result};
constexpr Pull kEvents{"get_events_request", &read_events, "Error requesting events from addin for workbook {}: {}",
                       &no_result};

// The Pull is a template argument, so each bound method is a distinct function with its request
// fixed at compile time.
template <const Pull& P>
Task request_from_addin(py::object self, py::str workbook_id) {
  co_return co_await pull_from_addin(self, workbook_id, P);
}

}  // namespace

// The Python method names differ from the request types, for example
// request_events_info_from_addin sends "get_events_request".
void define_addin_request_methods(Scope& cls) {
  tv::def<&request_from_addin<kModules>>(cls, "request_modules_from_addin", {"self", "workbook_id"});
  tv::def<&request_from_addin<kFunctions>>(cls, "request_functions_from_addin", {"self", "workbook_id"});
  tv::def<&request_from_addin<kPackages>>(cls, "request_packages_from_addin", {"self", "workbook_id"});
  tv::def<&request_from_addin<kEvents>>(cls, "request_events_info_from_addin", {"self", "workbook_id"});
}

}  // namespace relvane
