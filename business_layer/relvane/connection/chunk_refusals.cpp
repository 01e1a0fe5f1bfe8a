// Refused chunked messages (see chunk_refusals.hpp). The request id is read
// by a small scanner of the JSON text that follows the nesting of the whole
// message and keeps only the top level's "type", "request_id" and "requestId"
// values: an argument holding such keys in nested data is not mistaken for
// the call's own, and nothing of the pieces is kept.
#include "business_layer/relvane/connection/chunk_refusals.hpp"

#include <memory>
#include <string>

#include "business_layer/relvane/connection/frames.hpp"
#include "business_layer/relvane/execution/call_flow.hpp"
#include "business_layer/relvane/execution/pending_calls.hpp"
#include "business_layer/relvane/server/replacement.hpp"

namespace relvane {

namespace {

// The longest value kept: an id longer than any a call may carry is not read.
constexpr size_t kMaxValue = 1024;

// The top-level keys of one JSON object, fed its text in order, piece by piece.
class TopKeys {
 public:
  void feed(const char* p, Py_ssize_t n) {
    for (Py_ssize_t i = 0; i < n && !broken_ && !ended_; ++i) step(p[i]);
  }
  bool broken() const { return broken_; }  // not an object, or a value too long to keep
  bool ended() const { return ended_; }    // the object has closed
  // The raw JSON text of a top-level value, or empty when not (yet) seen.
  const std::string& type() const { return type_; }
  const std::string& id(bool camel) const { return camel ? camel_id_ : snake_id_; }

 private:
  enum class Expect { Open, Key, Colon, Value, Comma };

  void step(char c) {
    if (in_string_) {
      if (capturing_) keep(c);
      if (escaped_)
        escaped_ = false;
      else if (c == '\\')
        escaped_ = true;
      else if (c == '"')
        string_ended();
      return;
    }
    if (literal_) {
      if (c == ',' || c == '}' || c == ']' || c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        literal_ = false;
        value_ended();
      } else {
        keep(c);
        return;
      }
    }
    switch (c) {
      case ' ': case '\t': case '\n': case '\r':
        return;
      case '"':
        in_string_ = true;
        if (depth_ == 1 && expect_ == Expect::Key) {
          capturing_ = true;
          token_.assign(1, c);
        } else if (depth_ == 1 && expect_ == Expect::Value) {
          capturing_ = wanted_ != nullptr;
          token_.assign(1, c);
        }
        return;
      case '{': case '[':
        if (depth_ == 0) {
          if (c != '{' || expect_ != Expect::Open) broken_ = true;
          expect_ = Expect::Key;
        } else if (depth_ == 1 && expect_ == Expect::Value) {
          wanted_ = nullptr;  // a compound value is no id or type
        }
        ++depth_;
        return;
      case '}': case ']':
        if (--depth_ == 0)
          ended_ = true;
        else if (depth_ == 1)
          expect_ = Expect::Comma;
        return;
      case ':':
        if (depth_ == 1 && expect_ == Expect::Colon) expect_ = Expect::Value;
        return;
      case ',':
        if (depth_ == 1) expect_ = Expect::Key;
        return;
      default:
        if (depth_ == 0) {
          broken_ = true;
        } else if (depth_ == 1 && expect_ == Expect::Value) {
          literal_ = true;
          capturing_ = wanted_ != nullptr;
          token_.assign(1, c);
        }
    }
  }

  void keep(char c) {
    if (!capturing_) return;
    if (token_.size() >= kMaxValue) {
      broken_ = true;
      return;
    }
    token_.push_back(c);
  }

  void string_ended() {
    in_string_ = false;
    if (depth_ != 1) return;
    if (expect_ == Expect::Key) {
      wanted_ = token_ == "\"type\"" ? &type_ : token_ == "\"request_id\"" ? &snake_id_
                : token_ == "\"requestId\""                                 ? &camel_id_
                                                                              : nullptr;
      capturing_ = false;
      expect_ = Expect::Colon;
    } else if (expect_ == Expect::Value) {
      value_ended();
    }
  }

  void value_ended() {
    if (capturing_ && wanted_) *wanted_ = token_;
    capturing_ = false;
    wanted_ = nullptr;
    expect_ = Expect::Comma;
  }

  int depth_ = 0;
  Expect expect_ = Expect::Open;
  bool in_string_ = false, escaped_ = false, literal_ = false, capturing_ = false;
  bool broken_ = false, ended_ = false;
  std::string token_;
  std::string* wanted_ = nullptr;  // where the value being read goes, when it is one of the three
  std::string type_, snake_id_, camel_id_;
};

// A refused message: what its pieces have shown so far.
struct Refused {
  TopKeys keys;
  long long next = 0;  // the piece the scanner reads next
  long long limit = 0;
  bool settled = false;  // answered, or its connection closed
};

void drop_refused(PyObject* capsule) { delete static_cast<Refused*>(PyCapsule_GetPointer(capsule, "relvane.Refused")); }

Refused* refused_of(py::handle entry) {
  py::object capsule = find(entry, K("refused"));
  if (!capsule || !PyCapsule_IsValid(capsule.ptr(), "relvane.Refused")) return nullptr;
  return static_cast<Refused*>(PyCapsule_GetPointer(capsule.ptr(), "relvane.Refused"));
}

void feed(Refused& r, py::handle data) {
  if (data.is_none()) return;
  Py_ssize_t n;
  const char* text = PyUnicode_AsUTF8AndSize(data.ptr(), &n);
  if (!text) throw py::error_already_set();
  r.keys.feed(text, n);
  ++r.next;
}

// A value the scanner kept, as Python reads it; a null object when it was not
// seen or does not parse.
py::object value_of(const std::string& raw) {
  if (raw.empty()) return py::object();
  try {
    return parse_frame(py::str(raw));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
  }
  return py::object();
}

void close_sender(py::handle client_type, py::handle client_id, const Refused& r, py::handle chunk_id) {
  py::object ws = registered_connection(G(K("manager")), client_type.ptr(), client_id);
  if (ws.is_none()) return;
  log_warning(fmt("Closing {}/{} with code 1009: it sent a chunked message (chunk_id {}) of more than {} characters",
                  client_type, client_id, shown(chunk_id), r.limit));
  close_in_background(ws, 1009, "Message too big: a chunked message over the master's limit");
}

// Answers the refused message once what decides it has passed: an add-in's
// call with its error answer, anything else with the close.
void settle(Refused& r, long long total, py::handle client_type, py::handle client_id, py::handle chunk_id) {
  if (r.settled) return;
  const bool from_addin = PyUnicode_CompareWithASCIIString(client_type.ptr(), "addin") == 0;
  py::object type = from_addin ? value_of(r.keys.type()) : py::object();
  const bool call = type && is_call_type(type);
  const bool seen_all = r.keys.ended() || r.keys.broken() || r.next >= total;
  if (call) {
    bool camel = PyUnicode_CompareWithASCIIString(type.ptr(), "python_function_call") == 0;
    py::object id = value_of(r.keys.id(camel));
    if (id) {
      py::str text = fmt("Message too large: its JSON text has more than {} characters, the limit of the "
                         "master's chunk reassembly",
                         r.limit);
      py::object answer = call_refusal(type, id, client_id, K("MessageTooLarge"), text);
      py::object addin = registered_connection(G(K("manager")), K("addin"), client_id);
      r.settled = true;
      if (answer.is_none() || addin.is_none()) {
        close_sender(client_type, client_id, r, chunk_id);
        return;
      }
      log_warning(fmt("Refused {} {} of addin/{}: its chunked message has more than {} characters", type, shown(id),
                      client_id, r.limit));
      socket_send(addin, answer);
      return;
    }
    if (!seen_all) return;  // its id may still come
  } else if (from_addin && !type && !seen_all) {
    return;  // its type may still come
  }
  r.settled = true;
  close_sender(client_type, client_id, r, chunk_id);
}

// Its last piece has passed: a later one of the same id opens a message anew.
void forget_when_passed(py::dict table, py::handle chunk_id, const Refused& r, long long index, long long total) {
  if ((index == total - 1 || r.next >= total) && PyDict_DelItem(table.ptr(), chunk_id.ptr()) < 0)
    throw py::error_already_set();
}

}  // namespace

bool is_refused_message(py::handle entry) { return PyDict_Check(entry.ptr()) && refused_of(entry) != nullptr; }

void refuse_chunked_message(py::dict table, const ChunkPiece& piece, py::handle stored, py::handle client_type,
                            py::handle client_id, long long limit, double now, py::handle connection) {
  auto owned = std::make_unique<Refused>();
  owned->limit = limit;
  Refused& r = *owned;
  PyObject* capsule = PyCapsule_New(owned.get(), "relvane.Refused", drop_refused);
  if (!capsule) throw py::error_already_set();
  owned.release();
  py::dict entry;
  set_item(entry, K("refused"), steal(capsule));
  set_item(entry, K("total"), py::int_(piece.total));
  set_item(entry, K("updated"), py::float_(now));
  set_item(entry, K("connection"), connection);
  // What passed before the bound, in order, then this piece when it is next.
  auto next_stored = [&]() -> py::object {
    if (!PyList_Check(stored.ptr()) || r.next >= PyList_GET_SIZE(stored.ptr())) return py::object();
    PyObject* slot = PyList_GET_ITEM(stored.ptr(), r.next);
    return slot == Py_None ? py::object() : borrow(slot);
  };
  while (py::object slot = next_stored()) feed(r, slot);
  if (piece.index == r.next) feed(r, piece.data);
  while (py::object slot = next_stored()) feed(r, slot);
  set_item(table, piece.chunk_id, entry);
  // A piece beyond a gap cannot be read in order: what decides the message may never be seen.
  if (piece.index > r.next) {
    r.settled = true;
    close_sender(client_type, client_id, r, piece.chunk_id);
  } else {
    settle(r, piece.total, client_type, client_id, piece.chunk_id);
  }
  forget_when_passed(table, piece.chunk_id, r, piece.index, piece.total);
}

void pass_refused_piece(py::dict table, py::handle entry, const ChunkPiece& piece, py::handle client_type,
                        py::handle client_id, double now) {
  Refused* r = refused_of(entry);
  if (!r) return;
  set_item(entry, K("updated"), py::float_(now));
  const long long total = py::cast<long long>(get(entry, K("total"), py::int_(0)));
  if (!r->settled) {
    if (piece.index == r->next) {
      feed(*r, piece.data);
      settle(*r, total, client_type, client_id, piece.chunk_id);
    } else if (piece.index > r->next) {
      r->settled = true;
      close_sender(client_type, client_id, *r, piece.chunk_id);
    }
  } else if (piece.index == r->next) {
    ++r->next;
  }
  forget_when_passed(table, piece.chunk_id, *r, piece.index, total);
}

}  // namespace relvane
