"""A client that stops reading, under the real host with the real kernel program: the master's memory stays
bounded, other workbooks are served on time, the master drops the stalled client and cleans up, and it stops
on SIGTERM whatever is waiting."""
import asyncio
import json
import os
import secrets
import signal
import statistics
import sys
import time
import urllib.request
import uuid

import pytest
import websockets

from e2e_clients import Book, Client, connections, kernel_processes, results
from helpers import wait_until
from servers import free_port, running, scaled

# The stalled client is dropped this long after it last took data (scaled like every wait).
STALL_TIMEOUT = scaled(2)
RSS_ALLOWANCE = 100 * 1024 * 1024
# Under AddressSanitizer freed memory waits in its quarantine (up to 256 MiB): the master's size then says
# nothing about what it keeps.
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")

# Every text is fresh random data: the WebSocket compression would shrink repeated text to nothing.
MODULES = {"calc": (
    "import secrets, threading, time\n"
    "\n"
    "def double(x):\n"
    "    return 2 * x\n"
    "\n"
    "def flood(size):\n"
    "    while True:\n"
    "        yield secrets.token_hex(size // 2)\n"
    "\n"
    "def big(size):\n"
    "    return secrets.token_hex(size // 2)\n"
    "\n"
    "def chatter(size, pause):\n"
    "    def talk():\n"
    "        while True:\n"
    "            print(secrets.token_hex(size // 2))\n"
    "            time.sleep(pause)\n"
    "    threading.Thread(target=talk, daemon=True).start()\n"
    "    return 'talking'\n")}


def wire(tag, value):
    return {"type": tag, "value": value, "isSpec": False}


def rss(pid, field="VmRSS"):
    """The process's resident size, or with "VmHWM" its peak so far."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise AssertionError(f"no {field}")


def status(port):
    with urllib.request.urlopen(f"http://127.0.0.1:{port}/", timeout=scaled(2)) as resp:
        return json.load(resp)


class Quiet(Book):
    """An add-in that answers like Book but only counts the characters of console output, which it does not parse."""

    console = 0

    def parse(self, frame):
        if frame.startswith('{"type": "stdout"'):
            self.console += len(frame)
            return None
        return json.loads(frame)

    def results(self):
        """The results received so far, by request id."""
        return {r["request_id"]: r for r in results(self)}

    async def answer(self, rid, timeout):
        """The result of call `rid`, as soon as it has arrived."""
        async def arrived():
            async with self._new:
                await self._new.wait_for(lambda: rid in self.results() or self.closed.is_set())
        await asyncio.wait_for(arrived(), scaled(timeout))
        return self.results()[rid]

    async def call(self, function, *args, timeout=10):
        rid = uuid.uuid4().hex
        await self.send({"type": "function_execution", "module_name": "calc", "function_name": function,
                         "args": list(args), "request_id": rid})
        result = await self.answer(rid, timeout)
        self.received = self.received[-50:]
        return result


async def open_book(port, clients):
    wb = "slow-" + uuid.uuid4().hex[:10]
    addin = await Quiet.connect(port, wb, name="Book", modules=dict(MODULES))
    clients.append(addin)
    await wait_until(lambda: wb in connections(port).get("kernel", []), 30)
    # The kernel has its modules once a call is answered.
    answer = await addin.call("double", wire("Int", 1), timeout=30)
    assert answer.get("status") == "success", answer
    return wb, addin


def stop_reading(client):
    """The client's socket is read no more: the master's data fills the TCP window and then waits.

    The client's stream reader resumes a transport that it paused itself once it has caught up; a client
    that was behind when it stopped would read again, so its transport resumes no more."""
    transport = client.ws.transport
    transport.pause_reading()
    transport.resume_reading = lambda: None


async def stall_addin_with_a_stream(port, clients):
    wb, addin = await open_book(port, clients)
    await addin.send({"type": "streaming_function_execution", "request_id": "flood", "module_name": "calc",
                      "function_name": "flood", "args": [wire("Int", 10000)]})
    await wait_until(lambda: addin.of_type("streaming_function_result"), 20)
    stop_reading(addin)
    return "addin", wb


async def stall_addin_with_large_results(port, clients):
    wb, addin = await open_book(port, clients)
    stop_reading(addin)
    for n in range(2000):
        try:
            await addin.send({"type": "function_execution", "module_name": "calc", "function_name": "big",
                              "args": [wire("Int", 100_000)], "request_id": f"big-{n}"})
        except websockets.ConnectionClosed:  # its backlog passed the master's bound already: dropped, as it should be
            break
    return "addin", wb


async def stall_ide_during_broadcasts(port, clients):
    ide = await Client.connect(port, "ide", "ide-stalled")
    clients.append(ide)
    await ide.wait_for("workbook_list")
    wb, addin = await open_book(port, clients)
    stop_reading(ide)
    assert (await addin.call("chatter", wire("Int", 10000), wire("Float", 0.005)))["status"] == "success"
    return "ide", "ide-stalled"


@pytest.mark.parametrize("stall", [stall_addin_with_a_stream, stall_addin_with_large_results,
                                   stall_ide_during_broadcasts],
                         ids=["addin-endless-stream", "addin-2000-results-of-100KB", "ide-broadcasts"])
async def test_a_client_that_stops_reading_is_dropped_and_stalls_nobody(tmp_path, clients, stall):
    port = free_port()
    argv = [sys.executable, "-m", "tavrino_master", "--host", "127.0.0.1", "--port", str(port)]
    env = {"HOME": str(tmp_path), "TAVRINO_KERNEL_STANDBY": "0", "TAVRINO_SLOW_CLIENT_TIMEOUT": str(STALL_TIMEOUT)}
    with running(argv, port, env=env) as proc:
        _, other = await open_book(port, clients)
        start = rss(proc.pid)

        client_type, client_id = await stall(port, clients)
        latencies, peak = [], start
        loop = asyncio.get_running_loop()

        async def round_trip():
            began = loop.time()
            answer = await other.call("double", wire("Int", 21))
            latencies.append(loop.time() - began)
            assert answer["status"] == "success" and answer["result"] == wire("Int", 42)

        # The other workbook is served the whole time, however soon the stalled client is dropped: while it is
        # connected, and as it goes.
        deadline = loop.time() + STALL_TIMEOUT + scaled(30)
        while client_id in connections(port).get(client_type, []):
            assert loop.time() < deadline, "the stalled client was never dropped"
            await round_trip()
            peak = max(peak, rss(proc.pid))
        gone = loop.time()

        # Cleaned up like any departure: the master answers and serves the other workbook at once.
        assert status(port)
        assert (await other.call("double", wire("Int", 2), timeout=2))["result"] == wire("Int", 4)
        assert loop.time() - gone < scaled(2)
        while len(latencies) < 20:
            await round_trip()
        peak = max(peak, rss(proc.pid))
        if not SANITIZED:
            assert peak < start + RSS_ALLOWANCE, (start, peak)
        assert statistics.quantiles(latencies, n=100)[98] < scaled(0.1), sorted(latencies)[-5:]

        began = time.monotonic()
        proc.send_signal(signal.SIGTERM)
        proc.wait(scaled(5))
        assert time.monotonic() - began < scaled(5)


class Counting(Book):
    """An add-in that counts the stream values it receives and keeps none of them."""

    def __init__(self, ws, **state):
        super().__init__(ws, **state)
        self.values, self.more = 0, asyncio.Event()

    @classmethod
    async def connect(cls, port, workbook_id):
        return cls(await websockets.connect(f"ws://127.0.0.1:{port}/ws/addin/{workbook_id}", max_size=None))

    def parse(self, frame):
        if frame.startswith('{"type": "streaming_function_result"'):
            self.values += 1
            self.more.set()
            return None
        return json.loads(frame)

    async def wait_values(self, count, timeout=10):
        async def enough():
            while self.values < count:
                self.more.clear()
                await self.more.wait()
        await asyncio.wait_for(enough(), scaled(timeout))


async def test_streams_under_request_ids_of_a_mebibyte_leave_the_masters_memory_bounded(tmp_path, clients):
    """A client connected as a workbook's kernel (nothing authenticates it) starts 300 streams under request ids
    of 1 MiB each and ends none of them; its add-in takes every value as it comes. What the master remembers of
    the streams for the add-in's socket costs it next to nothing."""
    port = free_port()
    argv = [sys.executable, "-m", "tavrino_master", "--host", "127.0.0.1", "--port", str(port)]
    with running(argv, port, env={"HOME": str(tmp_path)}) as proc:
        wb = "ids-" + uuid.uuid4().hex[:10]
        kernel = await Client.connect(port, "kernel", wb)  # in first, so the master starts no kernel of its own
        clients.append(kernel)
        addin = await Counting.connect(port, wb)
        clients.append(addin)
        await wait_until(lambda: wb in connections(port).get("addin", []))
        start = rss(proc.pid, "VmHWM")
        count, size = 300, 1024 * 1024
        for n in range(count):
            await kernel.send({"type": "streaming_function_result", "request_id": secrets.token_hex(size // 2),
                               "result": wire("Int", n), "done": False})
            await addin.wait_values(n + 1)
        grown = rss(proc.pid, "VmHWM") - start
        if not SANITIZED:
            assert grown < count * size / 4, grown


class QuietIde(Quiet):
    """An IDE that only counts the characters of console output, like the quiet add-in."""

    @classmethod
    async def connect(cls, port, ide_id):
        return cls(await websockets.connect(f"ws://127.0.0.1:{port}/ws/ide/{ide_id}"))


# Lines of 10,000 characters every 2 ms.
CHATTER = [wire("Int", 10000), wire("Float", 0.002)]


async def stall_addin_at_stop(port, clients, ide, addin):
    stop_reading(addin)
    await addin.send({"type": "function_execution", "module_name": "calc", "function_name": "chatter",
                      "args": CHATTER, "request_id": "chatter"})
    # The IDE's share of the console output is the add-in's too: far beyond what sockets buffer, and short of
    # the backlog that would make the master close the add-in itself.
    await wait_until(lambda: ide.console >= 12_000_000, 60)
    return "addin", addin.wb


async def stall_ide_at_stop(port, clients, ide, addin):
    stop_reading(ide)
    assert (await addin.call("chatter", *CHATTER))["status"] == "success"
    await wait_until(lambda: addin.console >= 12_000_000, 60)
    return "ide", "ide-stalled"


async def stall_inspector_at_stop(port, clients, ide, addin):
    inspector = await Client.connect(port, "inspector", "main")
    clients.append(inspector)
    await inspector.wait_for("ping")
    stop_reading(inspector)
    # The IDE's questions for the inspector pass on to it whole: 12 MB of them.
    for n in range(120):
        await ide.send({"type": "get_function_at_position", "request_id": f"q{n}", "code": secrets.token_hex(50_000)})
    # Taken in order: once this is answered, every question before it has been passed on.
    await ide.send({"type": "list_modules", "workbook_id": addin.wb})
    await ide.wait_for("module_list", timeout=30)
    return "inspector", "main"


@pytest.mark.parametrize("stall", [stall_addin_at_stop, stall_ide_at_stop, stall_inspector_at_stop],
                         ids=["addin", "ide", "inspector"])
@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
async def test_sigterm_stops_the_master_while_a_client_takes_nothing(tmp_path, clients, stall, sig):
    port = free_port()
    log = tmp_path / "master.log"
    argv = [sys.executable, "-m", "tavrino_master", "--host", "127.0.0.1", "--port", str(port)]
    # Neither the stall check nor the keep-alive may close the stalled client before the stop, however long a
    # slow machine takes to stall it. The kernel's output waits for no more than CLIENT_HIGH_WATER to wait for
    # its add-in: raised here beyond what the stalled add-in is to hold.
    env = {"HOME": str(tmp_path), "TAVRINO_KERNEL_STANDBY": "0", "TAVRINO_SLOW_CLIENT_TIMEOUT": "600",
           "TAVRINO_PING_INTERVAL": "600", "TAVRINO_CLIENT_HIGH_WATER": str(16 * 1024 * 1024)}
    with open(log, "wb") as out, running(argv, port, env=env, stderr=out) as proc:
        ide = await QuietIde.connect(port, "ide-stalled")
        clients.append(ide)
        await ide.wait_for("workbook_list")
        wb, addin = await open_book(port, clients)
        addin.wb = wb
        client_type, client_id = await stall(port, clients, ide, addin)
        assert client_id in connections(port).get(client_type, [])
        began = time.monotonic()
        proc.send_signal(sig)
        proc.wait(scaled(5))
        took = time.monotonic() - began
    assert proc.returncode == 0
    assert took < scaled(4)
    await wait_until(lambda: not kernel_processes(wb), 5)
    text = log.read_text(errors="replace")
    assert "ERROR" not in text and "Traceback" not in text, text[-5000:]
