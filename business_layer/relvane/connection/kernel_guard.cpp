// How a kernel process starts on Linux so that it, and every process its
// workbook code starts, ends with the master however the master ends.
#ifdef __linux__
#include <dlfcn.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "business_layer/kernel_guard/watch.hpp"
#include "business_layer/relvane/connection/kernels.hpp"

namespace relvane {

namespace {

void close_every_file() {
  if (close_range(0, ~0U, 0) == 0) return;
  rlimit limit{};
  rlim_t last = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY ? limit.rlim_cur : 65536;
  for (rlim_t fd = 0; fd < last; ++fd) close(static_cast<int>(fd));
}

// The guard program, beside this module in the package tree.
const std::string& guard_program() {
  static const std::string path = [] {
    Dl_info info{};
    std::string module = dladdr(reinterpret_cast<void*>(&close_every_file), &info) && info.dli_fname
                             ? info.dli_fname
                             : "";
    return module.substr(0, module.rfind('/') + 1) + "kernel-guard";
  }();
  return path;
}

// The guard of the group of `kernel`, running nothing of the kernel's: the
// small program kernel-guard, or where that cannot run, this copy of the
// master, which does the same.
[[noreturn]] void run_guard(pid_t kernel) {
  close_every_file();  // the master's sockets and files are not the guard's to hold
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig = 1; sig < NSIG; ++sig) signal(sig, SIG_DFL);
  char pid_text[24];
  kernel_guard::put_decimal(pid_text, static_cast<unsigned long>(kernel));
  char name[] = "kernel-guard";
  char* argv[] = {name, pid_text, nullptr};
  char* no_environment[] = {nullptr};
  execve(guard_program().c_str(), argv, no_environment);
  prctl(PR_SET_NAME, name, 0, 0, 0);
  kernel_guard::guard(kernel);
}

// The guard is in the kernel's session and group, but not the kernel's child:
// a child that ends at once starts it, so that workbook code's os.wait() and
// its kind see only the children that code started. Without it (no process
// could be made) the master's own watch still ends the group while it lives.
void start_guard(pid_t kernel) {
  pid_t between = fork();
  if (between != 0) {
    if (between > 0)
      while (waitpid(between, nullptr, 0) < 0 && errno == EINTR) {
      }
    return;
  }
  if (fork() == 0) run_guard(kernel);
  _exit(0);
}

// Runs in the new kernel between fork and exec, after it has become the leader
// of a session (and group) of its own: the kernel is killed when the master
// goes, however the master ends and whatever the kernel's state (a stopped
// process dies of SIGKILL too), and its group's guard is started. A master
// that ended before this ran is seen in the parent's id. `parent` is the
// master's pid, bound as __self__.
PyObject* die_with_master(PyObject* parent, PyObject*) {
  const long master = PyLong_AsLong(parent);
  if (master == -1 && PyErr_Occurred()) return nullptr;
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) return PyErr_SetFromErrno(PyExc_OSError);
  if (getppid() != static_cast<pid_t>(master)) _exit(0);
  start_guard(getpid());
  Py_RETURN_NONE;
}
PyMethodDef die_with_master_def = {"_die_with_master", die_with_master, METH_NOARGS, nullptr};

}  // namespace

py::object kernel_start_hook() {
  guard_program();  // found here: after the fork nothing may allocate
  return steal(PyCFunction_New(&die_with_master_def, py::int_(getpid()).ptr()));
}

// The parent-death signal comes when the THREAD that forked the kernel ends, not
// only the process: kernels are forked by one thread kept for the life of the
// master, never by whichever thread happens to call.
py::object kernel_spawner() {
  static PyObject* executor = [] {
    py::object pool = attr(py::module_::import("concurrent.futures"), K("ThreadPoolExecutor"))(
        "max_workers"_a = 1, "thread_name_prefix"_a = "kernel-spawner");
    return pool.release().ptr();  // kept for the process
  }();
  return py::reinterpret_borrow<py::object>(executor);
}

}  // namespace relvane
#endif
