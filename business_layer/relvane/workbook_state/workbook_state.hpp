// Shared pieces of the per-workbook state: the add-in request and the state push.
#pragma once

#include <vector>

#include "business_layer/relvane/relvane.hpp"

namespace relvane {

// Awaitable of the add-in's answer to `message` (the request id is added to
// it), waited for ADDIN_TIMEOUT seconds.
inline py::object ask_addin(py::handle self, py::handle workbook_id, py::dict message) {
  return call_method(self, K("send_and_wait_response"), K("addin"), workbook_id, message, G(K("ADDIN_TIMEOUT")));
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

// The master's copy of a module follows the workbook's last word
// (module_edits.cpp). Each edit of a module sent to the workbook is kept from
// its start to its answer, in the order sent; a stored edit's text (or a
// deletion) becomes the workbook's unless a newer stored one already has, a
// refused one changes nothing. An answer the master stopped waiting for is
// listened for and applied as it comes.
enum EditAnswer {
  kStored,      // the workbook stored it
  kRefused,     // it did not (or cannot be asked): nothing changed there
  kUnanswered,  // the master stopped waiting: a later answer is applied when it comes
};

// How the cache's entry of the module changed.
struct ModuleChange {
  bool changed = false;  // its text changed, or it went
  bool removed = false;  // it went
};

// Starts an edit: `code` the new text, or None for a deletion. The text of an
// edit shown at once is the master's copy while the workbook is asked, until
// its answer. Returns the edit's serial.
unsigned long long begin_module_edit(py::handle manager, py::handle workbook_id, py::handle module_name,
                                     py::handle code, bool shown_at_once);
// The edit's request goes to `addin` now, under the request id `rid`: it is
// newer than every edit sent before. Returns its serial from now on.
unsigned long long module_edit_sent(py::handle manager, py::handle workbook_id, py::handle module_name,
                                    unsigned long long serial, py::handle addin, py::handle rid);
// Applies the workbook's answer (or its absence) to the master's copy. A
// module whose text changes is sent to the kernel again by the next sync; one
// that goes is the caller's to take from the kernel.
ModuleChange settle_module_edit(py::handle manager, py::handle workbook_id, py::handle module_name,
                                unsigned long long serial, EditAnswer answer);
// The workbook's modules as its add-in gave them at connect: the workbook's
// last word on every module; edits sent to an earlier connection are dropped.
void rebase_module_edits(py::handle manager, py::handle workbook_id, py::handle modules);

// Asks the workbook to store `code` (None: to delete the module) for the edit
// `serial` the caller began, and settles the edit by the answer; a failure to
// ask is logged as a warning. Resolves to (the add-in's "success" as given, or
// False; why nothing was stored, or None). When a shown save of a module that
// only the master held is not stored, the kernel is told to drop the module.
Task edit_in_workbook(py::object self, py::str workbook_id, py::str module_name, py::object code,
                      unsigned long long serial);

// A load of a module from the workbook: its answer is the workbook's text
// only while no edit of the module has started since the load began.
class ModuleWatch {
 public:
  ModuleWatch(py::handle manager, py::handle workbook_id, py::handle module_name);
  ~ModuleWatch();
  ModuleWatch(const ModuleWatch&) = delete;
  ModuleWatch& operator=(const ModuleWatch&) = delete;

  // Makes `code` the master's copy unless an edit started meanwhile; whether it did.
  bool store(py::handle code);

 private:
  py::object manager_, workbook_id_, name_;
  unsigned long long serial_ = 0;
};

}  // namespace relvane
