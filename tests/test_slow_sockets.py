"""Sends to a socket that does not keep up, in process: nobody waits on it, its messages keep their order, what
waits for it is bounded in bytes and time, and its departure costs what was queued, no more."""
import asyncio
import json
import logging
import socket
import struct

import pytest

import tavrino_master.business_layer.relvane as relvane
from fakes import Frames
from helpers import LOGGER, wait_until
from servers import scaled

ABORT_KEY = "tavrino.abort_transport"


class Held:
    """A socket whose sends wait while it is held; records what went out, in order, and how it was closed."""

    one_at_a_time = False  # each release lets one message through

    def __init__(self, scope=None):
        self.sent, self.closed, self.aborted = [], None, False
        self.gate = asyncio.Event()
        self.gate.set()
        self.scope = scope if scope is not None else {}

    def hold(self):
        self.gate.clear()

    def release(self):
        self.gate.set()

    async def accept(self):
        pass

    async def send_json(self, message):
        await self.gate.wait()
        if self.one_at_a_time:
            self.gate.clear()
        self.sent.append(message)

    async def send_text(self, text):  # only the framework's sockets are sent queued text
        raise AssertionError("a queued dict must go out as a dict")

    async def close(self, code=1000, reason=""):
        self.closed = code


def msg(n, size=0):
    return {"type": "stdout", "n": n, "content": "x" * size}


async def test_sends_never_wait_and_keep_their_order(manager):
    slow, quick = Held(), Held()
    await manager.connect("addin", "slow", slow)
    await manager.connect("addin", "quick", quick)
    slow.hold()
    for n in range(200):
        # each returns at once although the slow socket takes nothing
        await asyncio.wait_for(manager.send_message("addin", "slow", msg(n)), scaled(1))
        await manager.send_message("addin", "quick", msg(n))
    assert slow.sent == [] and [m["n"] for m in quick.sent] == list(range(200))
    slow.release()
    await wait_until(lambda: len(slow.sent) == 200)
    assert [m["n"] for m in slow.sent] == list(range(200))
    # idle again: a send goes out before send_message returns, with no loop turn in between
    await manager.send_message("addin", "slow", msg(200))
    assert slow.sent[-1]["n"] == 200


async def test_a_broadcast_waits_for_no_socket_and_skips_a_failing_one(manager):
    class Broken(Held):
        async def send_json(self, message):
            raise ConnectionResetError("gone")

    stuck, broken, fine = Held(), Broken(), Held()
    for n, sock in enumerate((stuck, broken, fine)):
        await manager.connect("ide", f"ide{n}", sock)
    stuck.hold()
    for n in range(3):
        await asyncio.wait_for(manager.broadcast("ide", msg(n)), scaled(1))
    assert [m["n"] for m in fine.sent] == [0, 1, 2] and stuck.sent == []
    stuck.release()
    await wait_until(lambda: len(stuck.sent) == 3)
    assert [m["n"] for m in stuck.sent] == [0, 1, 2]


async def test_an_error_of_a_send_that_starts_at_once_reaches_the_sender(manager):
    class Broken(Held):
        async def send_json(self, message):
            raise ConnectionResetError("gone")

    await manager.connect("addin", "wb", Broken())
    with pytest.raises(ConnectionResetError):
        await manager.send_message("addin", "wb", msg(0))


@pytest.mark.parametrize("abortable", [True, False], ids=["transport-abort", "close-handshake"])
async def test_a_backlog_over_its_bound_closes_the_client(manager, monkeypatch, caplog, abortable):
    monkeypatch.setattr(relvane, "MAX_CLIENT_BACKLOG", 10_000)
    aborted = []
    sock = Held({ABORT_KEY: lambda: aborted.append(True)} if abortable else {})
    await manager.connect("addin", "wb", sock)
    sock.hold()
    caplog.set_level(logging.WARNING, logger=LOGGER)
    for n in range(30):  # about 30 KB queued behind the first send: over the bound
        await manager.send_message("addin", "wb", msg(n, 1000))
    assert any(r.getMessage().startswith("Closing addin/wb: more than 10000 bytes") for r in caplog.records)
    if abortable:
        assert aborted == [True] and sock.closed is None
    else:
        await wait_until(lambda: sock.closed == 1008)
    # once closed, later messages are dropped quietly, and the unsent ones never go out
    await manager.send_message("addin", "wb", msg(99))
    sock.release()
    for _ in range(10):
        await asyncio.sleep(0)
    assert [m["n"] for m in sock.sent] == []


async def test_a_client_that_takes_nothing_for_the_timeout_is_closed_and_a_slow_one_is_not(manager, monkeypatch,
                                                                                             caplog):
    timeout = scaled(1.0)
    monkeypatch.setattr(relvane, "SLOW_CLIENT_TIMEOUT", timeout)
    caplog.set_level(logging.WARNING, logger=LOGGER)
    stalled, slow = Held({ABORT_KEY: lambda: setattr(stalled, "aborted", True)}), Held()
    slow.scope[ABORT_KEY] = lambda: setattr(slow, "aborted", True)
    await manager.connect("addin", "stalled", stalled)
    await manager.connect("addin", "slow", slow)
    stalled.hold()
    slow.hold()
    for n in range(20):
        await manager.send_message("addin", "stalled", msg(n))
        await manager.send_message("addin", "slow", msg(n))
    # the slow client takes one message every tenth of the timeout: twice the timeout in all, never idle so long
    slow.one_at_a_time = True
    while len(slow.sent) < 20:
        slow.release()
        await asyncio.sleep(timeout / 10)
        assert not slow.aborted
    await wait_until(lambda: stalled.aborted, 10)
    assert [m["n"] for m in slow.sent] == list(range(20)) and stalled.sent == []
    assert any(r.getMessage() == f"Closing addin/stalled: it took no data for {timeout} s while data waited for it"
               for r in caplog.records)


class EndpointSocket(Frames, Held):
    """A client for the endpoint: hands over `frames` one by one, then leaves."""

    def __init__(self, frames):
        super().__init__()
        self.frames = list(frames)
        self.reads = 0
        self.query_params = {}
        self.more = asyncio.Event()
        self.more.set()

    async def receive_text(self):
        await self.more.wait()
        if not self.frames:
            raise relvane.WebSocketDisconnect(1000)
        self.reads += 1
        return self.frames.pop(0)


async def test_a_client_at_its_task_bound_is_still_read_and_its_answers_end_the_waits(manager, monkeypatch):
    monkeypatch.setattr(relvane, "MAX_CLIENT_TASKS", 10)
    gate, leave = asyncio.Event(), asyncio.Event()
    handled = []

    async def blocking(client_id, message):
        handled.append(message["n"])
        await gate.wait()

    monkeypatch.setitem(relvane.MESSAGE_HANDLERS["inspector"], "held", blocking)

    class Staying(EndpointSocket):
        async def receive_text(self):
            while not self.frames and not leave.is_set():
                self.more.clear()
                await self.more.wait()
            return await super().receive_text()

    sock = Staying([f'{{"type": "held", "n": {n}}}' for n in range(50)])
    endpoint = asyncio.ensure_future(relvane.websocket_endpoint(sock, "inspector", "main"))
    await wait_until(lambda: manager.get_connection("inspector", "main") is sock)
    # The master asks the client something while the client's work waits: the answer, read behind 50
    # messages, ends the wait although only 10 of them may be in flight.
    asking = asyncio.ensure_future(manager.send_and_wait_response("inspector", "main", {"type": "question"},
                                                                  scaled(5)))
    await wait_until(lambda: sock.sent and sock.sent[-1]["type"] == "question")
    sock.frames.append(json.dumps({"type": "answer", "request_id": sock.sent[-1]["request_id"]}))
    sock.more.set()
    assert (await asyncio.wait_for(asking, scaled(5)))["type"] == "answer"
    assert sock.reads == 51 and sorted(handled) == list(range(10))
    gate.set()
    await wait_until(lambda: len(handled) == 50)
    assert handled == list(range(50))  # each once, in order
    leave.set()
    sock.more.set()
    await asyncio.wait_for(endpoint, scaled(5))


class Staying(EndpointSocket):
    """An endpoint's client that, its frames handed over, waits for more until it is told to leave."""

    def __init__(self, frames=()):
        super().__init__(frames)
        self.leave = asyncio.Event()

    def give(self, frames):
        self.frames += frames
        self.more.set()

    async def receive_text(self):
        while not self.frames and not self.leave.is_set():
            self.more.clear()
            await self.more.wait()
        return await super().receive_text()

    async def depart(self, endpoint):
        self.leave.set()
        self.more.set()
        await asyncio.wait_for(endpoint, scaled(5))


class Protocol:
    """The host's WebSocket protocol as the outbox and the reading see it: frames written, pings outstanding."""

    open = True
    max_queue = 32

    def __init__(self):
        self.pings, self.written, self.transport = {}, [], self

    def get_write_buffer_size(self):
        return 0

    def is_closing(self):
        return not self.open

    def write_frame_sync(self, fin, opcode, data):
        self.written.append(json.loads(data))


async def test_a_client_past_its_bounds_is_left_unread_not_closed(manager, monkeypatch, caplog):
    """What a client's messages take is bounded in bytes: those handled at a time (MAX_CLIENT_TASK_BYTES) and those
    held behind them (MAX_CLIENT_BACKLOG). Past both, while nothing of the client is awaited, its socket is left
    unread, and the host's WebSocket library, which counts what it reads ahead in messages, reads no further: it
    is slowed, never closed, and each message is handled once, in order, as room comes."""
    monkeypatch.setattr(relvane, "MAX_CLIENT_TASK_BYTES", 2500)
    monkeypatch.setattr(relvane, "MAX_CLIENT_BACKLOG", 10_000)
    gate = asyncio.Event()
    handled = []

    async def blocking(client_id, message):
        handled.append(message["n"])
        await gate.wait()

    monkeypatch.setitem(relvane.MESSAGE_HANDLERS["inspector"], "held", blocking)
    sock = Staying([json.dumps({"type": "held", "n": n, "pad": "x" * 1000}) for n in range(300)])
    protocol = sock.scope["tavrino.frames"] = Protocol()
    caplog.set_level(logging.INFO, logger=LOGGER)
    endpoint = asyncio.ensure_future(relvane.websocket_endpoint(sock, "inspector", "main"))
    await wait_until(lambda: len(handled) == 2)
    await asyncio.sleep(scaled(0.3))
    # two messages of about 1100 bytes in flight, about 10,000 bytes held: the rest is not read
    assert len(handled) == 2 and sock.reads < 15 and sock.closed is None and protocol.max_queue == 1
    gate.set()
    await wait_until(lambda: len(handled) == 300)
    assert handled == list(range(300)) and protocol.max_queue == 32
    await sock.depart(endpoint)
    assert sock.closed is None and [r for r in caplog.records if r.levelno >= logging.WARNING] == []


CALL_KINDS = [("function_execution", "request_id"), ("streaming_function_execution", "request_id"),
              ("python_function_call", "requestId"), ("event_execution", "request_id")]


def refusal_of(kind, rid, text):
    """What the add-in gets for a call of `kind` refused past the bound."""
    error = {"type": "TooManyWaiting", "message": text}
    return {
        "function_execution": {"type": "function_execution_result", "request_id": rid, "status": "error",
                               "error": error, "logs": ""},
        "streaming_function_execution": {"type": "streaming_function_result", "request_id": rid, "error": text,
                                         "done": True},
        "python_function_call": {"kind": "response", "requestId": rid, "ok": False, "error": {"message": text}},
        "event_execution": {"type": "execution_error", "success": False, "error": error, "request_id": rid,
                            "workbook_id": "wb", "module_name": "m", "function_name": "f"},
    }[kind]


@pytest.mark.parametrize("awaited", ["answer", "office-answer", "pong"])
async def test_past_its_bound_an_addin_is_read_on_to_what_is_awaited_and_its_calls_there_end_at_once(
        manager, monkeypatch, awaited):
    """An answer the master awaits, an answer to a kernel's Office.js request, and the keep-alive's pong come
    behind whatever the add-in sent before them: while one is awaited the add-in is read on past its bound, and
    each call read there ends at once with its error answer, never with a close. Its half-sent chunked message
    goes when it leaves."""
    monkeypatch.setattr(relvane, "MAX_CLIENT_TASK_BYTES", 1)  # one message handled at a time
    monkeypatch.setattr(relvane, "MAX_CLIENT_BACKLOG", 2000)
    monkeypatch.setattr(relvane, "on_addin_coonection", idle)
    gate = asyncio.Event()
    handled = []

    async def blocking(client_id, message):
        handled.append(message.get("request_id", message.get("requestId")))
        await gate.wait()

    for kind, _ in CALL_KINDS:
        monkeypatch.setitem(relvane.MESSAGE_HANDLERS["addin"], kind, blocking)
    sock = Staying()
    protocol = sock.scope["tavrino.frames"] = Protocol()
    endpoint = asyncio.ensure_future(relvane.websocket_endpoint(sock, "addin", "wb"))
    await wait_until(lambda: manager.get_connection("addin", "wb") is sock)
    if awaited == "answer":
        asking = asyncio.ensure_future(manager.send_and_wait_response("addin", "wb", {"type": "get_modules_request"},
                                                                      scaled(5)))
        await wait_until(lambda: protocol.written)
        last = {"type": "get_modules_response", "request_id": protocol.written[-1]["request_id"], "modules": {}}
    elif awaited == "office-answer":
        await relvane.handle_kernel_to_addin("wb", {"type": "sys_request", "kind": "request", "method": "GET",
                                                    "requestId": "q1"})
        last = {"type": "excel_response", "kind": "response", "requestId": "q1", "ok": True}
    else:
        protocol.pings[b"ping"] = None
        last = {"type": "log_entry", "messages": []}
    calls = [(kind, f"{kind[0]}{n}") for n in range(40) for kind, _ in [CALL_KINDS[n % 4]]]
    key = dict(CALL_KINDS)
    frames = [json.dumps({"type": "chunk", "chunk_id": "half", "chunk_index": 0, "total_chunks": 2, "data": "{"})]
    frames += [json.dumps({"type": kind, key[kind]: rid, "module_name": "m", "function_name": "f",
                           "callable_id": "c", "args": ["x" * 200]}) for kind, rid in calls]
    frames.append(json.dumps(last))
    read = sock.receive_text

    async def pong_read():  # the pong comes in behind the last frame
        text = await read()
        if text == frames[-1]:
            protocol.pings.clear()
        return text

    sock.receive_text = pong_read
    sock.give(frames)
    await wait_until(lambda: sock.reads == len(frames))
    if awaited == "answer":
        assert (await asyncio.wait_for(asking, scaled(5)))["type"] == "get_modules_response"
    text = "Refused: the workbook sent more calls than the master holds for it (2000 bytes, MAX_CLIENT_BACKLOG)"
    refused = [(kind, rid) for kind, rid in calls if refusal_of(kind, rid, text) in protocol.written]
    assert len(refused) > len(calls) / 2 and {kind for kind, _ in refused} == set(key)
    gate.set()
    await wait_until(lambda: len(handled) + len(refused) == len(calls))
    # each call once: handled, in order, or refused
    assert handled + [rid for _, rid in refused] == [rid for _, rid in calls]
    assert manager._chunk_buffers["wb"] != {}
    await sock.depart(endpoint)
    assert sock.closed is None and manager._chunk_buffers.get("wb", {}) == {}


async def idle(*args):
    pass


@pytest.mark.parametrize("slow", ["kernel", "addin"])
async def test_a_workbook_s_kernel_or_addin_that_takes_slowly_is_slowed_and_never_closed(manager, monkeypatch, caplog,
                                                                                        slow):
    """Calls go to a workbook's kernel as it takes them: while more than CLIENT_HIGH_WATER waits for the kernel's
    socket, or for the add-in's (answers it asked for, which never close it however many), the rest wait in the
    master, and the add-in is slowed in turn, read no further than its bounds; so is the kernel while its output
    waits for the add-in. All goes, in order, as the socket drains. Neither is closed for being slow, and the
    kernel not for taking nothing: the keep-alive alone judges it."""
    monkeypatch.setattr(relvane, "MAX_CLIENT_BACKLOG", 10_000)
    monkeypatch.setattr(relvane, "MAX_CLIENT_TASKS", 4)
    monkeypatch.setattr(relvane, "CLIENT_HIGH_WATER", 3000)
    # The kernel's stall limit is waited out; the add-in's, which holds it, must not pass on a slow machine.
    monkeypatch.setattr(relvane, "SLOW_CLIENT_TIMEOUT", scaled(0.2) if slow == "kernel" else 3600)
    for work in ("on_addin_coonection", "on_kernel_connection"):
        monkeypatch.setattr(relvane, work, idle)
    caplog.set_level(logging.INFO, logger=LOGGER)
    kernel, addin = Staying(), Staying()
    endpoints = [asyncio.ensure_future(relvane.websocket_endpoint(kernel, "kernel", "wb")),
                 asyncio.ensure_future(relvane.websocket_endpoint(addin, "addin", "wb"))]
    await wait_until(lambda: manager.get_connection("addin", "wb") is addin)
    (kernel if slow == "kernel" else addin).hold()
    if slow == "addin":  # answers pile up for it, far beyond MAX_CLIENT_BACKLOG
        for n in range(30):
            await manager.send_message("addin", "wb", msg(n, 1000))
    count = 40
    addin.give([json.dumps({"type": "function_execution", "module_name": "m", "function_name": "f",
                            "args": [n, "x" * 1000], "request_id": f"r{n}"}) for n in range(count)])
    if slow == "addin":
        kernel.give([json.dumps(msg(n, 1000)) for n in range(count)])
    await asyncio.sleep(scaled(0.5))  # past the kernel's stall limit
    calls = lambda: [m["args"][0] for m in kernel.sent if m.get("type") == "custom_function_call"]  # noqa: E731
    assert len(calls()) < 5 and addin.reads < count and kernel.closed is None and addin.closed is None
    assert kernel.reads < count, kernel.reads
    kernel.release()
    addin.release()
    await wait_until(lambda: len(calls()) == count)
    assert calls() == list(range(count))  # in order
    if slow == "addin":
        await wait_until(lambda: len(addin.sent) >= 30 + count + 1)
        assert [m["n"] for m in addin.sent if m["type"] == "stdout"] == list(range(30)) + list(range(count))
    assert not [r.getMessage() for r in caplog.records if r.getMessage().startswith("Closing")]
    await addin.depart(endpoints[1])
    await kernel.depart(endpoints[0])


async def test_a_departure_costs_what_was_queued_and_leaves_nothing_behind(manager, monkeypatch):
    monkeypatch.setattr(relvane, "MAX_CLIENT_BACKLOG", 1 << 40)
    sock = EndpointSocket([])
    sock.more.clear()  # the client says nothing until it leaves
    endpoint = asyncio.ensure_future(relvane.websocket_endpoint(sock, "inspector", "main"))
    await wait_until(lambda: manager.get_connection("inspector", "main") is sock)
    sock.hold()
    for n in range(100_000):
        await manager.send_message("inspector", "main", msg(n))
    loop = asyncio.get_running_loop()
    began = loop.time()
    sock.more.set()  # now it leaves
    await asyncio.wait_for(endpoint, scaled(5))
    assert loop.time() - began < scaled(2)
    assert manager.get_connection("inspector", "main") is None
    sock.release()
    for _ in range(10):
        await asyncio.sleep(0)
    assert [m["type"] for m in sock.sent] == ["ping"]  # the queued messages were dropped, not sent late


def value(rid, n):
    return {"type": "streaming_function_result", "request_id": rid, "result": {"type": "Int", "value": n},
            "done": False}


async def test_stream_values_waiting_for_a_slow_socket_give_way_to_newer_ones(manager):
    sock = Held()
    await manager.connect("addin", "wb", sock)

    async def send(*messages):  # as the workbook's kernel sends them
        for message in messages:
            await relvane.handle_kernel_transfert("wb", message)

    def out():
        return [(m["request_id"], m["result"]["value"]) if "result" in m else (m.get("request_id"), m["type"])
                for m in sock.sent]

    await send(*(value("a", n) for n in range(3)))  # a socket that keeps up gets every value
    assert out() == [("a", 0), ("a", 1), ("a", 2)]
    sock.sent.clear()
    sock.hold()
    end_b = {"type": "streaming_function_result", "request_id": "b", "error": "ValueError: x", "done": True}
    end_c = {"type": "streaming_function_result", "request_id": "c", "done": True}
    await send(value("b", 0),  # b's first value, being sent: never touched
               value("b", 1), value("c", 0), msg(0), value("b", 2), value("c", 1), value("c", 2), value("a", 3),
               end_c, value("b", 3), value("b", 4), end_b, value("a", 4))
    sock.release()
    await wait_until(lambda: len(sock.sent) == 8)
    # each stream's first value, its end and every other message stay in order; a newer value takes the
    # waiting one's place
    assert out() == [("b", 0), ("b", 4), ("c", 0), (None, "stdout"), ("c", 2), ("a", 4), ("c", "streaming_function_result"),
                     ("b", "streaming_function_result")]
    await send(value("a", 5), value("a", 6))  # nothing waits: every value again
    assert out()[-2:] == [("a", 5), ("a", 6)]


@pytest.mark.parametrize("length, arrive", [(256, [0, 4]), (257, [0, 1, 2, 3, 4])], ids=["256", "257"])
async def test_only_a_stream_whose_id_has_at_most_256_characters_gives_way(manager, length, arrive):
    """A socket remembers a stream by its id: a longer one takes the plain road, its values all kept."""
    sock = Held()
    await manager.connect("addin", "wb", sock)
    sock.hold()
    rid = "i" * length
    for n in range(5):  # the first is being sent; the others wait
        await relvane.handle_kernel_transfert("wb", value(rid, n))
    sock.release()
    await wait_until(lambda: sock.sent and sock.sent[-1]["result"]["value"] == 4)
    assert [m["result"]["value"] for m in sock.sent] == arrive


async def test_many_streams_of_two_workbooks_under_the_same_ids_each_rise_from_their_first_to_their_last_value(
        manager):
    """An IDE that is behind gets every workbook's streams: more of them than a socket's bookkeeping holds, and
    the same request ids in both workbooks. Each stream still arrives from its first value, only rising, and
    ends on its last value and then its end."""
    ide = Held()
    await manager.connect("ide", "ide", ide)
    ide.hold()

    def value_of(wb, rid, n):
        return {"type": "streaming_function_result", "request_id": rid, "done": False,
                "result": {"type": "String", "value": f"{wb}/{rid}/{n}"}}

    last = 300
    fast = [f"f{k}" for k in range(10)]
    started = 0
    for n in range(last + 1):
        for wb in ("wb1", "wb2"):
            for rid in fast:
                await relvane.handle_kernel_transfert(wb, value_of(wb, rid, n))
        for _ in range(20):  # streams that start, send one value and stay open
            await relvane.handle_kernel_transfert("wb1", value_of("wb1", f"s{started}", 0))
            started += 1
    for wb in ("wb1", "wb2"):
        for rid in fast:
            await relvane.handle_kernel_transfert(wb, {"type": "streaming_function_result", "request_id": rid,
                                                       "done": True})
    ide.release()
    await wait_until(lambda: sum(1 for m in ide.sent if m.get("done")) == 2 * len(fast), 30)

    seen, ends = {}, {}
    for at, m in enumerate(ide.sent):
        if "result" in m:
            wb, rid, n = m["result"]["value"].split("/")
            seen.setdefault((wb, rid), []).append((int(n), at))
        else:  # an end names no workbook
            ends.setdefault(m["request_id"], []).append(at)
    assert len(seen) == 2 * len(fast) + started
    for (wb, rid), arrived in seen.items():
        values = [n for n, _ in arrived]
        assert values[0] == 0 and all(a < b for a, b in zip(values, values[1:])), (wb, rid, values)
        if rid in fast:
            assert values[-1] == last and arrived[-1][1] < min(ends[rid]), (wb, rid, values)
    assert sorted(ends) == sorted(fast) and all(len(at) == 2 for at in ends.values())


# What a socket remembers of its streams is bounded twice: at most 4096 unended streams, and at most 128 Ki
# characters of their ids. At either bound it forgets them all, and with them their waiting values' places.
@pytest.mark.parametrize("rid_of, fill", [
    (lambda k: f"s{k}", 4095),  # short ids: the count is reached first, with the stream "a" in the table
    (lambda k: f"{k:0256d}", (128 * 1024 - len("a")) // 256),  # ids of 256 characters: the characters first
], ids=["4096-streams", "128Ki-id-characters"])
async def test_a_socket_full_of_streams_forgets_them_and_a_stream_s_next_value_waits_beside_the_last(manager, rid_of,
                                                                                                     fill):
    sock = Held()
    await manager.connect("addin", "wb", sock)
    sock.hold()
    send = lambda message: relvane.handle_kernel_transfert("wb", message)  # noqa: E731
    await send(value("a", 0))  # being sent while the socket is held
    await send(value("a", 1))  # waits
    for k in range(fill):  # streams that start and stay open: the table is full
        await send(value(rid_of(k), 0))
    await send(value("a", 2))  # still known: it takes the waiting one's place
    await send(value(rid_of(fill), 0))  # one more: the table forgets every stream
    await send(value("a", 3))  # a first value again: it waits beside the one before it
    await manager.send_message("addin", "wb", msg(0))  # the last in the queue
    sock.release()
    await wait_until(lambda: sock.sent and sock.sent[-1]["type"] == "stdout")
    assert [m["result"]["value"] for m in sock.sent if m.get("request_id") == "a"] == [0, 2, 3]


class Lost:
    """The host's protocol of a connection that the system has lost or the master has dropped, as it is until a
    later turn of the loop tells it: still open, while its transport takes no more."""

    open = True

    def __init__(self, transport):
        self.transport = transport

    def write_frame_sync(self, fin, opcode, data):
        self.transport.write(data)

    async def drain(self):
        pass


class Behind:
    """A transport that holds more than a turn's worth: every message queues for the socket's writer."""

    def __init__(self, transport):
        self.real = transport

    def get_write_buffer_size(self):
        return 100_000

    def is_closing(self):
        return self.real.is_closing()

    def write(self, data):
        self.real.write(data)


@pytest.mark.parametrize("how", ["closing", "dropped", "reset-while-queued"])
async def test_a_message_to_a_connection_whose_close_has_begun_is_dropped_quietly(manager, caplog, how):
    """The host's connection once a close has begun from either side: its protocol is no longer open, and the
    framework's send would wait for the close to end and then fail; or once the connection is lost, as the
    transport knows at once and the protocol a turn later: every write to the transport meanwhile would cost a
    warning of asyncio's."""
    from websockets.exceptions import ConnectionClosedOK
    from websockets.frames import Close

    class Closing(Held):
        async def send_json(self, message):
            await asyncio.sleep(0)
            raise ConnectionClosedOK(Close(1000, ""), Close(1000, ""), True)

    class Protocol:
        open = False

    with socket.create_server(("127.0.0.1", 0)) as server:
        theirs = socket.create_connection(server.getsockname())
        ours, _ = server.accept()
    transport, _ = await asyncio.get_running_loop().connect_accepted_socket(asyncio.Protocol, ours)
    if how == "closing":
        frames = Protocol()
    elif how == "dropped":
        transport.abort()
        frames = Lost(transport)
    else:  # the peer resets the connection: the first write of the writer's turn finds it
        theirs.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        frames = Lost(Behind(transport))
    theirs.close()
    sock = Closing({"tavrino.frames": frames})
    await manager.connect("addin", "wb", sock)
    caplog.set_level(logging.WARNING)
    for n in range(20):
        await manager.send_message("addin", "wb", msg(n))
    for _ in range(10):
        await asyncio.sleep(0)
    transport.abort()
    assert [r.getMessage() for r in caplog.records] == []


async def test_a_kernel_batch_s_elements_count_against_the_bound(manager, monkeypatch):
    monkeypatch.setattr(relvane, "MAX_CLIENT_TASKS", 10)
    gate, leave = asyncio.Event(), asyncio.Event()
    handled = []

    async def blocking(client_id, message):
        handled.append(message["n"])
        await gate.wait()

    monkeypatch.setitem(relvane.MESSAGE_HANDLERS["kernel"], "held", blocking)
    monkeypatch.setitem(relvane.MESSAGE_HANDLERS["inspector"], "batch", relvane.handle_kernel_batch)

    class OneBatch(EndpointSocket):
        async def receive_text(self):
            if self.reads:
                await leave.wait()
            return await super().receive_text()

    sock = OneBatch([json.dumps({"type": "batch", "messages": [{"type": "held", "n": n} for n in range(50)]})])
    endpoint = asyncio.ensure_future(relvane.websocket_endpoint(sock, "inspector", "main"))
    await wait_until(lambda: len(handled) >= 9)
    for _ in range(20):
        await asyncio.sleep(0)
    assert len(handled) < 10  # with the batch's own task, the bound
    gate.set()
    await wait_until(lambda: len(handled) == 50)
    assert handled == list(range(50))  # in order
    leave.set()
    await asyncio.wait_for(endpoint, scaled(5))
