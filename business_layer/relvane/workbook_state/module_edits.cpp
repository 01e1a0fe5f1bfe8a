// The master's copy of a module follows the workbook's last word. Every edit
// sent to the workbook is kept here, in the order it was sent (the order the
// workbook stores them in), until its answer is applied: a stored edit makes
// its text the workbook's, unless a newer one has been stored already; a
// refused one changes nothing there. Answers that come after the master
// stopped waiting are listened for and applied the same way.
#include <unordered_map>
#include <vector>

#include "business_layer/relvane/workbook_state/workbook_state.hpp"

namespace relvane {

namespace {

// Late answers are listened for while they fit in these, per workbook; past
// them the oldest is given up (an add-in that leaves many unanswered).
constexpr size_t kMaxLateEdits = 256;
constexpr size_t kMaxLateBytes = 64 * 1024 * 1024;

struct TextHash {
  size_t operator()(const py::object& o) const { return static_cast<size_t>(PyObject_Hash(o.ptr())); }
};
struct TextEq {
  bool operator()(const py::object& a, const py::object& b) const {
    return a.ptr() == b.ptr() || PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ) == 1;
  }
};

struct Edit {
  unsigned long long serial;
  py::object code;       // the text to store; null for a deletion
  bool shown;            // its text is the master's while the master waits for the answer
  bool waited = true;    // the master still waits for the answer
  py::object addin;      // a weak reference to the add-in connection asked (null until sent)
  py::object rid;        // the request's id; a late answer is listened for under it
  size_t bytes() const {
    return code ? static_cast<size_t>(PyUnicode_GET_LENGTH(code.ptr())) * PyUnicode_KIND(code.ptr()) : 0;
  }
};

struct Ledger {
  py::object confirmed;                     // the workbook's text by its last word; null: no such module
  unsigned long long confirmed_serial = 0;  // the stored edit that word came from (0: what the cache held)
  unsigned long long latest = 0;            // the newest edit started
  std::vector<Edit> edits;                  // in flight, oldest sent first
  int watchers = 0;                         // loads out whose answer is stale once an edit starts
};

struct Workbook {
  py::object modules;  // the workbook's dict in workbook_modules that the ledgers follow; null: none yet
  std::unordered_map<py::object, Ledger, TextHash, TextEq> ledgers;
  size_t late = 0, late_bytes = 0;
};

using Table = std::unordered_map<py::object, Workbook, TextHash, TextEq>;

unsigned long long g_next_serial = 0;

void free_table(PyObject* capsule) { delete static_cast<Table*>(PyCapsule_GetPointer(capsule, "module edits")); }

// The manager's table, made on first use and dropped with the manager.
Table& table_of(py::handle manager) {
  static PyObject* tables = nullptr;  // kept for the life of the process
  if (!tables) tables = py::handle(tv::import_attr("weakref", "WeakKeyDictionary"))().release().ptr();
  py::object capsule = find(tables, manager);
  if (!capsule) {
    capsule = steal(PyCapsule_New(new Table(), "module edits", free_table));
    set_item(tables, manager, capsule);
  }
  return *static_cast<Table*>(PyCapsule_GetPointer(capsule.ptr(), "module edits"));
}

py::dict all_modules(py::handle manager) { return as_dict(attr(manager, K("workbook_modules")), "workbook_modules"); }

// The workbook's entry in the cache, or null.
py::object cache_entry(py::handle manager, py::handle workbook_id) {
  py::object entry = find(all_modules(manager), workbook_id);
  return entry && PyDict_Check(entry.ptr()) ? entry : py::object();
}

py::object weak(py::handle o) {
  PyObject* ref = PyWeakref_NewRef(o.ptr(), nullptr);
  if (ref) return steal(ref);
  PyErr_Clear();  // not weakly referable: held as it is
  return borrow(o.ptr());
}

bool is_current(py::handle manager, py::handle workbook_id, const py::object& addin) {
  if (!addin) return false;
  PyObject* asked = PyWeakref_Check(addin.ptr()) ? PyWeakref_GetObject(addin.ptr()) : addin.ptr();
  if (asked == Py_None) return false;  // gone
  return call_method(manager, K("get_connection"), K("addin"), workbook_id).ptr() == asked;
}

// Stops listening for an edit's late answer.
void stop_listening(py::handle manager, Workbook& w, Edit& edit) {
  if (edit.waited || !edit.rid) return;
  py::object pending = attr(manager, K("_pending_requests"));
  py::object future = find(pending, edit.rid);
  if (future) {
    call_method(pending, K("pop"), edit.rid, py::none());
    call_method(future, K("cancel"));
  }
  edit.rid = py::object();
  --w.late;
  w.late_bytes -= edit.bytes();
}

void forget(py::handle manager, Workbook& w) {
  for (auto& [name, ledger] : w.ledgers)
    for (Edit& edit : ledger.edits) stop_listening(manager, w, edit);
  w.ledgers.clear();
}

// The workbook's ledgers, when they still follow the cache's entry: one that
// was replaced from outside (not by the connect's fetch, which rebases them)
// makes every answer still to come stale.
Workbook* workbook_of(py::handle manager, py::handle workbook_id, bool create) {
  Table& table = table_of(manager);
  py::object key = borrow(workbook_id.ptr());
  auto it = table.find(key);
  if (it != table.end()) {
    py::object entry = cache_entry(manager, workbook_id);
    if (entry.ptr() == it->second.modules.ptr()) return &it->second;
    forget(manager, it->second);
    table.erase(it);
  }
  if (!create) return nullptr;
  Workbook& w = table[key];
  w.modules = cache_entry(manager, workbook_id);
  return &w;
}

Ledger* ledger_of(py::handle manager, py::handle workbook_id, py::handle name, bool create) {
  Workbook* w = workbook_of(manager, workbook_id, create);
  if (!w) return nullptr;
  py::object key = borrow(name.ptr());
  auto it = w->ledgers.find(key);
  if (it != w->ledgers.end()) return &it->second;
  if (!create) return nullptr;
  Ledger& ledger = w->ledgers[key];
  if (w->modules) {
    py::object text = find(w->modules, name);
    if (text && PyUnicode_Check(text.ptr())) ledger.confirmed = text;
  }
  return &ledger;
}

Edit* edit_of(Ledger& ledger, unsigned long long serial) {
  for (Edit& edit : ledger.edits)
    if (edit.serial == serial) return &edit;
  return nullptr;
}

// Drops what no longer needs keeping: a ledger without edits or watchers, a
// workbook without ledgers.
void tidy(py::handle manager, py::handle workbook_id, py::handle name) {
  Table& table = table_of(manager);
  auto wit = table.find(borrow(workbook_id.ptr()));
  if (wit == table.end()) return;
  auto lit = wit->second.ledgers.find(borrow(name.ptr()));
  if (lit != wit->second.ledgers.end() && lit->second.edits.empty() && lit->second.watchers == 0)
    wit->second.ledgers.erase(lit);
  if (wit->second.ledgers.empty()) table.erase(wit);
}

// The text of the module as the master holds it: that of the newest shown
// edit still waited for, if it is newer than the workbook's last word, else
// the workbook's.
py::object master_text(const Ledger& ledger) {
  for (auto it = ledger.edits.rbegin(); it != ledger.edits.rend(); ++it)
    if (it->waited && it->shown && it->code && it->serial > ledger.confirmed_serial) return it->code;
  return ledger.confirmed;
}

// Makes the cache hold the master's text. A module whose text changes is sent
// to the kernel again by the next synchronisation.
ModuleChange show(py::handle manager, py::handle workbook_id, Workbook& w, py::handle name, const Ledger& ledger) {
  ModuleChange change;
  py::object want = master_text(ledger);
  py::object have = w.modules ? find(w.modules, name) : py::object();
  if (!want) {
    if (!have) return change;
    if (PyDict_DelItem(w.modules.ptr(), name.ptr()) < 0) throw py::error_already_set();
    change.changed = change.removed = true;
  } else {
    if (have && (have.is(want) || (PyUnicode_Check(have.ptr()) && PyUnicode_Compare(have.ptr(), want.ptr()) == 0)))
      return change;
    if (!w.modules) {
      w.modules = py::dict();
      set_item(all_modules(manager), workbook_id, w.modules);
    }
    set_item(w.modules, name, want);
    change.changed = true;
  }
  py::object synced = find(attr(manager, K("_synced_hashes")), workbook_id);
  if (synced && PyDict_Check(synced.ptr())) call_method(synced, K("pop"), name, py::none());
  return change;
}

// Gives up the oldest late answers of the workbook past the bounds.
void keep_late_bounded(py::handle manager, py::handle workbook_id, Workbook& w, py::handle settling) {
  while (w.late > kMaxLateEdits || w.late_bytes > kMaxLateBytes) {
    Edit* oldest = nullptr;
    py::object oldest_name;
    for (auto& [name, ledger] : w.ledgers)
      for (Edit& edit : ledger.edits)
        if (!edit.waited && edit.rid && (!oldest || edit.serial < oldest->serial)) {
          oldest = &edit;
          oldest_name = name;
        }
    if (!oldest) return;
    log_warning(fmt("Stopped listening for the answer of workbook {} to the {} of module '{}': its add-in has left "
                    "{} edits unanswered",
                    shown(workbook_id), oldest->code ? "save" : "deletion", shown(oldest_name), w.late));
    stop_listening(manager, w, *oldest);
    Ledger& ledger = w.ledgers[oldest_name];
    ledger.edits.erase(ledger.edits.begin() + (oldest - ledger.edits.data()));
    // The settling module's ledger is tidied by its caller, and keeps the workbook's.
    if (!TextEq()(oldest_name, borrow(settling.ptr()))) tidy(manager, workbook_id, oldest_name);
  }
}

// Late answers of an add-in connection that has gone will not come.
void drop_gone_listeners(py::handle manager, py::handle workbook_id, Workbook& w) {
  if (w.late == 0) return;
  std::vector<py::object> emptied;
  for (auto& [name, ledger] : w.ledgers) {
    for (Edit& edit : ledger.edits)
      if (!edit.waited && !is_current(manager, workbook_id, edit.addin)) stop_listening(manager, w, edit);
    std::erase_if(ledger.edits, [](const Edit& e) { return !e.waited && !e.rid; });
    if (ledger.edits.empty()) emptied.push_back(name);
  }
  for (const py::object& name : emptied) tidy(manager, workbook_id, name);  // may drop `w`
}

PyObject* on_late_answer(PyObject* data, PyObject* future);
PyMethodDef late_answer_def = {"_on_late_module_answer", on_late_answer, METH_O, nullptr};

// Listens for the answer the master stopped waiting for: it comes as the
// answer to a pending request, whatever its type.
void listen_late(py::handle manager, py::handle workbook_id, py::handle name, Workbook& w, Edit& edit) {
  py::object loop = call_method(G(K("asyncio")), K("get_running_loop"));
  py::object future = call_method(loop, K("create_future"));
  py::tuple data = py::make_tuple(weak(manager), workbook_id, name, py::int_(edit.serial), edit.rid);
  call_method(future, K("add_done_callback"), steal(PyCFunction_New(&late_answer_def, data.ptr())));
  set_item(attr(manager, K("_pending_requests")), edit.rid, future);
  ++w.late;
  w.late_bytes += edit.bytes();
}

Task follow_late_change(py::object manager, py::str workbook_id, py::str name, bool removed) {
  if (removed) {
    py::dict notice;
    set_item(notice, K("type"), K("delete_module"));
    set_item(notice, K("workbook_id"), workbook_id);
    set_item(notice, K("module_name"), name);
    co_await call_method(manager, K("send_message"), K("kernel"), workbook_id, notice);
  }
  co_await call_method(manager, K("_push_modules"), workbook_id);
  co_return py::none();
}

void apply_late_answer(py::handle data, py::handle future) {
  py::object manager = borrow(PyWeakref_Check(PyTuple_GET_ITEM(data.ptr(), 0))
                                  ? PyWeakref_GetObject(PyTuple_GET_ITEM(data.ptr(), 0))
                                  : PyTuple_GET_ITEM(data.ptr(), 0));
  if (manager.is_none()) return;
  auto workbook_id = py::reinterpret_borrow<py::str>(PyTuple_GET_ITEM(data.ptr(), 1));
  auto name = py::reinterpret_borrow<py::str>(PyTuple_GET_ITEM(data.ptr(), 2));
  unsigned long long serial = PyLong_AsUnsignedLongLong(PyTuple_GET_ITEM(data.ptr(), 3));
  py::handle rid = PyTuple_GET_ITEM(data.ptr(), 4);
  py::object pending = attr(manager, K("_pending_requests"));
  if (find(pending, rid).is(future)) call_method(pending, K("pop"), rid, py::none());
  if (truthy(call_method(future, K("cancelled")))) return;
  py::object answer = call_method(future, K("result"));

  Workbook* w = workbook_of(manager, workbook_id, false);
  Ledger* ledger = w ? ledger_of(manager, workbook_id, name, false) : nullptr;
  Edit* edit = ledger ? edit_of(*ledger, serial) : nullptr;
  if (!edit) return;  // given up meanwhile
  const char* what = edit->code ? "save" : "deletion";
  stop_listening(manager, *w, *edit);
  if (!is_current(manager, workbook_id, edit->addin)) {
    log_info(fmt("Dropped the late answer of workbook {} to the {} of module '{}': the connection is no longer the "
                 "workbook's",
                 shown(workbook_id), what, shown(name)));
    ledger->edits.erase(ledger->edits.begin() + (edit - ledger->edits.data()));
    tidy(manager, workbook_id, name);
    return;
  }
  bool stored = truthy(get(answer, K("success"), Py_False));
  log_info(fmt("Workbook {} answered the {} of module '{}' after the master stopped waiting: {}", shown(workbook_id),
               what, shown(name), stored ? "done" : "refused"));
  ModuleChange change = settle_module_edit(manager, workbook_id, name, serial, stored ? kStored : kRefused);
  if (change.changed) start_background_task(tv::as_awaitable(follow_late_change(manager, workbook_id, name, change.removed)));
}

PyObject* on_late_answer(PyObject* data, PyObject* future) {
  try {
    apply_late_answer(data, future);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) {
      e.restore();
      return nullptr;
    }
    log_error_with_traceback(fmt("Error applying a late answer of an add-in: {}", e.value()), e.value());
  } catch (...) {
    if (tv::forced_unwind()) throw;
    tv::set_python_error_from_current_exception();
    return nullptr;
  }
  Py_RETURN_NONE;
}

}  // namespace

unsigned long long begin_module_edit(py::handle manager, py::handle workbook_id, py::handle name, py::handle code,
                                     bool shown_at_once) {
  if (Workbook* w = workbook_of(manager, workbook_id, false)) drop_gone_listeners(manager, workbook_id, *w);
  Ledger* ledger = ledger_of(manager, workbook_id, name, true);
  Workbook& w = *workbook_of(manager, workbook_id, false);
  Edit edit{++g_next_serial, code.is_none() ? py::object() : borrow(code.ptr()), shown_at_once};
  ledger->latest = edit.serial;
  ledger->edits.push_back(std::move(edit));
  if (shown_at_once) show(manager, workbook_id, w, name, *ledger);
  return ledger->latest;
}

unsigned long long module_edit_sent(py::handle manager, py::handle workbook_id, py::handle name,
                                    unsigned long long serial, py::handle addin, py::handle rid) {
  Ledger* ledger = ledger_of(manager, workbook_id, name, false);
  Edit* edit = ledger ? edit_of(*ledger, serial) : nullptr;
  if (!edit) return serial;
  // It reaches the workbook after every edit sent before it.
  Edit moved = std::move(*edit);
  ledger->edits.erase(ledger->edits.begin() + (edit - ledger->edits.data()));
  moved.serial = ++g_next_serial;
  moved.addin = weak(addin);
  moved.rid = borrow(rid.ptr());
  ledger->latest = moved.serial;
  ledger->edits.push_back(std::move(moved));
  return ledger->latest;
}

ModuleChange settle_module_edit(py::handle manager, py::handle workbook_id, py::handle name,
                                unsigned long long serial, EditAnswer answer) {
  Ledger* ledger = ledger_of(manager, workbook_id, name, false);
  Edit* edit = ledger ? edit_of(*ledger, serial) : nullptr;
  if (!edit) return {};
  Workbook& w = *workbook_of(manager, workbook_id, false);
  if (answer == kStored && serial > ledger->confirmed_serial) {
    ledger->confirmed = edit->code;
    ledger->confirmed_serial = serial;
    // What older edits the workbook stored, this one replaced.
    for (Edit& older : ledger->edits)
      if (older.serial < serial) stop_listening(manager, w, older);
    std::erase_if(ledger->edits, [&](const Edit& e) { return e.serial == serial || (!e.waited && !e.rid); });
  } else if (answer == kUnanswered && is_current(manager, workbook_id, edit->addin) && edit->rid &&
             serial > ledger->confirmed_serial) {
    edit->waited = false;
    listen_late(manager, workbook_id, name, w, *edit);
    keep_late_bounded(manager, workbook_id, w, name);
  } else {
    stop_listening(manager, w, *edit);
    ledger->edits.erase(ledger->edits.begin() + (edit - ledger->edits.data()));
  }
  ModuleChange change = show(manager, workbook_id, w, name, *ledger);
  tidy(manager, workbook_id, name);
  return change;
}

void rebase_module_edits(py::handle manager, py::handle workbook_id, py::handle modules) {
  Table& table = table_of(manager);
  auto it = table.find(borrow(workbook_id.ptr()));
  if (it == table.end()) return;
  Workbook& w = it->second;
  w.modules = borrow(modules.ptr());
  std::vector<py::object> names;
  for (auto& [name, ledger] : w.ledgers) {
    for (Edit& edit : ledger.edits)
      if (edit.addin && !is_current(manager, workbook_id, edit.addin)) {
        stop_listening(manager, w, edit);
        edit.serial = 0;  // marks it dropped
      }
    std::erase_if(ledger.edits, [](const Edit& e) { return e.serial == 0; });
    py::object text = find(modules, name);
    ledger.confirmed = text && PyUnicode_Check(text.ptr()) ? text : py::object();
    show(manager, workbook_id, w, name, ledger);
    names.push_back(name);
  }
  for (const py::object& name : names) tidy(manager, workbook_id, name);
}

ModuleWatch::ModuleWatch(py::handle manager, py::handle workbook_id, py::handle name)
    : manager_(borrow(manager.ptr())), workbook_id_(borrow(workbook_id.ptr())), name_(borrow(name.ptr())) {
  Ledger* ledger = ledger_of(manager, workbook_id, name, true);
  ++ledger->watchers;
  serial_ = ledger->latest;
}

ModuleWatch::~ModuleWatch() {
  // Runs as the coroutine's frame ends, also while an error is being raised.
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  try {
    Table& table = table_of(manager_);
    auto wit = table.find(workbook_id_);
    if (wit != table.end()) {
      auto lit = wit->second.ledgers.find(name_);
      if (lit != wit->second.ledgers.end()) --lit->second.watchers;
      tidy(manager_, workbook_id_, name_);
    }
  } catch (py::error_already_set&) {
  }
  PyErr_Clear();
  PyErr_Restore(type, value, tb);
}

bool ModuleWatch::store(py::handle code) {
  Ledger* ledger = ledger_of(manager_, workbook_id_, name_, false);
  if (!ledger || ledger->latest != serial_ || !ledger->edits.empty()) return false;
  Workbook& w = *workbook_of(manager_, workbook_id_, false);
  ledger->confirmed = borrow(code.ptr());
  show(manager_, workbook_id_, w, name_, *ledger);
  return true;
}

}  // namespace relvane
