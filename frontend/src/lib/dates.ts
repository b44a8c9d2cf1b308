// Calendar-date helpers on the computer's local calendar (never UTC).

const pad2 = (n: number) => String(n).padStart(2, "0");

// YYYY-MM-DD of the local date.
export function toDateKey(date: Date): string {
  return `${date.getFullYear()}-${pad2(date.getMonth() + 1)}-${pad2(date.getDate())}`;
}

// Local midnight of a date key; a missing, zero or unreadable part takes the year 2026,
// month 1 or day 1.
export function parseDateKey(text: string): Date {
  const parts = String(text ?? "").split("-");
  const read = (i: number, fallback: number) => {
    const n = Number(parts[i]);
    return parts[i] !== undefined && parts[i] !== "" && Number.isFinite(n) && n !== 0 ? n : fallback;
  };
  const date = new Date(read(0, 2026), read(1, 1) - 1, read(2, 1));
  // Years 0..99 would otherwise be read as 1900..1999.
  date.setFullYear(read(0, 2026));
  return date;
}

// Local midnight n calendar days after the date's day (by calendar arithmetic, so a
// daylight-saving change never shifts the day).
export function addDays(date: Date, n: number): Date {
  return new Date(date.getFullYear(), date.getMonth(), date.getDate() + n);
}

// The page's own resolved IANA zone, "UTC" when it has none.
export function pageTimeZone(): string {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone || "UTC";
  } catch {
    return "UTC";
  }
}
