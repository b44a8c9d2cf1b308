// The command client: one method per native command plus the shell operations the page uses.
// Inside the desktop shell every method goes through invokeCommand; in a plain browser the
// methods answer from the preview library, and the ones without a preview answer call the
// (absent) bridge anyway and so reject like any failed command.

import { getBridge, requireBridge } from "./bridge";
import { pageTimeZone } from "./dates";
import {
  DEV_SERVER_ORIGIN,
  createPreviewData,
  previewExpandRange,
  previewListNotes,
  previewSearchEvents,
  previewUpsertEvent,
} from "./preview";
import type {
  AccountDevice,
  AudioAttachment,
  AudioInputDevice,
  CalendarEvent,
  CalendarOccurrence,
  CommandRecord,
  CommandResult,
  Folder,
  LocalSettings,
  Note,
  NoteBase,
  NoteDocument,
  NoteListItem,
  NoteListWindow,
  RecordingResult,
  ReminderFired,
  SaveEventInput,
  ServerHealth,
  SyncStatus,
  UpdateInfo,
} from "./types";

export const APP_VERSION = "0.9.1";

export function isInsideShell(): boolean {
  return getBridge() !== undefined;
}

// Keys whose value is undefined are left out; null stays null.
function cleanArgs(args: Record<string, unknown> | undefined): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(args ?? {})) if (v !== undefined) out[k] = v;
  return out;
}

export function invokeCommand<T = unknown>(name: string, args?: Record<string, unknown>): Promise<T> {
  try {
    return requireBridge().invoke(name, cleanArgs(args)) as Promise<T>;
  } catch (e) {
    return Promise.reject(e);
  }
}

export type Unlisten = () => Promise<void>;

// Page-side registrations, so an unsubscribe first stops our own delivery and only then asks
// the shell to stop.
let nextLocalId = 1;
const localHandlers = new Map<number, (payload: unknown) => void>();

export async function listenEvent<T = unknown>(name: string, handler: (payload: T) => void): Promise<Unlisten> {
  const bridge = getBridge();
  if (!bridge) return async () => {};
  const localId = nextLocalId++;
  localHandlers.set(localId, handler as (payload: unknown) => void);
  let stop: () => Promise<void>;
  try {
    stop = await bridge.listen(name, (payload) => localHandlers.get(localId)?.(payload));
  } catch (e) {
    localHandlers.delete(localId);
    throw e;
  }
  return async () => {
    localHandlers.delete(localId);
    await stop();
  };
}

let preview = createPreviewData();

// Test hook: start the preview library afresh (as a reload would).
export function resetPreview(loadedAt?: number): void {
  preview = createPreviewData(loadedAt);
}

const clone = <T>(v: T): T => JSON.parse(JSON.stringify(v)) as T;

function previewSyncStatus(): SyncStatus {
  return { phase: "synced", lastSyncedAt: Date.now(), pendingCount: 0, activeOrigin: DEV_SERVER_ORIGIN, error: null };
}

// The method runs `inShell` inside the shell, `outside` in a plain browser.
function either<T>(inShell: () => Promise<T>, outside: () => T | Promise<T>): Promise<T> {
  if (isInsideShell()) return inShell();
  try {
    return Promise.resolve(outside());
  } catch (e) {
    return Promise.reject(e);
  }
}

const call =
  <T>(name: string, args?: Record<string, unknown>) =>
  () =>
    invokeCommand<T>(name, args);

// In preview mode a method without a preview answer still calls the shell, which is absent.
const fails =
  <T>(name: string, args?: Record<string, unknown>) =>
  () =>
    invokeCommand<T>(name, args);

function fileDialogPath(answer: unknown): string | null {
  return typeof answer === "string" ? answer : null;
}

// The base of a save as the bridge carries it.
const baseArgs = (base: NoteBase) => ({ baseDocument: base.document, baseTitle: base.title, baseFolderId: base.folderId, basePinned: base.pinned });

// The arguments of `save_note`, as `api.saveNote` sends them.
export const saveNoteArgs = (id: string, title: string, folderId: string | null, pinned: boolean, document: NoteDocument, base?: NoteBase) =>
  base ? { id, title, folderId, pinned, document, ...baseArgs(base) } : { id, title, folderId, pinned, document };

export const api = {
  // Settings and account
  getSettings: (): Promise<LocalSettings> => either(call("get_settings"), () => clone(preview.settings)),
  saveSettings: (settings: LocalSettings): Promise<LocalSettings> =>
    either(call("save_settings", { settings }), () => {
      preview.settings = clone(settings);
      return settings;
    }),
  checkServerHealth: (url: string | null): Promise<ServerHealth> =>
    either(call("check_server_health", { url }), () => ({
      origin: DEV_SERVER_ORIGIN,
      latencyMs: 14,
      ready: true,
      asr: true,
      llm: true,
      sync: true,
    })),
  accountSignin: (url: string, email: string, password: string): Promise<LocalSettings> =>
    either(call("account_signin", { url, email, password }), () => {
      preview.settings = { ...preview.settings, serverUrl: url, accountEmail: email, setupCompleted: true, deviceId: "preview-dev" };
      return clone(preview.settings);
    }),
  accountSignup: (url: string, email: string, password: string): Promise<string> =>
    either(call("account_signup", { url, email, password }), fails("account_signup", { url, email, password })),
  accountSignupVerify: (url: string, registrationTicket: string, code: string): Promise<LocalSettings> =>
    either(
      call("account_signup_verify", { url, registrationTicket, code }),
      fails("account_signup_verify", { url, registrationTicket, code }),
    ),
  accountResend: (url: string, ticket: string, reset: boolean): Promise<boolean> =>
    either(call("account_resend", { url, ticket, reset }), fails("account_resend", { url, ticket, reset })),
  accountResetRequest: (url: string, email: string): Promise<string> =>
    either(call("account_reset_request", { url, email }), fails("account_reset_request", { url, email })),
  accountResetConfirm: (url: string, resetTicket: string, code: string, newPassword: string): Promise<boolean> =>
    either(
      call("account_reset_confirm", { url, resetTicket, code, newPassword }),
      fails("account_reset_confirm", { url, resetTicket, code, newPassword }),
    ),
  accountDevices: (): Promise<AccountDevice[]> =>
    either(call("account_devices"), () => {
      const now = Math.floor(Date.now() / 1000);
      return [
        { deviceId: "preview-device", createdAt: now, revokedAt: null, name: "Linux PC", platform: "linux" },
        { deviceId: "preview-phone", createdAt: now - 86_400, revokedAt: null, name: "Pixel", platform: "android" },
      ];
    }),
  accountRevokeDevice: (deviceId: string): Promise<AccountDevice[]> =>
    either(call("account_revoke_device", { deviceId }), fails("account_revoke_device", { deviceId })),
  accountSignout: (): Promise<LocalSettings> =>
    either(call("account_signout"), () => {
      preview.settings = { ...preview.settings, deviceId: "" };
      return clone(preview.settings);
    }),
  accountReplaceKey: (): Promise<boolean> => either(call("account_replace_key"), fails("account_replace_key")),

  // Sync
  getSyncStatus: (): Promise<SyncStatus> => either(call("get_sync_status"), previewSyncStatus),
  triggerSync: (): Promise<SyncStatus> => either(call("trigger_sync"), previewSyncStatus),

  // Folders and notes
  listFolders: (): Promise<Folder[]> =>
    either(call("list_folders"), () => clone(preview.folders.filter((f) => f.deletedAt == null))),
  createFolder: (name: string): Promise<Folder> =>
    either(call("create_folder", { name }), () => {
      const folder: Folder = { id: `f-${Date.now()}`, name, systemKind: null, revision: 1, updatedAt: Date.now(), deletedAt: null };
      preview.folders.push(folder);
      return clone(folder);
    }),
  renameFolder: (id: string, name: string): Promise<Folder> =>
    either(call("rename_folder", { id, name }), fails("rename_folder", { id, name })),
  deleteFolder: (id: string): Promise<null> => either(call("delete_folder", { id }), fails("delete_folder", { id })),
  // With a limit only the first notes of the view come (the preview answers its whole list).
  listNotes: (folderId: string | null, query: string | null, trash: boolean, limit?: number): Promise<NoteListItem[]> =>
    either(call("list_notes", { folderId, query, trash, limit }), () => previewListNotes(preview, folderId, query, trash)),
  // The rows of a view from `offset`, at most `limit`, with the view's count and whether it holds
  // the note `holds`.
  listNoteWindow: (
    folderId: string | null,
    query: string | null,
    trash: boolean,
    offset: number,
    limit: number,
    holds: string | null,
  ): Promise<NoteListWindow> =>
    either(call("list_notes", { folderId, query, trash, offset, limit, withCount: true, holds }), () => {
      const all = previewListNotes(preview, folderId, query, trash);
      return { count: all.length, items: all.slice(offset, offset + limit), holds: holds === null ? null : all.some((n) => n.id === holds) };
    }),
  getNote: (id: string): Promise<Note | null> =>
    either(call("get_note", { id }), () => clone(preview.notes.find((n) => n.id === id) ?? null)),
  createNote: (title: string, folderId: string | null): Promise<Note> =>
    either(call("create_note", { title, folderId }), () => {
      const now = Date.now();
      const note: Note = {
        id: `n-${now}`,
        title,
        folderId,
        sourceNoteId: null,
        linkedDate: null,
        pinned: false,
        durationMs: 0,
        revision: 1,
        updatedAt: now,
        deletedAt: null,
        kind: "NOTE",
        body: "",
        originalTranscript: "",
        editedTranscript: null,
        waveform: "[]",
        document: {
          version: 1,
          blocks: [{ id: `b-${now}`, text: "", bold: false, italic: false, checklist: false, checked: false, style: "paragraph" }],
        },
        attachments: [],
      };
      preview.notes.unshift(note);
      return clone(note);
    }),
  // `base`: the version of each field and block the edit was built on, so that the core merges
  // what was stored meanwhile instead of overwriting it. `baseFolderId` null: the base had no folder.
  saveNote: (id: string, title: string, folderId: string | null, pinned: boolean, document: NoteDocument, base?: NoteBase): Promise<Note> =>
    either(call("save_note", saveNoteArgs(id, title, folderId, pinned, document, base)), () => {
      const note = preview.notes.find((n) => n.id === id);
      if (!note) return invokeCommand<Note>("save_note", { id, title, folderId, pinned, document });
      Object.assign(note, {
        title,
        folderId,
        pinned,
        document: clone(document),
        body: document.blocks.map((b) => b.text).join("\n"),
        updatedAt: Date.now(),
        revision: note.revision + 1,
      });
      return clone(note);
    }),
  setNoteDeleted: (id: string, deleted: boolean): Promise<null> =>
    either(call("set_note_deleted", { id, deleted }), () => {
      const note = preview.notes.find((n) => n.id === id);
      if (note) note.deletedAt = deleted ? Date.now() : null;
      return null;
    }),
  batchNotes: (ids: string[], action: string, folderId: string | null): Promise<number> =>
    either(call("batch_notes", { ids, action, folderId }), fails("batch_notes", { ids, action, folderId })),
  deleteAttachment: (attachmentId: string): Promise<null> =>
    either(call("delete_attachment", { attachmentId }), fails("delete_attachment", { attachmentId })),
  readAudioDataUrl: (relativePath: string): Promise<string> =>
    either(call("read_audio_data_url", { relativePath }), fails("read_audio_data_url", { relativePath })),
  getLocalTimezone: (): Promise<string> => either(call("get_local_timezone"), pageTimeZone),

  // Calendar and reminders
  searchEvents: (query: string): Promise<CalendarEvent[]> =>
    either(call("search_events", { query }), () => clone(previewSearchEvents(preview, query))),
  expandCalendarRange: (fromDate: string, untilDate: string): Promise<CalendarOccurrence[]> =>
    either(call("expand_calendar_range", { fromDate, untilDate }), () => clone(previewExpandRange(preview, fromDate, untilDate))),
  upsertEvent: (input: SaveEventInput): Promise<CalendarEvent> =>
    either(call("upsert_event", { input }), () => clone(previewUpsertEvent(preview, input))),
  deleteEvent: (eventId: string): Promise<null> =>
    either(call("delete_event", { eventId }), () => {
      const e = preview.events.find((x) => x.id === eventId);
      if (e) e.deletedAt = Date.now();
      return null;
    }),
  restoreEvent: (eventId: string): Promise<CalendarEvent | null> =>
    either(call("restore_event", { eventId }), () => {
      const e = preview.events.find((x) => x.id === eventId);
      if (!e) return null;
      e.deletedAt = null;
      return clone(e);
    }),
  cancelOccurrence: (seriesId: string, originalDate: string): Promise<null> =>
    either(call("cancel_occurrence", { seriesId, originalDate }), fails("cancel_occurrence", { seriesId, originalDate })),
  editOccurrence: (seriesId: string, originalDate: string, input: SaveEventInput): Promise<CalendarEvent> =>
    either(call("edit_occurrence", { seriesId, originalDate, input }), () => clone(previewUpsertEvent(preview, input))),
  editFollowing: (seriesId: string, splitDate: string, input: SaveEventInput): Promise<CalendarEvent> =>
    either(call("edit_following", { seriesId, splitDate, input }), () => clone(previewUpsertEvent(preview, input))),
  cancelFollowing: (seriesId: string, splitDate: string): Promise<null> =>
    either(call("cancel_following", { seriesId, splitDate }), fails("cancel_following", { seriesId, splitDate })),
  restoreEventExceptions: (seriesId: string): Promise<null> =>
    either(call("restore_event_exceptions", { seriesId }), fails("restore_event_exceptions", { seriesId })),

  // Capture and commands
  listAudioInputs: (): Promise<AudioInputDevice[]> =>
    either(call("list_audio_inputs"), () => [{ id: "default", name: "Default Microphone", isDefault: true }]),
  startRecording: (kind: "command" | "memo" | "test"): Promise<string> =>
    either(call("start_recording", { kind }), fails("start_recording", { kind })),
  cancelRecording: (): Promise<null> => either(call("cancel_recording"), fails("cancel_recording")),
  stopMicTest: (): Promise<RecordingResult> => either(call("stop_mic_test"), fails("stop_mic_test")),
  stopMemoRecording: (noteId: string, afterBlockId: string | null): Promise<AudioAttachment> =>
    either(call("stop_memo_recording", { noteId, afterBlockId }), fails("stop_memo_recording", { noteId, afterBlockId })),
  stopCommandRecording: (): Promise<CommandResult> => either(call("stop_command_recording"), fails("stop_command_recording")),
  submitTextCommand: (text: string): Promise<CommandResult> =>
    either(call("submit_text_command", { text }), fails("submit_text_command", { text })),
  answerCommand: (commandId: string, answer: string): Promise<CommandResult> =>
    either(call("answer_command", { commandId, answer }), fails("answer_command", { commandId, answer })),
  applyReviewedCommand: (commandId: string): Promise<CommandResult> =>
    either(call("apply_reviewed_command", { commandId }), fails("apply_reviewed_command", { commandId })),
  cancelCommand: (commandId: string): Promise<boolean> => either(call("cancel_command", { commandId }), () => true),
  retryCommand: (commandId: string): Promise<CommandResult> =>
    either(call("retry_command", { commandId }), fails("retry_command", { commandId })),
  resumeCommand: (commandId: string): Promise<CommandResult> =>
    either(call("resume_command", { commandId }), fails("resume_command", { commandId })),
  undoCommand: (commandId: string, generation: number): Promise<boolean> =>
    either(call("undo_command", { commandId, generation }), fails("undo_command", { commandId, generation })),
  listCommands: (): Promise<CommandRecord[]> => either(call("list_commands"), () => []),
  sendTestReminder: (): Promise<boolean> => either(call("send_test_reminder"), () => true),
  snoozeReminder: (reminder: Pick<ReminderFired, "eventId" | "title" | "date" | "time" | "kind">): Promise<null> => {
    const args = { eventId: reminder.eventId, title: reminder.title, date: reminder.date, time: reminder.time ?? null, kind: reminder.kind };
    return either(call("snooze_reminder", args), () => null);
  },

  // Backup and export
  exportEncryptedBackup: (path: string, passphrase: string): Promise<number> =>
    either(call("export_encrypted_backup", { path, passphrase }), fails("export_encrypted_backup", { path, passphrase })),
  restoreEncryptedBackup: (path: string, passphrase: string): Promise<number> =>
    either(call("restore_encrypted_backup", { path, passphrase }), fails("restore_encrypted_backup", { path, passphrase })),
  exportNotesZip: (path: string): Promise<number> =>
    either(call("export_notes_zip", { path }), fails("export_notes_zip", { path })),
  exportCalendarIcs: (path: string): Promise<number> =>
    either(call("export_calendar_ics", { path }), fails("export_calendar_ics", { path })),
  checkUpdates: (): Promise<UpdateInfo> =>
    either(call("check_updates"), () => ({
      currentVersion: APP_VERSION,
      latestVersion: APP_VERSION,
      updateAvailable: false,
      downloadUrl: null,
      sha256: null,
      sizeBytes: null,
      releaseNotes: null,
      isPortable: false,
    })),

  // Shell operations
  pickSavePath: (defaultPath: string, filterName: string, extensions: string[]): Promise<string | null> =>
    either(
      async () => fileDialogPath(await requireBridge().dialog.save(Object.freeze({ defaultPath, filters: [{ name: filterName, extensions }] }))),
      () => null,
    ),
  pickOpenPath: (filterName: string, extensions: string[]): Promise<string | null> =>
    either(
      async () => fileDialogPath(await requireBridge().dialog.open(Object.freeze({ multiple: false as const, filters: [{ name: filterName, extensions }] }))),
      () => null,
    ),
  openExternalUrl: (url: string): Promise<void> =>
    either(
      () => requireBridge().openUrl(url),
      () => {
        window.open(url, "_blank");
      },
    ),
  listenEvent,
};

export type Api = typeof api;
