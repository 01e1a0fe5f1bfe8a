"""What a test leaves behind: a process it started or a non-daemon thread still running once its teardown has
ended fails the test at its teardown, named, and is then ended (a process) or waited for no more at the run's end
(a thread), so that it holds up neither the tests after it nor the run's end.

A process is the test's when it descends from the test process or carries this run's mark in its environment
(TAVRINO_TEST_RUN, which conftest sets and every process started since inherits: kernels and processes that put
themselves in a session of their own, or were orphaned, are found by it), and it was not running when the test
began. What a module's (or session's) fixture starts, and what those processes start in turn, lives with the
fixture. Processes and threads that are on their way out get a bounded while to end.
"""
import os
import signal
import sys
import threading
import time

import pytest

from servers import scaled

# How long what a test started has to end after its teardown; only a test that leaves something pays it.
GRACE = 5
# How long the run's end waits for threads that no test was charged with (a pool's worker finishing its work).
END_GRACE = 30


def _stat(pid):
    """(ppid, state, start time) of a process, None once it is gone."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            fields = f.read().rsplit(b")", 1)[1].split()
    except (OSError, IndexError):
        return None
    return int(fields[1]), fields[0], int(fields[19])


def _cmdline(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace").strip()[:300] or "?"
    except OSError:
        return "gone"


class Processes:
    """This run's processes of one test process, each known by (pid, start time): a pid may be reused."""

    def __init__(self):
        self.me = os.getpid()
        self.mark = f"TAVRINO_TEST_RUN={os.environ.get('TAVRINO_TEST_RUN', '')}".encode()
        self.marked = {}  # (pid, start) -> whether its environment carries the mark; an environment never changes

    def _carries_mark(self, key):
        found = self.marked.get(key)
        if found is None:
            try:
                with open(f"/proc/{key[0]}/environ", "rb") as f:
                    found = self.mark in f.read().split(b"\0")
            except OSError:  # another user's, or gone
                found = False
            self.marked[key] = found
        return found

    def running(self, but_under=()):
        """{(pid, start): ppid} of the live processes of this run, but those under the keys `but_under` (the
        processes of fixtures that outlive the test, and what they started)."""
        table = {}
        try:
            names = os.listdir("/proc")
        except OSError:
            return {}
        for name in names:
            if name.isdigit():
                found = _stat(name)
                if found is not None and found[1] not in (b"Z", b"X"):
                    table[int(name)] = found
        if len(self.marked) > 4 * len(table) + 1000:  # forget the processes that are gone
            live = {(pid, start) for pid, (_, _, start) in table.items()}
            self.marked = {key: mark for key, mark in self.marked.items() if key in live}
        keys = {pid: (pid, start) for pid, (_, _, start) in table.items()}
        fenced = {key[0] for key in but_under if keys.get(key[0]) == key}
        ours = {}
        for pid, (ppid, _, _) in table.items():
            if pid == self.me:
                continue
            # up the line of parents, to this process (a descendant) or to a fenced one (the fixture's)
            at, steps = pid, 0
            while at in table and at not in fenced and at != self.me and steps < 64:
                at, steps = table[at][0], steps + 1
            if at not in fenced and (at == self.me or self._carries_mark(keys[pid])):
                ours[keys[pid]] = ppid
        return ours


def _idle_pool_worker(thread, frames):
    """A thread pool's worker waiting for work: the pool's shutdown at exit ends it, as it ends no other."""
    frame = frames.get(thread.ident)
    return (frame is not None and frame.f_code.co_name == "_worker"
            and frame.f_code.co_filename.endswith(os.path.join("concurrent", "futures", "thread.py")))


def _waited_for_threads():
    """The non-daemon threads that the interpreter's end would wait for, but the main one and idle pool workers."""
    frames = sys._current_frames()
    return {t for t in threading.enumerate()
            if not t.daemon and t is not threading.main_thread() and t.is_alive() and not _idle_pool_worker(t, frames)}


class Leftovers:
    def __init__(self, stderr):
        self.processes = Processes()
        self.stderr = stderr
        self.kept = {}          # id(fixturedef) -> (process keys, threads) its setup started
        self.before = None      # (process keys, threads) when the current test began
        self.stuck = set()      # threads charged to a test that were still running
        self.exitstatus = None

    def _kept(self):
        keys, threads = set(), set()
        for k, t in self.kept.values():
            keys |= k
            threads |= t
        return keys, threads

    # -- fixtures that outlive a test --------------------------------------------------------------------------

    @pytest.hookimpl(hookwrapper=True)
    def pytest_fixture_setup(self, fixturedef, request):
        if fixturedef.scope == "function":
            yield
            return
        keys, threads = self._kept()
        processes, started = set(self.processes.running(keys)), _waited_for_threads()
        yield
        self.kept[id(fixturedef)] = (set(self.processes.running(keys)) - processes,
                                     _waited_for_threads() - started)

    def pytest_fixture_post_finalizer(self, fixturedef, request):
        self.kept.pop(id(fixturedef), None)

    # -- each test ---------------------------------------------------------------------------------------------

    @pytest.hookimpl(hookwrapper=True, tryfirst=True)
    def pytest_runtest_protocol(self, item):
        kept, _ = self._kept()
        self.before = (set(self.processes.running(kept)), _waited_for_threads())
        yield
        if self.before is not None:  # the teardown did not get to the check: end what was left all the same
            self._left(wait=False)
            self.before = None

    @pytest.hookimpl(trylast=True)
    def pytest_runtest_teardown(self, item, nextitem):
        if self.before is None:
            return
        processes, threads = self._left(wait=True)
        self.before = None
        if not (processes or threads):
            return
        what = [f"process {pid} ({cmdline})" for pid, cmdline in processes]
        what += [f"non-daemon thread {thread.name!r}" for thread in threads]
        pytest.fail(f"{item.nodeid} left running after its end: " + "; ".join(what), pytrace=False)

    def _left(self, wait):
        """What the current test left running, after a bounded wait for it to end when `wait`: [(pid, cmdline)]
        of its processes, now killed, and its threads."""
        before_keys, before_threads = self.before
        deadline = time.monotonic() + (scaled(GRACE) if wait else 0)
        while True:
            kept_keys, kept_threads = self._kept()
            processes = set(self.processes.running(kept_keys)) - before_keys
            threads = _waited_for_threads() - before_threads - kept_threads
            if not (processes or threads) or time.monotonic() >= deadline:
                break
            time.sleep(0.05)
        named = sorted((pid, _cmdline(pid)) for pid, _ in processes)
        for pid, start in processes:
            if (_stat(pid) or (0, b"", None))[2] == start:  # the same process, not one that took its pid
                try:
                    os.kill(pid, signal.SIGKILL)
                except OSError:
                    pass
        self.stuck |= threads
        return named, sorted(threads, key=lambda t: t.name)

    # -- the run's end -----------------------------------------------------------------------------------------

    def pytest_sessionfinish(self, session, exitstatus):
        self.exitstatus = int(exitstatus)

    @pytest.hookimpl(trylast=True)
    def pytest_unconfigure(self, config):
        import faulthandler

        stuck = [t.name for t in self.stuck if t.is_alive()]
        if stuck:
            # The interpreter's end would wait for them for ever: their tests failed already.
            self.stderr.write(f"run-suite: ending without waiting for the threads tests left: {', '.join(stuck)}\n")
            self.stderr.flush()
            sys.stdout.flush()
            sys.stderr.flush()
            os._exit(self.exitstatus or 1)
        # Anything else the end waits for too long is shown with every thread's stack, and the process ends.
        faulthandler.dump_traceback_later(scaled(END_GRACE), exit=True, file=self.stderr)
