import { describe, expect, it } from "vitest";
import {
  blockSpan,
  buildRepeatRule,
  describeRepeatRule,
  dropInput,
  eventTone,
  formatDuration,
  formatReminderOffset,
  layoutOverlapColumns,
  navigate,
  parseRepeatDraft,
  reminderChips,
  sortDayOccurrences,
  timeZoneChoices,
  viewRange,
  type RepeatDraft,
} from "../src/screens/calendarLogic";
import type { CalendarEvent, CalendarOccurrence } from "../src/lib/types";

const event = (over: Partial<CalendarEvent> = {}): CalendarEvent => ({
  id: "e1", title: "T", date: "2026-03-10", time: null, zone: null, durationMinutes: 60, rrule: null, kind: "EVENT",
  personKey: null, folderId: null, sourceNoteId: null, birthYear: null, reminderMinutes: null, additionalReminders: [],
  revision: 1, updatedAt: 0, deletedAt: null, exceptions: [], location: null, notes: null, colorTone: null, ...over,
});
const occ = (over: Partial<CalendarOccurrence> = {}, ev: Partial<CalendarEvent> = {}): CalendarOccurrence => ({
  event: event(ev), date: "2026-03-10", displayTime: null, originalDate: "2026-03-10", parentId: null, parentRevision: null,
  parentRrule: null, parentDate: null, displayTitle: "T", age: null, spanDayIndex: 1, spanTotalDays: 1, displayDurationMinutes: null, ...over,
});

describe("display rules", () => {
  it.each<[string | null, string, string]>([
    [" SKY ", "EVENT", "Sky"],
    ["purple", "EVENT", "Evergreen"],
    [null, "BIRTHDAY", "Heather"],
  ])("tone of %j (%s) is %s", (tone, kind, want) => expect(eventTone({ colorTone: tone, kind })).toBe(want));
  it.each<[number, string, string]>([
    [1440, "1 day", "1 дн."],
    [4320, "3 days", "3 дн."],
    [120, "2 h", "2 ч"],
    [90, "1 h 30 min", "1 ч 30 мин"],
    [45, "45 min", "45 мин"],
    [60, "1 h", "1 ч"],
  ])("duration %i", (m, e, r) => {
    expect(formatDuration(m, "en")).toBe(e);
    expect(formatDuration(m, "ru")).toBe(r);
  });
  it.each<[number, boolean, string, string]>([
    [540, true, "On the day at 09:00", "В день события в 09:00"],
    [-900, true, "1d before at 09:00", "За 1 дн. в 09:00"],
    [-3780, true, "3d before at 09:00", "За 3 дн. в 09:00"],
    [0, false, "At time of event", "В момент события"],
    [15, false, "15 min before", "За 15 мин"],
    [90, false, "2 h before", "За 2 ч"],
    [1440, false, "1 d before", "За 1 дн."],
  ])("reminder %i (all-day %s)", (o, allDay, e, r) => {
    expect(formatReminderOffset(o, allDay, "en")).toBe(e);
    expect(formatReminderOffset(o, allDay, "ru")).toBe(r);
  });
  it("reminder chips append chosen offsets outside the base list", () => {
    expect(reminderChips([540, 5, -900], true)).toEqual([540, -900, -3780, -9540, 5]);
  });
  it("time-zone list names each zone once, event zone first", () => {
    const list = timeZoneChoices("Asia/Tokyo", "Europe/Berlin", "Europe/Berlin");
    expect(list.slice(0, 3)).toEqual(["Asia/Tokyo", "Europe/Berlin", "Europe/Moscow"]);
    expect(new Set(list).size).toBe(list.length);
  });
});

describe("repeat rules", () => {
  const draft = (over: Partial<RepeatDraft>): RepeatDraft => ({ ...parseRepeatDraft("", "2026-03-10"), ...over });
  it.each<[Partial<RepeatDraft>, string, string]>([
    [{ freq: "MONTHLY", monthlyMode: "nth" }, "2026-03-31", "FREQ=MONTHLY;BYDAY=-1TU"],
    [{ freq: "MONTHLY", monthlyMode: "nth" }, "2026-03-10", "FREQ=MONTHLY;BYDAY=2TU"],
    [{ freq: "MONTHLY", monthlyMode: "day" }, "2026-03-10", "FREQ=MONTHLY;BYMONTHDAY=10"],
    [{ freq: "WEEKLY", interval: 2, byday: ["TH", "MO"], endMode: "count", count: 5 }, "2026-03-10", "FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,TH;COUNT=5"],
    [{ freq: "DAILY", interval: 1, endMode: "until", until: "2026-12-31" }, "2026-03-10", "FREQ=DAILY;UNTIL=20261231T235959Z"],
    [{ freq: "YEARLY", endMode: "until", until: "" }, "2026-03-10", "FREQ=YEARLY"],
  ])("build %j on %s", (over, date, want) => expect(buildRepeatRule(draft(over), date)).toBe(want));
  it.each<[string, Partial<RepeatDraft>]>([
    ["", { freq: "WEEKLY", byday: ["TU"], count: 10, endMode: "never" }],
    ["FREQ=WEEKLY;BYDAY=MO,WE", { freq: "WEEKLY", byday: ["MO", "WE"], count: 10 }],
    ["freq=monthly;byday=2tu;interval=200", { freq: "MONTHLY", monthlyMode: "nth", byday: ["TU"], interval: 99 }],
    ["FREQ=HOURLY;INTERVAL=x;COUNT=5000", { freq: "WEEKLY", interval: 1, endMode: "count", count: 999 }],
    ["FREQ=DAILY;UNTIL=20261231T235959Z", { endMode: "until", until: "2026-12-31" }],
  ])("parse %s", (rule, want) => expect(parseRepeatDraft(rule, "2026-03-10")).toMatchObject(want));
  it.each<[string | null, string, string]>([
    [null, "Does not repeat", "Не повторять"],
    ["FREQ=MONTHLY;BYDAY=-1FR;COUNT=3", "Every month, last Fri, 3 times", "Каждый месяц, последний Пт, 3 раз"],
    ["FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR", "Weekdays (Mon-Fri)", "По будням (Пн-Пт)"],
    ["FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,XX", "Every 2 weeks (Mon, XX)", "Каждые 2 нед. (Пн, XX)"],
    ["FREQ=MONTHLY;BYMONTHDAY=-1", "Every month, last day", "Каждый месяц, последний день"],
    ["FREQ=MONTHLY;BYMONTHDAY=15", "Every month, day 15", "Каждый месяц, 15-го числа"],
    ["FREQ=DAILY;INTERVAL=3", "Every 3 days", "Каждые 3 дн."],
    ["FREQ=YEARLY;INTERVAL=2", "Every 2 years", "Каждые 2 г."],
    ["FREQ=SECONDLY;COUNT=2", "Custom repeat", "Свой повтор"],
  ])("describe %s", (rule, e, r) => {
    expect(describeRepeatRule(rule, "en")).toBe(e);
    expect(describeRepeatRule(rule, "ru")).toBe(r);
  });
  it("describes an end date as a short date", () => {
    expect(describeRepeatRule("FREQ=DAILY;UNTIL=20261231T235959Z", "en")).toBe("Every day, until Dec 31");
  });
});

describe("ranges and navigation", () => {
  it.each<[string, string, number, number, [string, string]]>([
    ["month", "2026-06-15", 2026, 6, ["2026-06-01", "2026-07-13"]],
    ["month", "2026-03-15", 2026, 3, ["2026-02-23", "2026-04-06"]],
    ["week", "2026-03-12", 2026, 3, ["2026-03-09", "2026-03-16"]],
    ["day", "2026-03-12", 2026, 3, ["2026-03-12", "2026-03-13"]],
    ["agenda", "2026-03-12", 2026, 3, ["2026-03-12", "2026-05-11"]],
  ])("%s of %s", (view, sel, y, m, want) => expect(viewRange(view as never, sel, y, m)).toEqual(want));
  it.each<[string, string, number, number, number, string]>([
    ["month", "2026-01-20", 2026, 1, -1, "2025-12-01"],
    ["month", "2026-05-01", 2026, 5, -1, "2026-04-17"],
    ["agenda", "2026-03-01", 2026, 3, 1, "2026-03-31"],
    ["week", "2026-03-01", 2026, 3, -1, "2026-02-22"],
  ])("%s from %s step %i", (view, sel, y, m, step, want) => expect(navigate(view as never, sel, y, m, step, "2026-04-17")).toBe(want));
});

describe("day layout", () => {
  it("overlapping blocks share columns; a later one starts a new cluster", () => {
    const out = layoutOverlapColumns([
      { id: "c", start: 690, end: 720 },
      { id: "a", start: 600, end: 660 },
      { id: "b", start: 630, end: 690 },
    ]);
    expect(out.map((o) => [o.item.id, o.column, o.columns])).toEqual([
      ["a", 0, 2],
      ["b", 1, 2],
      ["c", 0, 1],
    ]);
  });
  it.each<[string, number | null, [number, number]]>([
    ["10:00", 5, [600, 620]],
    ["23:50", 60, [1430, 1450]],
    ["09:30", null, [570, 630]],
  ])("block at %s of %j minutes", (time, dur, want) => {
    const s = blockSpan(occ({ displayTime: time, displayDurationMinutes: dur }));
    expect([s.start, s.end]).toEqual(want);
  });
  it("all-day first, then by time, then by title", () => {
    const list = sortDayOccurrences([
      occ({ displayTime: "10:00", displayTitle: "b" }),
      occ({ displayTime: "09:00", displayTitle: "z" }),
      occ({ displayTitle: "all" }),
      occ({ displayTime: "10:00", displayTitle: "a" }),
    ]);
    expect(list.map((o) => o.displayTitle)).toEqual(["all", "z", "a", "b"]);
  });
});

describe("dropInput", () => {
  it("an all-day event dropped on 14:00 becomes a timed event in the local zone with 15 minutes", () => {
    const input = dropInput(occ({}, { durationMinutes: 4320, reminderMinutes: 540 }), "2026-03-11", "14:00", "Europe/Berlin");
    expect(input).toMatchObject({ existingId: "e1", date: "2026-03-11", time: "14:00", zone: "Europe/Berlin", durationMinutes: 60, reminders: [15] });
  });
  it("a series occurrence becomes a replacement and keeps the series rule", () => {
    const input = dropInput(occ({ displayTime: "09:00" }, { rrule: "FREQ=DAILY", time: "09:00", zone: "UTC", reminderMinutes: 10, additionalReminders: [60] }), "2026-03-12", null, "Europe/Berlin");
    expect(input).toMatchObject({ existingId: null, rrule: null, time: "09:00", zone: "UTC", reminders: [10, 60] });
  });
  it.each<[string, CalendarOccurrence, string, string | null]>([
    ["its own cell", occ({ displayTime: "09:00" }, { time: "09:00", zone: "UTC" }), "2026-03-10", null],
    ["a birthday", occ({}, { kind: "BIRTHDAY" }), "2026-03-11", null],
  ])("dropping on %s sends nothing", (_, o, date, slot) => expect(dropInput(o, date, slot, "UTC")).toBeNull());
});
