"""IDE requests that would store or remove something, sent with a value of the wrong shape or for a
workbook whose add-in is away: nothing changes anywhere, a warning names the IDE, and a request that has
an answer is answered as failed."""
import pytest

import tavrino_master.business_layer.relvane as relvane
from fakes import Addin, connect_ides
from helpers import warned

WB = "wb1"
BINDING = {"object_type": "Worksheet", "object_id": "S1", "event_name": "onChanged", "function_name": "f"}
PUBLISHED = [{"module_name": "calc", "function_name": "f", "excel_name": "F"}]
GOOD = {"module_name": "calc", "function_name": "g", "excel_name": "G"}


def rename(**changes):
    return {"type": "rename_module_in_events", "workbook_id": WB, "old_module_name": "calc",
            "new_module_name": "calc2", "events": [dict(BINDING)], **changes}


def functions(entries):
    return {"type": "update_published_functions", "workbook_id": WB, "functions": entries}


def failed(kind, **keys):
    return {"type": kind, "workbook_id": WB, **keys, "success": False}


# (request, what every IDE is answered with, a part of the warning)
CASES = [
    ({"type": "update_module", "workbook_id": WB, "module_name": ["calc"], "code": "x"}, None,
     '"module_name" must be text, not list'),
    ({"type": "save_module", "workbook_id": WB, "module_name": 7, "code": "x"},
     failed("module_saved", module_name=7), '"module_name" must be text, not int'),
    ({"type": "delete_module", "workbook_id": 5, "module_name": "calc"},
     dict(failed("module_deleted", module_name="calc"), workbook_id=5), '"workbook_id" must be text, not int'),
    ({"type": "register_handler", "workbook_id": WB, **BINDING, "object_id": 3, "module_name": "calc"},
     failed("register_handler_result", object_id=3, event_name="onChanged"), '"object_id" must be text'),
    ({"type": "unregister_handler", "workbook_id": WB, "object_id": "S1", "event_name": [1]},
     failed("unregister_handler_result", object_id="S1", event_name="<list>"), '"event_name" must be text'),
    *[(rename(new_module_name=name), None, '"new_module_name" must be text') for name in (42, True, [1], {"a": 1})],
    (rename(new_module_name="1bad"), None, "invalid module name '1bad'"),
    (rename(events=[dict(BINDING), "x"]), None, 'entry 1 of "events" must be an object'),
    (rename(events=[dict(BINDING, object_id=5)]), None, 'entry 0 of "events": "object_id" must be text'),
    (rename(events={"a": 1}), None, '"events" must be a list'),
    *[(functions(entries), failed("published_functions_state", functions=PUBLISHED), text) for entries, text in (
        ([GOOD, {"module_name": "m", "function_name": "g"}], 'entry 1 of "functions" lacks'),
        ([GOOD, "text"], 'entry 1 of "functions" must be an object'),
        ([dict(GOOD, excel_name=5)], '"excel_name" must be a non-empty text'),
        ([dict(GOOD, streaming="yes")], '"streaming" must be true or false'),
        (None, '"functions" must be a list'))],
    ({"type": "update_published_functions", "workbook_id": WB},
     failed("published_functions_state", functions=PUBLISHED), '"functions" is missing'),
    ({"type": "save_event_config_request", "workbook_id": ["wb1"], "config": {}}, None,
     '"workbook_id" must be text, not list'),
    *[({"type": "save_event_config_request", "workbook_id": WB, **config}, None, f'"config" must be an object, not {t}')
      for config, t in (({}, "NoneType"), ({"config": 7}, "int"))],
    *[({"type": "register_handler", "workbook_id": WB, **BINDING, "module_name": module, "function_name": function},
       failed("register_handler_result", object_id="S1", event_name="onChanged"), text)
      for module, function, text in (("1bad", "f", "invalid module name '1bad': Invalid identifier: 1bad"),
                                     ("class", "f", "invalid module name 'class': Python keyword not allowed"),
                                     ("a-b", "f", "invalid module name 'a-b'"),
                                     ("m" * 300, "f", "Name too long (max 256 characters)"),
                                     ("calc", "def", "invalid function name 'def': Python keyword not allowed"))],
    *[(dict(rename(), events=events), None, text) for events, text in (
        (None, '"events" is missing'), ("", '"events" must be a list, not str'))],
    ({key: value for key, value in rename().items() if key != "events"}, None, '"events" is missing'),
    # A workbook id nobody uses: whatever went to its add-in would reach nobody.
    *[({"type": kind, "workbook_id": "wb-none", **extra}, None, "the add-in of workbook wb-none is not connected")
      for kind, extra in (("refresh_event_manager_state", {}), ("save_event_config_request", {"config": {}}),
                          ("scan_objects_request", {}), ("get_event_config_request", {}))],
    ({"type": "set_setting", "path": 5, "value": 1, "request_id": "s1"},
     {"type": "setting_saved", "request_id": "s1", "path": 5, "success": False}, '"path" must be text, not int'),
    ({"type": "set_setting", "path": "", "value": 1, "request_id": "s2"},
     {"type": "setting_saved", "request_id": "s2", "path": "", "success": False}, "must name a setting"),
]


class Settings:
    def __init__(self):
        self.stored = {}

    def set(self, path, value):
        if not path:
            raise ValueError("A setting path must name a setting")
        self.stored[path] = value


@pytest.mark.parametrize("request_, answer, warning", CASES)
async def test_a_request_of_the_wrong_shape_changes_nothing(manager, monkeypatch, caplog, request_, answer, warning):
    settings = Settings()
    monkeypatch.setattr(relvane, "settings_manager", settings)
    addin = Addin(manager, {t: {"success": True} for t in ("save_module_request", "delete_module_request",
                                                            "register_handler_request", "unregister_handler_request")})
    await manager.connect("addin", WB, addin)
    manager.save_module(WB, "calc", "x = 1")
    key = (BINDING["object_id"], BINDING["event_name"])
    manager.registered_handlers[WB] = {key: "calc.f"}
    manager.published_functions[WB] = [dict(f) for f in PUBLISHED]
    ides = await connect_ides(manager)

    await relvane.handle_message("ide", "ide0", request_)

    assert manager.workbook_modules == {WB: {"calc": "x = 1"}}
    assert manager.registered_handlers[WB] == {key: "calc.f"} and manager.published_functions[WB] == PUBLISHED
    assert addin.sent == [] and settings.stored == {}
    assert ides[1].sent == ides[0].sent == ([] if answer is None else [ides[0].sent[0]])
    if answer is not None:
        got = dict(ides[0].sent[0])
        error = got.pop("error", None)  # the published list's answer gives the reason
        assert got == answer and (error is None or warning in error)
    (line,) = warned(caplog)
    assert line.startswith(f"Refused {request_['type']} from IDE ide0: ") and warning in line


async def test_published_functions_for_a_workbook_whose_addin_is_away_are_refused(manager, caplog):
    manager.published_functions[WB] = [dict(f) for f in PUBLISHED]
    ides = await connect_ides(manager)
    await relvane.handle_message("ide", "ide0", functions([GOOD]))
    reason = f"the add-in of workbook {WB} is not connected: the list could not be stored"
    assert manager.published_functions[WB] == PUBLISHED
    assert ides[0].sent == [dict(failed("published_functions_state", functions=PUBLISHED), error=reason)]
    assert warned(caplog) == [f"Refused update_published_functions from IDE ide0: {reason}"]


@pytest.mark.parametrize("name, error", [("1bad", "Invalid identifier: 1bad"),
                                         ("class", "Python keyword not allowed: class")])
async def test_get_module_with_an_invalid_name_is_answered_as_failed(manager, caplog, name, error):
    addin = Addin(manager, {"load_module_request": {"code": "x"}})
    await manager.connect("addin", WB, addin)
    ides = await connect_ides(manager)
    await relvane.handle_message("ide", "ide0", {"type": "get_module", "workbook_id": WB, "module_name": name})
    fault = f"invalid module name '{name}': {error}"
    assert addin.sent == []
    assert ides[0].sent == [{"type": "module_content", "workbook_id": WB, "module_name": name, "code": None,
                             "error": fault}]
    assert warned(caplog) == [f"Refused get_module from IDE ide0: {fault}"]
