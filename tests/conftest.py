import asyncio
import logging
import os
import signal
import sys

import pytest

from helpers import LOGGER
from servers import scaled

TESTS_DIR = os.path.dirname(os.path.abspath(__file__)) + os.sep
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)

# Most end-to-end tests play the kernel themselves: kernel programs started
# under them hold the process without connecting back. Tests of the real kernel
# program turn this off for the master they start.
os.environ.setdefault("TAVRINO_KERNEL_STANDBY", "1")

# Every process this run starts inherits the mark, so that a look for kernel
# programs finds this run's, not those of another run on the same machine, nor
# of another worker of this run.
os.environ.setdefault("TAVRINO_TEST_RUN", f"{os.getpid()}-{os.urandom(8).hex()}")
if "PYTEST_XDIST_WORKER" in os.environ:
    os.environ["TAVRINO_TEST_RUN"] += "-" + os.environ["PYTEST_XDIST_WORKER"]


class _LeftoverClientTasks:
    """Drops asyncio's "Task was destroyed but it is pending!" for the tasks of
    test clients (the websockets library's and the tests' own helpers). A test's
    event loop closes with its clients' keep-alive and reader tasks still
    pending; they are collected later, in whatever test runs then, and would
    land in that test's captured log records. Such records for any other task,
    the system's own included, still show."""

    @staticmethod
    def filter(record):
        text = record.getMessage()
        if not text.startswith("Task was destroyed but it is pending"):
            return True
        return not ("/websockets/" in text or TESTS_DIR in text)


logging.getLogger("asyncio").addFilter(_LeftoverClientTasks())


@pytest.fixture
def manager(monkeypatch):
    """A fresh connection manager behind the business layer's module global."""
    import tavrino_master.business_layer.relvane as relvane  # on use: importing it starts the module up

    fresh = relvane.ConnectionManager()
    monkeypatch.setattr(relvane, "manager", fresh)
    return fresh


@pytest.fixture
def logs(caplog):
    """Captures everything the business layer logs, debug lines included."""
    caplog.set_level(logging.DEBUG, logger=LOGGER)
    return caplog


@pytest.fixture
def clean_messaging():
    """The kernel bridge's messaging without a send handler or waiting requests, before and after."""
    from tavrino_master.python_server.tavrino import panticle  # on use, like the business layer above

    messaging = panticle.messaging
    messaging.set_send_handler(None)
    messaging.reset()
    yield messaging
    messaging.set_send_handler(None)
    messaging.reset()


@pytest.fixture
def modules():
    """Workbook modules installed as the first finder, removed afterwards."""
    from tavrino_master.python_server.workbook_modules import WorkbookModules

    made = []

    def make(**options):
        found = WorkbookModules(**options)
        sys.meta_path.insert(0, found)
        sys.meta_path.append(found.on_demand)
        made.append(found)
        return found

    yield make
    for found in made:
        sys.meta_path.remove(found)
        sys.meta_path.remove(found.on_demand)
        found.unload_all()


@pytest.fixture
async def clients():
    """The test's WebSocket clients (e2e_clients.Client), dropped at its end: a stalled one could not
    close politely."""
    opened = []
    yield opened
    for client in opened:
        client.ws.transport.abort()
    if opened:
        await asyncio.wait([client._reader for client in opened], timeout=scaled(5))


class _FileAffineScheduler:
    @staticmethod
    def pytest_xdist_make_scheduler(config, log):
        if config.getvalue("dist") != "load":
            return None
        from scheduling import FileAffineScheduling
        return FileAffineScheduling(config, log)


def pytest_configure(config):
    # Registered only where xdist is: without it the hook is unknown to pytest.
    if config.pluginmanager.hasplugin("xdist"):
        config.pluginmanager.register(_FileAffineScheduler(), "tavrino-file-affine-scheduler")
    _register_run_checks(config)


# ---------------------------------------------------------------- the run's own checks

# A test that has not ended this long after it started (scaled like the waits, as it starts) fails with the
# stacks of every thread, and the run goes on: the alarm raises in the test's main thread, which for an
# asynchronous test waits in its loop's select. A test may set its own limit with @pytest.mark.timeout.
# About three times the slowest test, which takes 7 to 9 s at this scale (22 s on a quiet machine's release
# build, 52 s on the sanitized one, 158 s under emulation).
TEST_TIME_LIMIT = 25
# An alarm can fail to end a test: native code that never returns to the interpreter, or an alarm that lands in
# a loop callback, whose errors asyncio only logs. So much later the process dumps every thread's stack and
# ends: a worker's end fails its test and the run goes on with a new worker; one process's end is caught by
# the account below.
LAST_RESORT = 30


def _run_stderr():
    """The run's own stderr, not a test's captured output, which dies with the process."""
    try:
        fd = sys.stderr.fileno()
    except (AttributeError, ValueError, OSError):  # a worker's stderr may be no file
        fd = sys.__stderr__.fileno()
    return open(os.dup(fd), "w")


class _TimeLimit:
    def __init__(self, config, stderr):
        self.has_alarm = config.pluginmanager.hasplugin("timeout")
        self.stderr = stderr

    @pytest.hookimpl(hookwrapper=True, tryfirst=True)
    def pytest_runtest_protocol(self, item):
        import faulthandler

        marker = item.get_closest_marker("timeout")
        limit = scaled(TEST_TIME_LIMIT)
        if marker is not None:
            limit = float(marker.kwargs.get("timeout", marker.args[0] if marker.args else limit))
        elif self.has_alarm:
            item.add_marker(pytest.mark.timeout(limit, method="signal"))
        faulthandler.dump_traceback_later(limit + scaled(LAST_RESORT), exit=True, file=self.stderr)
        try:
            yield
        finally:
            faulthandler.cancel_dump_traceback_later()


class _Account:
    """What a pass was given and what it reported, line by line in the file that TAVRINO_TEST_ACCOUNT names, for
    scripts/run-suite.sh: a process that ends early (a test that calls os._exit) leaves an account without its
    end. Kept by the process that reports the tests: the only one, or the controller of parallel workers.
      given N         the tests selected to run
      running NODEID  as each test starts
      serial N        tests marked serial that the pass left out (-m "not serial"); none: unknown
      end complete    at the session's end, every test given reported; else "end short REPORTED GIVEN"
    """

    def __init__(self, path, stderr):
        self.file = open(path, "a", buffering=1)
        self.given = None
        self.reported = set()
        self.serial = None
        # A run stopped from outside (CI's limit on the whole command) names the tests it was in first.
        self.stderr = stderr
        self.running = {}
        signal.signal(signal.SIGTERM, self.stopped)

    def stopped(self, signum, frame):
        for nodeid in self.running:
            self.stderr.write(f"run-suite: stopped while running {nodeid}\n")
        self.stderr.flush()
        signal.signal(signum, signal.SIG_DFL)
        os.kill(os.getpid(), signum)

    def write(self, line):
        self.file.write(line + "\n")

    def pytest_collection_finish(self, session):
        self.given = len(session.items)
        self.write(f"given {self.given}")

    @pytest.hookimpl(optionalhook=True)
    def pytest_xdist_node_collection_finished(self, node, ids):
        if self.given is None:  # every worker collects the same tests
            self.given = len(ids)
            self.write(f"given {self.given}")

    def pytest_deselected(self, items):
        self.serial = (self.serial or 0) + sum(1 for item in items if item.get_closest_marker("serial"))

    @pytest.hookimpl(optionalhook=True)
    def pytest_testnodedown(self, node, error):
        found = getattr(node, "workeroutput", {}).get("serial_left_out")
        if found is not None:
            self.serial = max(self.serial or 0, found)

    def pytest_runtest_logstart(self, nodeid):
        self.write(f"running {nodeid}")
        self.running[nodeid] = None

    def pytest_runtest_logfinish(self, nodeid):
        self.running.pop(nodeid, None)

    def pytest_runtest_logreport(self, report):
        self.reported.add(report.nodeid)
        if report.when not in ("setup", "call"):  # a teardown, or a crashed worker's test
            self.running.pop(report.nodeid, None)

    @pytest.hookimpl(trylast=True)
    def pytest_sessionfinish(self, session):
        if self.serial is not None:
            self.write(f"serial {self.serial}")
        given = self.given or 0
        if session.config.option.collectonly or len(self.reported) >= given:
            self.write("end complete")
        else:
            self.write(f"end short {len(self.reported)} {given}")
        self.file.close()


class _WorkerAccount:
    """A parallel worker's share of the account: the serial tests its collection left out."""

    def __init__(self, config):
        self.output = config.workeroutput
        self.output["serial_left_out"] = 0

    def pytest_deselected(self, items):
        self.output["serial_left_out"] += sum(1 for item in items if item.get_closest_marker("serial"))


def _register_run_checks(config):
    from leftovers import Leftovers

    stderr = _run_stderr()
    config.pluginmanager.register(_TimeLimit(config, stderr), "tavrino-time-limit")
    config.pluginmanager.register(Leftovers(stderr), "tavrino-leftovers")
    if hasattr(config, "workerinput"):
        config.pluginmanager.register(_WorkerAccount(config), "tavrino-worker-account")
        return
    # Read once and removed: no other pytest this run starts (its workers, a test's own) writes to it.
    path = os.environ.pop("TAVRINO_TEST_ACCOUNT", None)
    if path:
        config.pluginmanager.register(_Account(path, stderr), "tavrino-account")
