#!/usr/bin/env python3
"""Writes the text seed corpora of the fuzz targets from the tests' own cases: command calls
from the command tables, rules from the calendar suites, documents, settings and answers.
The binary seeds (containers, archives) are written by fuzz_seed_archives."""
import json, os, re, struct, sys, glob

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
corpus = os.path.join(root, "fuzz", "corpus")


def put(target, name, data):
    d = os.path.join(corpus, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


document = {"version": 1, "blocks": [
    {"id": "b1", "text": "Buy milk", "bold": False, "italic": False, "checklist": True,
     "checked": True, "style": "paragraph"},
    {"id": "b2", "text": "Heading", "bold": True, "italic": True, "checklist": False,
     "checked": False, "style": "heading"}]}
settings = {"serverUrl": "https://server.kesa.invalid", "deviceId": "", "accountId": "",
            "accountEmail": "", "setupCompleted": False, "processingConsent": True,
            "syncEnabled": True, "birthdayReminderMinutes": 540, "speechLanguage": "ru",
            "showNoteFolders": True, "theme": "system", "uiLanguage": "ru", "closeToTray": False,
            "launchOnStartup": True, "soundsEnabled": True, "reminderSoundsEnabled": True,
            "selectedMic": "", "deviceName": "Linux PC"}
event_input = {"title": "Dentist", "date": "2025-03-10", "time": "09:00", "zone": "Europe/Berlin",
               "durationMinutes": 30, "birthday": False, "reminders": [15],
               "rrule": "FREQ=WEEKLY;BYDAY=MO,WE", "location": "Clinic", "notes": "bring card"}
sample = {"text": "x", "optional_text": "x", "boolean": True, "i32": 5, "text_list": ["a", "b"]}
records = {"document": document, "settings": settings, "input": event_input}
dumps = lambda v: json.dumps(v, ensure_ascii=False, separators=(",", ":"))

# Command calls: the keys each handler decodes, in its order, under the name of its table row.
handlers = {}
names = {}
for path in sorted(glob.glob(os.path.join(root, "src", "app", "commands_*.cpp"))):
    text = open(path).read()
    for m in re.finditer(r"CommandOutcome (\w+)\(CommandContext& c\) \{(.*?)\n\}", text, re.S):
        handlers[m.group(1)] = re.findall(r'c\.args\.(\w+)\("(\w+)"', m.group(2))
    for m in re.finditer(r'\{"(\w+)", RunMode::\w+, .*?, (\w+)\}', text):
        names[m.group(1)] = m.group(2)
for name, handler in sorted(names.items()):
    keys = handlers.get(handler, [])
    args = {key: records.get(key, sample.get(kind, "x")) for kind, key in keys}
    put("command_args", name, name + "\n" + dumps(args))
    if keys:
        kind, key = keys[0]
        wrong = dict(args)
        wrong[key] = 7 if kind != "i32" else "7"
        put("command_args", name + "-wrong-type", name + "\n" + dumps(wrong))

# JSON texts: the reader's own cases.
for i, text in enumerate([
        '{"a":1,"b":[true,false,null],"c":{"d":"e"}}', '{"a":1,"a":2}', '[1,2.5,-3e2,"\\u00e9"]',
        '"\\ud83d\\ude00"', '"\\ud800"', '18446744073709551615', '-9223372036854775808',
        '1e400', '[[[[[[[[[[]]]]]]]]]]', '{"x":"tab\\t"} trailing', '\ufeff{}', '  null  ']):
    put("json_reader", "case%02d" % i, text)

put("note_document", "object", dumps(document))
put("note_document", "array", dumps([1, [["b1", "text", False, False, True, False, "bullet"]]]))
put("note_document", "empty-blocks", '{"version":1,"blocks":[]}')
put("note_document", "version-2", '{"version":2,"blocks":[{"id":"a"}]}')
put("note_document", "payload", '{"body":"line one\\r\\nline two\\n"}')

put("settings_reader", "object", dumps(settings))
put("settings_reader", "array", dumps(list(settings.values())))
put("settings_reader", "partial", '{"theme":"dark","uiLanguage":"en","unknown":1}')
put("settings_reader", "wrong-type", '{"birthdayReminderMinutes":"540"}')

# Rules from the calendar suites, each behind the target's 7 bytes of parameters.
rules = set()
for path in glob.glob(os.path.join(root, "tests", "calendar", "*.cpp")):
    rules.update(re.findall(r'"(FREQ=[^"\\]*)"', open(path).read()))
params = [struct.pack(">hbBBH", 0, 0, 52, 0x12, 540), struct.pack(">hbBBH", -2000, 3, 255, 0x37, 90),
          struct.pack(">hbBBH", 400, -5, 10, 0x01, 0)]
for i, rule in enumerate(sorted(rules)):
    put("recurrence_rule", "rule%03d" % i, params[i % len(params)] + rule.encode())

answers = {
    "token": (200, 0, '{"accessToken":"t","expiresIn":900}'),
    "challenge": (200, 0, '{"challengeId":"c","nonce":"n"}'),
    "devices": (200, 0, '{"devices":[{"deviceId":"d1","createdAt":1.5e12,"revokedAt":null,'
                        '"name":"Laptop","platform":"linux"},["d2",1,null,null,"windows"]]}'),
    "error-detail": (409, 0, '{"detail":"email_taken"}'),
    "error-plain": (502, 0, '<html>Bad gateway</html>'),
    "no-content": (204, 0, ''),
    "over-limit": (200, 1, '{}'),
    "reset": (200, 2, '{"a":'),
}
for name, (status, flags, body) in answers.items():
    put("server_answer", name, struct.pack(">HB", status, flags) + body.encode())

manifests = {
    "newer": {"versionName": "1.2.0", "installerPath": "/downloads/kesa-1.2.0.deb",
              "sha256": "ab" * 32, "sizeBytes": 1234, "releaseNotes": "Fixes"},
    "older": {"versionName": "v0.1.0-beta", "installerPath": "  "},
    "portable": {"versionName": "9.9.9", "portablePath": "/p.zip", "portableSha256": "cd" * 32,
                 "portableSizeBytes": 99, "installerSizeBytes": -1},
}
for name, manifest in manifests.items():
    put("update_manifest", name, dumps(manifest))
put("update_manifest", "not-object", '["1.0.0"]')

# Proposals: the action lists of the action suites.
proposals = []
for path in sorted(glob.glob(os.path.join(root, "tests", "actions", "*.cpp"))):
    for m in re.finditer(r'R"\((.*?)\)"', open(path).read(), re.S):
        text = m.group(1)
        if text.startswith("[") or text.startswith('{"type"'):
            try:
                json.loads(text)
            except ValueError:
                continue
            proposals.append(text)
for i, text in enumerate(proposals):
    put("proposal", "actions%02d" % i, text)
    put("proposal", "forced%02d" % i, "!" + text)
put("proposal", "clarification", dumps({"status": "needs_clarification", "question": "Which day?",
                                        "actions": [{"type": "request_clarification",
                                                     "question": "Which day?"}]}))
put("proposal", "requires-review", dumps({"status": "ready", "requiresReview": True, "actions": [
    {"type": "create_note", "title": "x", "body": "y"}]}))
put("proposal", "mixed", "!" + dumps([
    {"type": "create_folder", "name": "Trips", "folderRef": "t"},
    {"type": "create_note", "title": "Packing", "body": "socks\ntickets", "folderRef": "t"},
    {"type": "update_note", "targetId": "n1", "title": "Plan B", "expectedRevision": 2},
    {"type": "append_note", "targetId": "n1", "body": "third"},
    {"type": "create_event", "title": "Flight", "date": {"relative": "tomorrow"}, "time": "07:15",
     "durationMinutes": 90, "reminderMinutes": 60},
    {"type": "update_event", "targetId": "e1", "time": "10:00"},
    {"type": "create_event", "kind": "BIRTHDAY", "title": "Bob", "date": "1985-07-01",
     "birthYear": 1985},
    {"type": "delete_event", "targetId": "e2"}, {"type": "assign_folder", "targetId": "n1",
                                                  "folderId": "f1"},
    {"type": "delete_note", "targetId": "n1"}]))

# Receipts and before-records: the object texts of the receipt suites, and a legacy receipt.
receipts = []
for path in sorted(glob.glob(os.path.join(root, "tests", "actions", "receipt_test.cpp")) +
                   glob.glob(os.path.join(root, "tests", "backup", "legacy_receipt_upgrade_test.cpp"))):
    for m in re.finditer(r'R"\((.*?)\)"', open(path).read(), re.S):
        text = m.group(1)
        try:
            if isinstance(json.loads(text), dict):
                receipts.append(text)
        except ValueError:
            continue
for i, text in enumerate(receipts):
    put("receipt_reader", "receipt%02d" % i, text)
put("receipt_reader", "legacy", dumps({
    "commandId": "c1", "generation": 1, "appliedAt": 5, "undone": False, "changes": [
        {"table": "note", "id": "n1", "action": "update", "title": "t",
         "before": {"id": "n1", "title": "old"}, "afterRevision": 3}]}))

# Change feed pages and push answers.
item = {"entityType": "note", "entityId": "n1", "revision": 3, "baseRevision": 2, "updatedAt": 9,
        "deletedAt": None, "originDeviceId": "d2", "payloadHash": "ab" * 32,
        "payload": {"id": "n1", "title": "Plan", "body": "a\u0001b", "pinned": False}}
put("sync_feed", "page", dumps({"items": [item, dict(item, entityType="preferences",
                                                     entityId="account_prefs")],
                                "cursor": 42, "hasMore": True}))
put("sync_feed", "last-page", dumps({"items": [], "cursor": 9223372036854775807}))
put("sync_feed", "not-object", "[1,2]")
put("sync_feed", "conflicts", dumps({"accepted": [{"entityType": "note", "entityId": "n1",
                                                   "revision": 4, "seq": 7}],
                                     "conflicts": [{"serverItem": item}, {"reason": "stale"}]}))
