"""Many calls with large range arguments: a workbook whose cells take a column
of a few thousand rows, recalculated as it opens or once its kernel is ready.

Run from the repository root (after a build), optionally beside another built
tree of the project (the tree before a change) for a before/after table:

    /usr/bin/python3 bench/bench_large_calls.py [--before /path/to/other/tree] [--rounds 3]

Each run starts a master of its tree (the host program at its default log
level, with the real kernel program it starts) and one add-in, which answers
the master's four connect questions and counts what comes back. The add-in
writes every call's frame at once, as a page's socket buffers what it is
given: answers it sends later travel behind them. Scenarios:

- open, 2,000 x 1,000 rows: 2,000 calls, each with a 1,000-row column (about
  110 KB of JSON), written as the socket opens;
- ready, 2,000 x 1,000 rows: the same once "sync_custom_functions" has come;
- open, 500 x 2,100 rows: 500 calls of about 230 KB as the socket opens.

A run ends when every call has its answer, the add-in is closed, or nothing
has come for --quiet seconds. Per run: calls answered with a result, with an
error, never answered; closes of the add-in; kernel closes (the master's
"Closing kernel/" lines, and "kernel_disconnected" notices the add-in got);
seconds to the last answer; the master's peak memory (VmHWM) and its memory
once the add-in has left and the master has settled (VmRSS). Runs of the two
trees take turns, scenario by scenario, in every round; the table gives
min / median / max over rounds.
"""
import argparse
import asyncio
import json
import os
import statistics
import struct
import sys
import tempfile
import time

import websockets

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests"))
from servers import free_port, running  # noqa: E402

MODULE = "bench_calls"
SOURCE = "def count(rows):\n    return len(rows)\n"
SCENARIOS = {
    "open-2000x1000": ("open", 2000, 1000),
    "ready-2000x1000": ("ready", 2000, 1000),
    "open-500x2100": ("open", 500, 2100),
}
SETTLE = 5.0  # seconds the master is given to settle once the add-in has left


def master(tree, port, home, log):
    """The host program of `tree`, run from that tree (python -m puts the working directory first)."""
    argv = ["/usr/bin/python3", "-m", "tavrino_master", "--host", "127.0.0.1", "--port", str(port)]
    return running(argv, port, env={"HOME": home, "TAVRINO_KERNEL_STANDBY": "0", "PYTHONPATH": tree}, stderr=log,
                   cwd=tree)


def range_text(rows, first_id):
    """A column of `rows` cells as the add-in sends it."""
    cells = ", ".join('{"type": "Array", "id": %d, "isSpec": false, "value": [{"type": "Float", "value": %d.5, '
                      '"isSpec": false}]}' % (first_id + 1 + r, r) for r in range(rows))
    return '{"type": "Array", "id": %d, "isSpec": false, "value": [%s]}' % (first_id, cells)


def client_frame(text):
    """A client's masked text frame, under the zero mask (the payload unchanged)."""
    data = text.encode()
    n = len(data)
    if n < 126:
        head = struct.pack("!BB", 0x81, 0x80 | n)
    elif n < 1 << 16:
        head = struct.pack("!BBH", 0x81, 0x80 | 126, n)
    else:
        head = struct.pack("!BBQ", 0x81, 0x80 | 127, n)
    return head + b"\0\0\0\0" + data


def call_frames(calls, rows):
    frames = []
    for i in range(calls):
        arg = range_text(rows, 1 + i * (rows + 1))
        frames.append(client_frame('{"type": "function_execution", "module_name": "%s", "function_name": "count", '
                                   '"args": [%s], "request_id": "r%d"}' % (MODULE, arg, i)))
    return b"".join(frames)


def memory(pid, field):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) * 1024
    except OSError:
        pass
    return 0


class AddIn:
    def __init__(self, ws, calls):
        self.ws = ws
        self.calls = calls
        self.outcome = {}  # request id -> "result" or "error"
        self.kernel_notices = 0
        self.ready = asyncio.Event()
        self.last = time.monotonic()
        self.last_answer = None

    def answered(self, message):
        rid = message.get("request_id")
        if rid in self.outcome or not isinstance(rid, str):
            return
        self.outcome[rid] = "result" if message.get("status") == "success" else "error"
        self.last_answer = time.monotonic()

    async def read(self):
        answers = {
            "get_modules_request": lambda: {"type": "get_modules_response", "modules": {MODULE: SOURCE}},
            "get_functions_request": lambda: {"type": "get_functions_response", "functions": [
                {"module": MODULE, "function": "count", "excel_name": "COUNT"}]},
            "get_packages_request": lambda: {"type": "get_packages_response", "packages": [], "python_paths": []},
            "get_events_request": lambda: {"type": "get_events_response"},
        }
        async for frame in self.ws:
            self.last = time.monotonic()
            if frame.startswith('{"type": "sys_request"'):
                continue  # the kernel's releases of the ranges: nothing to answer
            message = json.loads(frame)
            kind = message.get("type")
            if kind in answers:
                await self.ws.send(json.dumps(dict(answers[kind](), request_id=message["request_id"])))
            elif kind == "batch_results":
                for result in message["results"]:
                    self.answered(result)
            elif kind == "function_execution_result":
                self.answered(message)
            elif kind == "sync_custom_functions":
                self.ready.set()
            elif kind == "kernel_disconnected":
                self.kernel_notices += 1


async def one_run(tree, scenario, quiet, frames):
    when, calls, rows = SCENARIOS[scenario]
    with tempfile.TemporaryDirectory() as home:
        port = free_port()
        log_path = os.path.join(home, "master.log")
        with open(log_path, "wb") as log, master(tree, port, home, log) as proc:
            base = memory(proc.pid, "VmRSS")
            ws = await websockets.connect(f"ws://127.0.0.1:{port}/ws/addin/bench-book", max_size=None,
                                          max_queue=None, ping_interval=None, compression=None)
            addin = AddIn(ws, calls)
            if when == "open":
                ws.transport.write(frames)  # before the reader has run: the answers go behind
            reader = asyncio.create_task(addin.read())
            start = time.monotonic()
            if when == "ready":
                await asyncio.wait_for(addin.ready.wait(), 120)
                start = time.monotonic()
                ws.transport.write(frames)
            while (len(addin.outcome) < calls and not reader.done()
                   and time.monotonic() - max(addin.last, start) < quiet):
                await asyncio.sleep(0.2)
            closed = ws.close_code if reader.done() or ws.closed else None
            peak = memory(proc.pid, "VmHWM")
            await ws.close()
            reader.cancel()
            await asyncio.gather(reader, return_exceptions=True)
            time.sleep(SETTLE)
            settled = memory(proc.pid, "VmRSS")
        with open(log_path, errors="replace") as f:
            kernel_closes = sum(1 for line in f if "Closing kernel/" in line)
    values = list(addin.outcome.values())
    return {
        "result": values.count("result"), "error": values.count("error"), "never": calls - len(values),
        "addin_closes": 0 if closed is None else 1, "close_code": closed,
        "kernel_closes": kernel_closes, "kernel_notices": addin.kernel_notices,
        "last": (addin.last_answer - start) if addin.last_answer else float("nan"),
        "base": base, "peak": peak, "settled": settled,
    }


def spread(values, digits=0):
    values = [v for v in values if v == v]
    if not values:
        return "-"
    return "{:.{d}f} / {:.{d}f} / {:.{d}f}".format(min(values), statistics.median(values), max(values), d=digits)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--before", help="another built tree of the project, run beside this one")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--scenarios", nargs="+", default=list(SCENARIOS), choices=list(SCENARIOS))
    parser.add_argument("--quiet", type=float, default=30.0,
                        help="seconds without any message after which a run counts what it has")
    args = parser.parse_args()
    os.environ.pop("TAVRINO_LOG_LEVEL", None)  # the masters at their default level
    trees = [("after", ROOT)] + ([("before", os.path.abspath(args.before))] if args.before else [])
    frames = {s: call_frames(SCENARIOS[s][1], SCENARIOS[s][2]) for s in args.scenarios}
    figures = {(s, name): [] for s in args.scenarios for name, _ in trees}
    for number in range(args.rounds):
        for scenario in args.scenarios:
            order = trees if number % 2 == 0 else trees[::-1]
            for name, tree in order:
                run = asyncio.run(one_run(tree, scenario, args.quiet, frames[scenario]))
                figures[scenario, name].append(run)
                print(f"round {number + 1} {scenario} {name}: {run['result']} results, {run['error']} errors, "
                      f"{run['never']} never answered, add-in closed: {run['close_code']}, kernel closes "
                      f"{run['kernel_closes']} ({run['kernel_notices']} notices), last answer {run['last']:.1f} s, "
                      f"memory {run['base'] >> 20} -> peak {run['peak'] >> 20}, settled {run['settled'] >> 20} MiB",
                      flush=True)
    print(f"\n{args.rounds} interleaved rounds; min / median / max over rounds; memory in MiB")
    columns = [("result", "answered: result", 0), ("error", "answered: error", 0), ("never", "never answered", 0),
               ("addin_closes", "add-in closes", 0), ("kernel_closes", "kernel closes", 0),
               ("last", "s to last answer", 1), ("peak", "master peak", 0), ("settled", "master settled", 0)]
    for scenario in args.scenarios:
        print(f"\n{scenario}")
        for key, label, digits in columns:
            cells = []
            for name, _ in trees:
                runs = figures[scenario, name]
                values = [r[key] / (1 << 20) if key in ("peak", "settled") else r[key] for r in runs]
                cells.append(f"{name}: {spread(values, digits):>22}")
            print(f"  {label:<18} " + "   ".join(cells))


if __name__ == "__main__":
    main()
