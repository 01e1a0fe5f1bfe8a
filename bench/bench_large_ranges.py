"""What the releases of a large range cost: another workbook's calls, and the
same workbook's own next call, while they are on their way.

Run from the repository root (after a build):

    /usr/bin/python3 bench/bench_large_ranges.py [--rows 2000 20000 100000] [--rounds 3]

One master (the host program at its default log level) with the real kernel
programs it starts, and two workbooks, each add-in in a process of its own:

- workbook A calls a function on a range of N rows (10 columns; fewer for
  very long ranges, so the call stays within the master's frame limit). Once
  its answer has come, the kernel releases the N + 1 row and range objects:
  N + 1 "DEL" requests, which A answers as an add-in does. A makes its next
  call the moment the range call is answered ("own next call"), and the
  run ends once every release has arrived;
- workbook B meanwhile calls an echo function every 100 ms; the figure is
  the slowest of its calls made from the moment A's range call is answered
  until every release has arrived (at least a second), so the range's own
  travel to the kernel is not counted.

"no range" is the same run with a plain argument in place of the range,
measured in the same rounds, which
take turns size by size so that load from elsewhere falls on all alike.
Every call is checked to be answered with success, and every released id
to come once. A run whose releases have not all arrived within --bound
seconds is reported as bounded, with what it had seen by then.
"""
import argparse
import asyncio
import json
import multiprocessing
import os
import statistics
import sys
import tempfile
import time
import urllib.request
import uuid

import websockets

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, ROOT)
sys.path.insert(0, os.path.join(ROOT, "tests"))
from servers import free_port, running  # noqa: E402

MODULE = "bench_ranges"
SOURCE = ("def rows(table):\n    return len(table)\n"
          "def echo(x):\n    return x\n")
TABLE_ID, FIRST_ROW_ID = 1, 100
ECHO_EVERY = 0.1
MIN_WINDOW = 1.0
MAX_CELLS = 200_000  # about 8 MB of JSON text


def cell(value):
    return {"type": "Int", "value": value, "isSpec": False}


def range_argument(rows):
    cols = max(1, min(10, MAX_CELLS // rows))
    return cols, {"type": "Array", "id": TABLE_ID, "isSpec": False, "value": [
        {"type": "Array", "id": FIRST_ROW_ID + r, "isSpec": False, "value": [cell(c) for c in range(cols)]}
        for r in range(rows)]}


class AddIn:
    """One workbook's add-in: answers the master's requests and the kernel's, and times its calls."""

    def __init__(self, ws, workbook):
        self.ws, self.workbook = ws, workbook
        self.waiting = {}  # request id -> future of its result
        self.released = []
        self.new_release = asyncio.Event()

    async def loop(self):
        answers = {
            "get_modules_request": lambda: {"type": "get_modules_response", "modules": {MODULE: SOURCE}},
            "get_functions_request": lambda: {"type": "get_functions_response", "functions": []},
            "get_packages_request": lambda: {"type": "get_packages_response", "packages": [], "python_paths": []},
            "get_events_request": lambda: {"type": "get_event_config_response"},
        }
        async for frame in self.ws:
            message = json.loads(frame)
            kind = message.get("type")
            if kind in answers:
                await self.ws.send(json.dumps(dict(answers[kind](), request_id=message["request_id"])))
            elif kind == "sys_request" and message.get("kind") == "request":
                if message.get("method") == "DEL":
                    self.released.append(message.get("caller"))
                    self.new_release.set()
                await self.ws.send(json.dumps({"type": "excel_response", "kind": "response", "ok": True,
                                               "requestId": message.get("requestId")}))
            elif kind == "batch_results":
                for result in message["results"]:
                    self.finished(result)
            elif kind == "function_execution_result":
                self.finished(message)

    def finished(self, result):
        future = self.waiting.pop(result.get("request_id"), None)
        if future is not None and not future.done():
            future.set_result(result)

    async def start_call(self, function, arg):
        rid = uuid.uuid4().hex
        future = asyncio.get_running_loop().create_future()
        self.waiting[rid] = future
        await self.ws.send(json.dumps({"type": "function_execution", "module_name": MODULE, "function_name": function,
                                       "args": [arg], "request_id": rid}))
        return future

    async def call(self, function, arg, bound, when=False):
        """Seconds until the answer (with `when`: and when the call was made, on the system's
        monotonic clock, which every process shares); fails unless it is a success."""
        start = time.monotonic()
        result = await asyncio.wait_for(await self.start_call(function, arg), bound)
        if result.get("status") != "success":
            raise RuntimeError(f"{function} answered {result}")
        return (start, time.monotonic() - start) if when else time.monotonic() - start


async def connected(port, workbook):
    ws = await websockets.connect(f"ws://127.0.0.1:{port}/ws/addin/{workbook}", max_queue=None, max_size=None)
    addin = AddIn(ws, workbook)
    task = asyncio.create_task(addin.loop())
    # the kernel program is started by the master; the first success says it is in
    deadline = time.monotonic() + 60
    while True:
        try:
            await addin.call("echo", cell(0), 2)
            return addin, task
        except (asyncio.TimeoutError, RuntimeError):
            if time.monotonic() > deadline:
                raise


async def ranges_side(conn, port, workbook, bound):
    """Workbook A: ("range", rows) -> its figures."""
    addin, _ = await connected(port, workbook)
    conn.send("ready")
    loop = asyncio.get_running_loop()
    while (order := await loop.run_in_executor(None, conn.recv)) is not None:
        rows = order
        addin.released.clear()
        if rows:
            cols, arg = range_argument(rows)
            expected = {TABLE_ID, *range(FIRST_ROW_ID, FIRST_ROW_ID + rows)}
        else:
            cols, arg, expected = 0, cell(1), set()
        start = time.monotonic()
        figures = {"cols": cols, "call": await addin.call("rows" if rows else "echo", arg, bound)}
        answered = figures["answered"] = time.monotonic()
        figures["own"] = await addin.call("echo", cell(2), bound)
        while len(addin.released) < len(expected) and time.monotonic() - answered < bound:
            addin.new_release.clear()
            try:
                await asyncio.wait_for(addin.new_release.wait(), 1)
            except asyncio.TimeoutError:
                pass
        figures["releases"] = time.monotonic() - answered
        figures["total"] = time.monotonic() - start
        figures["released"] = len(addin.released)
        figures["bounded"] = len(addin.released) < len(expected)
        if set(addin.released) - expected or len(set(addin.released)) != len(addin.released):
            raise RuntimeError("an id was released that the call did not carry, or twice")
        conn.send(figures)
    conn.send("closed")


async def echo_side(conn, port, workbook, bound):
    """Workbook B: "go" starts an echo call every 100 ms, "stop" ends them -> every call's seconds."""
    addin, _ = await connected(port, workbook)
    conn.send("ready")
    loop = asyncio.get_running_loop()
    while (order := await loop.run_in_executor(None, conn.recv)) is not None:
        stop = loop.run_in_executor(None, conn.recv)
        calls = []
        serial = 0
        while not stop.done():
            serial += 1
            calls.append(asyncio.create_task(addin.call("echo", cell(serial), bound, when=True)))
            await asyncio.wait([stop], timeout=ECHO_EVERY)
        conn.send(await asyncio.gather(*calls))
    conn.send("closed")


def side_process(side, conn, *args):
    asyncio.run(side(conn, *args))


def expect(conn, what, timeout):
    if not conn.poll(timeout):
        raise RuntimeError(f"a workbook process did not report {what}")
    return conn.recv()


def one_run(ranges, echoes, rows, bound):
    echoes.send("go")
    time.sleep(0.2)  # a few echo calls before the range
    ranges.send(rows)
    figures = expect(ranges, "its figures", 4 * bound)
    end = figures["answered"] + max(figures["releases"], MIN_WINDOW)
    time.sleep(max(0.0, end - time.monotonic()))
    echoes.send("stop")
    times = [t for begun, t in expect(echoes, "its calls", 2 * bound) if figures["answered"] <= begun <= end]
    figures["other"] = max(times)
    figures["other_calls"] = len(times)
    return figures


def spread(values, digits=3):
    return "{:.{d}f} / {:.{d}f} / {:.{d}f}".format(min(values), statistics.median(values), max(values), d=digits)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--rows", type=int, nargs="+", default=[2000, 20000, 100000])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--bound", type=float, default=120.0,
                        help="seconds a call, or the releases of one range, may take before the run is cut")
    args = parser.parse_args()
    sizes = [0, *args.rows]
    context = multiprocessing.get_context("fork")
    with tempfile.TemporaryDirectory() as home:
        port = free_port()
        argv = [sys.executable, "-m", "tavrino_master", "--host", "127.0.0.1", "--port", str(port)]
        env = {"HOME": home, "TAVRINO_KERNEL_STANDBY": "0"}
        os.environ.pop("TAVRINO_LOG_LEVEL", None)  # the master at its default level
        log_path = os.path.join(home, "master.log")
        with open(log_path, "wb") as log, running(argv, port, env=env, stderr=log) as proc:
            pipes, procs = [], []
            for side, name in ((ranges_side, "bench-ranges-a"), (echo_side, "bench-ranges-b")):
                ours, theirs = context.Pipe()
                p = context.Process(target=side_process, args=(side, theirs, port, name, args.bound), daemon=True)
                p.start()
                pipes.append(ours)
                procs.append(p)
            ranges, echoes = pipes
            for conn in pipes:
                if expect(conn, "ready", 120) != "ready":
                    raise RuntimeError("a workbook did not start")
            with urllib.request.urlopen(f"http://127.0.0.1:{port}/connections", timeout=10) as resp:
                print("connected:", json.load(resp))
            one_run(ranges, echoes, 0, args.bound)  # warm-up
            figures = {rows: [] for rows in sizes}
            for number in range(args.rounds):
                for rows in sizes:
                    run = one_run(ranges, echoes, rows, args.bound)
                    figures[rows].append(run)
                    print(f"round {number + 1}, {rows or 'no range'} rows: own next call {run['own']:.3f} s, "
                          f"other's slowest {run['other']:.3f} s ({run['other_calls']} calls), "
                          f"range call {run['call']:.3f} s, releases {run['releases']:.2f} s "
                          f"({run['released']} arrived{', BOUNDED' if run['bounded'] else ''})", flush=True)
            for conn in pipes:
                conn.send(None)
                expect(conn, "closed", 30)
            for p in procs:
                p.join(10)
        print(f"\nmaster at its default log level, {args.rounds} interleaved rounds; "
              "seconds min / median / max over rounds")
        base = figures[0]
        print(f"  {'range':<22} {'own next call':>24} {'other slowest':>24} {'releases':>24}")
        for rows in sizes:
            runs = figures[rows]
            label = "no range" if not rows else f"{rows} x {runs[0]['cols']}"
            if any(r["bounded"] for r in runs):
                label += " (bounded)"
            print(f"  {label:<22} {spread([r['own'] for r in runs]):>24} {spread([r['other'] for r in runs]):>24} "
                  f"{spread([r['releases'] for r in runs], 2):>24}")
        print("  ratios against no range in the same round (min / median / max):")
        for rows in args.rows:
            own = [r["own"] / b["own"] for r, b in zip(figures[rows], base)]
            other = [r["other"] / b["other"] for r, b in zip(figures[rows], base)]
            print(f"    {rows:>7} rows: own next call {spread(own, 1)}, other's slowest {spread(other, 1)}")
        if 20000 in figures:
            own = statistics.median(r["own"] for r in figures[20000])
            other = statistics.median(r["other"] for r in figures[20000])
            print(f"  goals at 20000 rows: other's slowest < 0.4 s (median {other:.3f}), "
                  f"own next call < 1 s (median {own:.3f})")


if __name__ == "__main__":
    main()
