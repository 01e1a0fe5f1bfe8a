"""The kernel program's process: how it starts, what it lacks (standard
input, a terminal), and how it ends with the processes its workbook code
started. The call loop is the Kernel's (kernel.py).
"""
import contextlib
import io
import logging
import os
import signal
import sys
import time

from tavrino_master import logging_config

NO_INPUT = "The kernel has no standard input: workbook code cannot read it (input(), getpass, sys.stdin)"
# Loggers of the kernel program and of the connection library it talks through.
OWN_LOGGERS = ("tavrino", "websockets")
PARENT_CHECK_INTERVAL = 0.5


class NoInput(io.TextIOBase):
    """The kernel's sys.stdin: nobody types into a kernel, so a read fails at
    once instead of waiting on whatever input the master was started with."""

    @property
    def encoding(self):
        return "utf-8"

    def readable(self):
        return True

    def fileno(self):
        raise io.UnsupportedOperation(NO_INPUT)

    def read(self, size=-1):
        raise EOFError(NO_INPUT)

    def readline(self, size=-1):
        raise EOFError(NO_INPUT)

    def readlines(self, hint=-1):
        raise EOFError(NO_INPUT)


def detach_stdin():
    """Points file descriptor 0 at the null device, for code that reads it
    directly and for the processes that workbook code starts."""
    try:
        null = os.open(os.devnull, os.O_RDONLY)
    except OSError:
        return
    try:
        os.dup2(null, 0)
    except OSError:
        pass
    finally:
        if null != 0:
            os.close(null)


# What the processes workbook code started get between SIGTERM and SIGKILL
# when the kernel ends.
OWN_PROCESSES_GRACE = 0.5


def group_members(pgid):
    """Pids of the live processes of group `pgid` but its leader, from /proc
    (none where there is no /proc)."""
    try:
        names = os.listdir("/proc")
    except OSError:
        return []
    found = []
    for name in names:
        if not name.isdigit() or int(name) == pgid:
            continue
        try:
            with open(f"/proc/{name}/stat", "rb") as f:
                stat = f.read()
            state, _ppid, group = stat[stat.rindex(b")") + 2:].split()[:3]
        except (OSError, ValueError):  # gone meanwhile
            continue
        if int(group) == pgid and state not in (b"Z", b"X"):
            found.append(int(name))
    return found


def outlive_master():
    """The system kills the kernel the moment its master ends (Linux); one that
    is ending anyway takes the time to end its own processes first."""
    with contextlib.suppress(OSError, AttributeError):
        import ctypes
        ctypes.CDLL(None, use_errno=True).prctl(1, 0, 0, 0, 0)  # PR_SET_PDEATHSIG: none


def end_own_processes(grace=OWN_PROCESSES_GRACE):
    """Ends the processes that workbook code started before the kernel ends:
    they are in the kernel's process group, which the kernel leads (the master
    starts it so). SIGTERM first, SIGKILL to what is left after `grace`. A
    process that moved to a session or group of its own is not reached."""
    me = os.getpid()
    if os.getpgrp() != me:  # the group is someone else's
        return
    outlive_master()
    members = group_members(me)
    deadline = time.monotonic() + grace
    asked = set()
    while members and time.monotonic() < deadline:
        for pid in set(members) - asked:
            with contextlib.suppress(OSError):
                os.kill(pid, signal.SIGTERM)
            asked.add(pid)
        time.sleep(0.02)
        members = group_members(me)
    for pid in members:
        with contextlib.suppress(OSError):
            os.kill(pid, signal.SIGKILL)


def end_on_sigterm(signum, frame):
    """Asked to end: the kernel's own processes first, then the kernel, as SIGTERM would."""
    end_own_processes()
    signal.signal(signum, signal.SIG_DFL)
    os.kill(os.getpid(), signum)


def standby(master_pid):
    """Holds the workbook's process without connecting back (for tests that play
    the kernel themselves), still ending once the master is gone."""
    while os.getppid() == master_pid:
        time.sleep(PARENT_CHECK_INTERVAL)


def own_logging(workbook_id):
    """The kernel's diagnostics go to its own stream through its own loggers.
    The root logger stays unconfigured: it is the workbook code's, whose
    records then go where a plain program's would, to its sys.stderr."""
    try:
        level = logging_config.level_from(os.environ)
    except ValueError:
        level = logging.INFO
    handler = logging.StreamHandler(sys.__stderr__)
    handler.setFormatter(logging_config.OneLineFormatter(f"%(asctime)s %(levelname)s kernel[{workbook_id}]: "
                                                         "%(message)s"))
    for name in OWN_LOGGERS:
        logger = logging.getLogger(name)
        logger.handlers[:] = [handler]
        logger.setLevel(level)
        logger.propagate = False


USAGE = "usage: python -m tavrino_master.python_server <workbook_id> <port>"


def main(argv=None, master_pid=None):
    args = sys.argv[1:] if argv is None else argv
    if len(args) != 2 or not args[0] or not args[1].isdigit():
        print(USAGE, file=sys.stderr)
        return 2
    if master_pid is None:
        master_pid = os.getppid()
    if master_pid == 1:  # orphaned before it began: the master is gone
        return 0
    own_logging(args[0])
    try:
        if os.environ.get("TAVRINO_KERNEL_STANDBY", "") not in ("", "0"):
            standby(master_pid)
        else:
            from tavrino_master.python_server.kernel import Kernel  # the call loop, with its slow imports
            Kernel(args[0], int(args[1]), master_pid=master_pid).run()
    except KeyboardInterrupt:
        pass
    return 0
