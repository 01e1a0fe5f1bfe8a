// kernel-guard PID: the guard of a kernel's process group. The master starts
// it in the group of each kernel it starts (connection/kernel_guard.cpp), but
// not as the kernel's child: when the kernel PID ends, however it ends (SIGKILL
// from anyone, a crash, the end of its master, which kills it), it kills what
// is left of the group, the processes workbook code started.
#include <stdlib.h>

#include "business_layer/kernel_guard/watch.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  char* end = nullptr;
  long kernel = strtol(argv[1], &end, 10);
  // Only in the kernel's own session and group: the group it kills is the
  // kernel's, and while the session lives the kernel's pid names no other process.
  if (end == argv[1] || *end != '\0' || kernel <= 1 || getsid(0) != static_cast<pid_t>(kernel) ||
      getpgrp() != static_cast<pid_t>(kernel))
    return 2;
  kernel_guard::guard(static_cast<pid_t>(kernel));
}
