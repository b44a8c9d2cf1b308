// The Today page's decisions: greeting, the sun of the day arc, past rows and the now line.

import { parseDateKey } from "../lib/dates";
import type { CalendarOccurrence } from "../lib/types";

export type GreetingKey = "greetingMorning" | "greetingDay" | "greetingEvening" | "greetingNight";

export function greetingKey(hour: number): GreetingKey {
  if (hour >= 5 && hour <= 11) return "greetingMorning";
  if (hour >= 12 && hour <= 17) return "greetingDay";
  if (hour >= 18 && hour <= 22) return "greetingEvening";
  return "greetingNight";
}

// The sun's centre, or null at night (before 06:00 and from 20:30).
export function sunPosition(minutes: number): { x: number; y: number } | null {
  if (minutes < 360 || minutes >= 1230) return null;
  const p = Math.min(1, Math.max(0, (minutes - 360) / 870));
  return { x: 56 + 488 * p, y: 66 - 44 * Math.sin(Math.PI * p) };
}

export function isOccurrencePast(o: CalendarOccurrence, now: Date): boolean {
  if (!o.displayTime) return false;
  const [h, m] = o.displayTime.split(":").map((s) => (s === "" ? NaN : Number(s)));
  if (!Number.isFinite(h) || !Number.isFinite(m)) return false;
  const start = parseDateKey(o.date);
  start.setHours(h, m, 0, 0);
  const length = Math.max(1, o.displayDurationMinutes ?? o.event.durationMinutes ?? 60);
  return start.getTime() + length * 60_000 <= now.getTime();
}

export const timeText = (now: Date) => `${String(now.getHours()).padStart(2, "0")}:${String(now.getMinutes()).padStart(2, "0")}`;

// All-day rows in answer order, then timed rows by time (stable), and where the now line goes
// among the timed rows (index into `timed`; timed.length means after the last; -1 none).
export function arrangeToday(list: CalendarOccurrence[], now: Date) {
  const allDay = list.filter((o) => !o.displayTime);
  const timed = list
    .map((o, i) => ({ o, i }))
    .filter(({ o }) => !!o.displayTime)
    .sort((a, b) => (a.o.displayTime! < b.o.displayTime! ? -1 : a.o.displayTime! > b.o.displayTime! ? 1 : a.i - b.i))
    .map(({ o }) => o);
  const nowText = timeText(now);
  let nowIndex = -1;
  if (timed.length > 0) {
    const at = timed.findIndex((o) => o.displayTime! >= nowText);
    nowIndex = at < 0 ? timed.length : at;
  }
  return { allDay, timed, nowIndex };
}
