"""What a workbook's departures leave behind: no kernel once every add-in of the workbook has
left, replaced add-ins included, and no outstanding call of a kernel that was killed or
terminated (in process, with real kernel processes); while a living kernel, even one stopped
for a while, keeps and answers every call (real host and kernel program)."""
import asyncio
import contextlib
import os
import signal
import subprocess
import sys
import uuid

import pytest

import tavrino_master.business_layer.relvane as relvane
from e2e_clients import Book, Client, Kernel, call, connections, kernel_processes, master, results, wait_results
from fakes import Addin, Sock
from helpers import wait_until
from servers import free_port, master_with_log, running, scaled

STATE_REQUESTS = ("get_modules_request", "get_functions_request", "get_packages_request", "get_events_request")


class Leaving(Addin):
    """An answering add-in for the real endpoint; it leaves once `leave()` is called."""

    query_params = {}

    def __init__(self, manager):
        super().__init__(manager)
        self.gone = asyncio.Event()

    async def receive_text(self):
        await self.gone.wait()
        raise relvane.WebSocketDisconnect(1000)

    def requested(self, request_type):
        return any(m.get("type") == request_type for m in self.sent)


@pytest.fixture
def kernels(manager, monkeypatch):
    """Every kernel process the manager starts (the standby kernel program); their ends are
    checked by the tests, and any still running afterwards is killed."""
    started = []

    def spawn(workbook_id):
        process = relvane.ConnectionManager.spawn_kernel(manager, workbook_id)
        if process is not None:
            started.append(process)
        return process

    monkeypatch.setattr(manager, "spawn_kernel", spawn)
    yield started
    for process in started:
        if process.poll() is None:
            process.kill()
            process.wait(scaled(10))


@pytest.fixture
def connect_work_done(monkeypatch):
    """socket -> an event set when that add-in's connect work has ended, however it ended."""
    done = {}
    real = relvane.on_addin_coonection

    def tracked(websocket, client_type, client_id):
        work = real(websocket, client_type, client_id)
        finished = done.setdefault(websocket, asyncio.Event())

        async def run():
            try:
                return await work
            finally:
                finished.set()
        return run()

    monkeypatch.setattr(relvane, "on_addin_coonection", tracked)
    return lambda websocket: done.setdefault(websocket, asyncio.Event()).wait()


def ended(process):
    try:
        process.wait(scaled(10))
    except subprocess.TimeoutExpired:
        return False
    return True


async def arrive(addin, workbook_id):
    endpoint = asyncio.create_task(relvane.websocket_endpoint(addin, "addin", workbook_id))
    await wait_until(lambda: relvane.manager.get_connection("addin", workbook_id) is addin)
    return endpoint


async def leave(addin, endpoint):
    addin.gone.set()
    await asyncio.wait_for(endpoint, scaled(10))


@pytest.mark.parametrize("newer_stays", [False, True], ids=["newer-leaves-first", "newer-stays"])
async def test_a_replaced_addin_starts_no_kernel_and_none_outlives_the_last_addin(
        manager, kernels, connect_work_done, newer_stays):
    first = Leaving(manager)
    held = [first.hold(kind) for kind in STATE_REQUESTS]  # slow to answer
    first_endpoint = await arrive(first, "wb")
    await wait_until(lambda: first.requested("get_modules_request"), 10)

    newer = Leaving(manager)
    newer_held = [newer.hold(kind) for kind in STATE_REQUESTS]
    newer_endpoint = await arrive(newer, "wb")  # replaces the first
    await wait_until(lambda: newer.requested("get_modules_request"), 10)
    if not newer_stays:
        await leave(newer, newer_endpoint)

    for gate in held:
        gate.set()
    await asyncio.wait_for(connect_work_done(first), scaled(30))
    assert kernels == []  # the first add-in's work belonged to a socket that is no longer the workbook's

    if newer_stays:
        for gate in newer_held:
            gate.set()
        await asyncio.wait_for(connect_work_done(newer), scaled(30))
        [kernel] = kernels
        await leave(first, first_endpoint)
        assert kernel.poll() is None and manager.kernel_processes["wb"] is kernel  # still the newer one's
        await leave(newer, newer_endpoint)
    else:
        await leave(first, first_endpoint)
    assert "wb" not in manager.kernel_processes
    assert all(ended(process) for process in kernels)


def kill_from_outside(manager, workbook_id):
    process = manager.kernel_processes[workbook_id]
    process.send_signal(signal.SIGKILL)
    process.wait(scaled(10))


def kill_on_request(manager, workbook_id):
    assert manager.kill_and_restart_kernel(workbook_id)


@pytest.mark.parametrize("kill", [kill_from_outside, kill_on_request], ids=["killed", "kill-and-restart"])
async def test_calls_of_a_killed_kernel_leave_the_pending_table(manager, kernels, connect_work_done, kill):
    # Another workbook calls under an id that the killed kernel's workbook reuses.
    other_addin, other_kernel = Sock(), Sock()
    await manager.connect("addin", "other", other_addin)
    await manager.connect("kernel", "other", other_kernel)
    await relvane.handle_function_event_execution("other", call("r7"))
    [other_call] = [c["request_id"] for c in other_kernel.sent if c["type"] == "custom_function_call"]

    addin = Leaving(manager)
    endpoint = await arrive(addin, "wb")
    await asyncio.wait_for(connect_work_done(addin), scaled(30))
    [process] = kernels
    kernel = Sock()
    await manager.connect("kernel", "wb", kernel)  # plays the kernel's connection and its connect work
    await relvane.on_kernel_connection(kernel, "kernel", "wb")
    for n in range(100):
        await relvane.handle_function_event_execution("wb", call(f"r{n}"))
    assert len([c for c in kernel.sent if c["type"] == "custom_function_call"]) == 100
    assert sum(1 for wb, *_ in manager._pending_function_executions.values() if wb == "wb") == 100

    kill(manager, "wb")
    await leave(addin, endpoint)
    assert manager._pending_function_executions == {other_call: ("other", other_addin, "r7")}
    assert all(ended(p) for p in kernels) and process.returncode is not None

    # The other workbook's call is still answered.
    await relvane.handle_kernel_execution_result("other", {"type": "execution_result", "request_id": other_call,
                                                           "result": {"type": "Int", "value": 1}})
    await wait_until(lambda: any(m.get("request_id") == "r7" and m.get("status") == "success"
                                 for m in other_addin.sent))


async def test_a_replaced_addins_departure_keeps_the_calls_of_the_kernel_it_shares(manager, kernels,
                                                                                   connect_work_done):
    first = Leaving(manager)
    first_endpoint = await arrive(first, "wb")
    await asyncio.wait_for(connect_work_done(first), scaled(30))
    [process] = kernels
    kernel = Sock()
    await manager.connect("kernel", "wb", kernel)
    newer = Leaving(manager)
    newer_endpoint = await arrive(newer, "wb")
    await asyncio.wait_for(connect_work_done(newer), scaled(30))
    for n in range(10):
        await relvane.handle_function_event_execution("wb", call(f"r{n}"))
    kernel_ids = [c["request_id"] for c in kernel.sent if c["type"] == "custom_function_call"]

    await leave(first, first_endpoint)
    assert process.poll() is None and len(manager._pending_function_executions) == 10
    await relvane.handle_kernel_execution_result("wb", {"type": "execution_result", "request_id": kernel_ids[3]})
    await wait_until(lambda: any(m.get("request_id") == "r3" and m.get("status") == "success" for m in newer.sent))

    await leave(newer, newer_endpoint)
    assert manager._pending_function_executions == {} and ended(process)


# ---------------------------------------------------------------- a living kernel keeps its calls

async def test_a_paused_kernel_answers_every_call_sent_while_it_was_stopped(tmp_path):
    wb = "paused-" + uuid.uuid4().hex[:10]
    with master(tmp_path, env={"TAVRINO_KERNEL_STANDBY": "0"}) as port:
        ide = await Client.connect(port, "ide", "ide-" + wb)
        await ide.wait_for("workbook_list", timeout=10)
        addin = await Book.connect(port, wb, modules={"calc": "def f(x):\n    return 2 * x\n"})
        await wait_until(lambda: wb in connections(port).get("kernel", []), 30)
        await ide.wait_for("log_to_console", timeout=20)  # the kernel's connect work has ended
        await addin.send(call("warm", args=[{"type": "Int", "value": 0, "isSpec": False}]))
        await wait_results(addin, 1, timeout=30)
        [pid] = kernel_processes(wb)

        os.kill(pid, signal.SIGSTOP)
        try:
            # Calls keep coming for a while; the stopped kernel can answer none of them.
            for batch in range(10):
                for n in range(20):
                    value = batch * 20 + n
                    await addin.send(call(f"c{value}", args=[{"type": "Int", "value": value, "isSpec": False}]))
                await asyncio.sleep(0.1)
            assert len(results(addin)) == 1
        finally:
            os.kill(pid, signal.SIGCONT)
        answered = {r["request_id"]: r for r in await wait_results(addin, 201, timeout=60)}
        assert all(answered[f"c{v}"]["status"] == "success" and answered[f"c{v}"]["result"]["value"] == 2 * v
                   for v in range(200))
        await addin.close()
        await wait_until(lambda: not kernel_processes(wb), 15)
        await ide.close()


# ---------------------------------------------------------------- a departed kernel leaves no call behind

# Each call of `block` leaves a mark in the folder and then waits for ever.
BLOCKING = ("import os, threading\n"
            "\n"
            "def f(x):\n"
            "    return 2 * x\n"
            "\n"
            "def block(n):\n"
            "    open(os.path.join({folder!r}, str(n)), 'w').close()\n"
            "    threading.Event().wait()\n")
# The kernel program runs this many calls at a time; the others wait in it.
KERNEL_WORKERS = 32


def int_value(n):
    return {"type": "Int", "value": n, "isSpec": False}


async def killed(port, wb, pid, addin):
    os.kill(pid, signal.SIGKILL)
    told = await addin.wait_for("kernel_disconnected", timeout=10)
    return told, await Kernel.connect(port, "kernel", wb)


async def replaced(port, wb, pid, addin):
    newer = await Kernel.connect(port, "kernel", wb)
    return await addin.wait_for("kernel_disconnected", timeout=10), newer


async def dropped(port, wb, pid, addin):
    os.kill(pid, signal.SIGSTOP)
    try:
        # Stopped, it answers no keep-alive ping: the master drops its connection (never for what waits for it).
        told = await addin.wait_for("kernel_disconnected", timeout=30)
        await addin.send({"type": "function_execution", "request_id": "refused-after-drop"})
        await addin.wait_for("execution_error", count=2, timeout=30)
    finally:
        os.kill(pid, signal.SIGKILL)  # stopped, it could not end otherwise
    return told, await Kernel.connect(port, "kernel", wb)


@pytest.mark.parametrize("road", [killed, replaced, dropped], ids=["killed", "replaced", "dropped"])
async def test_the_calls_of_a_kernel_connection_that_has_gone_leave_the_pending_table(tmp_path, road):
    wb = "gone-" + uuid.uuid4().hex[:10]
    marks = tmp_path / "marks"
    marks.mkdir()
    # A stopped kernel is dropped by the keep-alive: a short one.
    env = {"TAVRINO_KERNEL_STANDBY": "0", "TAVRINO_PING_INTERVAL": str(scaled(1))}
    with master(tmp_path, env=env) as port:
        addin = await Book.connect(port, wb, modules={"calc": BLOCKING.format(folder=str(marks))})
        await wait_until(lambda: wb in connections(port).get("kernel", []), 30)
        await addin.send(call("warm", args=[int_value(1)]))
        await wait_results(addin, 1, timeout=30)  # the kernel holds the module
        [pid] = kernel_processes(wb)
        for n in range(100):
            await addin.send(call(f"b{n}", function="block", args=[int_value(n)]))
        # A refused call is answered at once, once every call sent before it has gone to the kernel.
        await addin.send({"type": "function_execution", "request_id": "refused"})
        await addin.wait_for("execution_error", timeout=10)
        await wait_until(lambda: len(os.listdir(marks)) == KERNEL_WORKERS, 30)

        told, kernel = await road(port, wb, pid, addin)
        assert told == [{"type": "kernel_disconnected", "workbook_id": wb}]
        # An answer finds its call only while the call is pending; one that finds none is passed on unchanged.
        for n in range(100):
            await kernel.send({"type": "execution_result", "request_id": f"b{n}", "result": int_value(n)})
        await wait_until(lambda: len(addin.of_type("execution_result")) == 100, 30)
        # The connected kernel's own calls are still matched; any result of the earlier ones would come first.
        await addin.send(call("after"))
        await wait_until(lambda: any(r["request_id"] == "after" for r in results(addin)), 30)
        assert [r["request_id"] for r in results(addin)] == ["warm", "after"]

        await addin.close()
        await wait_until(lambda: not kernel_processes(wb), 15)
        await kernel.close()


async def test_calls_sent_before_the_kernel_connects_go_to_it_under_the_masters_ids(tmp_path):
    wb = "unserved-" + uuid.uuid4().hex[:10]
    with master(tmp_path) as port:  # the workbook's kernel program stands by and never connects
        addin = await Book.connect(port, wb)
        await wait_until(lambda: len(kernel_processes(wb)) == 1, 30)
        for n in range(300):
            await addin.send(call(f"c{n}", args=[int_value(n)]))
        await addin.send({"type": "function_execution", "request_id": "refused"})
        await addin.wait_for("execution_error", timeout=10)
        assert results(addin) == []  # held for the kernel

        # The kernel connection that comes gets them under the master's own ids; answers under the add-in's
        # ids find no call of them and pass unchanged.
        kernel = await Client.connect(port, "kernel", wb)
        held = await kernel.wait_for("custom_function_call", 300, timeout=30)
        assert len(held) == 300 and not {m["request_id"] for m in held} & {f"c{n}" for n in range(300)}
        for n in range(300):
            await kernel.send({"type": "execution_result", "request_id": f"c{n}", "result": int_value(n)})
        await wait_until(lambda: len(addin.of_type("execution_result")) == 300, 30)
        assert results(addin) == []
        await addin.close()
        await kernel.close()


# ---------------------------------------------------------------- no kernel outlives its master or its add-in

async def master_ends(master_process, addin, signum):
    master_process.send_signal(signum)
    master_process.wait(scaled(30))


@pytest.mark.parametrize("end", [
    pytest.param(lambda master_process, addin: master_ends(master_process, addin, signal.SIGTERM), id="master-SIGTERM"),
    pytest.param(lambda master_process, addin: master_ends(master_process, addin, signal.SIGKILL), id="master-SIGKILL"),
    pytest.param(lambda master_process, addin: addin.close(), id="addin-leaves"),
])
async def test_a_stopped_kernel_ends_with_its_master_or_its_addin(tmp_path, end):
    wb = "stopped-" + uuid.uuid4().hex[:10]
    port = free_port()
    argv = [sys.executable, "-m", "tavrino_master", "--host", "127.0.0.1", "--port", str(port)]
    with running(argv, port, env={"HOME": str(tmp_path), "TAVRINO_KERNEL_STANDBY": "0"}) as master_process:
        addin = await Book.connect(port, wb)
        await addin.wait_for("sync_custom_functions", timeout=30)
        [pid] = kernel_processes(wb)
        os.kill(pid, signal.SIGSTOP)  # as the user's job control may
        try:
            await end(master_process, addin)
            await wait_until(lambda: not kernel_processes(wb), 15)
        finally:
            if kernel_processes(wb):
                os.kill(pid, signal.SIGKILL)
            await addin.close()


# Workbook code that makes its kernel ignore SIGTERM (from a worker thread, where a Python handler cannot be set).
STUBBORN = ("import ctypes, signal\n"
            "\n"
            "def ignore_sigterm(x):\n"
            "    libc = ctypes.CDLL(None)\n"
            "    libc.signal.argtypes, libc.signal.restype = [ctypes.c_int, ctypes.c_void_p], ctypes.c_void_p\n"
            "    libc.signal(signal.SIGTERM, signal.SIG_IGN)\n"
            "    return x\n")


def threads_of(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


async def test_a_kernel_that_ignores_sigterm_ends_with_its_addin_and_three_returns_leave_one_kernel(tmp_path):
    wb = "stubborn-" + uuid.uuid4().hex[:10]
    port = free_port()
    argv = [sys.executable, "-m", "tavrino_master", "--host", "127.0.0.1", "--port", str(port)]
    with running(argv, port, env={"HOME": str(tmp_path), "TAVRINO_KERNEL_STANDBY": "0"}) as master_process:
        threads = None
        for visit in range(4):  # the first and three returns, each as soon as the add-in before it has left
            addin = await Book.connect(port, wb, modules={"calc": STUBBORN})
            await addin.wait_for("sync_custom_functions", timeout=60)
            [pid] = kernel_processes(wb)
            await addin.send(call(f"ignore{visit}", function="ignore_sigterm", args=[int_value(visit)]))
            assert (await wait_results(addin, 1, timeout=30))[0]["status"] == "success"
            if visit == 1:  # once the master has been through a departure and a return
                threads = threads_of(master_process.pid)
            if visit < 3:
                await addin.close()
        assert connections(port)["kernel"] == [wb]
        await wait_until(lambda: threads_of(master_process.pid) <= threads, 10)
        await addin.close()
        await wait_until(lambda: not kernel_processes(wb), 30)  # SIGTERM, a grace of a few seconds, SIGKILL
        await wait_until(lambda: wb not in connections(port)["kernel"], 10)


# ---------------------------------------------------------------- what workbook code starts ends with its kernel

# Workbook code that starts a helper process that ends on SIGTERM and one that ignores it.
START_TWO = ("    plain = subprocess.Popen(['sleep', '600'])\n"
             "    stubborn = subprocess.Popen([sys.executable, '-c', 'import signal, time; "
             "signal.signal(signal.SIGTERM, signal.SIG_IGN); print(flush=True); time.sleep(600)'],\n"
             "                                stdout=subprocess.PIPE)\n"
             "    stubborn.stdout.readline()  # it ignores SIGTERM from here on\n")
# `start` answers their pids.
HELPERS = "import subprocess, sys\n\ndef start():\n" + START_TWO + "    return f'{plain.pid} {stubborn.pid}'\n"


def running_pid(pid):
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            return f.read().rsplit(b")", 1)[1].split()[0] not in (b"Z", b"X")
    except OSError:
        return False


async def test_terminate_kernel_ends_the_processes_its_workbook_code_started(tmp_path):
    wb = "helpers-" + uuid.uuid4().hex[:10]
    with master(tmp_path, env={"TAVRINO_KERNEL_STANDBY": "0"}) as port:
        addin = await Book.connect(port, wb, modules={"calc": HELPERS})
        await addin.wait_for("sync_custom_functions", timeout=60)
        await addin.send(call("start", function="start", args=[]))
        [answer] = await wait_results(addin, 1, timeout=30)
        assert answer["status"] == "success", answer
        pids = [int(p) for p in answer["result"]["value"].split()]
        try:
            await addin.send({"type": "terminate_kernel"})
            await wait_until(lambda: not kernel_processes(wb), 15)
            await wait_until(lambda: not any(running_pid(p) for p in pids), 5)
        finally:
            for pid in filter(running_pid, pids):
                os.kill(pid, signal.SIGKILL)
            await addin.close()


# A helper that, asked to end, kills the kernel's master and stays; `start` answers its pid.
MASTER_ENDS_MEANWHILE = ("import os, subprocess, sys\n"
                         "\n"
                         "def start():\n"
                         "    helper = subprocess.Popen([sys.executable, '-c', 'import os, signal, sys, time; "
                         "signal.signal(signal.SIGTERM, lambda *_: os.kill(int(sys.argv[1]), signal.SIGKILL)); "
                         "print(flush=True); time.sleep(600)', str(os.getppid())], stdout=subprocess.PIPE)\n"
                         "    helper.stdout.readline()  # its handler is in place\n"
                         "    return str(helper.pid)\n")


async def test_a_kernel_whose_master_ends_while_it_ends_its_processes_still_ends_them(tmp_path, clients):
    wb = "orphaned-" + uuid.uuid4().hex[:10]
    port = free_port()
    argv = [sys.executable, "-m", "tavrino_master", "--host", "127.0.0.1", "--port", str(port)]
    with running(argv, port, env={"HOME": str(tmp_path), "TAVRINO_KERNEL_STANDBY": "0"}) as master_process:
        addin = await Book.connect(port, wb, modules={"calc": MASTER_ENDS_MEANWHILE})
        clients.append(addin)
        await addin.wait_for("sync_custom_functions", timeout=60)
        await addin.send(call("start", function="start", args=[]))
        [answer] = await wait_results(addin, 1, timeout=30)
        assert answer["status"] == "success", answer
        helper = int(answer["result"]["value"])
        try:
            await addin.send({"type": "terminate_kernel"})
            await wait_until(lambda: master_process.poll() is not None, 30)
            await wait_until(lambda: not kernel_processes(wb), 15)
            await wait_until(lambda: not running_pid(helper), 5)
        finally:
            if running_pid(helper):
                os.kill(helper, signal.SIGKILL)


# ---------------------------------------------------------------- however a kernel or its master ends

# Workbook code starts processes of every kind: a plain one, one that ignores SIGTERM, a shell with a child of its
# own, forked and spawned multiprocessing processes and a forked pool; the forks hold the kernel's socket, one of
# them in a session of its own (it stays, as documented). `start` answers that one's pid.
EVERY_KIND = ("import multiprocessing, os, subprocess, sys, time\n"
              "\n"
              "def apart():\n"
              "    os.setsid()\n"
              "    time.sleep(600)\n"
              "\n"
              "def start():\n"
              + START_TWO +
              "    shell = subprocess.Popen('sleep 600; true', shell=True)\n"
              "    forked = multiprocessing.get_context('fork').Process(target=time.sleep, args=(600,))\n"
              "    forked.start()\n"
              "    spawned = multiprocessing.get_context('spawn').Process(target=time.sleep, args=(600,))\n"
              "    spawned.start()\n"
              "    pool = multiprocessing.get_context('fork').Pool(2)\n"
              "    pool.apply_async(time.sleep, (600,))\n"
              "    detached = multiprocessing.get_context('fork').Process(target=apart)\n"
              "    detached.start()\n"
              "    globals()['kept'] = (plain, stubborn, shell, forked, spawned, pool, detached)\n"
              "    return str(detached.pid)\n"
              "\n"
              "def rows(table):\n"
              "    return len(table)\n")
ROWS = 20_000


def session_of(sid):
    """Pids of the living processes in session `sid`: a kernel leads one of its own."""
    found = []
    for name in os.listdir("/proc"):
        try:
            with open(f"/proc/{name}/stat", "rb") as f:
                state, _, _, session = f.read().rsplit(b")", 1)[1].split()[:4]
        except (OSError, ValueError):  # no process, or gone meanwhile
            continue
        if int(session) == sid and state not in (b"Z", b"X"):
            found.append(int(name))
    return found


def releases(messages):
    return sum(1 for m in messages if m.get("type") == "sys_request" and m.get("method") == "DEL")


def unread_by_master(pid, port):
    """Bytes the kernel `pid` has written to its connection to the master on `port` that the master has not read:
    what its socket still holds and what waits in the master's."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        with contextlib.suppress(OSError):
            inodes.add(os.readlink(f"/proc/{pid}/fd/{fd}").removeprefix("socket:[").removesuffix("]"))
    with open("/proc/net/tcp") as f:
        table = [line.split() for line in f.read().splitlines()[1:]]
    for fields in table:
        if fields[9] in inodes and int(fields[2].split(":")[1], 16) == port:
            master_end = [f for f in table if f[1] == fields[2] and f[2] == fields[1]]
            return sum(int(f[4].split(":")[0 if f is fields else 1], 16) for f in [fields, *master_end])
    return 0


async def kernel_killed(master_process, port, pid, addin):
    # The releases of a large range wait for the master, which stops a moment: it finds them in its socket when it
    # goes on, beside the news that their kernel has ended.
    table = {"type": "Array", "id": 1, "isSpec": False, "value": [
        {"type": "Array", "id": 10 + r, "isSpec": False, "value": [int_value(r)]} for r in range(ROWS)]}
    await addin.send(call("range", function="rows", args=[table]))
    await wait_until(lambda: results(addin), 60)
    master_process.send_signal(signal.SIGSTOP)
    try:
        await wait_until(lambda: unread_by_master(pid, port) > 200_000, 30)  # more than a thousand releases
        os.kill(pid, signal.SIGKILL)
    finally:
        master_process.send_signal(signal.SIGCONT)
    relayed = releases(addin.received)
    # Told at once, though a fork of workbook code in a session of its own holds the socket, and not behind the
    # thousands of releases that waited: no more than what the master had read of them before it heard.
    [told] = await addin.wait_for("kernel_disconnected", timeout=10)
    assert releases(addin.received[:addin.received.index(told)]) - relayed < ROWS // 4


async def master_killed(master_process, port, pid, addin):
    master_process.send_signal(signal.SIGKILL)
    master_process.wait(scaled(30))


@pytest.mark.parametrize("end", [kernel_killed, master_killed], ids=["kernel-SIGKILL", "master-SIGKILL"])
async def test_what_workbook_code_started_ends_with_its_kernel_however_it_or_its_master_ends(tmp_path, end):
    wb = "kinds-" + uuid.uuid4().hex[:10]
    port = free_port()
    argv = [sys.executable, "-m", "tavrino_master", "--host", "127.0.0.1", "--port", str(port)]
    # No keep-alive within the test: a kernel's end is its process's end.
    env = {"HOME": str(tmp_path), "TAVRINO_KERNEL_STANDBY": "0", "TAVRINO_PING_INTERVAL": "600"}
    with running(argv, port, env=env) as master_process:
        addin = await Book.connect(port, wb, modules={"calc": EVERY_KIND})
        await addin.wait_for("sync_custom_functions", timeout=60)
        [pid] = kernel_processes(wb)
        detached = None
        try:
            await addin.send(call("start", function="start", args=[]))
            [answer] = await wait_results(addin, 1, timeout=60)
            assert answer["status"] == "success", answer
            detached = int(answer["result"]["value"])
            addin.received.clear()
            assert len(session_of(pid)) >= 10  # the kernel and the nine processes its code started in its session
            await end(master_process, port, pid, addin)
            await wait_until(lambda: not session_of(pid), 10)
        finally:
            for left in session_of(pid) + [detached] * (detached is not None):
                with contextlib.suppress(ProcessLookupError):
                    os.kill(left, signal.SIGKILL)
            await addin.close()


# ---------------------------------------------------------------- workbook code's own children, and the group's guard

# Workbook code that forks a worker and reaps every child it has, as code that runs workers of its own does.
REAPS = ("import os\n"
         "\n"
         "def reap():\n"
         "    worker = os.fork()\n"
         "    if worker == 0:\n"
         "        os._exit(3)\n"
         "    reaped = []\n"
         "    while True:\n"
         "        try:\n"
         "            pid, status = os.wait()\n"
         "        except ChildProcessError:\n"
         "            break\n"
         "        reaped.append('the worker' if pid == worker else 'another child')\n"
         "        reaped.append(os.waitstatus_to_exitcode(status))\n"
         "    try:\n"
         "        os.waitpid(-1, os.WNOHANG)\n"
         "    except ChildProcessError:\n"
         "        return repr(reaped)\n"
         "    return 'a child left'\n")


def own_memory(pid):
    """Bytes that process `pid` alone holds: its private pages, clean and dirty."""
    with open(f"/proc/{pid}/smaps_rollup") as f:
        sizes = {line.split()[0]: int(line.split()[1]) for line in f if line.rstrip().endswith(" kB")}
    return (sizes["Private_Clean:"] + sizes["Private_Dirty:"]) * 1024


def parent_of(pid):
    with open(f"/proc/{pid}/stat", "rb") as f:
        return int(f.read().rsplit(b")", 1)[1].split()[1])


async def test_workbook_code_reaps_only_the_children_it_started_and_its_kernels_guard_costs_little(tmp_path):
    wb = "reaps-" + uuid.uuid4().hex[:10]
    with master(tmp_path, env={"TAVRINO_KERNEL_STANDBY": "0"}) as port:
        addin = await Book.connect(port, wb, modules={"calc": REAPS})
        await addin.wait_for("sync_custom_functions", timeout=60)
        [pid] = kernel_processes(wb)
        await addin.send(call("reap", function="reap", args=[]))
        [answer] = await wait_results(addin, 1, timeout=10)
        assert answer["result"]["value"] == "['the worker', 3]", answer

        # The group's guard is beside the kernel, not its child, and runs a program of its own, not a copy of the
        # master; natively that holds little (an emulator that runs it holds its own memory).
        [guard] = [p for p in session_of(pid) if p != pid]
        assert parent_of(guard) != pid
        program = os.path.basename(os.readlink(f"/proc/{guard}/exe"))
        assert program == "kernel-guard" or program.startswith("qemu-"), program
        if program == "kernel-guard":
            assert own_memory(guard) < 2 * 1024 * 1024
        await addin.close()


# ---------------------------------------------------------------- a killed kernel's end

# A process of workbook code's in a session of its own, which holds the kernel's socket and, once the kernel is
# stopped (its own frames whole), keeps writing to it: pings, whole frames the master answers (and nobody reads).
# `start` answers its pid.
WRITES_ON = ("import multiprocessing, os, select, socket, sys, time\n"
             "\n"
             "def to_master():\n"
             "    port = int(sys.argv[2])\n"
             "    for fd in map(int, os.listdir('/proc/self/fd')):\n"
             "        try:\n"
             "            sock = socket.socket(fileno=os.dup(fd))\n"
             "        except OSError:\n"
             "            continue\n"
             "        try:\n"
             "            if sock.type == socket.SOCK_STREAM and sock.getpeername()[1] == port:\n"
             "                return sock\n"
             "        except (OSError, IndexError, TypeError):\n"
             "            pass\n"
             "        sock.close()\n"
             "\n"
             "def stopped(pid):\n"
             "    with open(f'/proc/{pid}/stat', 'rb') as f:\n"
             "        return f.read().rsplit(b')', 1)[1].split()[0] == b'T'\n"
             "\n"
             "def write_on(kernel):\n"
             "    os.setsid()\n"
             "    sock = to_master()\n"
             "    while not stopped(kernel):\n"
             "        time.sleep(0.01)\n"
             "    pings = memoryview(b'\\x89\\x80\\0\\0\\0\\0' * 1000)\n"
             "    at = 0\n"
             "    while True:\n"
             "        select.select([], [sock], [])\n"
             "        try:\n"
             "            at = (at + sock.send(pings[at:])) % len(pings)\n"
             "        except BlockingIOError:\n"
             "            pass\n"
             "\n"
             "def start():\n"
             "    writer = multiprocessing.get_context('fork').Process(target=write_on, args=(os.getpid(),))\n"
             "    writer.start()\n"
             "    globals()['kept'] = writer\n"
             "    return str(writer.pid)\n")


async def test_a_killed_kernel_is_gone_at_once_and_logged_once_while_a_process_of_its_keeps_writing_to_its_socket(
        tmp_path, clients):
    wb = "writes-" + uuid.uuid4().hex[:10]
    with master_with_log(tmp_path, env={"TAVRINO_KERNEL_STANDBY": "0", "TAVRINO_PING_INTERVAL": "600"}) as (port, log):
        addin = await Book.connect(port, wb, modules={"calc": WRITES_ON})
        clients.append(addin)
        await addin.wait_for("sync_custom_functions", timeout=60)
        [pid] = kernel_processes(wb)
        await addin.send(call("start", function="start", args=[]))
        [answer] = await wait_results(addin, 1, timeout=30)
        assert answer["status"] == "success", answer
        writer = int(answer["result"]["value"])
        try:
            with open(log, "rb") as f:
                logged = len(f.read())
            os.kill(pid, signal.SIGSTOP)
            await wait_until(lambda: unread_by_master(pid, port) > 100_000, 10)
            os.kill(pid, signal.SIGKILL)
            # What the kernel sent before it ended is read for a moment, not for as long as the writer writes.
            await addin.wait_for("kernel_disconnected", timeout=5)
        finally:
            with contextlib.suppress(ProcessLookupError):  # its writes fail once the connection is dropped
                os.kill(writer, signal.SIGKILL)
        with open(log, "rb") as f:
            since = f.read()[logged:].decode().splitlines()
        assert [line.split(": ", 1)[1] for line in since if " ended: " in line] == [
            f"Kernel for workbook {wb} (PID: {pid}) ended: killed by SIGKILL"]
        assert [line for line in since if " WARNING " in line or " ERROR " in line] == []
