// What an add-in's answers hold, read as far as it is sound: a part of the
// wrong shape is skipped with a warning, and the rest is kept. An add-in
// author's slip (a list where an object goes, a number where text goes) must
// cost that part alone, never the workbook's connect or its calls; and an
// answer of a million wrong entries must cost neither the log nor the other
// workbooks more than one of a few: its skips are summed up per part, and it
// is read a slice per turn of the loop.
#include <initializer_list>
#include <unordered_set>
#include <vector>

#include "business_layer/relvane/workbook_state/workbook_state.hpp"

namespace relvane {

namespace {

// Entries read per turn of the loop, and skipped entries shown per part.
constexpr Py_ssize_t kReadSlice = 8192;
constexpr size_t kShownSkips = 3;

bool is_text_or_null(PyObject* o) { return o == Py_None || PyUnicode_CheckExact(o); }

// Values the event view uses as keys or shows as they came.
bool is_scalar(PyObject* o) {
  return is_text_or_null(o) || PyLong_CheckExact(o) || PyBool_Check(o) || PyFloat_CheckExact(o);
}

py::str quoted(PyObject* key) { return fmt("\"{}\"", borrow(key)); }

// An entry's name in a warning, "{prefix}{index}{suffix}" or given whole: made
// only for a skip that is shown.
struct Name {
  py::handle whole;
  const char* prefix = nullptr;
  Py_ssize_t index = 0;
  py::handle suffix;
  py::object text() const {
    if (whole) return borrow(whole.ptr());
    return py::str(prefix) + py::str(py::int_(index)) + py::reinterpret_borrow<py::str>(suffix);
  }
};

template <class Expected>
void skip_entry(const AnswerReader& reader, const Name& what, Expected expected, py::handle value) {
  if (reader.shows_next())
    reader.skip(what.text(), expected(), value);
  else
    reader.count_skip();
}

// Whether `entry` is an object whose `keys`, where present, hold values that
// pass `plain`; `expected` ("... {} ...", the key) names it in the warning otherwise.
bool sound_object(const AnswerReader& reader, py::handle entry, const Name& what,
                  std::initializer_list<PyObject*> keys, bool (*plain)(PyObject*), const char* expected) {
  if (!PyDict_CheckExact(entry.ptr())) {
    skip_entry(reader, what, [] { return py::str("an object"); }, entry);
    return false;
  }
  for (PyObject* key : keys) {
    py::object value = find(entry, key);
    if (value && !plain(value.ptr())) {
      skip_entry(reader, what, [&] { return fmt(expected, quoted(key)); }, value);
      return false;
    }
  }
  return true;
}

// The names a function is published under, in either spelling: one that is no
// text would fail the push of "sync_custom_functions" for every function.
bool sound_function(const AnswerReader& reader, py::handle entry, const Name& what) {
  return sound_object(reader, entry, what,
                      {K("module"), K("module_name"), K("function"), K("function_name"), K("excel_name")},
                      &is_text_or_null, "text under {}");
}

// Text, or an object with a text "path"; a null is passed over by the normalisation.
bool sound_path(const AnswerReader& reader, py::handle entry, const Name& what) {
  if (is_text_or_null(entry.ptr())) return true;
  if (!PyDict_CheckExact(entry.ptr())) {
    skip_entry(reader, what, [] { return py::str("text or an object with a \"path\""); }, entry);
    return false;
  }
  return sound_object(reader, entry, what, {K("path")}, &is_text_or_null, "text under {}");
}

bool sound_definition(const AnswerReader& reader, py::handle entry, const Name& what) {
  return sound_object(reader, entry, what, {K("eventType"), K("eventName"), K("eventArgsType")}, &is_scalar,
                      "text or a number under {}");
}

// A node whose "type", "id" and "name" are plain values: the view keys and shows them.
bool sound_node(const AnswerReader& reader, py::handle entry, const Name& what) {
  return sound_object(reader, entry, what, {K("type"), K("id"), K("name")}, &is_scalar, "text or a number under {}");
}

using EntryCheck = bool (*)(const AnswerReader&, py::handle entry, const Name& what);

// A list read in slices: `next` entry of `entries` (a snapshot) on, into `sound`.
struct ListRead {
  py::list entries, sound;
  Py_ssize_t next = 0;
  const char* prefix;
  py::object suffix;
  EntryCheck check;

  ListRead(py::handle list, const char* prefix, py::object suffix, EntryCheck check)
      : entries(snapshot(list)), prefix(prefix), suffix(std::move(suffix)), check(check) {}

  // Reads on while the turn's slice lasts; true once every entry is read.
  bool step(const AnswerReader& reader) {
    for (; next < PyList_GET_SIZE(entries.ptr()); ++next) {
      if (reader.turn_spent()) return false;
      py::handle entry = PyList_GET_ITEM(entries.ptr(), next);
      if (check(reader, entry, Name{py::handle(), prefix, next, suffix})) sound.append(entry);
    }
    return true;
  }
};

py::object next_turn() {
  static PyObject* sleep = attr(py::module_::import("asyncio"), K("sleep")).release().ptr();
  return call(sleep, py::int_(0));
}

}  // namespace

bool AnswerReader::shows_next() const { return !part || first.size() < kShownSkips; }

void AnswerReader::begin_part(const char* name) const {
  part = name;
  skipped = 0;
  first.clear();
}

void AnswerReader::end_part() const {
  const char* name = part;
  part = nullptr;
  if (skipped == 1) {
    const Skipped& one = first.front();
    log_warning(fmt("Skipping {} in the answer of workbook {} to {}: expected {}, got {}", one.what, workbook_id,
                    request, one.expected, one.type));
  } else if (skipped > 1) {
    py::list shown;
    for (const Skipped& s : first) shown.append(fmt("{}: expected {}, got {}", s.what, s.expected, s.type));
    log_warning(fmt("Skipping {} entries of \"{}\" in the answer of workbook {} to {}, the first {}: {}", skipped,
                    name, workbook_id, request, first.size(), py::str("; ").attr("join")(shown)));
  }
  skipped = 0;
  first.clear();
}

bool AnswerReader::turn_spent() const {
  if (++spent < kReadSlice) return false;
  spent = 0;
  return true;
}

void AnswerReader::skip(py::handle what, py::str expected, py::handle value) const {
  if (!part) {
    log_warning(fmt("Skipping {} in the answer of workbook {} to {}: expected {}, got {}", what, workbook_id, request,
                    expected, Py_TYPE(value.ptr())->tp_name));
    return;
  }
  ++skipped;
  if (first.size() < kShownSkips) first.push_back({borrow(what.ptr()), expected, Py_TYPE(value.ptr())->tp_name});
}

py::object AnswerReader::payload(py::handle reply, PyObject* key, bool want_list) const {
  py::object value = get(reply, key);
  if (want_list ? PyList_CheckExact(value.ptr()) : PyDict_CheckExact(value.ptr())) return value;
  // Null, an empty text, 0: nothing of that kind, as for a missing key.
  if (truthy(value)) skip(quoted(key), want_list ? "an array" : "an object", value);
  return want_list ? py::object(py::list()) : py::object(py::dict());
}

Task AnswerReader::modules(py::object modules) const {
  begin_part("modules");
  py::dict sound;
  py::list pairs = snapshot(modules);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs.ptr()); ++i) {
    if (turn_spent()) co_await next_turn();
    py::handle pair = PyList_GET_ITEM(pairs.ptr(), i);
    py::handle name = PyTuple_GET_ITEM(pair.ptr(), 0), code = PyTuple_GET_ITEM(pair.ptr(), 1);
    if (PyUnicode_CheckExact(code.ptr()))
      set_item(sound, name, code);
    else if (shows_next())
      skip(fmt("module '{}'", shown(name)), "its source as text", code);
    else
      count_skip();
  }
  end_part();
  co_return sound;
}

Task AnswerReader::functions(py::object functions) const {
  begin_part("functions");
  ListRead read(functions, "entry ", py::str(" of \"functions\""), &sound_function);
  while (!read.step(*this)) co_await next_turn();
  end_part();
  co_return read.sound;
}

Task AnswerReader::packages(py::object packages) const {
  // Every entry stays, as the workbook holds it: the installation run refuses
  // one it cannot install with a line to the IDEs, and the list the add-in is
  // next told to store must still hold it.
  co_return snapshot(packages);
}

Task AnswerReader::python_paths(py::object paths) const {
  begin_part("python_paths");
  ListRead read(paths, "entry ", py::str(" of \"python_paths\""), &sound_path);
  while (!read.step(*this)) co_await next_turn();
  end_part();
  co_return read.sound;
}

Task AnswerReader::handlers(py::object registered) const {
  begin_part("events_registered");
  py::dict sound;
  py::list pairs = snapshot(registered);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs.ptr()); ++i) {
    if (turn_spent()) co_await next_turn();
    py::handle pair = PyList_GET_ITEM(pairs.ptr(), i);
    py::handle object_id = PyTuple_GET_ITEM(pair.ptr(), 0), holder = PyTuple_GET_ITEM(pair.ptr(), 1);
    py::object events = PyDict_CheckExact(holder.ptr()) ? find(holder, K("events")) : py::object();
    if (!events || !PyDict_CheckExact(events.ptr()) || !find(holder, K("ObjectType"))) {
      if (shows_next())
        skip(fmt("the handlers of object '{}'", shown(object_id)), "an object with \"ObjectType\" and \"events\"",
             events ? events : borrow(holder.ptr()));
      else
        count_skip();
      continue;
    }
    py::dict kept;
    py::list named = snapshot(events);
    for (Py_ssize_t j = 0; j < PyList_GET_SIZE(named.ptr()); ++j) {
      if (turn_spent()) co_await next_turn();
      py::handle event = PyList_GET_ITEM(named.ptr(), j);
      py::handle name = PyTuple_GET_ITEM(event.ptr(), 0), entry = PyTuple_GET_ITEM(event.ptr(), 1);
      if (PyDict_CheckExact(entry.ptr()))
        set_item(kept, name, entry);
      else if (shows_next())
        skip(fmt("the handler of '{}' on object '{}'", shown(name), shown(object_id)), "an object", entry);
      else
        count_skip();
    }
    py::dict copy = steal(PyDict_Copy(holder.ptr()));
    set_item(copy, K("events"), kept);
    set_item(sound, object_id, copy);
  }
  end_part();
  co_return sound;
}

Task AnswerReader::definitions(py::object definitions) const {
  begin_part("events_definition");
  py::dict sound;
  py::list pairs = snapshot(definitions);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs.ptr()); ++i) {
    if (turn_spent()) co_await next_turn();
    py::handle pair = PyList_GET_ITEM(pairs.ptr(), i);
    py::handle object_type = PyTuple_GET_ITEM(pair.ptr(), 0), list = PyTuple_GET_ITEM(pair.ptr(), 1);
    if (PyList_CheckExact(list.ptr())) {
      ListRead read(list, "event ", fmt(" of object type '{}'", shown(object_type)), &sound_definition);
      while (!read.step(*this)) co_await next_turn();
      set_item(sound, object_type, read.sound);
    } else if (shows_next()) {
      skip(fmt("the events of object type '{}'", shown(object_type)), "an array", list);
    } else {
      count_skip();
    }
  }
  end_part();
  co_return sound;
}

Task AnswerReader::tree(py::object root) const {
  begin_part("events_tree");
  if (!sound_node(*this, root, Name{py::str("the tree's root")})) {
    end_part();
    co_return py::dict();
  }
  // Walked without recursion, however deep the tree; its nodes are the
  // answer's own, and their child lists lose only what is skipped.
  std::vector<py::object> pending{root};
  std::unordered_set<PyObject*> seen{root.ptr()};
  while (!pending.empty()) {
    if (turn_spent()) co_await next_turn();
    py::object node = std::move(pending.back());
    pending.pop_back();
    py::object children = find(node, K("children"));
    if (!children) continue;
    py::object id = get(node, K("id"), K(""));
    if (!PyList_CheckExact(children.ptr())) {
      if (shows_next())
        skip(fmt("the children of node '{}'", shown(id)), "an array", children);
      else
        count_skip();
      if (PyDict_DelItem(node.ptr(), K("children")) < 0) throw py::error_already_set();
      continue;
    }
    ListRead read(children, "child ", fmt(" of node '{}'", shown(id)), &sound_node);
    while (!read.step(*this)) co_await next_turn();
    for (py::handle child : read.sound)
      if (seen.insert(child.ptr()).second) pending.push_back(borrow(child.ptr()));
    if (PyList_GET_SIZE(read.sound.ptr()) != PyList_GET_SIZE(children.ptr())) set_item(node, K("children"), read.sound);
  }
  end_part();
  co_return root;
}

}  // namespace relvane
