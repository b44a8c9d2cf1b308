import { describe, expect, it } from "vitest";
import { enqueueReminder, shortcutFor, syncPill, type FrameKeyState, type KeyInput } from "../src/frame/logic";
import { textsFor } from "../src/i18n/texts";
import type { ReminderFired, SyncStatus } from "../src/lib/types";

const key = (k: string, mods: Partial<KeyInput> = {}): KeyInput => ({
  key: k,
  ctrlKey: false,
  metaKey: false,
  shiftKey: false,
  inField: false,
  ...mods,
});
const idle: FrameKeyState = { onboarding: false, editorOpen: false, captureKind: "closed" };

describe("shortcutFor", () => {
  it.each<[string, KeyInput, FrameKeyState, string | null]>([
    ["Ctrl+1", key("1", { ctrlKey: true }), idle, "tabToday"],
    ["Meta+2", key("2", { metaKey: true }), idle, "tabCalendar"],
    ["Ctrl+3", key("3", { ctrlKey: true }), idle, "tabNotes"],
    ["Ctrl+K", key("k", { ctrlKey: true }), idle, "quickCommand"],
    ["Ctrl+Shift+K", key("K", { ctrlKey: true, shiftKey: true }), idle, "quickCommand"],
    ["Ctrl+N", key("n", { ctrlKey: true }), idle, "newNote"],
    ["Ctrl+Shift+N", key("N", { ctrlKey: true, shiftKey: true }), idle, null],
    ["Ctrl+Shift+R", key("R", { ctrlKey: true, shiftKey: true }), idle, "voiceCommand"],
    ["Ctrl+R", key("r", { ctrlKey: true }), idle, null],
    ["plain 1", key("1"), idle, null],
    ["Ctrl+K in a field", key("k", { ctrlKey: true, inField: true }), idle, null],
    ["Ctrl+1 with the editor open", key("1", { ctrlKey: true }), { ...idle, editorOpen: true }, null],
    ["Ctrl+K with the dialog open", key("k", { ctrlKey: true }), { ...idle, captureKind: "text" }, null],
    ["Ctrl+1 in onboarding", key("1", { ctrlKey: true }), { ...idle, onboarding: true }, null],
    ["Escape with the editor", key("Escape", { inField: true }), { ...idle, editorOpen: true, captureKind: "text" }, "closeEditor"],
    ["Escape in text mode", key("Escape", { inField: true }), { ...idle, captureKind: "text" }, "closeDialog"],
    ["Escape while processing", key("Escape"), { ...idle, captureKind: "processing" }, "closeDialog"],
    ["Escape while recording", key("Escape"), { ...idle, captureKind: "recording" }, null],
    ["Escape with nothing open", key("Escape"), idle, null],
    ["Escape in onboarding", key("Escape"), { ...idle, onboarding: true, editorOpen: true }, null],
  ])("%s", (_name, e, state, action) => {
    expect(shortcutFor(e, state)).toBe(action);
  });
});

describe("enqueueReminder", () => {
  const r: ReminderFired = { eventId: "e1", title: "Call", date: "2026-03-10", time: "15:00", kind: "EVENT", snoozed: false };
  it("drops an exact repeat and keeps a different snoozed value or time", () => {
    let q = enqueueReminder([], r);
    q = enqueueReminder(q, { ...r, title: "renamed" });
    expect(q).toHaveLength(1);
    q = enqueueReminder(q, { ...r, snoozed: true });
    q = enqueueReminder(q, { ...r, time: null });
    q = enqueueReminder(q, { ...r, date: "2026-03-11" });
    expect(q).toHaveLength(4);
    expect(q[0]).toBe(r);
  });
});

describe("syncPill", () => {
  const t = textsFor("en");
  const status = (phase: string): SyncStatus => ({ phase, lastSyncedAt: null, pendingCount: 0, activeOrigin: null, error: null });
  it.each([
    ["paused", "Paused", "paused"],
    ["syncing", "Syncing…", "syncing"],
    ["synced", "Synced", "synced"],
    ["offline", "Offline", "offline"],
    ["auth_required", "Sign in again", "auth_required"],
    ["error", "Sync error", "error"],
    ["idle", "Synced", "idle"],
    ['x" onclick="alert(1)', "Synced", "idle"],
    ["constructor", "Synced", "idle"],
  ])("signed in, phase %j", (phase, text, dot) => {
    expect(syncPill(status(phase), true, t)).toEqual({ text, dotClass: dot });
  });
  it("reads local only when signed out, whatever the phase", () => {
    expect(syncPill(status("synced"), false, t)).toEqual({ text: "Local only", dotClass: "idle" });
    expect(syncPill(status("error"), false, textsFor("ru"))).toEqual({ text: "Локальный режим", dotClass: "idle" });
  });
});
