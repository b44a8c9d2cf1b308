import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { api, invokeCommand, isInsideShell, resetPreview } from "../src/lib/api";
import type { KesaBridge } from "../src/lib/bridge";
import type { SaveEventInput } from "../src/lib/types";

type Call = { command: string; args: Record<string, unknown> };

function installBridge(answer: (command: string, args: Record<string, unknown>) => unknown = () => null) {
  const calls: Call[] = [];
  const log: string[] = [];
  const handlers = new Map<number, (p: unknown) => void>();
  let nextId = 40;
  const bridge: KesaBridge & { emit(id: number, p: unknown): void } = {
    invoke: async (command, args) => {
      calls.push({ command, args: JSON.parse(JSON.stringify(args)) });
      return answer(command, args);
    },
    listen: async (event, handler) => {
      const id = nextId++;
      handlers.set(id, handler);
      log.push(`listen ${event} ${id}`);
      return async () => {
        await new Promise((r) => setTimeout(r, 5));
        log.push(`unlisten ${event} ${id}`);
        handlers.delete(id);
      };
    },
    dialog: {
      open: async (options) => {
        log.push(`open ${Object.isFrozen(options)} ${JSON.stringify(options)}`);
        return ["/a", "/b"];
      },
      save: async (options) => {
        log.push(`save ${Object.isFrozen(options)} ${JSON.stringify(options)}`);
        return "/home/u/kesa-backup.kesa";
      },
    },
    openUrl: async (url) => {
      log.push(`url ${url}`);
    },
    emit: (id, p) => handlers.get(id)?.(p),
  };
  (globalThis as unknown as { window: Record<string, unknown> }).window = { __KESA__: bridge };
  return { calls, log, bridge };
}

const input: SaveEventInput = {
  existingId: null,
  title: "Dentist",
  date: "2026-03-10",
  time: "15:00",
  zone: "Europe/Berlin",
  durationMinutes: 60,
  rrule: null,
  birthday: false,
  birthYear: null,
  reminders: [15, 60],
  location: null,
  notes: null,
  colorTone: "Sky",
};
const doc = { version: 1, blocks: [] };
const reminder = { eventId: "e1", title: "T", date: "2026-03-10", time: null, kind: "EVENT", snoozed: true };

// Every method, the command it must reach and the exact argument object.
const catalogue: [string, () => Promise<unknown>, string, Record<string, unknown>][] = [
  ["getSettings", () => api.getSettings(), "get_settings", {}],
  ["saveSettings", () => api.saveSettings({ theme: "dark" } as never), "save_settings", { settings: { theme: "dark" } }],
  ["checkServerHealth", () => api.checkServerHealth(null), "check_server_health", { url: null }],
  ["accountSignin", () => api.accountSignin("u", "e", "p"), "account_signin", { url: "u", email: "e", password: "p" }],
  ["accountSignup", () => api.accountSignup("u", "e", "p"), "account_signup", { url: "u", email: "e", password: "p" }],
  ["accountSignupVerify", () => api.accountSignupVerify("u", "t", "123456"), "account_signup_verify", { url: "u", registrationTicket: "t", code: "123456" }],
  ["accountResend", () => api.accountResend("u", "t", true), "account_resend", { url: "u", ticket: "t", reset: true }],
  ["accountResetRequest", () => api.accountResetRequest("u", "e"), "account_reset_request", { url: "u", email: "e" }],
  ["accountResetConfirm", () => api.accountResetConfirm("u", "t", "1", "pw"), "account_reset_confirm", { url: "u", resetTicket: "t", code: "1", newPassword: "pw" }],
  ["accountDevices", () => api.accountDevices(), "account_devices", {}],
  ["accountRevokeDevice", () => api.accountRevokeDevice("d"), "account_revoke_device", { deviceId: "d" }],
  ["accountSignout", () => api.accountSignout(), "account_signout", {}],
  ["accountReplaceKey", () => api.accountReplaceKey(), "account_replace_key", {}],
  ["getSyncStatus", () => api.getSyncStatus(), "get_sync_status", {}],
  ["triggerSync", () => api.triggerSync(), "trigger_sync", {}],
  ["listFolders", () => api.listFolders(), "list_folders", {}],
  ["createFolder", () => api.createFolder("n"), "create_folder", { name: "n" }],
  ["renameFolder", () => api.renameFolder("f", "n"), "rename_folder", { id: "f", name: "n" }],
  ["deleteFolder", () => api.deleteFolder("f"), "delete_folder", { id: "f" }],
  ["listNotes", () => api.listNotes(null, "milk", false), "list_notes", { folderId: null, query: "milk", trash: false }],
  ["getNote", () => api.getNote("n"), "get_note", { id: "n" }],
  ["createNote", () => api.createNote("", null), "create_note", { title: "", folderId: null }],
  ["saveNote", () => api.saveNote("n", "t", "f", true, doc), "save_note", { id: "n", title: "t", folderId: "f", pinned: true, document: doc }],
  [
    "saveNote with its base (a base without a folder sends null)",
    () => api.saveNote("n", "t", "f", false, doc, { title: "old", folderId: null, pinned: true, document: doc }),
    "save_note",
    { id: "n", title: "t", folderId: "f", pinned: false, document: doc, baseDocument: doc, baseTitle: "old", baseFolderId: null, basePinned: true },
  ],
  ["setNoteDeleted", () => api.setNoteDeleted("n", true), "set_note_deleted", { id: "n", deleted: true }],
  ["batchNotes", () => api.batchNotes(["a", "b"], "MOVE", "f"), "batch_notes", { ids: ["a", "b"], action: "MOVE", folderId: "f" }],
  ["deleteAttachment", () => api.deleteAttachment("a"), "delete_attachment", { attachmentId: "a" }],
  ["readAudioDataUrl", () => api.readAudioDataUrl("audio/x.wav"), "read_audio_data_url", { relativePath: "audio/x.wav" }],
  ["getLocalTimezone", () => api.getLocalTimezone(), "get_local_timezone", {}],
  ["searchEvents", () => api.searchEvents("q"), "search_events", { query: "q" }],
  ["expandCalendarRange", () => api.expandCalendarRange("2026-03-01", "2026-04-01"), "expand_calendar_range", { fromDate: "2026-03-01", untilDate: "2026-04-01" }],
  ["upsertEvent", () => api.upsertEvent(input), "upsert_event", { input }],
  ["deleteEvent", () => api.deleteEvent("e"), "delete_event", { eventId: "e" }],
  ["restoreEvent", () => api.restoreEvent("e"), "restore_event", { eventId: "e" }],
  ["cancelOccurrence", () => api.cancelOccurrence("s", "2026-03-10"), "cancel_occurrence", { seriesId: "s", originalDate: "2026-03-10" }],
  ["editOccurrence", () => api.editOccurrence("s", "2026-03-10", input), "edit_occurrence", { seriesId: "s", originalDate: "2026-03-10", input }],
  ["editFollowing", () => api.editFollowing("s", "2026-03-10", input), "edit_following", { seriesId: "s", splitDate: "2026-03-10", input }],
  ["cancelFollowing", () => api.cancelFollowing("s", "2026-03-10"), "cancel_following", { seriesId: "s", splitDate: "2026-03-10" }],
  ["restoreEventExceptions", () => api.restoreEventExceptions("s"), "restore_event_exceptions", { seriesId: "s" }],
  ["listAudioInputs", () => api.listAudioInputs(), "list_audio_inputs", {}],
  ["startRecording", () => api.startRecording("memo"), "start_recording", { kind: "memo" }],
  ["cancelRecording", () => api.cancelRecording(), "cancel_recording", {}],
  ["stopMicTest", () => api.stopMicTest(), "stop_mic_test", {}],
  ["stopMemoRecording", () => api.stopMemoRecording("n", null), "stop_memo_recording", { noteId: "n", afterBlockId: null }],
  ["stopCommandRecording", () => api.stopCommandRecording(), "stop_command_recording", {}],
  ["submitTextCommand", () => api.submitTextCommand("buy milk"), "submit_text_command", { text: "buy milk" }],
  ["answerCommand", () => api.answerCommand("c", "yes"), "answer_command", { commandId: "c", answer: "yes" }],
  ["applyReviewedCommand", () => api.applyReviewedCommand("c"), "apply_reviewed_command", { commandId: "c" }],
  ["cancelCommand", () => api.cancelCommand("c"), "cancel_command", { commandId: "c" }],
  ["retryCommand", () => api.retryCommand("c"), "retry_command", { commandId: "c" }],
  ["resumeCommand", () => api.resumeCommand("c"), "resume_command", { commandId: "c" }],
  ["undoCommand", () => api.undoCommand("c", 2), "undo_command", { commandId: "c", generation: 2 }],
  ["listCommands", () => api.listCommands(), "list_commands", {}],
  ["sendTestReminder", () => api.sendTestReminder(), "send_test_reminder", {}],
  ["snoozeReminder", () => api.snoozeReminder(reminder), "snooze_reminder", { eventId: "e1", title: "T", date: "2026-03-10", time: null, kind: "EVENT" }],
  ["exportEncryptedBackup", () => api.exportEncryptedBackup("/p", "secret pass"), "export_encrypted_backup", { path: "/p", passphrase: "secret pass" }],
  ["restoreEncryptedBackup", () => api.restoreEncryptedBackup("/p", "secret pass"), "restore_encrypted_backup", { path: "/p", passphrase: "secret pass" }],
  ["exportNotesZip", () => api.exportNotesZip("/p"), "export_notes_zip", { path: "/p" }],
  ["exportCalendarIcs", () => api.exportCalendarIcs("/p"), "export_calendar_ics", { path: "/p" }],
  ["checkUpdates", () => api.checkUpdates(), "check_updates", {}],
];

describe("inside the shell", () => {
  afterEach(() => {
    delete (globalThis as { window?: unknown }).window;
  });

  it.each(catalogue)("%s calls %s", async (_method, run, command, args) => {
    const { calls } = installBridge();
    expect(isInsideShell()).toBe(true);
    await run();
    expect(calls).toEqual([{ command, args }]);
  });

  it("reaches 59 distinct commands", () => {
    expect(new Set(catalogue.map((c) => c[2])).size).toBe(59);
  });

  it("leaves out keys whose value is undefined, keeps null", async () => {
    const { calls } = installBridge();
    await invokeCommand("list_notes", { folderId: undefined, query: null, trash: false });
    expect(Object.keys(calls[0].args)).toEqual(["query", "trash"]);
  });

  it("passes the native error text through as the rejection", async () => {
    installBridge(() => {
      throw "Folder not found";
    });
    await expect(api.renameFolder("f", "x")).rejects.toBe("Folder not found");
  });

  it("hands frozen dialog options and keeps only a text answer", async () => {
    const { log } = installBridge();
    expect(await api.pickSavePath("kesa-notes.zip", "ZIP archive", ["zip"])).toBe("/home/u/kesa-backup.kesa");
    expect(await api.pickOpenPath("Kesa Backup", ["kesa"])).toBeNull();
    expect(log).toEqual([
      'save true {"defaultPath":"kesa-notes.zip","filters":[{"name":"ZIP archive","extensions":["zip"]}]}',
      'open true {"multiple":false,"filters":[{"name":"Kesa Backup","extensions":["kesa"]}]}',
    ]);
  });

  it("delivers events until unsubscribed, then stops before telling the shell", async () => {
    const { log, bridge } = installBridge();
    const got: unknown[] = [];
    const unlisten = await api.listenEvent("kesa:sync-status", (p) => got.push(p));
    bridge.emit(40, { phase: "synced" });
    // The shell is slow to stop: the page-side registration is already gone meanwhile.
    const pending = unlisten();
    bridge.emit(40, { phase: "late" });
    await pending;
    expect(got).toEqual([{ phase: "synced" }]);
    expect(log).toEqual(["listen kesa:sync-status 40", "unlisten kesa:sync-status 40"]);
  });

  it("opens URLs through the shell", async () => {
    const { log } = installBridge();
    await api.openExternalUrl("https://example.com/download");
    expect(log).toEqual(["url https://example.com/download"]);
  });
});

describe("preview mode", () => {
  const loadedAt = Date.UTC(2026, 2, 10, 9, 0);
  beforeEach(() => resetPreview(loadedAt));

  it("starts set up and signed in", async () => {
    expect(isInsideShell()).toBe(false);
    const s = await api.getSettings();
    expect(s).toMatchObject({ setupCompleted: true, deviceId: "preview-device", uiLanguage: "ru", theme: "light" });
    expect(Object.keys(s)).toHaveLength(18);
    expect((await api.getSyncStatus()).phase).toBe("synced");
  });

  it.each([
    ["accountSignup", () => api.accountSignup("u", "e", "p")],
    ["renameFolder", () => api.renameFolder("f", "n")],
    ["startRecording", () => api.startRecording("command")],
    ["exportNotesZip", () => api.exportNotesZip("/p")],
    ["saveNote of an unknown id", () => api.saveNote("nope", "t", null, false, doc)],
  ])("%s fails", async (_name, run) => {
    await expect(run()).rejects.toBeTruthy();
  });

  it("answers the shell operations as cancelled and never delivers events", async () => {
    expect(await api.pickSavePath("kesa-backup.kesa", "Kesa Backup", ["kesa"])).toBeNull();
    expect(await api.pickOpenPath("Kesa Backup", ["kesa"])).toBeNull();
    const unlisten = await api.listenEvent("kesa:reminder-fired", () => {
      throw new Error("no event expected");
    });
    await expect(unlisten()).resolves.toBeUndefined();
  });

  it("lists, searches and trashes notes", async () => {
    const [first] = await api.listNotes(null, null, false);
    expect(first).toMatchObject({ pinned: true, checklistTotal: 3, checklistDone: 1, audioCount: 0, deletedAt: null });
    expect(first.updatedAt).toBe(loadedAt - 1_800_000);
    expect(await api.listNotes(null, "ХЛЕБ", false)).toHaveLength(1);
    expect(await api.listNotes(null, "nothing like it", false)).toHaveLength(0);
    expect(await api.listNotes("f-work", null, false)).toHaveLength(0);
    const created = await api.createNote("", "f-work");
    expect((await api.listNotes(null, null, false))[0].id).toBe(created.id);
    await api.setNoteDeleted(first.id, true);
    expect((await api.listNotes(null, null, true)).map((n) => n.id)).toEqual([first.id]);
  });

  it("saves a known note with the joined body and a raised revision", async () => {
    const blocks = [
      { id: "b1", text: "one", bold: false, italic: false, checklist: false, checked: false, style: "paragraph" },
      { id: "b2", text: "two", bold: false, italic: false, checklist: false, checked: false, style: "heading" },
    ];
    const saved = await api.saveNote("n-preview", "T", null, false, { version: 1, blocks });
    expect(saved).toMatchObject({ title: "T", body: "one\ntwo", revision: 2, folderId: null });
  });

  it("expands the range without recurrence and keeps half-open bounds", async () => {
    const today = "2026-03-10";
    const all = await api.expandCalendarRange(today, "2026-03-20");
    expect(all.map((o) => o.date)).toEqual([today, "2026-03-13"]);
    expect(all[0]).toMatchObject({ displayTime: "15:00", displayDurationMinutes: 60, spanDayIndex: 1, spanTotalDays: 1 });
    expect(all[1]).toMatchObject({ displayTime: null, displayDurationMinutes: null });
    expect(all[1].age).toBe(new Date().getFullYear() - 1990);
    expect(await api.expandCalendarRange(today, today)).toEqual([]);
    expect(await api.expandCalendarRange("2026-03-11", "2026-03-13")).toEqual([]);
  });

  it("upserts, deletes and restores events", async () => {
    const created = await api.upsertEvent({ ...input, birthday: true, title: "Bob", time: null, reminders: [] });
    expect(created).toMatchObject({ kind: "BIRTHDAY", personKey: "bob", reminderMinutes: null, additionalReminders: [] });
    const edited = await api.upsertEvent({ ...input, existingId: created.id });
    expect(edited).toMatchObject({ id: created.id, kind: "EVENT", reminderMinutes: 15, additionalReminders: [60] });
    expect((await api.searchEvents("  DENT ")).map((e) => e.id)).toEqual([created.id]);
    expect(await api.searchEvents("   ")).toEqual([]);
    await api.deleteEvent(created.id);
    expect(await api.searchEvents("dent")).toEqual([]);
    expect((await api.restoreEvent(created.id))?.deletedAt).toBeNull();
    expect(await api.restoreEvent("missing")).toBeNull();
  });

  it("signs in and out on the preview settings", async () => {
    const s = await api.accountSignin("https://my.server", "me@example.com", "pw");
    expect(s).toMatchObject({ serverUrl: "https://my.server", accountEmail: "me@example.com", deviceId: "preview-dev", setupCompleted: true });
    expect((await api.accountSignout()).deviceId).toBe("");
    expect((await api.getSettings()).deviceId).toBe("");
  });

  it("gives the fixed answers", async () => {
    expect(await api.checkUpdates()).toMatchObject({ currentVersion: "0.9.1", latestVersion: "0.9.1", updateAvailable: false, isPortable: false });
    expect(await api.checkServerHealth(null)).toMatchObject({ latencyMs: 14, ready: true, asr: true, llm: true, sync: true });
    expect(await api.listAudioInputs()).toEqual([{ id: "default", name: "Default Microphone", isDefault: true }]);
    expect(await api.cancelCommand("c")).toBe(true);
    expect(await api.listCommands()).toEqual([]);
    expect(await api.snoozeReminder(reminder)).toBeNull();
    const devices = await api.accountDevices();
    expect(devices.map((d) => d.platform)).toEqual(["linux", "android"]);
    expect(devices[0].createdAt - devices[1].createdAt).toBe(86_400);
  });
});
