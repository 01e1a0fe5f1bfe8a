"""Names and ids a client sends, of any size or type, reach the master's log and its error answers only as a
bounded prefix and a length, or a type: never whole, never walked."""
import asyncio
import json
import logging

import pytest

import tavrino_master.business_layer.relvane as relvane
from fakes import Addin, Sock
from helpers import LOGGER, settle

BIG = 20_000
LIMIT = 2_000  # characters of one log line or one error answer; a big value shown whole is ten times that
FIELDS = ["request_id", "requestId", "workbook_id", "module_name", "function_name", "excel_name", "name",
          "callable_id", "object_id", "object_type", "event_name", "event_type", "object_name", "old_name",
          "new_name", "old_module_name", "new_module_name", "path", "mode", "chunk_id", "call_id", "method"]
SENDERS = {"addin": "wb1", "kernel": "wb1", "ide": "ide1", "inspector": "main"}
# Handlers that start kernel processes, which an in-process test must not.
STARTS_PROCESSES = {"spawn_kernel"}


def big(kind, field):
    return field + "x" * BIG if kind == "text" else [0] * BIG


# Which values are sound, so that a handler goes on past them to the next: none; a workbook that is there and ids
# a call may have; names a module may have and those ids, for a workbook that is not there.
SOUND = {"none": {}, "ids": {"workbook_id": "wb1", "request_id": "r1", "requestId": "r1"},
         "names": {"module_name": "m", "function_name": "f", "code": "x = 1", "request_id": "r1", "requestId": "r1"}}


def message(type_, kind, sound):
    fields = {field: big(kind, field) for field in FIELDS}
    fields.update(SOUND[sound])
    return {"type": type_, **fields, "chunk_index": 0, "total_chunks": 2, "data": "{"}


def own_handlers():
    # The package handlers are the package module's, with their own messages.
    return [(client_type, type_) for client_type, table in relvane.MESSAGE_HANDLERS.items()
            for type_, handler in table.items()
            if getattr(handler, "__module__", None) == relvane.__name__ and type_ not in STARTS_PROCESSES]


CASES = [(client_type, type_, kind, sound) for client_type, type_ in own_handlers() + [("ide", "chunk")]
         for kind in ("text", "list") for sound in SOUND]
CASES += [(client_type, None, kind, "none") for client_type in SENDERS for kind in ("text", "list")]


def is_error_answer(sent):
    return isinstance(sent, dict) and ("error" in sent or sent.get("success") is False or sent.get("ok") is False)


@pytest.mark.parametrize("client_type, type_, kind, sound", CASES,
                         ids=[f"{c}-{t or 'unknown-type'}-{k}-sound-{o}" for c, t, k, o in CASES])
async def test_what_a_client_names_is_bounded_in_the_log_and_error_answers(manager, caplog, client_type, type_,
                                                                           kind, sound):
    caplog.set_level(logging.DEBUG)
    socks = {"addin": Addin(manager), "kernel": Sock(), "ide": Sock(), "inspector": Sock()}
    for other_type, sock in socks.items():  # no inspector "main": queries for it are refused
        await manager.connect(other_type, SENDERS[other_type] if other_type != "inspector" else "other", sock)
    sent = message(type_ or big(kind, "type"), kind, sound)
    try:
        await asyncio.wait_for(relvane.handle_message(client_type, SENDERS[client_type], sent), 5)
    except (TypeError, ValueError):
        pass  # a value of the wrong type ends the message's task, with its warning
    await settle()
    long_lines = [r.getMessage()[:200] for r in caplog.records
                  if r.name.startswith(LOGGER) and len(r.getMessage()) > LIMIT]
    assert long_lines == []
    answers = [json.dumps(m)[:200] for m in socks[client_type].sent
               if is_error_answer(m) and len(json.dumps(m)) > LIMIT]
    assert answers == []
    assert not any(manager._chunk_buffers.values())  # a chunk id that is no bounded id opens nothing


# An entry a client gave, printed in a warning: its texts and its lists cut short, as shown() and the first items.
ENTRY = {"module_name": "", "function_name": "f", "excel_name": "x" * BIG, "event_name": "", "many": [0] * BIG}


@pytest.mark.parametrize("road", ["function-missing-name", "function-name-not-text", "python-path", "event-rename"])
async def test_an_entry_a_client_gave_is_printed_bounded(manager, caplog, road):
    if road.startswith("function"):
        await manager.connect("addin", "wb1", Sock())
        entry = dict(ENTRY, module_name=["m"] if road == "function-name-not-text" else "")
        await manager._push_custom_functions_to_addin("wb1", [entry])
    elif road == "python-path":
        relvane.normalize_python_paths([ENTRY["many"]])
    else:
        await relvane.handle_message("ide", "ide1", {"type": "rename_module_in_events", "workbook_id": "wb1",
                                                     "old_module_name": "a", "new_module_name": "b",
                                                     "events": [dict(ENTRY, object_type="T", object_id="x" * BIG)]})
    [warning] = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    assert warning.startswith(("Skipping function", "Skipping unknown python_path format",
                               "[BusinessLayer] Skipping event with missing parameters")) and len(warning) < LIMIT
