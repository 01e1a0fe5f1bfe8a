// The end of every kernel process the master starts, seen from the loop the
// moment it comes, however it comes (SIGKILL from anyone, the system's
// out-of-memory killer, a crash): the rest of its process group is killed, its
// status collected, and its connection departs at once, whatever other process
// (a fork of workbook code) still holds its socket.
#ifdef __linux__
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include <chrono>

#include "business_layer/relvane/connection/kernels.hpp"

namespace relvane {

namespace {

// The kernels watched, by pid: [process, connection seen to be its own or
// None, loop, pidfd capsule, workbook id]. Kept for the process, like every
// table of Python objects.
enum WatchField : Py_ssize_t { kProcess, kConnection, kLoop, kPidfd, kWorkbook, kFields };
py::dict& watched() {
  static py::dict* d = new py::dict();
  return *d;
}

py::handle field(py::handle entry, WatchField at) { return PyList_GET_ITEM(entry.ptr(), at); }
void set_field(py::handle entry, WatchField at, py::handle value) {
  PyList_SetItem(entry.ptr(), at, py::reinterpret_borrow<py::object>(value).release().ptr());
}

#ifdef __linux__
constexpr const char* kPidfdName = "relvane.pidfd";

// A pidfd is closed with the capsule that holds it: when the watch ends, or
// with a loop closed before its kernel ended.
void close_pidfd(PyObject* capsule) {
  auto* fd = static_cast<int*>(PyCapsule_GetPointer(capsule, kPidfdName));
  if (!fd) {
    PyErr_Clear();
    return;
  }
  close(*fd);
  delete fd;
}

int pidfd_of(py::handle capsule) { return *static_cast<int*>(PyCapsule_GetPointer(capsule.ptr(), kPidfdName)); }

void stop_watching(py::handle entry) {
  py::object capsule = borrow(field(entry, kPidfd).ptr());
  if (capsule.is_none()) return;
  py::object loop = borrow(field(entry, kLoop).ptr());
  if (!truthy(call_method(loop, K("is_closed")))) call_method(loop, K("remove_reader"), py::int_(pidfd_of(capsule)));
  set_field(entry, kPidfd, Py_None);
}
#else
void stop_watching(py::handle) {}
#endif

// The most the master waits for what an ended kernel sent to be read off
// its socket before it drops the connection.
constexpr double kDrainLimit = 1.0;

// Bytes a connection's client has sent, or its socket still holds to send,
// that the master has not read yet (0 where the system lists neither end).
long unread_from_client(py::handle connection) {
  static PyObject* unread = tv::import_attr("tavrino_master.peer_sockets", "unread_from_client");
  py::object server = scope_entry(connection, K("server"));
  py::object client = scope_entry(connection, K("client"));
  if (server.is_none() || client.is_none()) return 0;
  return py::cast<long>(call(unread, server, client));
}

// The connection of a kernel whose process has ended: what the kernel sent
// before it ended is read off its socket (an answer among it still counts),
// then the connection is dropped, so that its departure follows at once,
// whatever other process still holds its socket.
Task drop_when_read(py::object connection) {
  py::object sleep = attr(G(K("asyncio")), K("sleep"));
  const auto began = std::chrono::steady_clock::now();
  try {
    while (unread_from_client(connection) > 0 &&
           std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count() < kDrainLimit)
      co_await call(sleep, py::float_(0.005));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) throw;  // cancelled: the master is stopping
    debug("Reading what an ended kernel sent stopped early: {}", e.value());
  }
  abort_connection(connection);
  co_return py::none();
}

void end_connection(py::handle connection) {
  start_background_task(tv::as_awaitable(drop_when_read(py::reinterpret_borrow<py::object>(connection))));
}

// What workbook code started is in the kernel's group; a kernel that was
// killed ended none of it. Its status is not yet collected, so its id still
// names it and its group.
void end_group_of(py::handle process) {
  py::object os = G(K("os"));
  py::object pid = attr(process, K("pid"));
  try {
    py::object pgid = call_method(os, K("getpgid"), pid);
    if (is_own_group(os, pgid, pid)) call_method(os, K("killpg"), pgid, attr(G(K("signal")), K("SIGKILL")));
  } catch (py::error_already_set& e) {
    if (!is_process_lookup_error(e)) throw;
  }
}

// "exit status 0", "killed by SIGKILL"
py::str how_it_ended(py::handle process) {
  py::object code = attr(process, K("returncode"));
  if (code.is_none()) return py::str("its status unknown");
  const long status = py::cast<long>(code);
  if (status >= 0) return fmt("exit status {}", code);
  try {
    return fmt("killed by {}", attr(call(attr(G(K("signal")), K("Signals")), py::int_(-status)), K("name")));
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_ValueError)) throw;
    return fmt("killed by signal {}", py::int_(-status));
  }
}

void kernel_exited(py::handle entry) {
  py::object process = borrow(field(entry, kProcess).ptr());
  py::object pid = attr(process, K("pid"));
  if (find(watched(), pid).is(entry)) PyDict_DelItem(watched().ptr(), pid.ptr());
  stop_watching(entry);
  if (attr(process, K("returncode")).is_none()) {
    end_group_of(process);
    call_method(process, K("poll"));
  }
  log_info(fmt("Kernel for workbook {} (PID: {}) ended: {}", field(entry, kWorkbook), pid, how_it_ended(process)));
  py::object connection = borrow(field(entry, kConnection).ptr());
  set_field(entry, kConnection, Py_None);
  if (!connection.is_none()) end_connection(connection);
}

// The loop's reader callback, `entry` bound as __self__.
PyObject* on_kernel_exit(PyObject* entry, PyObject*) {
  try {
    kernel_exited(entry);
  } catch (py::error_already_set& e) {
    if (!e.matches(PyExc_Exception)) {
      e.restore();
      return nullptr;
    }
    log_error(fmt("Error at the end of kernel process {}: {}", attr(field(entry, kProcess), K("pid")), e.value()));
  }
  Py_RETURN_NONE;
}
PyMethodDef on_kernel_exit_def = {"_on_kernel_exit", on_kernel_exit, METH_NOARGS, nullptr};

// Watches of loops that have closed (a test's) never fire: their pidfds go.
void drop_closed_watches() {
  for (auto item : py::list(call_method(watched(), K("items")))) {
    py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
    if (truthy(call_method(field(pair[1], kLoop), K("is_closed")))) PyDict_DelItem(watched().ptr(), pair[0].ptr());
  }
}

}  // namespace

void watch_kernel_exit(py::handle process, py::handle workbook_id) {
#ifdef __linux__
  py::object loop = call(attr(G(K("asyncio")), K("_get_running_loop")));
  if (loop.is_none()) return;
  drop_closed_watches();
  py::object pid = attr(process, K("pid"));
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, py::cast<long>(pid), 0));
  if (fd < 0) {  // a system without pidfds: the group's guard and the keep-alive see to the end
    debug("No pidfd for kernel process {}: its end is not watched", pid);
    return;
  }
  py::object capsule = steal(PyCapsule_New(new int(fd), kPidfdName, close_pidfd));
  py::list entry(static_cast<Py_ssize_t>(kFields));
  PyList_SET_ITEM(entry.ptr(), kProcess, py::reinterpret_borrow<py::object>(process).release().ptr());
  PyList_SET_ITEM(entry.ptr(), kConnection, py::none().release().ptr());
  PyList_SET_ITEM(entry.ptr(), kLoop, loop.inc_ref().ptr());
  PyList_SET_ITEM(entry.ptr(), kPidfd, capsule.inc_ref().ptr());
  PyList_SET_ITEM(entry.ptr(), kWorkbook, workbook_id.inc_ref().ptr());
  py::object callback = steal(PyCFunction_New(&on_kernel_exit_def, entry.ptr()));
  call_method(loop, K("add_reader"), py::int_(fd), callback);
  set_item(watched(), pid, entry);
#else
  (void)process;
  (void)workbook_id;
#endif
}

void note_kernel_connection(py::handle manager, py::handle workbook_id, py::handle connection) {
  static PyObject* held_by = tv::import_attr("tavrino_master.peer_sockets", "client_held_by");
  py::object process = get(as_dict(attr(manager, K("kernel_processes")), "kernel_processes"), workbook_id);
  if (process.is_none()) return;
  py::object pid = attr(process, K("pid"));
  py::object entry = find(watched(), pid);
  if (!entry || !field(entry, kProcess).is(process)) return;
  py::object server = scope_entry(connection, K("server"));
  py::object client = scope_entry(connection, K("client"));
  if (server.is_none() || client.is_none()) return;
  try {
    if (truthy(call(held_by, pid, server, client))) set_field(entry, kConnection, connection);
  } catch (py::error_already_set& e) {
    // Unknown: the connection then goes as any other, when it closes or stops answering.
    if (!e.matches(PyExc_Exception)) throw;
    log_warning(fmt("Could not tell whether kernel/{} is the connection of process {}: {}", workbook_id, pid,
                    e.value()));
  }
}

}  // namespace relvane
