// Date, time and duration texts shared by the screens, in the locale of the interface language.

import { addDays, toDateKey } from "../lib/dates";
import { localeFor } from "./texts";

const upperFirst = (s: string) => (s ? s.charAt(0).toLocaleUpperCase() + s.slice(1) : s);
// A trailing Russian year abbreviation ("2026 г.") is dropped from texts with a year.
const stripYearMark = (s: string) => s.replace(/\s*г\.\s*$/u, "");

// A formatter costs far more to make than to use, and every row of the note list formats its
// time at each draw: one is kept per locale and kind. A formatter keeps the time zone it was made
// in, so they are all made again once the machine's zone reads otherwise (its offsets at the
// turns of the year and of summer, and now).
const formatters = new Map<string, Intl.DateTimeFormat>();
let formattersZone = "";
function formatterFor(locale: string, kind: "time" | "date", now: Date): Intl.DateTimeFormat {
  const year = now.getFullYear();
  const zone = `${new Date(year, 0, 1).getTimezoneOffset()} ${new Date(year, 6, 1).getTimezoneOffset()} ${now.getTimezoneOffset()}`;
  if (zone !== formattersZone) {
    formatters.clear();
    formattersZone = zone;
  }
  const key = `${kind}\n${locale}`;
  let f = formatters.get(key);
  if (f === undefined) {
    f = new Intl.DateTimeFormat(locale, kind === "time" ? { hour: "2-digit", minute: "2-digit" } : { day: "numeric", month: "short" });
    formatters.set(key, f);
  }
  return f;
}

// Time of day for an instant on today's local date, else day and short month.
export function formatTimeOrDate(millis: number, language: string | null | undefined, now: Date = new Date()): string {
  const d = new Date(millis);
  const locale = localeFor(language);
  return formatterFor(locale, toDateKey(d) === toDateKey(now) ? "time" : "date", now).format(d);
}

// Minutes and two-digit seconds; no hour part.
export function formatElapsed(millis: number): string {
  const s = Math.max(0, Math.floor(Number.isFinite(millis) ? millis / 1000 : 0));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, "0")}`;
}

// "March 2026" / "Март 2026"; month is 1-based.
export function formatMonthTitle(year: number, month: number, language: string | null | undefined): string {
  const d = new Date(year, month - 1, 1);
  const text = d.toLocaleDateString(localeFor(language), { month: "long", year: "numeric" });
  return upperFirst(stripYearMark(text));
}

// "Monday, March 2" / "Понедельник, 2 марта".
export function formatLongDate(date: Date, language: string | null | undefined): string {
  return upperFirst(date.toLocaleDateString(localeFor(language), { weekday: "long", day: "numeric", month: "long" }));
}

// "Mar 2" / "2 мар.".
export function formatShortDate(date: Date, language: string | null | undefined): string {
  return date.toLocaleDateString(localeFor(language), { day: "numeric", month: "short" });
}

// The Monday on or before the date.
export function weekStart(date: Date): Date {
  const offset = (date.getDay() + 6) % 7;
  return addDays(date, -offset);
}

// "2-8 March 2026", or across months "Mar 30 - Apr 5, 2026".
export function formatWeekRange(from: Date, to: Date, language: string | null | undefined): string {
  if (from.getFullYear() === to.getFullYear() && from.getMonth() === to.getMonth()) {
    return `${from.getDate()}-${to.getDate()} ${formatMonthTitle(from.getFullYear(), from.getMonth() + 1, language)}`;
  }
  const locale = localeFor(language);
  const first = from.toLocaleDateString(locale, { day: "numeric", month: "short" });
  const last = to.toLocaleDateString(locale, { day: "numeric", month: "short", year: "numeric" });
  return `${first} - ${stripYearMark(last)}`;
}
