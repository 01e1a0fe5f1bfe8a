// One connection's reading (see reader.hpp), and the task sets that the
// connection's messages, and a kernel's batches within them, are counted in.
#include "business_layer/relvane/server/reader.hpp"

#include <algorithm>
#include <malloc.h>

#include "business_layer/relvane/connection/credit.hpp"
#include "business_layer/relvane/connection/frames.hpp"
#include "business_layer/relvane/execution/call_flow.hpp"
#include "business_layer/relvane/execution/pending_calls.hpp"
#include "business_layer/relvane/server/connection_tasks.hpp"

namespace relvane {

namespace {

// How often a paused reading looks whether the keep-alive has pinged or the
// connection has closed: a pong and a departure wait behind what it leaves unread.
constexpr double kPauseLook = 0.1;
// Office.js requests remembered per add-in as awaiting its answer.
constexpr Py_ssize_t kMaxOfficeRequests = 4096;
// What a held message costs beyond its text.
constexpr Py_ssize_t kHeldOverhead = 100;

// Reads the error of a task that failed, which marks it as seen. A message's
// failure has had its line from the dispatch; unread, asyncio would print it
// (or a connect work's error) with its traceback whenever the task happens to
// be collected (typically a client that left while its connect work was
// sending to it).
bool read_error(PyObject* task) {
  PyObject* cancelled = PyObject_CallMethodNoArgs(task, K("cancelled"));
  if (!cancelled) return false;
  const int is_cancelled = PyObject_IsTrue(cancelled);
  Py_DECREF(cancelled);
  if (is_cancelled != 0) return is_cancelled > 0;
  PyObject* error = PyObject_CallMethodNoArgs(task, K("exception"));
  Py_XDECREF(error);
  return error != nullptr;
}

bool is_future(PyObject* task) {
  static PyObject* future_type = nullptr;  // kept for the process
  if (!future_type) {
    PyObject* asyncio = PyImport_ImportModule("asyncio");
    future_type = asyncio ? PyObject_GetAttrString(asyncio, "Future") : nullptr;
    Py_XDECREF(asyncio);
    if (!future_type) throw py::error_already_set();
  }
  const int found = PyObject_IsInstance(task, future_type);
  if (found < 0) throw py::error_already_set();
  return found == 1;
}

// The unfinished tasks of a connection, or of a kernel's batch, and the future
// their starter waits on for room: [task set, future or None], and for a
// connection's the capsule of its reader. Each task's completion callback
// (task_done, bound to this list) reads its error, takes it out of the set,
// tells the reader and wakes the starter.
bool is_task_state(PyObject* state) {
  return PyList_CheckExact(state) && (PyList_GET_SIZE(state) == 2 || PyList_GET_SIZE(state) == 3) &&
         PySet_CheckExact(PyList_GET_ITEM(state, 0));
}

PyObject* refuse_state(PyObject* state) {
  return tv::refuse_builtin_arg("_task_done", "__self__", "[set, future or None]", state);
}

// The reader a connection's state names; none for a batch's, or once the reading has ended.
std::shared_ptr<Reader> reader_in(PyObject* state) {
  if (PyList_GET_SIZE(state) != 3) return nullptr;
  PyObject* capsule = PyList_GET_ITEM(state, 2);
  if (!PyCapsule_IsValid(capsule, "relvane.Reader")) return nullptr;
  return static_cast<std::weak_ptr<Reader>*>(PyCapsule_GetPointer(capsule, "relvane.Reader"))->lock();
}

void drop_reader(PyObject* capsule) {
  delete static_cast<std::weak_ptr<Reader>*>(PyCapsule_GetPointer(capsule, "relvane.Reader"));
}

PyObject* task_done(PyObject* state, PyObject* task) {
  // Both reach Python: the task as the argument, the state as __self__.
  try {
    if (!is_future(task)) return tv::refuse_builtin_arg("_task_done", "task", "asyncio.Future", task);
    if (!is_task_state(state)) return refuse_state(state);
    // The task's __hash__ and __eq__ run in the discard, and its own cancelled()
    // and exception() in read_error: any of them may change the list, so it is
    // checked again after each, and the set is held while it is searched.
    PyObject* tasks = Py_NewRef(PyList_GET_ITEM(state, 0));
    const int discarded = PySet_Discard(tasks, task);
    Py_DECREF(tasks);
    if (discarded < 0 || !read_error(task)) return nullptr;
    if (!is_task_state(state)) return refuse_state(state);
    if (auto reader = reader_in(state)) reader->finished(task);
    if (!is_task_state(state)) return refuse_state(state);
    if (PyList_GET_ITEM(state, 1) == Py_None) Py_RETURN_NONE;
    py::object room = borrow(PyList_GET_ITEM(state, 1));
    if (PyList_SetItem(state, 1, Py_NewRef(Py_None)) < 0) return nullptr;  // drops the list's reference
    if (!truthy(call_method(room, K("done")))) call_method(room, K("set_result"), Py_None);
    Py_RETURN_NONE;
  } catch (...) {
    if (tv::forced_unwind()) throw;
    tv::set_python_error_from_current_exception();
  }
  return nullptr;
}
PyMethodDef task_done_def = {"_task_done", task_done, METH_O, nullptr};

// Holds (task set, completion callback, batch turns) for the message tasks a
// connection starts: each task copies the context it was created in.
PyObject* tasks_var() {
  static PyObject* var = PyContextVar_New("relvane_connection_tasks", nullptr);  // kept for the process
  if (!var) throw py::error_already_set();
  return var;
}

// The readers by socket, for the hooks; kept for the process.
std::unordered_map<PyObject*, std::weak_ptr<Reader>>& readers() {
  static auto* r = new std::unordered_map<PyObject*, std::weak_ptr<Reader>>();
  return *r;
}

std::shared_ptr<Reader> reader_of(py::handle websocket) {
  auto& all = readers();
  if (all.empty()) return nullptr;
  auto it = all.find(websocket.ptr());
  return it == all.end() ? nullptr : it->second.lock();
}

// Wakes a paused reading (its future as the argument) unless something else did.
PyObject* wake_reading(PyObject*, PyObject* future) {
  PyObject* done = PyObject_CallMethodNoArgs(future, K("done"));
  if (!done) return nullptr;
  const int finished = PyObject_IsTrue(done);
  Py_DECREF(done);
  if (finished < 0) return nullptr;
  if (finished) Py_RETURN_NONE;
  return PyObject_CallMethodOneArg(future, K("set_result"), Py_None);
}
PyMethodDef wake_reading_def = {"_wake_reading", wake_reading, METH_O, nullptr};

// A bound from the module's globals, at least 1; one beyond what a size holds
// (a 64-bit number on a 32-bit build) means no practical bound.
Py_ssize_t size_global(PyObject* name) {
  py::object value = G(name);
  int overflow = 0;
  long long n = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow > 0 || n > PY_SSIZE_T_MAX) return PY_SSIZE_T_MAX / 4;
  return static_cast<Py_ssize_t>(std::max(1LL, n));
}

// What a held message costs: its text and about what holds it.
Py_ssize_t held_size(py::handle text) {
  if (!PyUnicode_Check(text.ptr())) return kHeldOverhead;
  return PyUnicode_GET_LENGTH(text.ptr()) * PyUnicode_KIND(text.ptr()) + kHeldOverhead;
}

bool ends_with(py::handle text, const char* suffix) {
  if (!PyUnicode_Check(text.ptr())) return false;
  py::object tail = steal(PyUnicode_FromString(suffix));
  Py_ssize_t found = PyUnicode_Tailmatch(text.ptr(), tail.ptr(), 0, PY_SSIZE_T_MAX, 1);
  if (found < 0) throw py::error_already_set();
  return found == 1;
}

bool is_kernel_connection(py::handle kernels, py::handle client_id, py::handle websocket) {
  return get(kernels, client_id).is(websocket);
}

// Hands the memory that a connection's work freed back to the system. The
// large texts of held messages and the many small objects of parsed ones lie
// in the C heap below the mmap threshold (see the host's
// keep_read_buffers_off_mmap): freed, they stay with the process until trimmed.
void give_back_memory() {
#ifdef __GLIBC__
  malloc_trim(0);
#endif
}

// Trims once the tasks a departed connection left behind have ended.
Task give_back_when_done(py::object tasks) {
  if (py::len(tasks) > 0) co_await call(attr(G(K("asyncio")), K("wait")), tasks);
  give_back_memory();
  co_return py::none();
}

}  // namespace

ReadBounds ReadBounds::now() {
  return {size_global(K("MAX_CLIENT_TASKS")), size_global(K("MAX_CLIENT_TASK_BYTES")),
          size_global(K("MAX_CLIENT_BACKLOG"))};
}

Reader::Reader(py::object websocket, py::str client_type, py::str client_id)
    : websocket_(std::move(websocket)),
      client_type_(std::move(client_type)),
      client_id_(std::move(client_id)),
      bounds_(ReadBounds::now()) {
  const std::string type = client_type_;
  kind_ = type == "addin" ? Kind::Addin : type == "kernel" ? Kind::Kernel : Kind::Other;
  frames_ = scope_entry(websocket_, K("tavrino.frames"));
  // The loop, asked once: asyncio.create_task would ask for it at every
  // message, a system call (getpid) each time.
  loop_ = call_method(G(K("asyncio")), K("get_running_loop"));
}

Reader::~Reader() {
  auto it = readers().find(websocket_.ptr());
  if (it != readers().end() && it->second.expired()) readers().erase(it);
}

std::shared_ptr<Reader> Reader::open(py::object websocket, py::str client_type, py::str client_id) {
  auto reader = std::make_shared<Reader>(std::move(websocket), std::move(client_type), std::move(client_id));
  readers()[reader->websocket_.ptr()] = reader;
  auto* owned = new std::weak_ptr<Reader>(reader);
  PyObject* capsule = PyCapsule_New(owned, "relvane.Reader", drop_reader);
  if (!capsule) {
    delete owned;
    throw py::error_already_set();
  }
  reader->state_ = py::list(3);
  PyList_SET_ITEM(reader->state_.ptr(), 0, reader->tasks_.inc_ref().ptr());
  PyList_SET_ITEM(reader->state_.ptr(), 1, py::none().release().ptr());
  PyList_SET_ITEM(reader->state_.ptr(), 2, capsule);
  reader->done_ = task_done_callback(reader->state_);
  if (reader->kind_ == Kind::Addin) reader->marked_ = mark_connection(reader->websocket_);
  if (reader->kind_ == Kind::Kernel) {
    // What a kernel connection sends once it is no longer the workbook's answers nobody; what it sends for
    // the workbook's add-in is for the connection that was the workbook's when it was read.
    py::object active = attr(G(K("manager")), K("active_connections"));
    reader->kernels_ = get(active, K("kernel"));
    reader->addins_ = get(active, K("addin"));
  }
  py::list turns;  // [the lock in which the connection's batches take turns, made by the first]
  turns.append(py::none());
  reader->tasks_token_ =
      steal(PyContextVar_Set(tasks_var(), py::make_tuple(reader->tasks_, reader->done_, turns).ptr()));
  return reader;
}

void Reader::track(py::object task, Py_ssize_t bytes) {
  if (PySet_Add(tasks_.ptr(), task.ptr()) < 0) throw py::error_already_set();
  if (bytes > 0) {
    task_bytes_[task.ptr()] = bytes;
    work_bytes_ += bytes;
    if (work_bytes_ + held_bytes_ > bounds_.max_task_bytes) trim_due_ = true;
  }
  call_method(task, K("add_done_callback"), done_);
}

void Reader::finished(py::handle task) {
  auto it = task_bytes_.find(task.ptr());
  if (it != task_bytes_.end()) {
    work_bytes_ -= it->second;
    task_bytes_.erase(it);
  }
  if (trim_due_ && work_bytes_ == 0 && held_.empty()) {
    trim_due_ = false;
    give_back_memory();
  }
}

Task Reader::read(std::shared_ptr<Reader> r) {
  while (true) {
    if (r->must_pause()) co_await pause(r);
    // The framework's own message, read as it comes: a frame the master
    // cannot take is answered with a close code, not with an error.
    py::object frame = co_await call_method(r->websocket_, K("receive"));
    py::object kind = get(frame, K("type"));
    if (PyUnicode_Check(kind.ptr()) && PyUnicode_CompareWithASCIIString(kind.ptr(), "websocket.disconnect") == 0)
      break;
    py::object text = get(frame, K("text"));
    if (text.is_none()) {
      r->refusal_ = Refusal{1003, "Binary frames are not accepted", py::str("a binary frame")};
      break;
    }
    // Parsed here rather than by the framework: what is relayed must never
    // hold a non-finite number (see parse_frame).
    py::object value;
    try {
      value = parse_frame(text);
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_ValueError)) throw;  // json's decode error is one
      r->refusal_ = Refusal{1007, "Text frame is not JSON", fmt("a text frame that is not JSON ({})", e.value())};
      break;
    }
    if (!PyDict_CheckExact(value.ptr())) {
      log_warning(fmt("Dropped a message from {}/{} that is not a JSON object", r->client_type_, r->client_id_));
      continue;
    }
    r->take(std::move(text), std::move(value));
  }
  co_return py::none();
}

void Reader::take(py::object text, py::object value) {
  if (kind_ == Kind::Kernel) {
    if (!is_kernel_connection(kernels_, client_id_, websocket_)) {
      debug("Dropped {} from kernel/{}: the connection is no longer the workbook's kernel",
            shown(get(value, K("type"))), client_id_);
      return;
    }
    py::object addin = addins_.is_none() ? py::none() : get(addins_, client_id_);
    if (!sent_for_ || !sent_for_.is(addin)) {
      py::object token = mark_connection(addin);
      if (!marked_) marked_ = token;
      sent_for_ = addin;
    }
  } else if (PyDict_GET_SIZE(office_requests_.ptr()) > 0) {
    py::object id = find(value, K("requestId"));
    if (id && PyDict_DelItem(office_requests_.ptr(), id.ptr()) < 0) PyErr_Clear();  // not one of them
  }
  const Py_ssize_t size = held_size(text);
  const Py_ssize_t in_flight = PySet_GET_SIZE(tasks_.ptr());
  if ((held_.empty() && room_for(size, sent_for_)) || (in_flight < 2 * bounds_.max_tasks && is_answer(value))) {
    start(value, size);
    return;
  }
  if (held_bytes_ + size > bounds_.max_held) {
    full_ = true;
    // Read only to reach what is awaited: what cannot be held is refused.
    if (kind_ != Kind::Kernel && awaited()) {
      refuse_past_bound(value);
      return;
    }
  }
  hold(std::move(text), size);
}

bool Reader::room_for(Py_ssize_t size, py::handle addin) const {
  if (PySet_GET_SIZE(tasks_.ptr()) >= bounds_.max_tasks) return false;
  if (work_bytes_ > 0 && work_bytes_ + size > bounds_.max_task_bytes) return false;
  // A kernel's answers go to its add-in: none start while answers pile up there.
  return kind_ != Kind::Kernel || !addin || addin.is_none() || has_room(addin);
}

// An answer ends a wait: that of a request the master awaits (it carries the
// request's id), or one a kernel or an IDE waits for (its type, or for a chunk
// its whole's, ends in "_response").
bool Reader::is_answer(py::handle message) const {
  py::object type = get(message, K("type"));
  if (PyUnicode_Check(type.ptr()) && PyUnicode_CompareWithASCIIString(type.ptr(), "chunk") == 0)
    type = get(message, K("original_type"));
  if (ends_with(type, "_response")) return true;
  py::object id = get(message, K("request_id"));
  if (!truthy(id)) id = get(message, K("requestId"));
  if (!truthy(id)) return false;
  py::object pending = manager_field(G(K("manager")), K("_pending_requests"));
  if (!PyDict_Check(pending.ptr())) return false;
  PyObject* found = PyDict_GetItemWithError(pending.ptr(), id.ptr());
  if (!found) PyErr_Clear();  // an id that cannot key the table answers nothing
  return found != nullptr;
}

void Reader::start(py::handle message, Py_ssize_t size) {
  py::object work = call(G(K("handle_message")), client_type_, client_id_, message);
  track(call_method(loop_, K("create_task"), work), size);
}

void Reader::hold(py::object text, Py_ssize_t size) {
  held_.push_back(Held{std::move(text), kind_ == Kind::Kernel ? sent_for_ : py::object(), size});
  held_bytes_ += size;
  if (work_bytes_ + held_bytes_ > bounds_.max_task_bytes) trim_due_ = true;
  if (!starter_ || truthy(call_method(starter_, K("done"))))
    starter_ = call_method(loop_, K("create_task"), tv::as_awaitable(start_held(shared_from_this())));
}

void Reader::refuse_past_bound(py::handle message) {
  py::object type = get(message, K("type"));
  py::str why = fmt("more than {} bytes of its messages waited to be handled", bounds_.max_held);
  if (kind_ == Kind::Addin && is_call_type(type)) {
    PyObject* key = PyUnicode_CompareWithASCIIString(type.ptr(), "python_function_call") == 0 ? K("requestId")
                                                                                              : K("request_id");
    py::object request_id = find(message, key);
    py::str text = fmt("Refused: the workbook sent more calls than the master holds for it ({} bytes, "
                       "MAX_CLIENT_BACKLOG)",
                       bounds_.max_held);
    py::object answer = call_refusal(type, request_id ? request_id : py::handle(), client_id_,
                                     K("TooManyWaiting"), text, message);
    if (refused_++ == 0)
      log_warning(fmt("Refusing the calls of addin/{} read past its bound: {}", client_id_, why));
    if (!answer.is_none()) {
      debug("Refused {} {} of addin/{}: {}", type, shown(request_id ? request_id : py::none()), client_id_, why);
      socket_send(websocket_, answer);
      return;
    }
  }
  log_warning(fmt("Dropped {} of {}/{}: {}", shown(type), client_type_, client_id_, why));
}

bool Reader::awaited() const {
  if (answers_awaited_ > 0 || PyDict_GET_SIZE(office_requests_.ptr()) > 0) return true;
  if (frames_.is_none()) return false;
  // A keep-alive ping not yet answered, or a connection closing: what ends
  // either waits behind what is left unread.
  if (!truthy(attr(frames_, K("open")))) return true;
  py::object pings = attr(frames_, K("pings"));
  return PyDict_Check(pings.ptr()) && PyDict_GET_SIZE(pings.ptr()) > 0;
}

void Reader::wake() {
  if (wake_ && !truthy(call_method(wake_, K("done")))) call_method(wake_, K("set_result"), Py_None);
}

// Held messages have drained to half the bound: the reading goes on.
void Reader::drained() {
  full_ = false;
  if (refused_ > 0)
    log_info(fmt("Refused {} calls of addin/{} while more than {} bytes of its messages waited to be handled",
                 refused_, client_id_, bounds_.max_held));
  refused_ = 0;
  wake();
}

Task Reader::pause(std::shared_ptr<Reader> r) {
  static PyObject* wake_callback = PyCFunction_New(&wake_reading_def, nullptr);  // kept for the process
  debug("Reading of {}/{} paused: more than {} bytes of its messages wait to be handled", r->client_type_,
        r->client_id_, r->bounds_.max_held);
  // The host's WebSocket library reads messages ahead, counted, not weighed
  // (32 by default, of up to its frame limit each): while the reading pauses
  // it reads no further than one.
  py::object ahead = r->frames_.is_none() ? py::object() : py::getattr(r->frames_, K("max_queue"), py::none());
  if (ahead && PyLong_Check(ahead.ptr())) set_attr(r->frames_, K("max_queue"), py::int_(1));
  Finally restore{[&] {
                    if (ahead && PyLong_Check(ahead.ptr())) set_attr(r->frames_, K("max_queue"), ahead);
                  },
                  "a paused reading's read-ahead"};
  while (r->must_pause()) {
    r->wake_ = call_method(r->loop_, K("create_future"));
    py::object look = call_method(r->loop_, K("call_later"), py::float_(kPauseLook), wake_callback, r->wake_);
    Finally cancel_look{[&] { call_method(look, K("cancel")); }, "a paused reading's look"};
    co_await r->wake_;
  }
  r->wake_ = py::object();
  co_return py::none();
}

Task Reader::start_held(std::shared_ptr<Reader> r) {
  while (!r->held_.empty()) {
    const Py_ssize_t size = r->held_.front().size;
    if (PySet_GET_SIZE(r->tasks_.ptr()) >= r->bounds_.max_tasks ||
        (r->work_bytes_ > 0 && r->work_bytes_ + size > r->bounds_.max_task_bytes)) {
      py::object room = call_method(r->loop_, K("create_future"));
      PyList_SetItem(r->state_.ptr(), 1, room.inc_ref().ptr());
      co_await room;
      continue;
    }
    // A kernel's message waits while answers pile up for its add-in.
    py::object addin = r->held_.front().addin;
    if (addin && !addin.is_none() && !has_room(addin)) {
      if (truthy(co_await take_turn(addin))) pass_turn(addin);
      continue;
    }
    Held item = std::move(r->held_.front());
    r->held_.pop_front();
    r->held_bytes_ -= item.size;
    if (r->full_ && r->held_bytes_ <= r->bounds_.max_held / 2) r->drained();
    if (r->kind_ == Kind::Kernel) {
      if (!r->sent_for_ || !r->sent_for_.is(item.addin)) {
        mark_connection(item.addin);  // in this task's context, which the tasks it starts copy
        r->sent_for_ = item.addin;
      }
    }
    py::object value = parse_frame(item.text);
    if (r->kind_ == Kind::Kernel && !is_kernel_connection(r->kernels_, r->client_id_, r->websocket_)) {
      debug("Dropped {} from kernel/{}: the connection is no longer the workbook's kernel", get(value, K("type")),
            r->client_id_);
      continue;
    }
    if (!PyDict_CheckExact(value.ptr())) continue;  // taken as an object once: parsed alike
    r->start(value, item.size);
  }
  co_return py::none();
}

void Reader::awaits_answer(int change) {
  answers_awaited_ = std::max(0, answers_awaited_ + change);
  if (answers_awaited_ > 0) wake();
}

void Reader::awaits_office_answer(py::handle request_id) {
  if (PyObject_Hash(request_id.ptr()) == -1) {
    PyErr_Clear();
    return;
  }
  if (PyDict_GET_SIZE(office_requests_.ptr()) >= kMaxOfficeRequests) {
    // The oldest, most likely answered in a way not seen here (or never), gives way.
    py::object oldest = steal(PyObject_GetIter(office_requests_.ptr()));
    PyObject* first = PyIter_Next(oldest.ptr());
    if (first) {
      PyDict_DelItem(office_requests_.ptr(), first);
      Py_DECREF(first);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
  }
  set_item(office_requests_, request_id, Py_None);
  wake();
}

void Reader::stop() {
  if (starter_) call_method(starter_, K("cancel"));
  for (py::handle task : py::list(tasks_)) call_method(task, K("cancel"));
  if (trim_due_ || !held_.empty()) {
    trim_due_ = false;
    start_background_task(tv::as_awaitable(give_back_when_done(py::list(tasks_))));
  }
  PyList_SetItem(state_.ptr(), 1, py::none().release().ptr());
  wake();
  if (!held_.empty())
    log_info(fmt("Dropped {} messages of {}/{} that waited to be handled: the connection has ended", held_.size(),
                 client_type_, client_id_));
  held_.clear();
  held_bytes_ = 0;
  if (tasks_token_ && PyContextVar_Reset(tasks_var(), tasks_token_.ptr()) < 0) PyErr_Clear();  // another context
  tasks_token_ = py::object();
  auto it = readers().find(websocket_.ptr());
  if (it != readers().end() && it->second.lock().get() == this) readers().erase(it);
}

void Reader::unmark() {
  if (marked_) unmark_connection(marked_);
  marked_ = py::object();
}

void awaits_answer_from(py::handle websocket, int change) {
  if (auto reader = reader_of(websocket)) reader->awaits_answer(change);
}

void awaits_office_answer_from(py::handle websocket, py::handle request_id) {
  if (auto reader = reader_of(websocket)) reader->awaits_office_answer(request_id);
}

ConnectionTasks current_connection_tasks() {
  PyObject* value = nullptr;
  if (PyContextVar_Get(tasks_var(), Py_None, &value) < 0) throw py::error_already_set();
  py::object held = steal(value);
  if (!PyTuple_CheckExact(value) || PyTuple_GET_SIZE(value) != 3) return {py::none(), py::none(), py::none()};
  return {borrow(PyTuple_GET_ITEM(value, 0)), borrow(PyTuple_GET_ITEM(value, 1)), borrow(PyTuple_GET_ITEM(value, 2))};
}

void hide_batch_turns() {
  ConnectionTasks current = current_connection_tasks();
  if (current.tasks.is_none() || current.turns.is_none()) return;
  steal(PyContextVar_Set(tasks_var(), py::make_tuple(current.tasks, current.done, py::none()).ptr()));
}

py::object task_done_callback(py::list state) { return steal(PyCFunction_New(&task_done_def, state.ptr())); }

}  // namespace relvane
