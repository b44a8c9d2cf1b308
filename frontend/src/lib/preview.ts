// The in-memory library of preview mode: what the page works on when it is opened in a plain
// browser without the desktop shell. Built fresh at page load, lost on reload, never sent
// anywhere.

import type {
  CalendarEvent,
  Folder,
  LocalSettings,
  Note,
  NoteListItem,
  CalendarOccurrence,
  SaveEventInput,
  TextBlock,
} from "./types";

export const DEFAULT_SERVER_URL: string =
  (import.meta.env?.VITE_KESA_DEFAULT_SERVER_URL as string | undefined) || "https://server.kesa.invalid";
export const DEV_SERVER_ORIGIN = "https://dev.kesa.invalid";
export const PREVIEW_ZONE = "Europe/Moscow";
export const BIRTHDAYS_FOLDER_ID = "birthdays-preview";

export interface PreviewData {
  settings: LocalSettings;
  folders: Folder[];
  notes: Note[];
  events: CalendarEvent[];
}

const utcDateKey = (ms: number) => new Date(ms).toISOString().slice(0, 10);

export function createPreviewData(loadedAt: number = Date.now()): PreviewData {
  const settings: LocalSettings = {
    serverUrl: DEFAULT_SERVER_URL,
    deviceId: "preview-device",
    accountId: "preview-account",
    accountEmail: "preview@example.com",
    setupCompleted: true,
    processingConsent: true,
    syncEnabled: true,
    birthdayReminderMinutes: 540,
    speechLanguage: "ru",
    showNoteFolders: true,
    theme: "light",
    uiLanguage: "ru",
    closeToTray: true,
    launchOnStartup: false,
    soundsEnabled: true,
    reminderSoundsEnabled: true,
    selectedMic: "",
    deviceName: "Linux PC",
  };
  const folder = (id: string, name: string, systemKind: string | null): Folder => ({
    id,
    name,
    systemKind,
    revision: 1,
    updatedAt: loadedAt,
    deletedAt: null,
  });
  const folders = [
    folder(BIRTHDAYS_FOLDER_ID, "Дни рождения", "BIRTHDAYS"),
    folder("f-home", "Дом", null),
    folder("f-work", "Работа", null),
  ];
  const checklist = (id: string, text: string, checked: boolean): TextBlock => ({
    id,
    text,
    bold: false,
    italic: false,
    checklist: true,
    checked,
    style: "paragraph",
  });
  const blocks = [
    checklist("b-preview-1", "Молоко", true),
    checklist("b-preview-2", "Хлеб", false),
    checklist("b-preview-3", "Яблоки", false),
  ];
  const notes: Note[] = [
    {
      id: "n-preview",
      title: "Список покупок",
      folderId: "f-home",
      sourceNoteId: null,
      linkedDate: null,
      pinned: true,
      durationMs: 0,
      revision: 1,
      updatedAt: loadedAt - 1_800_000,
      deletedAt: null,
      kind: "NOTE",
      body: blocks.map((b) => b.text).join("\n"),
      originalTranscript: "",
      editedTranscript: null,
      waveform: "[]",
      document: { version: 1, blocks },
      attachments: [],
    },
  ];
  const event = (over: Partial<CalendarEvent> & Pick<CalendarEvent, "id" | "title" | "date">): CalendarEvent => ({
    time: null,
    zone: null,
    durationMinutes: 60,
    rrule: null,
    kind: "EVENT",
    personKey: null,
    folderId: null,
    sourceNoteId: null,
    birthYear: null,
    reminderMinutes: null,
    additionalReminders: [],
    revision: 1,
    updatedAt: loadedAt,
    deletedAt: null,
    exceptions: [],
    location: null,
    notes: null,
    colorTone: null,
    ...over,
  });
  const events = [
    event({
      id: "e-preview-meeting",
      title: "Созвон с командой",
      date: utcDateKey(loadedAt),
      time: "15:00",
      zone: PREVIEW_ZONE,
      durationMinutes: 60,
      reminderMinutes: 15,
      colorTone: "Evergreen",
    }),
    event({
      id: "e-preview-birthday",
      title: "Анна",
      date: utcDateKey(loadedAt + 3 * 86_400_000),
      kind: "BIRTHDAY",
      rrule: "FREQ=YEARLY",
      durationMinutes: 1440,
      birthYear: 1990,
      reminderMinutes: 540,
      personKey: "анна",
      folderId: BIRTHDAYS_FOLDER_ID,
    }),
  ];
  return { settings, folders, notes, events };
}

export function toListItem(note: Note): NoteListItem {
  const blocks = note.document?.blocks ?? [];
  return {
    id: note.id,
    title: note.title,
    folderId: note.folderId,
    pinned: note.pinned,
    updatedAt: note.updatedAt,
    deletedAt: note.deletedAt,
    preview: Array.from(note.body).slice(0, 180).join(""),
    revision: note.revision,
    checklistTotal: blocks.filter((b) => b.checklist).length,
    checklistDone: blocks.filter((b) => b.checklist && b.checked).length,
    audioCount: note.attachments.length,
  };
}

export function previewListNotes(
  data: PreviewData,
  folderId: string | null | undefined,
  query: string | null | undefined,
  trash: boolean,
): NoteListItem[] {
  const q = (query ?? "").toLowerCase();
  return data.notes
    .filter((n) => (trash ? n.deletedAt != null : n.deletedAt == null))
    .filter((n) => !folderId || n.folderId === folderId)
    .filter((n) => !q || `${n.title} ${n.body}`.toLowerCase().includes(q))
    .map(toListItem);
}

export function previewExpandRange(data: PreviewData, fromDate: string, untilDate: string, now = new Date()): CalendarOccurrence[] {
  return data.events
    .filter((e) => e.deletedAt == null && fromDate <= e.date && e.date < untilDate)
    .map((e) => ({
      event: e,
      date: e.date,
      displayTime: e.time,
      originalDate: e.date,
      parentId: null,
      parentRevision: null,
      parentRrule: null,
      parentDate: null,
      displayTitle: e.kind === "BIRTHDAY" ? `День рождения: ${e.title}` : e.title,
      age: e.birthYear != null ? now.getFullYear() - e.birthYear : null,
      spanDayIndex: 1,
      spanTotalDays: 1,
      displayDurationMinutes: e.time ? e.durationMinutes : null,
    }));
}

export function previewUpsertEvent(data: PreviewData, input: SaveEventInput, now = Date.now()): CalendarEvent {
  const reminders = input.reminders ?? [];
  const event: CalendarEvent = {
    id: input.existingId ?? `e-${now}`,
    title: input.title,
    date: input.date,
    time: input.time,
    zone: input.zone,
    durationMinutes: input.durationMinutes,
    rrule: input.rrule,
    kind: input.birthday ? "BIRTHDAY" : "EVENT",
    personKey: input.birthday ? input.title.toLowerCase() : null,
    folderId: null,
    sourceNoteId: null,
    birthYear: input.birthYear,
    reminderMinutes: reminders.length > 0 ? reminders[0] : null,
    additionalReminders: reminders.slice(1),
    revision: 1,
    updatedAt: now,
    deletedAt: null,
    exceptions: [],
    location: input.location,
    notes: input.notes,
    colorTone: input.colorTone,
  };
  const i = data.events.findIndex((e) => e.id === event.id);
  if (i >= 0) data.events[i] = event;
  else data.events.push(event);
  return event;
}

export function previewSearchEvents(data: PreviewData, query: string): CalendarEvent[] {
  const q = (query ?? "").trim().toLowerCase();
  if (!q) return [];
  return data.events.filter(
    (e) =>
      e.deletedAt == null &&
      [e.title, e.location, e.notes].some((f) => (f ?? "").toLowerCase().includes(q)),
  );
}
