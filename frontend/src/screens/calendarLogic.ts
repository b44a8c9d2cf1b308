// Calendar and event-editor rules without React: tones, duration and reminder texts, the
// repeat rule builder and its description, view ranges, day ordering and the overlap layout.

import { formatShortDate } from "../i18n/format";
import { addDays, pageTimeZone, parseDateKey, toDateKey } from "../lib/dates";
import type { CalendarEvent, CalendarOccurrence, SaveEventInput } from "../lib/types";

export const TONES = ["Evergreen", "Sky", "Heather", "Ochre", "Slate"] as const;
export type Tone = (typeof TONES)[number];
const TONE_BY_KEY: Record<string, Tone> = { evergreen: "Evergreen", sky: "Sky", heather: "Heather", ochre: "Ochre", slate: "Slate" };

export function eventTone(event: Pick<CalendarEvent, "colorTone" | "kind">): Tone {
  const key = (event.colorTone ?? "").trim().toLowerCase();
  if (Object.prototype.hasOwnProperty.call(TONE_BY_KEY, key)) return TONE_BY_KEY[key];
  return event.kind === "BIRTHDAY" ? "Heather" : "Evergreen";
}
// The data-tone attribute: always one of the five fixed names.
export const toneAttr = (event: Pick<CalendarEvent, "colorTone" | "kind">) => eventTone(event).toLowerCase();

const en = (lang: string) => lang === "en";
const pad2 = (n: number) => String(n).padStart(2, "0");

export function formatDuration(minutes: number, lang: string): string {
  if (minutes > 0 && minutes % 1440 === 0) {
    const d = minutes / 1440;
    return en(lang) ? `${d} ${d === 1 ? "day" : "days"}` : `${d} дн.`;
  }
  const h = Math.floor(minutes / 60);
  const m = minutes % 60;
  if (minutes >= 60 && m === 0) return en(lang) ? `${h} h` : `${h} ч`;
  if (minutes > 60) return en(lang) ? `${h} h ${m} min` : `${h} ч ${m} мин`;
  return en(lang) ? `${minutes} min` : `${minutes} мин`;
}

export function formatReminderOffset(offset: number, allDayStyle: boolean, lang: string): string {
  if (allDayStyle) {
    if (offset < 0) {
      const d = Math.ceil(-offset / 1440);
      const tod = ((offset % 1440) + 1440) % 1440;
      const hm = `${pad2(Math.floor(tod / 60))}:${pad2(tod % 60)}`;
      return en(lang) ? `${d}d before at ${hm}` : `За ${d} дн. в ${hm}`;
    }
    const hm = `${pad2(Math.floor(offset / 60))}:${pad2(offset % 60)}`;
    return en(lang) ? `On the day at ${hm}` : `В день события в ${hm}`;
  }
  if (offset === 0) return en(lang) ? "At time of event" : "В момент события";
  if (offset < 60) return en(lang) ? `${offset} min before` : `За ${offset} мин`;
  if (offset < 1440) {
    const h = Math.round(offset / 60);
    return en(lang) ? `${h} h before` : `За ${h} ч`;
  }
  const d = Math.round(offset / 1440);
  return en(lang) ? `${d} d before` : `За ${d} дн.`;
}

export const TIMED_REMINDERS = [0, 15, 30, 60, 180, 360, 1440, 4320, 10080];
export const ALL_DAY_REMINDERS = [540, -900, -3780, -9540];
export const TIMED_DURATIONS = [15, 30, 45, 60, 90, 120, 180, 240, 1440, 2880, 4320];
export const ALL_DAY_DURATIONS = [60, 2880, 4320, 7200, 10080];
export const COMMON_TIME_ZONES = [
  "Europe/Moscow",
  "Europe/Kaliningrad",
  "Asia/Yekaterinburg",
  "Asia/Novosibirsk",
  "Asia/Vladivostok",
  "Europe/London",
  "Europe/Berlin",
  "Europe/Paris",
  "Asia/Tbilisi",
  "Asia/Almaty",
  "Asia/Dubai",
  "America/New_York",
  "America/Chicago",
  "America/Los_Angeles",
  "Asia/Tokyo",
  "UTC",
];
export const REPEAT_PRESETS = ["", "FREQ=DAILY", "FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR", "FREQ=WEEKLY", "FREQ=MONTHLY", "FREQ=YEARLY"];
export const CUSTOM = "__custom__";

export const WEEKDAY_CODES = ["MO", "TU", "WE", "TH", "FR", "SA", "SU"] as const;
export const weekdayNames = (lang: string) =>
  en(lang) ? ["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"] : ["Пн", "Вт", "Ср", "Чт", "Пт", "Сб", "Вс"];
const codeOf = (date: Date) => WEEKDAY_CODES[(date.getDay() + 6) % 7];

export interface RepeatDraft {
  freq: "DAILY" | "WEEKLY" | "MONTHLY" | "YEARLY";
  interval: number;
  byday: string[];
  monthlyMode: "day" | "nth";
  endMode: "never" | "count" | "until";
  count: number;
  until: string;
}

const clamp = (n: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, n));

function ruleParts(rule: string): Map<string, string> {
  const parts = new Map<string, string>();
  for (const part of rule.trim().toUpperCase().split(";")) {
    const eq = part.indexOf("=");
    if (eq <= 0) continue;
    parts.set(part.slice(0, eq), part.slice(eq + 1));
  }
  return parts;
}
const FREQS = ["DAILY", "WEEKLY", "MONTHLY", "YEARLY"];
const readInterval = (text: string | undefined) => {
  const n = Number(text);
  return text === undefined || !Number.isFinite(n) || n === 0 ? 1 : Math.trunc(n);
};

export function parseRepeatDraft(rule: string | null | undefined, anchor: string): RepeatDraft {
  const anchorCode = codeOf(parseDateKey(anchor));
  const draft: RepeatDraft = { freq: "WEEKLY", interval: 1, byday: [anchorCode], monthlyMode: "day", endMode: "never", count: 10, until: "" };
  if (!rule || rule.trim() === "") return draft;
  const parts = ruleParts(rule);
  const freq = parts.get("FREQ") ?? "";
  draft.freq = (FREQS.includes(freq) ? freq : "WEEKLY") as RepeatDraft["freq"];
  draft.interval = clamp(readInterval(parts.get("INTERVAL")), 1, 99);
  if (draft.freq === "WEEKLY") {
    const codes = (parts.get("BYDAY") ?? "")
      .split(",")
      .map((item) => item.trim().slice(-2))
      .filter((c) => (WEEKDAY_CODES as readonly string[]).includes(c));
    draft.byday = codes.length > 0 ? codes : [anchorCode];
  }
  draft.monthlyMode = draft.freq === "MONTHLY" && parts.has("BYDAY") ? "nth" : "day";
  const count = Number(parts.get("COUNT"));
  const until = parts.get("UNTIL") ?? "";
  if (Number.isFinite(count) && count > 0) {
    draft.endMode = "count";
    draft.count = clamp(Math.trunc(count), 1, 999);
  } else if (until.length >= 8) {
    draft.endMode = "until";
    draft.until = `${until.slice(0, 4)}-${until.slice(4, 6)}-${until.slice(6, 8)}`;
  }
  return draft;
}

export function buildRepeatRule(draft: RepeatDraft, eventDate: string): string {
  const date = parseDateKey(eventDate);
  const parts = [`FREQ=${draft.freq}`];
  if (draft.interval > 1) parts.push(`INTERVAL=${clamp(draft.interval, 1, 99)}`);
  if (draft.freq === "WEEKLY" && draft.byday.length > 0) {
    parts.push(`BYDAY=${WEEKDAY_CODES.filter((c) => draft.byday.includes(c)).join(",")}`);
  } else if (draft.freq === "MONTHLY" && draft.monthlyMode === "nth") {
    let ordinal = Math.floor((date.getDate() - 1) / 7) + 1;
    if (ordinal === 5) ordinal = -1;
    parts.push(`BYDAY=${ordinal}${codeOf(date)}`);
  } else if (draft.freq === "MONTHLY") {
    parts.push(`BYMONTHDAY=${date.getDate()}`);
  }
  if (draft.endMode === "count" && draft.count > 0) parts.push(`COUNT=${clamp(draft.count, 1, 999)}`);
  else if (draft.endMode === "until" && /^\d{4}-\d{2}-\d{2}$/.test(draft.until)) parts.push(`UNTIL=${draft.until.replace(/-/g, "")}T235959Z`);
  return parts.join(";");
}

export function describeRepeatRule(rule: string | null | undefined, lang: string): string {
  const E = en(lang);
  if (!rule || rule.trim() === "") return E ? "Does not repeat" : "Не повторять";
  const parts = ruleParts(rule);
  const freq = parts.get("FREQ") ?? "";
  const n = Math.max(1, readInterval(parts.get("INTERVAL")));
  const byday = (parts.get("BYDAY") ?? "").split(",").filter((s) => s !== "");
  const names = weekdayNames(lang);
  const dayName = (code: string) => {
    const i = (WEEKDAY_CODES as readonly string[]).indexOf(code);
    return i >= 0 ? names[i] : code;
  };
  let text: string;
  if (freq === "DAILY") {
    text = n === 1 ? (E ? "Every day" : "Каждый день") : E ? `Every ${n} days` : `Каждые ${n} дн.`;
  } else if (freq === "WEEKLY") {
    if (n === 1 && parts.get("BYDAY") === "MO,TU,WE,TH,FR") {
      text = E ? "Weekdays (Mon-Fri)" : "По будням (Пн-Пт)";
    } else {
      text = n === 1 ? (E ? "Every week" : "Каждую неделю") : E ? `Every ${n} weeks` : `Каждые ${n} нед.`;
      if (byday.length > 0) text += ` (${byday.map((b) => dayName(b.slice(-2))).join(", ")})`;
    }
  } else if (freq === "MONTHLY") {
    const base = n === 1 ? (E ? "Every month" : "Каждый месяц") : E ? `Every ${n} months` : `Каждые ${n} мес.`;
    text = base;
    const monthDay = Number((parts.get("BYMONTHDAY") ?? "").split(",")[0]);
    if (byday.length > 0) {
      const m = /^([+-]?\d+)?([A-Z]{2})$/.exec(byday[0]);
      if (m) {
        const day = dayName(m[2]);
        if (m[1] !== undefined) {
          const k = Number(m[1]);
          const ordinals: Record<string, string> = E
            ? { "1": "1st", "2": "2nd", "3": "3rd", "4": "4th", "-1": "last" }
            : { "1": "1-й", "2": "2-й", "3": "3-й", "4": "4-й", "-1": "последний" };
          text = `${base}, ${ordinals[String(k)] ?? String(k)} ${day}`;
        } else {
          text = `${base}, ${day}`;
        }
      }
    } else if (parts.has("BYMONTHDAY") && Number.isFinite(monthDay)) {
      text = monthDay === -1 ? (E ? `${base}, last day` : `${base}, последний день`) : E ? `${base}, day ${monthDay}` : `${base}, ${monthDay}-го числа`;
    }
  } else if (freq === "YEARLY") {
    text = n === 1 ? (E ? "Every year" : "Каждый год") : E ? `Every ${n} years` : `Каждые ${n} г.`;
  } else {
    return E ? "Custom repeat" : "Свой повтор";
  }
  const count = Number(parts.get("COUNT"));
  const until = parts.get("UNTIL") ?? "";
  if (Number.isFinite(count) && count > 0) text += E ? `, ${count} times` : `, ${count} раз`;
  else if (until.length >= 8) {
    const d = parseDateKey(`${until.slice(0, 4)}-${until.slice(4, 6)}-${until.slice(6, 8)}`);
    text += E ? `, until ${formatShortDate(d, lang)}` : `, до ${formatShortDate(d, lang)}`;
  }
  return text;
}

// Chips: the base list and every chosen offset outside it, in selection order.
export function reminderChips(selected: number[], allDayStyle: boolean): number[] {
  const base = allDayStyle ? ALL_DAY_REMINDERS : TIMED_REMINDERS;
  return [...base, ...selected.filter((o) => !base.includes(o))];
}
export const toggleReminder = (selected: number[], offset: number) =>
  selected.includes(offset) ? selected.filter((o) => o !== offset) : [...selected, offset];

export function timeZoneChoices(eventZone: string | null, localZone: string, fieldZone: string): string[] {
  const out: string[] = [];
  for (const z of [eventZone, localZone, fieldZone, ...COMMON_TIME_ZONES]) if (z && !out.includes(z)) out.push(z);
  return out;
}

export { pageTimeZone };

export function minutesOfDay(time: string | null | undefined): number {
  const [h, m] = String(time ?? "").split(":");
  const n = (s: string | undefined) => {
    const v = Number(s);
    return s === undefined || s === "" || !Number.isFinite(v) ? 0 : v;
  };
  return clamp(n(h) * 60 + n(m), 0, 1439);
}

export interface Span {
  start: number;
  end: number;
}
export function layoutOverlapColumns<T extends Span>(items: T[]): { item: T; column: number; columns: number }[] {
  const sorted = [...items].sort((a, b) => a.start - b.start || b.end - a.end);
  const out: { item: T; column: number; columns: number }[] = [];
  let cluster: { item: T; column: number }[] = [];
  let clusterEnd = -Infinity;
  let columnEnds: number[] = [];
  const close = () => {
    const columns = Math.max(1, columnEnds.length);
    for (const c of cluster) out.push({ ...c, columns });
    cluster = [];
    columnEnds = [];
    clusterEnd = -Infinity;
  };
  for (const item of sorted) {
    if (cluster.length > 0 && !(item.start < clusterEnd)) close();
    clusterEnd = Math.max(clusterEnd, item.end);
    let column = columnEnds.findIndex((end) => end <= item.start);
    if (column < 0) {
      column = columnEnds.length;
      columnEnds.push(item.end);
    } else columnEnds[column] = item.end;
    cluster.push({ item, column });
  }
  close();
  return out;
}

// Start and end minutes of a timed block.
export function blockSpan(o: CalendarOccurrence): Span {
  const start = minutesOfDay(o.displayTime);
  const length = Math.max(20, Math.min(1440 - start, o.displayDurationMinutes ?? o.event.durationMinutes ?? 60));
  return { start, end: start + length };
}

const collator = new Intl.Collator();
export function sortDayOccurrences(list: CalendarOccurrence[]): CalendarOccurrence[] {
  return [...list].sort((a, b) => {
    if (!a.displayTime !== !b.displayTime) return a.displayTime ? 1 : -1;
    const ta = a.displayTime ?? "";
    const tb = b.displayTime ?? "";
    if (ta !== tb) return ta < tb ? -1 : 1;
    return collator.compare(a.displayTitle, b.displayTitle);
  });
}
export function byDay(list: CalendarOccurrence[]): Map<string, CalendarOccurrence[]> {
  const map = new Map<string, CalendarOccurrence[]>();
  for (const o of list) map.set(o.date, [...(map.get(o.date) ?? []), o]);
  for (const [k, v] of map) map.set(k, sortDayOccurrences(v));
  return map;
}

export type CalendarView = "month" | "week" | "day" | "agenda";

export function weekStartOf(date: Date): Date {
  return addDays(date, -((date.getDay() + 6) % 7));
}
export function monthGridStart(year: number, month: number): Date {
  return weekStartOf(new Date(year, month - 1, 1));
}
export function viewRange(view: CalendarView, selected: string, year: number, month: number): [string, string] {
  const sel = parseDateKey(selected);
  switch (view) {
    case "month": {
      const first = monthGridStart(year, month);
      return [toDateKey(first), toDateKey(addDays(first, 42))];
    }
    case "week": {
      const mon = weekStartOf(sel);
      return [toDateKey(mon), toDateKey(addDays(mon, 7))];
    }
    case "day":
      return [selected, toDateKey(addDays(sel, 1))];
    case "agenda":
      return [selected, toDateKey(addDays(sel, 60))];
  }
}

// The selected date after Previous (-1) or Next (+1).
export function navigate(view: CalendarView, selected: string, year: number, month: number, step: number, today: string): string {
  if (view === "month") {
    const first = new Date(year, month - 1 + step, 1);
    const t = parseDateKey(today);
    return first.getFullYear() === t.getFullYear() && first.getMonth() === t.getMonth() ? today : toDateKey(first);
  }
  const days = view === "week" ? 7 : view === "day" ? 1 : 30;
  return toDateKey(addDays(parseDateKey(selected), days * step));
}

export const isSeriesPart = (o: CalendarOccurrence) => !!o.event.rrule || (o.parentId != null && o.parentId !== o.event.id);

// The input a drop sends, or null when nothing would change.
export function dropInput(o: CalendarOccurrence, date: string, slotTime: string | null, localZone: string): SaveEventInput | null {
  const e = o.event;
  if (e.kind === "BIRTHDAY") return null;
  const time = slotTime ?? e.time ?? null;
  const zone = time === null ? null : slotTime !== null ? localZone : (e.zone ?? localZone);
  if (date === o.date && time === (o.displayTime ?? e.time) && zone === e.zone) return null;
  let reminders = [...(e.reminderMinutes != null ? [e.reminderMinutes] : []), ...e.additionalReminders];
  let duration = e.durationMinutes;
  if (e.time == null && time !== null) {
    reminders = [15];
    if (duration >= 1440) duration = 60;
  }
  const series = isSeriesPart(o);
  return {
    existingId: series ? null : e.id,
    title: e.title,
    date,
    time,
    zone,
    durationMinutes: duration,
    rrule: series ? null : e.rrule,
    birthday: false,
    birthYear: null,
    reminders,
    location: e.location,
    notes: e.notes,
    colorTone: e.colorTone,
  };
}

// An occurrence for an event found by search.
export function occurrenceOfEvent(e: CalendarEvent, now = new Date()): CalendarOccurrence {
  return {
    event: e,
    date: e.date,
    displayTime: e.time,
    originalDate: e.date,
    parentId: null,
    parentRevision: null,
    parentRrule: null,
    parentDate: null,
    displayTitle: e.title,
    age: e.birthYear != null ? now.getFullYear() - e.birthYear : null,
    spanDayIndex: 1,
    spanTotalDays: 1,
    displayDurationMinutes: e.time ? e.durationMinutes : null,
  };
}

export const hourLabel = (h: number) => `${pad2(h)}:00`;
