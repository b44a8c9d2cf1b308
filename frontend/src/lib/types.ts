// JSON records exchanged with the native side, as the commands answer them.

export interface LocalSettings {
  serverUrl: string;
  deviceId: string;
  accountId: string;
  accountEmail: string;
  setupCompleted: boolean;
  processingConsent: boolean;
  syncEnabled: boolean;
  birthdayReminderMinutes: number;
  speechLanguage: string;
  showNoteFolders: boolean;
  theme: string;
  uiLanguage: string;
  closeToTray: boolean;
  launchOnStartup: boolean;
  soundsEnabled: boolean;
  reminderSoundsEnabled: boolean;
  selectedMic: string;
  deviceName: string;
}

export type SyncPhase = "idle" | "paused" | "syncing" | "synced" | "offline" | "auth_required" | "error";

export interface SyncStatus {
  phase: SyncPhase | string;
  lastSyncedAt: number | null;
  pendingCount: number;
  activeOrigin: string | null;
  error: string | null;
}

export interface ServerHealth {
  origin: string;
  latencyMs: number;
  ready: boolean;
  asr: boolean;
  llm: boolean;
  sync: boolean;
}

export interface AccountDevice {
  deviceId: string;
  createdAt: number;
  revokedAt: number | null;
  name: string;
  platform: string;
}

export interface Folder {
  id: string;
  name: string;
  systemKind: string | null;
  revision: number;
  updatedAt: number;
  deletedAt: number | null;
}

export type BlockStyle = "paragraph" | "heading" | "bullet" | "numbered";

export interface TextBlock {
  id: string;
  text: string;
  bold: boolean;
  italic: boolean;
  checklist: boolean;
  checked: boolean;
  style: BlockStyle | string;
}

export interface NoteDocument {
  version: number;
  blocks: TextBlock[];
}

// What a save of the editor was built on: for each field and block, the version the user's edit
// of it started from. `folderId` null: no folder.
export interface NoteBase {
  title: string;
  folderId: string | null;
  pinned: boolean;
  document: NoteDocument;
}

export interface AudioAttachment {
  id: string;
  noteId: string;
  audioPath: string;
  afterBlockId: string | null;
  durationMs: number;
  waveform: string;
  state: string;
  revision: number;
  updatedAt: number;
  deletedAt: number | null;
  transcript: string | null;
  audioSha256: string | null;
  audioAvailable: boolean;
}

export interface Note {
  id: string;
  title: string;
  folderId: string | null;
  sourceNoteId: string | null;
  linkedDate: string | null;
  pinned: boolean;
  durationMs: number;
  revision: number;
  updatedAt: number;
  deletedAt: number | null;
  kind: string;
  body: string;
  originalTranscript: string;
  editedTranscript: string | null;
  waveform: string;
  document: NoteDocument;
  attachments: AudioAttachment[];
}

export interface NoteListItem {
  id: string;
  title: string;
  folderId: string | null;
  pinned: boolean;
  updatedAt: number;
  deletedAt: number | null;
  preview: string;
  revision: number;
  checklistTotal: number;
  checklistDone: number;
  audioCount: number;
}

// A window of a note list view: its rows from an offset, the number of notes in the whole view,
// and whether the note asked about is in the view (null when none was asked about).
export interface NoteListWindow {
  count: number;
  items: NoteListItem[];
  holds: boolean | null;
}

export interface EventException {
  eventId: string;
  originalDate: string;
  replacementEventId: string | null;
}

export interface CalendarEvent {
  id: string;
  title: string;
  date: string;
  time: string | null;
  zone: string | null;
  durationMinutes: number;
  rrule: string | null;
  kind: "EVENT" | "BIRTHDAY" | string;
  personKey: string | null;
  folderId: string | null;
  sourceNoteId: string | null;
  birthYear: number | null;
  reminderMinutes: number | null;
  additionalReminders: number[];
  revision: number;
  updatedAt: number;
  deletedAt: number | null;
  exceptions: EventException[];
  location: string | null;
  notes: string | null;
  colorTone: string | null;
}

export interface CalendarOccurrence {
  event: CalendarEvent;
  date: string;
  displayTime: string | null;
  originalDate: string;
  parentId: string | null;
  parentRevision: number | null;
  parentRrule: string | null;
  parentDate: string | null;
  displayTitle: string;
  age: number | null;
  spanDayIndex: number;
  spanTotalDays: number;
  displayDurationMinutes: number | null;
}

export interface SaveEventInput {
  existingId: string | null;
  title: string;
  date: string;
  time: string | null;
  zone: string | null;
  durationMinutes: number;
  rrule: string | null;
  birthday: boolean;
  birthYear: number | null;
  reminders: number[];
  location: string | null;
  notes: string | null;
  colorTone: string | null;
}

export interface ReminderFired {
  eventId: string;
  title: string;
  date: string;
  time: string | null;
  kind: string;
  snoozed: boolean;
}

export interface AudioInputDevice {
  id: string;
  name: string;
  isDefault: boolean;
}

export interface RecordingResult {
  path: string;
  durationMs: number;
  waveform: number[];
  quiet: boolean;
}

export interface DisplayChange {
  table: string;
  id: string;
  action: string;
  title: string | null;
}

export interface CommandResult {
  commandId: string;
  generation: number;
  transcript: string;
  outcome: unknown;
  proposal: unknown;
  displayChanges: DisplayChange[];
  resolvedTargets: Record<string, string>;
}

export interface CommandRecord {
  id: string;
  noteId: string;
  mode: string;
  capturedAt: string;
  zone: string;
  locale: string;
  transcript: string;
  generation: number;
  cancelled: boolean;
  state: string;
  proposalJson: string | null;
  error: string | null;
  updatedAt: number;
  receiptJson: string | null;
  audioPath: string | null;
  displayChanges: DisplayChange[];
}

export interface UpdateInfo {
  currentVersion: string;
  latestVersion: string;
  updateAvailable: boolean;
  downloadUrl: string | null;
  sha256: string | null;
  sizeBytes: number | null;
  releaseNotes: string | null;
  isPortable: boolean;
}

export interface LibraryChangedPayload {
  changedNotes: string[];
  eventsChanged: boolean;
}

export interface RecordingLevel {
  level: number | null;
  elapsedMs: number;
}
