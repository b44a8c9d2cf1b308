// The frame's decisions that do not need React: the reminder queue, the sync pill, the shortcuts.

import type { Texts } from "../i18n/texts";
import type { ReminderFired, SyncStatus } from "../lib/types";

export type Tab = "today" | "calendar" | "notes" | "commands" | "settings";

export type CaptureMode =
  | { kind: "closed" }
  | { kind: "text" }
  | { kind: "recording" }
  | { kind: "processing"; label: string }
  | { kind: "result"; data: unknown; undone?: boolean; undoError?: string }
  | { kind: "error"; message: string };

export const INITIAL_SYNC_STATUS: SyncStatus = {
  phase: "idle",
  lastSyncedAt: null,
  pendingCount: 0,
  activeOrigin: null,
  error: null,
};

const sameReminder = (a: ReminderFired, b: ReminderFired) =>
  a.eventId === b.eventId && a.date === b.date && a.time === b.time && a.snoozed === b.snoozed;

// Appends unless the same reminder (event, date, time, snoozed) is already waiting.
export function enqueueReminder(queue: ReminderFired[], reminder: ReminderFired): ReminderFired[] {
  return queue.some((r) => sameReminder(r, reminder)) ? queue : [...queue, reminder];
}

// The sync phase becomes a class name only through this map; anything else reads as idle.
const PHASE_CLASS: Record<string, string> = {
  paused: "paused",
  syncing: "syncing",
  synced: "synced",
  offline: "offline",
  auth_required: "auth_required",
  error: "error",
};

export function syncPill(status: SyncStatus, signedIn: boolean, t: Texts): { text: string; dotClass: string } {
  if (!signedIn) return { text: t.syncIdle, dotClass: "idle" };
  const phase = Object.prototype.hasOwnProperty.call(PHASE_CLASS, status.phase) ? PHASE_CLASS[status.phase] : "idle";
  const text: Record<string, string> = {
    paused: t.syncPaused,
    syncing: t.syncSyncing,
    synced: t.syncSynced,
    offline: t.syncOffline,
    auth_required: t.syncAuth,
    error: t.syncError,
    idle: t.syncSynced,
  };
  return { text: text[phase], dotClass: phase };
}

export type ShortcutAction =
  | "closeEditor"
  | "closeDialog"
  | "tabToday"
  | "tabCalendar"
  | "tabNotes"
  | "quickCommand"
  | "newNote"
  | "voiceCommand";

export interface KeyInput {
  key: string;
  ctrlKey: boolean;
  metaKey: boolean;
  shiftKey: boolean;
  // The event's target is an input, text area, select or editable content.
  inField: boolean;
}

export interface FrameKeyState {
  onboarding: boolean;
  editorOpen: boolean;
  captureKind: CaptureMode["kind"];
}

export function shortcutFor(e: KeyInput, s: FrameKeyState): ShortcutAction | null {
  if (s.onboarding) return null;
  if (e.key === "Escape") {
    if (s.editorOpen) return "closeEditor";
    if (s.captureKind !== "closed" && s.captureKind !== "recording") return "closeDialog";
    return null;
  }
  if (!(e.ctrlKey || e.metaKey) || s.editorOpen || s.captureKind !== "closed" || e.inField) return null;
  switch ((e.key ?? "").toLowerCase()) {
    case "1":
      return "tabToday";
    case "2":
      return "tabCalendar";
    case "3":
      return "tabNotes";
    case "k":
      return "quickCommand";
    case "n":
      return e.shiftKey ? null : "newNote";
    case "r":
      return e.shiftKey ? "voiceCommand" : null;
    default:
      return null;
  }
}

export function isEditableTarget(target: EventTarget | null): boolean {
  if (!target || typeof (target as Element).tagName !== "string") return false;
  const el = target as HTMLElement;
  const tag = el.tagName.toLowerCase();
  return tag === "input" || tag === "textarea" || tag === "select" || el.isContentEditable === true;
}
