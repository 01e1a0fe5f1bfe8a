"""A large range's releases, relayed through the real host from the real
kernel program, leave room for another workbook's calls."""
import asyncio
import re
import uuid

from e2e_clients import connections
from helpers import wait_until
from servers import master_with_log, scaled
from test_kernel_program_e2e import KERNELS_ON, OfficeBook, wire

ROWS = 20_000
MODULE = {"ranges": "def rows(table):\n    return len(table)\ndef echo(x):\n    return x\n"}
# The master's dispatch line of each message, in the order it takes them in.
RECEIVED = re.compile(r"\[TIMING\] Received from (\w+): type=(\w+), request_id=(\S+)")


async def workbook(port, prefix):
    wb = prefix + uuid.uuid4().hex[:12]
    addin = await OfficeBook.connect(port, wb, modules=dict(MODULE))
    await wait_until(lambda: wb in connections(port).get("kernel", []), 30)
    await addin.wait_for("sync_custom_functions", timeout=30)
    return addin


async def test_another_workbook_is_answered_while_a_large_ranges_releases_are_relayed(tmp_path):
    # The add-in here is a Python client that handles each release before it reads on, and so answers a ping
    # only as fast as the machine runs it: the keep-alive is stretched as the waits are (liveness at the
    # users' default has tests of its own).
    env = dict(KERNELS_ON, TAVRINO_LOG_LEVEL="DEBUG", TAVRINO_PING_INTERVAL=str(scaled(20)))
    with master_with_log(tmp_path, env=env) as (port, log):
        ranges, other = await workbook(port, "lr-a-"), await workbook(port, "lr-b-")
        table = {"type": "Array", "id": 1, "isSpec": False, "value": [
            {"type": "Array", "id": 10 + r, "isSpec": False, "value": [wire("Int", r)]} for r in range(ROWS)]}
        answered = 0
        stop = asyncio.Event()

        async def call_on():
            # the other workbook calls again as soon as it has its answer
            nonlocal answered
            while not stop.is_set():
                await other.send({"type": "function_execution", "module_name": "ranges", "function_name": "echo",
                                  "args": [wire("Int", answered)], "request_id": f"other-{answered}"})
                await other.wait_for("function_execution_result", answered + 1, timeout=30)
                answered += 1

        caller = asyncio.create_task(call_on())
        await wait_until(lambda: answered >= 3, 30)
        answer = await ranges.call("rows", table, module="ranges", timeout=60)
        assert answer["status"] == "success" and answer["result"] == wire("Int", ROWS)
        await wait_until(lambda: len(ranges.released()) == ROWS + 1 or ranges.closed.is_set(), 60)
        assert not ranges.closed.is_set(), f"the add-in was closed after {len(ranges.released())} releases"
        stop.set()
        await asyncio.wait_for(caller, scaled(60))
        assert sorted(ranges.released()) == [1, *range(10, 10 + ROWS)]  # each released once
        assert all(m["status"] == "success" for m in other.of_type("function_execution_result"))
        await ranges.close()
        await other.close()
    with open(log, encoding="utf-8", errors="replace") as f:
        taken = [m.groups() for m in map(RECEIVED.search, f) if m]
    releases = [i for i, (client, kind, _) in enumerate(taken) if (client, kind) == ("kernel", "sys_request")]
    assert len(releases) == ROWS + 1
    # The other workbook's calls the master took in between the first release and the last: a slice
    # of a batch per turn leaves room for a call every few slices, where thousands of releases taken
    # in one turn would let it in only between the kernel's frames.
    between = [rid for client, kind, rid in taken[releases[0]:releases[-1]]
               if client == "addin" and kind == "function_execution" and rid.startswith("other-")]
    assert len(between) >= 6, f"{len(between)} of {answered} calls of the other workbook"
