// The add-in's log lines, written to the master's log under a logger named
// after the add-in script that produced them.
#include "business_layer/relvane/relvane.hpp"

#include <string>

namespace relvane {

namespace {

// The logging configuration sits in the top package, next to this module's package.
py::object import_get_logger() {
  std::string module = py::str(G(K("__name__")));
  std::string package = module.substr(0, module.rfind('.'));
  std::string top = package.substr(0, package.rfind('.'));
  return attr(py::module_::import((top + ".logging_config").c_str()), K("get_logger"));
}

py::object line_part(py::handle value, py::handle fallback_logger) {
  if (!PyDict_Check(value.ptr()) && !PyList_Check(value.ptr())) return py::str(value);
  bool failed = false;
  py::object text;
  try {
    text = call_method(G(K("json")), K("dumps"), value);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_TypeError) && !e.matches(PyExc_ValueError)) throw;
    call_method(fallback_logger, K("debug"), fmt("Failed to serialize object: {}", e.value()));
    failed = true;
  }
  return failed ? py::object(py::str(value)) : text;
}

// Loggers live as long as the process: a script name gets one of its own only
// while it is of a file name's length and among the first kScriptLoggers seen;
// any other writes to "addin", so no add-in can grow the master by naming
// scripts.
constexpr Py_ssize_t kScriptNameChars = 255;
constexpr Py_ssize_t kScriptLoggers = 256;

py::str logger_name(py::handle caller) {
  py::str name("addin");
  if (!truthy(caller)) return name;
  py::object found = call_method(py::module_::import("re"), K("search"), py::str(R"(/([^/]+\.js):\d+:\d+)"), caller);
  if (found.is_none()) return name;
  py::object script = call_method(call_method(found, K("group"), py::int_(1)), K("replace"), K(".js"), K(""));
  if (PyUnicode_GET_LENGTH(script.ptr()) > kScriptNameChars) return name;
  static PyObject* const granted = PySet_New(nullptr);  // kept for the process, like the loggers
  if (!granted) throw py::error_already_set();
  int known = PySet_Contains(granted, script.ptr());
  if (known < 0) throw py::error_already_set();
  if (!known) {
    if (PySet_GET_SIZE(granted) >= kScriptLoggers) return name;
    if (PySet_Add(granted, script.ptr()) < 0) throw py::error_already_set();
  }
  return py::str("addin.") + py::str(script);
}

// Why an entry cannot be written, naming the field, or null: the add-in's
// mistake is told as such, never as an error of the master.
py::object entry_fault(py::handle level, py::handle messages, py::handle caller) {
  auto not_a = [](const char* field, const char* wanted, py::handle value) {
    return fmt("\"{}\" must be {}, not {}", py::str(field), py::str(wanted), py::str(Py_TYPE(value.ptr())->tp_name));
  };
  if (!PyUnicode_Check(level.ptr())) return not_a("level", "text", level);
  if (truthy(caller) && !PyUnicode_Check(caller.ptr())) return not_a("caller", "text", caller);
  if (!PyList_Check(messages.ptr()) && !PyUnicode_Check(messages.ptr()))
    return not_a("messages", "a list", messages);
  return py::object();
}

Task handle_log_entry(py::str client_id, py::dict message) {
  py::object get_logger = import_get_logger();
  py::object given_level = get(message, K("level"), K("DEBUG"));
  py::object messages = get(message, K("messages"), py::list());
  py::object caller = get(message, K("caller"), K(""));
  if (py::object fault = entry_fault(given_level, messages, caller)) {
    log_warning(fmt("log_entry of addin/{} refused: {}", client_id, fault));
    co_return py::none();
  }
  py::str level = call_method(given_level, K("upper"));

  py::list parts;
  py::object fallback = get_logger("addin");
  for (py::handle value : py::iter(messages)) parts.append(line_part(value, fallback));
  py::str line = call_method(py::str(" "), K("join"), parts);

  py::object logger = get_logger(logger_name(caller));
  PyObject* method = K("debug");
  if (level.equal(py::handle(K("ERROR"))))
    method = K("error");
  else if (level.equal(py::handle(K("WARNING"))))
    method = K("warning");
  else if (level.equal(py::handle(K("INFO"))))
    method = K("info");
  call_method(logger, method, line);
  co_return py::none();
}

}  // namespace

void define_log_entry_handler(Scope& m) {
  tv::def<&handle_log_entry>(m, "handle_log_entry", {"client_id", "message"});
}

}  // namespace relvane
