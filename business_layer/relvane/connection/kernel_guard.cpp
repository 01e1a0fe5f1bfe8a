// How a kernel process starts on Linux so that it, and every process its
// workbook code starts, ends with the master however the master ends.
#ifdef __linux__
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "business_layer/relvane/connection/kernels.hpp"

namespace relvane {

namespace {

// What the guard of a kernel's group waits for: the signal the system sends it
// when the kernel ends, and the hang-up the group gets when it is left with a
// stopped member; either only counts once the kernel has gone.
sigset_t kernel_gone_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR1);
  sigaddset(&set, SIGHUP);
  return set;
}

void close_every_file() {
  if (close_range(0, ~0U, 0) == 0) return;
  rlimit limit{};
  rlim_t last = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY ? limit.rlim_cur : 65536;
  for (rlim_t fd = 0; fd < last; ++fd) close(static_cast<int>(fd));
}

// The guard: a child of the kernel in the kernel's process group, copied from
// the master and running nothing but this. When the kernel ends, however it
// ends (the system kills it with the master, SIGKILL from anyone, a crash), it
// kills the whole group, itself included: a killed process runs nothing, so
// nothing in the group would end what workbook code started. It ends by
// SIGTERM, as the kernel's own processes do when the kernel ends them.
[[noreturn]] void guard_group(pid_t kernel, const sigset_t& gone) {
  close_every_file();  // the master's sockets and files are not the guard's to hold
  for (int sig = 1; sig < NSIG; ++sig)
    if (!sigismember(&gone, sig)) signal(sig, SIG_DFL);
  prctl(PR_SET_NAME, "kernel-guard", 0, 0, 0);
  if (prctl(PR_SET_PDEATHSIG, SIGUSR1, 0, 0, 0) == 0) {
    while (getppid() == kernel) {
      int sig = 0;
      sigwait(&gone, &sig);
    }
  }
  kill(0, SIGKILL);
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
  const sigset_t gone = kernel_gone_signals();
  sigset_t before;
  sigprocmask(SIG_BLOCK, &gone, &before);  // from the fork on: none may be missed
  const pid_t kernel = getpid();
  if (fork() == 0) guard_group(kernel, gone);
  sigprocmask(SIG_SETMASK, &before, nullptr);  // the kernel's own mask, kept across exec
  Py_RETURN_NONE;
}
PyMethodDef die_with_master_def = {"_die_with_master", die_with_master, METH_NOARGS, nullptr};

}  // namespace

py::object kernel_start_hook() {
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
