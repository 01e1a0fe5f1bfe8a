// What a kernel's guard does: waits for the kernel to end, however it ends,
// then kills the kernel's process group, itself included. Shared by the guard
// program (main.cpp) and the master's own copy that stands in for it where the
// program cannot run (connection/kernel_guard.cpp); plain system calls only.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace kernel_guard {

// Writes `value` in decimal at `at`, and a terminating zero; returns where that is.
inline char* put_decimal(char* at, unsigned long value) {
  char digits[24];
  int n = 0;
  do digits[n++] = char('0' + value % 10);
  while ((value /= 10) != 0);
  while (n > 0) *at++ = digits[--n];
  *at = '\0';
  return at;
}

// Whether process `pid` has ended: gone, or a zombie whose status nobody has
// collected yet (without /proc only a collected one counts).
inline bool has_ended(pid_t pid) {
  if (kill(pid, 0) != 0 && errno == ESRCH) return true;
  char path[48] = "/proc/";
  char* p = put_decimal(path + 6, static_cast<unsigned long>(pid));
  for (const char* t = "/stat"; *t;) *p++ = *t++;
  *p = '\0';
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char stat[512];
  ssize_t got = read(fd, stat, sizeof stat);
  close(fd);
  // "pid (name) S ...": the state follows the last ')'
  for (ssize_t i = got - 1; i >= 0; --i)
    if (stat[i] == ')') return i + 2 < got && (stat[i + 2] == 'Z' || stat[i + 2] == 'X');
  return false;
}

// Waits until process `pid` has ended. The caller is in the session `pid`
// leads, which keeps that pid from naming any other process meanwhile.
inline void wait_for_end(pid_t pid) {
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0 && errno == ESRCH) return;
  if (fd >= 0) {
    pollfd ended{fd, POLLIN, 0};
    for (;;) {
      int ready = poll(&ended, 1, -1);
      if (ready > 0) return;
      if (ready < 0 && errno != EINTR) break;
    }
  }
  // A system without pidfds: looked at ten times a second.
  const timespec tick{0, 100 * 1000 * 1000};
  while (!has_ended(pid)) nanosleep(&tick, nullptr);
}

// The guard's whole work. The hang-up that a group left with a stopped member
// gets is no reason to stop guarding it; SIGTERM still ends the guard, as it
// ends the kernel's other processes when the kernel ends them itself.
[[noreturn]] inline void guard(pid_t kernel) {
  signal(SIGHUP, SIG_IGN);
  wait_for_end(kernel);
  kill(0, SIGKILL);
  _exit(0);
}

}  // namespace kernel_guard
