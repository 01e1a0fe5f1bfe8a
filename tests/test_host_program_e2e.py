"""The host program as users run it: listen addresses, a busy port, helper programs that
are slow to stop, stopping the master, and what its log shows of clients."""
import asyncio
import contextlib
import errno
import json
import logging
import os
import signal
import socket
import struct
import subprocess
import sys
import time
import urllib.error
import urllib.request
import uuid

import pytest
import websockets

from e2e_clients import Addin, Book, Kernel, call, connections, helper_env, open_workbook, results
from helpers import eventually, wait_until
from servers import ROOT, free_port, scaled, stop
from tavrino_master import peer_guard, peer_sockets
from tavrino_master.logging_config import shown as bounded

KERNELS_ON = {"TAVRINO_KERNEL_STANDBY": "0"}
CALC = {"calc": "def double(x):\n    return 2 * x\n\n"
                "def token_holders():\n    import os\n"
                "    return ','.join(k for k, v in os.environ.items() if 'tok-e2e' in v or k == 'TAVRINO_AUTH_TOKEN')"
                " or 'none'\n"}


def shown(host):
    return f"[{host}]" if ":" in host else host


def start_master(home, host="127.0.0.1", port=None, env=None, options=(), open_files=None):
    """The host program, its stderr in a file in home, with its own open-files limit when given;
    (process, port, log path)."""
    port = port or free_port()
    log = home / f"master-{uuid.uuid4().hex[:8]}.log"
    full_env = dict(os.environ, PYTHONPATH=os.pathsep.join([ROOT, os.path.join(ROOT, "tests")]), HOME=str(home))
    full_env.update(env or {})
    limit = ["prlimit", f"--nofile={open_files}"] if open_files else []
    with open(log, "wb") as out:
        process = subprocess.Popen([*limit, sys.executable, "-m", "tavrino_master", "--host", host, "--port",
                                    str(port), *options], cwd=ROOT, env=full_env, start_new_session=True, stderr=out)
    return process, port, log


def reachable(address, port):
    with contextlib.suppress(OSError), socket.create_connection((address, port), 0.2):
        return True
    return False


@contextlib.contextmanager
def master(home, host="127.0.0.1", reach="127.0.0.1", env=None, options=(), open_files=None):
    """A running master; yields (port, log path, process)."""
    process, port, log = start_master(home, host, env=env, options=options, open_files=open_files)
    try:
        assert eventually(lambda: process.poll() is not None or reachable(reach, port), timeout=30)
        assert process.poll() is None, log.read_text()
        yield port, log, process
    finally:
        stop(process)


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def wire(kind, value):
    return {"type": kind, "value": value, "isSpec": False}


def result_of(addin, rid):
    return next((r for r in results(addin) if r.get("request_id") == rid), None)


@pytest.mark.parametrize("listen, reach", [("::1", "::1"), ("0.0.0.0", "127.0.0.1")])
async def test_calls_are_answered_at_any_listen_address(tmp_path, listen, reach):
    if ":" in listen and not ipv6_loopback():
        pytest.skip("no IPv6 loopback address here")
    env = dict(KERNELS_ON, TAVRINO_AUTH_TOKEN="tok-e2e-secret")
    with master(tmp_path, listen, reach, env=env) as (port, log, _):
        wb = "wb-" + uuid.uuid4().hex[:10]
        addin = Book(await websockets.connect(f"ws://{shown(reach)}:{port}/ws/addin/{wb}"), modules=CALC)
        try:
            await wait_until(lambda: addin.of_type("sync_custom_functions"), 60)  # the kernel came
            await addin.send(dict(call("r1", "double", args=[wire("Int", 21)])))
            await addin.send(dict(call("r2", "token_holders", args=[])))
            await wait_until(lambda: result_of(addin, "r1") and result_of(addin, "r2"), 30)
            assert result_of(addin, "r1")["result"] == wire("Int", 42)
            # the token reached neither the kernel's environment nor anything its code can read there
            assert result_of(addin, "r2")["result"]["value"] == "none"
        finally:
            await addin.close()
        text = log.read_text()
        assert "Could not connect to the master" not in text and "Traceback" not in text


INSPECTOR = """\
import asyncio, os, sys, websockets
record, port = sys.argv[1], sys.argv[-1]
host = os.environ["TAVRINO_SERVER_HOST"]
with open(record, "a") as f:
    f.write(f"{os.getpid()} {host} {'TAVRINO_AUTH_TOKEN' in os.environ}\\n")
async def main():
    url = f"ws://{f'[{host}]' if ':' in host else host}:{port}/ws/inspector/main"
    async with websockets.connect(url) as ws:
        async for _ in ws:
            pass
asyncio.run(main())
"""


def test_a_second_master_on_a_busy_port_leaves_the_first_untouched(tmp_path):
    record = tmp_path / "inspectors"
    script = tmp_path / "inspector.py"
    script.write_text(INSPECTOR)
    env = {"TAVRINO_INSPECTOR_CMD": f"{sys.executable} {script} {record}", "TAVRINO_AUTH_TOKEN": "tok-e2e"}
    with master(tmp_path, env=env) as (port, log, _):
        assert eventually(lambda: connections(port)["inspector"] == ["main"], timeout=20)
        (first,) = record.read_text().splitlines()
        second, _, second_log = start_master(tmp_path, port=port, env=env)
        try:
            second.wait(scaled(30))
        finally:
            stop(second)
        err = second_log.read_text()
        assert second.returncode == 1 and f"Cannot listen on 127.0.0.1 port {port}" in err and "in use" in err
        assert "Starting Business Layer" not in err and "Traceback" not in err
        assert record.read_text().splitlines() == [first]  # no second inspector was ever started
        assert first.split()[1:] == ["127.0.0.1", "False"]
        assert connections(port)["inspector"] == ["main"]
        os.kill(int(first.split()[0]), 0)  # the first master's inspector still runs


IDE = """\
import os, signal, sys, time
record = sys.argv[1]
def note(line):
    with open(record, "a") as f:
        f.write(line + "\\n")
signal.signal(signal.SIGTERM, lambda *_: note(f"term {os.getpid()}"))
note(f"up {os.getpid()}")
master = os.getppid()
while os.getppid() == master:  # ignores SIGTERM, but ends with its master
    time.sleep(0.05)
"""


def lines_of(path, kind):
    return [line.split()[1] for line in path.read_text().splitlines() if line.startswith(kind)] \
        if path.exists() else []


async def test_restarting_an_ide_slow_to_stop_holds_up_no_other_workbook(tmp_path):
    record = tmp_path / "ide"
    script = tmp_path / "ide.py"
    script.write_text(IDE)
    with master(tmp_path, env={"TAVRINO_IDE_CMD": f"{sys.executable} {script} {record}"}) as (port, log, _):
        _, first, first_ide, first_kernel = await open_workbook(port)
        _, other, other_ide, other_kernel = await open_workbook(port)
        try:
            await first.send({"type": "show_ide"})
            await wait_until(lambda: lines_of(record, "up"), 20)
            (old,) = lines_of(record, "up")
            await first.send({"type": "kill_ide"})
            await wait_until(lambda: lines_of(record, "term"), 20)  # the master is stopping it now
            took = []
            for i in range(10):
                started = time.monotonic()
                await other.send(call(f"c{i}", args=(i,)))
                await wait_until(lambda: len(results(other)) > i, 20)
                took.append(time.monotonic() - started)
            assert [r["result"]["value"] for r in results(other)] == [2 * i for i in range(10)]
            assert sorted(took)[len(took) // 2] < scaled(0.1) and max(took) < scaled(1.0), took
            # after its grace period the old IDE is killed, and a new one starts
            await wait_until(lambda: len(lines_of(record, "up")) == 2, 30)
            assert lines_of(record, "up")[1] != old
            await wait_until(lambda: not os.path.exists(f"/proc/{old}"), 10)
        finally:
            for client in (first, first_ide, first_kernel, other, other_ide, other_kernel):
                await client.close()


async def one_stop(home, index):
    process, port, log = start_master(home)
    try:
        await wait_until(lambda: process.poll() is not None or reachable("127.0.0.1", port), 30)
        wb = f"stop-{index}"
        addin = await Addin.connect(port, wb)
        kernel = await Kernel.connect(port, "kernel", wb)
        await addin.wait_for("sync_custom_functions", timeout=20)  # the kernel's connect work has run
        process.send_signal(signal.SIGINT if index % 2 else signal.SIGTERM)
        await wait_until(lambda: process.poll() is not None, 30)
        await asyncio.wait_for(asyncio.gather(addin.closed.wait(), kernel.closed.wait()), scaled(10))
        return process.returncode, addin.ws.close_code, kernel.ws.close_code, log.read_text()
    finally:
        stop(process)


async def test_stopping_the_master_closes_clients_quietly(tmp_path):
    outcomes = []
    for first in range(0, 20, 5):  # a few masters at a time
        outcomes += await asyncio.gather(*(one_stop(tmp_path, i) for i in range(first, first + 5)))
    for returncode, addin_code, kernel_code, text in outcomes:
        assert "Traceback" not in text and "Exception in ASGI application" not in text, text
        assert (returncode, addin_code, kernel_code) == (0, 1001, 1001), text


@pytest.fixture(scope="module")
def guarded(tmp_path_factory):
    home = tmp_path_factory.mktemp("home")
    with master(home, env={"TAVRINO_ALLOWED_ORIGINS": "https://addin.example.com,null"}) as (port, log, _):
        yield port, log


@pytest.mark.parametrize("path", ["/docs", "/redoc", "/openapi.json", "/docs/oauth2-redirect"])
def test_no_documentation_pages(guarded, path):
    port, _ = guarded
    with pytest.raises(urllib.error.HTTPError) as answer:
        urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=scaled(5))
    assert answer.value.code == 404


def test_null_origin_is_warned_of_at_start(guarded):
    _, log = guarded
    assert eventually(lambda: "WARNING tavrino_master.host: Origin null is allowed" in log.read_text())


async def test_a_line_feed_in_a_name_stays_on_its_line(guarded):
    port, log = guarded
    wb = "nl-" + uuid.uuid4().hex[:8]
    addin = await Addin.connect(port, wb, name="Book%0A2026-01-01%2000:00:00,000%20INFO%20forged%0D%1B[2J")
    try:
        await addin.wait_for("ping")
        await wait_until(lambda: f"Client connected: addin/{wb}" in log.read_text(), 10)
    finally:
        await addin.close()
    (line,) = [x for x in log.read_text().splitlines() if f"Client connected: addin/{wb}" in x]
    assert line.endswith("(name: Book\\n2026-01-01 00:00:00,000 INFO forged\\r\\x1b[2J)")
    assert not any(x.startswith("2026-01-01 00:00:00,000 INFO forged") for x in log.read_text().splitlines())


@pytest.mark.parametrize("path, reason", [
    ("/ws/Addin/book-1", "Invalid client type"),
    ("/ws/addin/bad.id", "Invalid client ID: Client ID contains invalid characters"),
    ("/ws/ide/" + "x" * 257, "Invalid client ID: Client ID too long (max 256 characters)"),
])
async def test_a_refused_client_is_logged_with_its_reason(guarded, path, reason):
    port, log = guarded
    with pytest.raises(websockets.InvalidStatusCode):
        await websockets.connect(f"ws://127.0.0.1:{port}{path}")
    await wait_until(lambda: f"Refused WebSocket client {bounded(path)!r}: {reason}" in log.read_text(), 10)


# A name the host can read is logged by its start and length; one too long for it is refused with 400 and a line.
# A long path is logged by its start and length in the access line.
@pytest.mark.parametrize("kind, length, refused", [("name", 4000, False), ("name", 1_000_000, True),
                                                   ("path", 15_000, False)])
async def test_a_long_display_name_or_path_takes_one_bounded_line(guarded, kind, length, refused):
    port, log = guarded
    wb = f"long-{length}-{uuid.uuid4().hex[:8]}"
    url = f"ws://127.0.0.1:{port}/ws/addin/{wb}?name={'n' * length}"
    if kind == "path":
        with pytest.raises(urllib.error.HTTPError) as answer:
            await asyncio.to_thread(urllib.request.urlopen, f"http://127.0.0.1:{port}/{wb}{'p' * length}",
                                    timeout=scaled(5))
        assert answer.value.code == 404
        shown = f"/{wb}{'p' * length}"
        await wait_until(lambda: f'"GET {shown[:64]}\u2026 ({len(shown)} characters) HTTP/1.1" 404' in log.read_text(),
                         10)
    elif refused:
        with pytest.raises(websockets.InvalidStatusCode) as answer:
            await websockets.connect(url, ping_interval=None)
        assert answer.value.status_code == 400
        await wait_until(lambda: "Invalid HTTP request received: " in log.read_text(), 10)
    else:
        async with websockets.connect(url, ping_interval=None):
            await wait_until(lambda: f"Client connected: addin/{wb}" in log.read_text(), 10)
        (line,) = [x for x in log.read_text().splitlines() if f"Client connected: addin/{wb}" in x]
        assert line.endswith(f"(name: {'n' * 64}\u2026 ({length} characters))")
    text = log.read_text()
    assert "Traceback" not in text and max(len(x) for x in text.splitlines()) < 1000


# Run as another user: one attempt per client type and one HTTP request, each printing what it got. A refused
# connection is closed as it is accepted: with a 403 when the request came first, else with no answer.
OTHER_USER = """
import asyncio, sys, urllib.error, urllib.request
import websockets
port = sys.argv[1]
async def main():
    for client_type in ("addin", "ide", "kernel", "inspector"):
        try:
            async with websockets.connect(f"ws://127.0.0.1:{port}/ws/{client_type}/intruder", ping_interval=None):
                print(client_type, "accepted")
        except websockets.InvalidStatusCode as e:
            print(client_type, "refused" if e.status_code == 403 else e.status_code)
        except (websockets.InvalidMessage, OSError):
            print(client_type, "refused")
    try:
        print("http", urllib.request.urlopen(f"http://127.0.0.1:{port}/connections", timeout=60).status)
    except urllib.error.HTTPError as e:
        print("http", "refused" if e.code == 403 else e.code)
    except OSError:
        print("http", "refused")
asyncio.run(main())
"""


async def test_processes_of_another_user_are_refused(guarded):
    port, log = guarded
    own = await Kernel.connect(port, "kernel", "mine-" + uuid.uuid4().hex[:8])  # the master's user is served
    try:
        await own.wait_for("ping")
        out = await asyncio.to_thread(
            subprocess.run, ["setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups", sys.executable,
                             "-c", OTHER_USER, str(port)], cwd="/", capture_output=True, text=True,
            timeout=scaled(60), env=helper_env())
    finally:
        await own.close()
    assert out.stdout.splitlines() == [f"{kind} refused" for kind in ("addin", "ide", "kernel", "inspector", "http")], \
        out.stderr
    await wait_until(lambda: log.read_text().count(" runs as uid 65534, not as the master's uid 0") == 5, 10)
    refusals = [x for x in log.read_text().splitlines() if "uid 65534" in x]
    assert all("WARNING tavrino_master.peer_guard: Refused the connection from 127.0.0.1:" in x for x in refusals)
    assert "/intruder" not in log.read_text()  # the business layer never saw one


# The open-files limit of a master whose descriptors run out in a test: a few dozen beside what it uses at rest.
SCARCE_OPEN_FILES = 64


@pytest.fixture(scope="module")
def scarce(tmp_path_factory):
    with master(tmp_path_factory.mktemp("home"), open_files=SCARCE_OPEN_FILES) as (port, log, _):
        yield port, log


def as_other_user(code, *args):
    return subprocess.Popen(["setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups", sys.executable,
                             "-c", code, *map(str, args)], cwd="/", stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            text=True, env=helper_env())


# Run as another user: opens connections that send nothing and waits, at most the time given, until the master has
# closed each; prints how many it closed, and holds them all until its input ends.
IDLE_PEERS = """
import selectors, socket, sys, time
port, count, wait = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
peers = [socket.create_connection(("127.0.0.1", port), wait) for _ in range(count)]
print("open", flush=True)
waiting = selectors.DefaultSelector()
for peer in peers:
    waiting.register(peer, selectors.EVENT_READ)
closed, deadline = 0, time.monotonic() + wait
while closed < count and time.monotonic() < deadline:
    for key, _ in waiting.select(0.1):  # the master sends them nothing: readable once closed
        waiting.unregister(key.fileobj)
        closed += 1
print(closed, flush=True)
sys.stdin.read()
"""


async def test_idle_connections_of_another_user_are_closed_at_once_and_logged_within_a_bound(scarce):
    port, log = scarce
    start = len(log.read_text())
    count = 3 * SCARCE_OPEN_FILES
    peers = as_other_user(IDLE_PEERS, port, count, scaled(10))
    try:
        assert (await asyncio.to_thread(peers.stdout.readline)).strip() == "open"
        # While they are held, the master's own user is served.
        assert sorted(await asyncio.to_thread(connections, port)) == ["addin", "ide", "inspector", "kernel"]
        closed = await asyncio.to_thread(peers.stdout.readline)
    finally:
        peers.stdin.close()
        peers.wait(scaled(10))
    assert closed.strip() == str(count)

    def refusals():
        lines = log.read_text()[start:].splitlines()
        one_by_one = sum(" runs as uid 65534, not as the master's uid 0" in x for x in lines)
        counted = [int(x.split("Refused ")[1].split()[0]) for x in lines if " more connections in " in x]
        return one_by_one, counted
    # Ten lines a second at most, the rest counted in a line at the end of their second.
    await wait_until(lambda: sum(refusals()[1]) + refusals()[0] == count, 10)
    assert refusals()[1]


async def test_running_out_of_descriptors_takes_one_warning_and_clients_are_served_once_one_is_freed(scarce):
    port, log = scarce
    start = len(log.read_text())
    # The user's own connections, served and held open: each takes one of the master's descriptors. Those the master
    # could not accept yet are gone when it does, as a port check that connects and closes: they take no warning.
    own = [socket.create_connection(("127.0.0.1", port), scaled(5)) for _ in range(2 * SCARCE_OPEN_FILES)]
    try:
        short = ("Out of file descriptors", "out of system resource")  # the master's line, or asyncio's
        await wait_until(lambda: any(x in log.read_text()[start:] for x in short), 10)
        waiting = asyncio.ensure_future(asyncio.to_thread(connections, port))
        await asyncio.sleep(scaled(0.2))  # asyncio tries again meanwhile
        assert not waiting.done()
    finally:
        for sock in own:
            sock.close()
    assert sorted(await waiting) == ["addin", "ide", "inspector", "kernel"]
    text = log.read_text()[start:]
    assert "out of system resource" not in text and "Traceback" not in text
    assert text.count("Out of file descriptors") == 1 and "Accepting connections again after" in text
    assert "tavrino_master.peer_guard" not in text


@pytest.mark.parametrize("diagnostics", [True, False], ids=["diagnostics", "tables"])
@pytest.mark.parametrize("listen, connect", [("127.0.0.1", "127.0.0.1"), ("::1", "::1"), ("::", "127.0.0.1")])
async def test_a_peer_s_owner_is_its_process_s_user_while_it_holds_its_socket(diagnostics, listen, connect):
    # Both ways of asking the kernel: the one in use here and the one emulation falls back to.
    family = socket.AF_INET6 if ":" in listen else socket.AF_INET
    try:
        server = socket.socket(family)
        if listen == "::":
            server.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        server.bind((listen, 0))
        if diagnostics:
            socket.socket(socket.AF_NETLINK, socket.SOCK_DGRAM, 4).close()
    except OSError as e:
        pytest.skip(f"not offered here: {e}")
    with server:
        server.listen()
        client = socket.create_connection((connect, server.getsockname()[1]), scaled(5))
        accepted, peer = server.accept()
        with accepted:
            own = accepted.getsockname()[:2]
            assert peer_guard.socket_owner(peer[:2], own, diagnostics) == os.geteuid()
            client.close()  # what is left of it names no owner
            await wait_until(lambda: peer_guard.socket_owner(peer[:2], own, diagnostics) is None, 10)


def own_outward_address():
    """This machine's address toward other machines (not a loopback one), or None."""
    try:
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
            probe.connect(("198.51.100.1", 9))  # sends nothing: picks the address a packet there would leave from
            return probe.getsockname()[0]
    except OSError:
        return None


@contextlib.contextmanager
def accepted(listen, connect, source="", leave=False):
    """The accepted socket of a connection from `source` (any address when empty) to a server on `listen`, reached
    at `connect`; with `leave`, the peer has closed its socket before it is accepted."""
    with socket.socket() as server, socket.socket() as peer:
        server.bind((listen, 0))
        server.listen()
        peer.bind((source, 0))
        peer.connect((connect, server.getsockname()[1]))
        if leave:
            peer.close()
        sock, _ = server.accept()
        with sock:
            yield sock


# Every address of the machine's is as much its own as loopback: a peer there (here one that took the address this
# machine has toward others) that has gone before it is checked, its owner with it, is not served; and a loopback
# peer whose owner cannot be found is refused.
@pytest.mark.parametrize("case", ["gone, from an own address", "loopback, owner unknown"])
def test_a_peer_on_this_machine_is_served_only_when_its_owner_is_the_master_s_user(monkeypatch, case):
    if case == "gone, from an own address":
        address = own_outward_address()
        if address is None or address.startswith("127."):
            pytest.skip("no address toward other machines here")
        assert not peer_sockets.own_address("198.51.100.1")  # another machine's
        with accepted("0.0.0.0", "127.0.0.1", source=address, leave=True) as sock:
            assert peer_guard.refusal(sock) == peer_guard.GONE
    else:
        monkeypatch.setattr(peer_sockets, "_each_form", lambda ask, local, remote: None)
        with accepted("127.0.0.1", "127.0.0.1") as sock:
            assert peer_guard.refusal(sock) == "the owner of its socket could not be found"


def diagnostics_that(fail):
    """Socket diagnostics that fail one way: each request raises, goes unanswered, or is answered with an error."""
    class Failing:
        def ask(self, kind, payload):
            if fail == "raise":
                raise OSError(errno.EPROTONOSUPPORT, os.strerror(errno.EPROTONOSUPPORT))
            if fail == "give no answer":
                return None
            error = errno.ENOENT if fail == "list no socket" else errno.EOPNOTSUPP
            return 2, struct.pack("=IHHIIi", 20, 2, 0, 1, 0, -error)  # NLMSG_ERROR
    return Failing()


# However the diagnostics fail, the tables name the owner; the log says once, at start, which source is used.
@pytest.mark.parametrize("fail", ["raise", "give no answer", "answer with an error", "list no socket"])
def test_the_socket_tables_stand_in_for_diagnostics_that_fail(monkeypatch, caplog, fail):
    monkeypatch.setattr(peer_sockets, "_diagnostics", diagnostics_that(fail))
    monkeypatch.setattr(peer_sockets, "_source", None)
    caplog.set_level(logging.INFO, logger=peer_sockets.logger.name)
    with accepted("127.0.0.1", "127.0.0.1") as sock:
        assert peer_guard.refusal(sock) is None
        with socket.socket() as listening:
            listening.bind(("127.0.0.1", 0))
            listening.listen()
            peer_sockets.choose_source(listening)
            assert peer_guard.refusal(sock) is None
    (line,) = [r.getMessage() for r in caplog.records if r.name == "tavrino_master.peer_sockets"]
    assert line.startswith("The owners of peers' sockets are found in the socket tables")


async def test_an_addin_and_its_kernel_leaving_together_log_no_error(guarded):
    port, log = guarded
    for i in range(10):
        wb = f"pair-{uuid.uuid4().hex[:8]}"
        addin = await Addin.connect(port, wb)
        kernel = await Kernel.connect(port, "kernel", wb)
        await addin.wait_for("sync_custom_functions", timeout=20)
        await asyncio.gather(addin.close(), kernel.close())
    await wait_until(lambda: json.dumps(connections(port)).count("pair-") == 0, 10)
    text = log.read_text()
    assert "Traceback" not in text and "Exception in ASGI application" not in text


def handshake_and_leave(port, path, linger):
    """Asks for a WebSocket connection and leaves without reading the answer: at once, or after `linger`
    seconds, with a plain close or a reset."""
    with socket.create_connection(("127.0.0.1", port), scaled(5)) as s:
        s.sendall((f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                   "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                   "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        if linger is not None:
            time.sleep(linger)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, (1).to_bytes(4, "little") + (0).to_bytes(4, "little"))


# One that has gone before the master checked the owner of its socket is closed with no warning: there is nothing to
# serve. One still there is served, and leaves.
@pytest.mark.parametrize("client_type", ["addin", "ide", "kernel", "inspector"])
async def test_a_client_that_leaves_right_after_its_handshake_logs_its_departure_and_no_error(guarded, client_type):
    port, log = guarded
    start = len(log.read_text())
    ids = []
    for linger in (None, 0.0, 0.005, 0.05):
        ids.append(f"brief-{uuid.uuid4().hex[:8]}")
        await asyncio.to_thread(handshake_and_leave, port, f"/ws/{client_type}/{ids[-1]}", linger)

    def served(text):
        return [i for i in ids if f"Client connected: {client_type}/{i} (" in text]

    def left():
        text = log.read_text()[start:]
        return all(f"Client disconnected: {client_type}/{i}" in text for i in served(text))
    await wait_until(lambda: not any(i in json.dumps(connections(port)) for i in ids) and left(), 10)
    # An error of a departure is logged in the same turn of the master's loop as the departure itself.
    text = log.read_text()[start:]
    lines = text.splitlines()
    assert all(sum(line.endswith(f"Client disconnected: {client_type}/{i}") and " INFO " in line for line in lines)
               == 1 for i in served(text))
    assert not [line for line in lines if any(i in line for i in ids) and " INFO " not in line]
    assert "tavrino_master.peer_guard" not in text
    assert " ERROR " not in text and "Traceback" not in text and "Exception in ASGI application" not in text


@pytest.mark.parametrize("host, url_host", [("127.0.0.1", "127.0.0.1"), ("::1", "[::1]")])
def test_the_kernel_logs_each_failed_attempt(host, url_host):
    port = free_port()
    env = dict(os.environ, PYTHONPATH=ROOT, TAVRINO_SERVER_HOST=host, TAVRINO_KERNEL_STANDBY="0")
    process = subprocess.Popen([sys.executable, "-m", "tavrino_master.python_server", "wb-1", str(port)], cwd=ROOT,
                               env=env, stderr=subprocess.PIPE, text=True)
    try:
        seen = []
        deadline = time.monotonic() + scaled(30)
        while len(seen) < 2 and time.monotonic() < deadline:
            line = process.stderr.readline()
            if not line:
                break
            if "Could not connect to the master" in line:
                seen.append(line)
        assert len(seen) == 2, seen
        assert all(f"ws://{url_host}:{port}/ws/kernel/wb-1 (retrying)" in line for line in seen)
    finally:
        process.kill()
        process.wait()
