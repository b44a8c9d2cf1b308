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

# Pulled pages applied to the scratch library (f1, n1, n2, e1 with an exception, a1 of n1): the
# sync suites' cases of each entity type.
import hashlib


def canonical(value):
    return json.dumps(value, ensure_ascii=False, separators=(",", ":"), sort_keys=True)


def pulled(kind, entity_id, revision, updated_at, payload, origin="dev-a", deleted_at=None):
    prefix = "" if deleted_at is None else str(deleted_at)
    digest = hashlib.sha256((prefix + ":" + canonical(payload)).encode()).hexdigest()
    return {"entityType": kind, "entityId": entity_id, "baseRevision": 0, "revision": revision,
            "updatedAt": updated_at, "deletedAt": deleted_at, "originDeviceId": origin,
            "payloadHash": digest, "payload": payload}


def note_payload(note_id, title, body, **extra):
    p = {"id": note_id, "title": title, "folderId": None, "sourceNoteId": None,
         "linkedDate": None, "pinned": False, "durationMs": 0, "kind": "NOTE", "body": body,
         "originalTranscript": "", "editedTranscript": None, "waveform": "[]",
         "documentJson": None}
    p.update(extra)
    return p


def event_payload(event_id, **extra):
    p = {"id": event_id, "title": "Meeting", "date": "2026-03-01", "time": "10:00",
         "zone": "Europe/Berlin", "durationMinutes": 60, "rrule": None, "kind": "EVENT",
         "personKey": None, "folderId": None, "sourceNoteId": None, "birthYear": None,
         "reminderMinutes": None, "additionalReminderMinutesJson": "[]", "exceptions": [],
         "location": None, "notes": None, "colorTone": None}
    p.update(extra)
    return p


def attachment_payload(att_id, note_id, **extra):
    p = {"id": att_id, "noteId": note_id, "afterBlockId": None, "durationMs": 1500,
         "waveform": "[1,2]", "state": "ready", "audioSha256": "a" * 64, "audioMime": "audio/wav",
         "audioSizeBytes": 10, "transcript": "hello"}
    p.update(extra)
    return p


doc = dumps({"version": 1, "blocks": [
    {"id": "b1", "type": "paragraph", "text": "first"},
    {"id": "b2", "type": "checklist", "text": "other", "checked": True}]})
# The birthdays folder's id: MD5 of its name as a version 3 UUID, as the program names it.
b = bytearray(hashlib.md5(b"app.kesa/folders/BIRTHDAYS").digest())
b[6] = (b[6] & 0x0F) | 0x30
b[8] = (b[8] & 0x3F) | 0x80
birthdays = "%s-%s-%s-%s-%s" % (b[:4].hex(), b[4:6].hex(), b[6:8].hex(), b[8:10].hex(), b[10:].hex())
pages = {
    "folders": [pulled("folder", "f2", 1, 50, {"id": "f2", "name": "Home", "systemKind": None}),
                pulled("folder", "f1", 2, 50, {"id": "f1", "name": "Renamed", "systemKind": None}),
                pulled("folder", "fb2", 1, 50, {"id": "fb2", "name": "B", "systemKind": "BIRTHDAYS"})],
    "folder-deleted": [pulled("folder", "f1", 3, 60, {"id": "f1", "name": "Work"}, deleted_at=60)],
    "note-merge": [pulled("note", "n1", 3, 30, note_payload("n1", "Plan", "first\nother",
                                                            documentJson=doc))],
    "note-echo": [pulled("note", "n1", 3, 5, note_payload("n1", "Plan", "x"), origin="dev-b")],
    "note-new-folder-later": [
        pulled("note", "n3", 1, 50, note_payload("n3", "New", "body", folderId="f9")),
        pulled("folder", "f9", 1, 50, {"id": "f9", "name": "Later"})],
    "note-command": [pulled("note", "n4", 1, 50, note_payload("n4", "", "", kind="COMMAND"))],
    "note-deleted": [pulled("note", "n2", 2, 50, note_payload("n2", "Draft", "d"), deleted_at=50)],
    "event-exceptions": [pulled("event", "e1", 2, 50, event_payload(
        "e1", rrule="FREQ=WEEKLY;BYDAY=MO", exceptions=[
            {"originalDate": "2026-03-08", "replacementEventId": "e9"},
            {"replacementEventId": "x"}, "junk"]))],
    "event-exception-twice": [
        pulled("event", "bad", 1, 50, event_payload("bad", exceptions=[
            {"originalDate": "2026-03-08"}, {"originalDate": "2026-03-08"}])),
        pulled("event", "good", 1, 50, event_payload("good"))],
    "event-normalised": [
        pulled("event", "e2", 1, 50, event_payload("e2", location="  Room 5 ", colorTone="sky",
                                                   folderId="f-none", durationMinutes=1 << 40)),
        pulled("event", "e3", 1, 50, event_payload("e3", kind="BIRTHDAY", colorTone="Sky",
                                                   personKey="ann", birthYear=1990,
                                                   folderId=birthdays))],
    "attachment-before-note": [
        pulled("attachment", "a2", 1, 50, attachment_payload("a2", "n5")),
        pulled("note", "n5", 1, 50, note_payload("n5", "Memo", ""))],
    "attachment-parked": [pulled("attachment", "a3", 1, 50, attachment_payload("a3", "n-none"))],
    "attachment-bad-id": [pulled("attachment", "../a", 1, 50, attachment_payload("../a", "n1")),
                          pulled("attachment", "a1", 2, 50, attachment_payload(
                              "a1", "n1", audioMime="audio/mp4; codecs=x", audioSha256="zz"))],
    "preferences": [pulled("preferences", "account_prefs", 2, 50, {
        "birthdayReminderMinutes": 600, "showNoteFolders": False, "speechLanguage": "en"})],
    "duplicates": [pulled("note", "n6", 1, 50, note_payload("n6", "one", "1")),
                   pulled("note", "n6", 2, 60, note_payload("n6", "two", "2")),
                   {"entityType": "note"}, {"entityId": "x"}, 7, None,
                   {"entityType": "unknown", "entityId": "u", "payload": {}},
                   {"entityType": "folder", "entityId": "f5", "payload": "text"}],
}
for name, items in pages.items():
    put("sync_apply", name, dumps({"items": items, "cursor": 9, "hasMore": False}))
put("sync_apply", "empty", dumps({"items": [], "cursor": 10}))

# Command job answers: the states the processing server reports and the results it completes
# with (a text command's proposal, a voice command's transcript and proposal, a memo's text).
proposal = {"status": "ready", "actions": [{"type": "note.create", "title": "Milk"}]}
for name, job in {
        "queued": {"state": "queued"}, "running": {"state": "running", "commandId": "c1"},
        "failed": {"state": "failed", "error": "x"}, "no-state": {"result": {}},
        "state-not-text": {"state": 1},
        "text-completed": {"state": "completed", "result": {"proposal": proposal}},
        "voice-completed": {"state": "completed",
                            "result": {"transcript": "  buy milk\u00a0", "proposal": proposal}},
        "memo-completed": {"state": "completed", "result": {"transcript": "\u2028hello "}},
        "result-not-object": {"state": "completed", "result": [proposal]},
        "no-proposal": {"state": "completed", "result": {"transcript": 5}}}.items():
    put("command_job", name, dumps(job))

# Push answers after a stored cursor: accepted entries of pending changes (f1, n1, the deleted
# attachments a2 and a3) and conflicts.
server_item = pulled("note", "n1", 4, 9, note_payload("n1", "Plan", "x"))
for name, (cursor, body) in {
        "accepted": ("5", {"accepted": [
            {"entityType": "note", "entityId": "n1", "revision": 4, "seq": 6},
            {"entityType": "attachment", "entityId": "a2", "revision": 2, "seq": 7},
            {"entityType": "folder", "entityId": "f1", "seq": 9},
            {"entityType": "attachment", "entityId": "a3", "revision": "x"}], "conflicts": []}),
        "conflicts": ("0", {"accepted": [], "conflicts": [{"serverItem": server_item},
                                                          {"reason": "stale"}, 7]}),
        "no-cursor": ("", {"accepted": [{"entityType": "note", "entityId": "n1", "seq": 1}]}),
        "last-cursor": ("9223372036854775807",
                        {"accepted": [{"entityType": "folder", "entityId": "f1", "seq": 1}]}),
        "not-object": ("3", [1])}.items():
    put("push_answer", name, cursor + "\n" + dumps(body))
