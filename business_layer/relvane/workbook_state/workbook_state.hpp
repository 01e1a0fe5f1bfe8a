// Shared pieces of the per-workbook state: the add-in request and the state push.
#pragma once

#include <vector>

#include "business_layer/relvane/relvane.hpp"

namespace relvane {

// Every request to an add-in waits this long for its answer.
constexpr double kAddinTimeout = 10.0;

// Awaitable of the add-in's answer to `message` (the request id is added to it).
inline py::object ask_addin(py::handle self, py::handle workbook_id, py::dict message) {
  return call_method(self, K("send_and_wait_response"), K("addin"), workbook_id, message, py::float_(kAddinTimeout));
}

// Failures of an add-in request that turn into a warning and a neutral result.
inline bool is_request_failure(const py::error_already_set& e) {
  return e.matches(PyExc_TimeoutError) || e.matches(PyExc_ConnectionError);
}

// Reads one answer of a workbook's add-in to `request` as far as it is sound
// (answer_shapes.cpp): what is of the wrong shape is skipped and the sound
// rest is kept. A part of the answer ("functions", "events_tree", ...) is read
// a slice of entries per turn of the loop, and its skipped entries make one
// warning when it ends: "Skipping {what} in the answer of workbook {id} to
// {request}: expected {expected}, got {type}" for one, "Skipping {n} entries of
// {part} in the answer of workbook {id} to {request}, the first {k}: {what}:
// expected {expected}, got {type}; ..." for more. A skip outside a part has a
// line of its own. The readers of the parts are awaited one at a time.
struct AnswerReader {
  py::object workbook_id;
  const char* request;

  void skip(py::handle what, py::str expected, py::handle value) const;
  // reply[key] when it is a list (or a dict); a new empty one when it is
  // missing or false, or of another type (skipped).
  py::object payload(py::handle reply, PyObject* key, bool want_list) const;
  // Each resolves to the sound entries of its part, in their order.
  Task modules(py::object modules) const;             // name -> source text
  Task functions(py::object functions) const;         // objects whose names are text
  Task packages(py::object packages) const;           // every entry, as given
  Task python_paths(py::object paths) const;          // text, or objects with a text "path"
  Task handlers(py::object registered) const;         // object id -> {"ObjectType", "events": {name: object}}
  Task definitions(py::object definitions) const;     // object type -> [definition objects]
  Task tree(py::object root) const;                   // the root, or {} when the root itself is unsound

  // The part being read, and what of it was skipped (answer_shapes.cpp).
  struct Skipped {
    py::object what, expected;
    const char* type;
  };
  mutable const char* part = nullptr;
  mutable Py_ssize_t skipped = 0;
  mutable std::vector<Skipped> first;
  mutable Py_ssize_t spent = 0;  // entries read in this turn

  // Whether the next skip's description is kept (else it is only counted).
  bool shows_next() const;
  void count_skip() const { ++skipped; }
  void begin_part(const char* name) const;
  void end_part() const;
  // Counts an entry; true when the turn's slice is spent (and starts the next).
  bool turn_spent() const;
};

// A value taken from a cache must be of the parameter's type or None.
void check_cached(py::handle value, const char* func, const char* field, bool want_list);

// How a push names itself in its log lines:
//   debug "Pushed {qualifier}{what} to {destination} websocket{for}{tail}" after a send to the given socket,
//   debug "Pushed {qualifier}{what} to {destination}{for}{tail}" after any send,
//   error "Error pushing {what}[ to {destination} unless IDE]: {error}",
// where {for} is " for: {workbook_id}" when a workbook is named. Lines are built only when written.
struct PushLog {
  const char* what;
  py::object workbook_id = py::none();
  const char* destination = "IDE";
  const char* qualifier = "";
  py::object tail = py::str("");
};

// Sends `message` to `websocket` when it is true, otherwise to every IDE (or,
// when `addin_workbook` is a text, to that workbook's add-in). Ordinary errors
// are logged and swallowed.
Task push_message(py::object self, py::dict message, py::object websocket, py::object addin_workbook, PushLog log);

}  // namespace relvane

namespace relvane {

// "Newest edit wins" for the cached text of one (workbook, module): answers of
// the add-in can arrive out of order, so only the newest change started may
// touch the cache. An edit holds its entry of the manager's serial table for
// as long as it lives (however its coroutine ends), and the entry is dropped
// with its last holder: the table holds only what is in flight.
class ModuleEdit {
 public:
  enum Kind {
    kChange,  // a save or delete: newer than everything started before it
    kWatch,   // a load: stale once a change starts while it is out
  };
  ModuleEdit(py::handle manager, py::handle workbook_id, py::handle module_name, Kind kind);
  ~ModuleEdit();
  ModuleEdit(const ModuleEdit&) = delete;
  ModuleEdit& operator=(const ModuleEdit&) = delete;

  // True while no newer change of the module has started (or been applied).
  bool is_latest() const;

 private:
  py::dict table_;
  py::object key_;
  unsigned long long serial_ = 0;
};

// An edit applied to the cache at once: every change still waiting is older.
void supersede_module_edits(py::handle manager, py::handle workbook_id, py::handle module_name);

// What the module cache held of one module before an edit that it takes at
// once, before the workbook has stored it: a refused edit must leave the
// master as it was, and a workbook that never connected with nothing cached.
class CachedModule {
 public:
  CachedModule(py::handle manager, py::handle workbook_id, py::handle module_name);
  // Puts back what was held (no text: the module goes, and a workbook entry
  // the edit made), unless the cache no longer holds `code`, the edit's text:
  // a newer edit replaced it and stands. The kernel may hold the refused text:
  // the next synchronisation sends it the cache's again.
  void restore_unless_replaced(py::handle code) const;

 private:
  py::object manager_, workbook_id_, module_name_, text_;  // text_ null: none was held
  bool had_workbook_;
};

}  // namespace relvane
