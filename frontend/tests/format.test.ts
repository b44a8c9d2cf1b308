// Runs under TZ=Europe/Berlin (set by the npm test script): summer time starts 2026-03-29 02:00
// and ends 2026-10-25 03:00.
import { describe, expect, it } from "vitest";
import { addDays, parseDateKey, toDateKey } from "../src/lib/dates";
import {
  formatElapsed,
  formatLongDate,
  formatMonthTitle,
  formatShortDate,
  formatTimeOrDate,
  formatWeekRange,
  weekStart,
} from "../src/i18n/format";

const local = (y: number, m: number, d: number, h = 0, min = 0) => new Date(y, m - 1, d, h, min);

describe("time zone of the suite", () => {
  it("is Europe/Berlin", () => {
    expect(Intl.DateTimeFormat().resolvedOptions().timeZone).toBe("Europe/Berlin");
    expect(local(2026, 3, 28).getTimezoneOffset()).toBe(-60);
    expect(local(2026, 3, 30).getTimezoneOffset()).toBe(-120);
  });
});

describe("date keys", () => {
  it.each([
    ["2026-03-29", [2026, 3, 29]],
    ["2026-3", [2026, 3, 1]],
    ["2031", [2031, 1, 1]],
    ["", [2026, 1, 1]],
    ["0-0-0", [2026, 1, 1]],
    ["abc-xy-zz", [2026, 1, 1]],
    ["2026-12-31", [2026, 12, 31]],
  ])("parseDateKey(%j)", (text, [y, m, d]) => {
    const date = parseDateKey(text);
    expect([date.getFullYear(), date.getMonth() + 1, date.getDate(), date.getHours(), date.getMinutes()]).toEqual([y, m, d, 0, 0]);
  });

  it.each([
    ["2026-03-28", 1, "2026-03-29"],
    ["2026-03-28", 2, "2026-03-30"],
    ["2026-03-30", -2, "2026-03-28"],
    ["2026-10-24", 1, "2026-10-25"],
    ["2026-10-25", 1, "2026-10-26"],
    ["2026-01-31", 1, "2026-02-01"],
    ["2026-02-28", 1, "2026-03-01"],
    ["2028-02-28", 1, "2028-02-29"],
    ["2026-12-31", 1, "2027-01-01"],
    ["2026-03-01", -1, "2026-02-28"],
    ["2026-03-22", 14, "2026-04-05"],
  ])("addDays(%s, %i)", (from, n, to) => {
    const date = addDays(parseDateKey(from), n);
    expect(toDateKey(date)).toBe(to);
    expect([date.getHours(), date.getMinutes()]).toEqual([0, 0]);
  });

  it("keeps the calendar day when starting from a later hour on a change day", () => {
    expect(toDateKey(addDays(local(2026, 3, 29, 23, 30), 1))).toBe("2026-03-30");
    expect(toDateKey(addDays(local(2026, 10, 25, 0, 30), -1))).toBe("2026-10-24");
  });
});

describe("formatElapsed", () => {
  it.each([
    [0, "0:00"],
    [-5000, "0:00"],
    [999, "0:00"],
    [1000, "0:01"],
    [65_999, "1:05"],
    [600_000, "10:00"],
    [3_600_000, "60:00"],
  ])("%i ms", (ms, text) => {
    expect(formatElapsed(ms)).toBe(text);
  });
});

describe("formatTimeOrDate", () => {
  // Fixed "now" on the day summer time starts.
  const now = local(2026, 3, 29, 12, 0);
  const midnight = local(2026, 3, 29).getTime();
  it.each([
    ["en", midnight + 60_000, "12:01 AM"],
    ["ru", midnight + 60_000, "00:01"],
    ["en", local(2026, 3, 29, 15, 5).getTime(), "03:05 PM"],
    ["ru", local(2026, 3, 29, 15, 5).getTime(), "15:05"],
    ["en", midnight - 60_000, "Mar 28"],
    ["ru", midnight - 60_000, "28 мар."],
    ["en", local(2025, 12, 31, 23, 0).getTime(), "Dec 31"],
    ["ru", local(2026, 10, 25, 2, 30).getTime(), "25 окт."],
  ])("%s %i", (lang, millis, text) => {
    expect(formatTimeOrDate(millis as number, lang as string, now).replace(/\u202f|\u00a0/g, " ")).toBe(text);
  });

  it("after the clock change reads the local hour", () => {
    const autumn = local(2026, 10, 25, 12, 0);
    // 03:30 local time, after the clock went back at 03:00.
    const t = Date.UTC(2026, 9, 25, 2, 30);
    expect(formatTimeOrDate(t, "ru", autumn)).toBe("03:30");
  });

  it("follows a change of the machine's time zone", () => {
    // 12:00 UTC on 1 June: 14:00 in Berlin, 21:00 in Tokyo, 08:00 in New York.
    const t = Date.UTC(2026, 5, 1, 12, 0);
    const zones: [string, string][] = [["Europe/Berlin", "14:00"], ["Asia/Tokyo", "21:00"], ["America/New_York", "08:00"], ["Europe/Berlin", "14:00"]];
    try {
      for (const [zone, text] of zones) {
        process.env.TZ = zone;
        expect(formatTimeOrDate(t, "ru", new Date(t)), zone).toBe(text);
      }
    } finally {
      process.env.TZ = "Europe/Berlin";
    }
  });
});

describe("calendar titles", () => {
  it.each([
    ["en", 2026, 3, "March 2026"],
    ["ru", 2026, 3, "Март 2026"],
    ["ru", 2026, 10, "Октябрь 2026"],
    ["en", 2027, 1, "January 2027"],
  ])("formatMonthTitle %s %i-%i", (lang, y, m, text) => {
    expect(formatMonthTitle(y as number, m as number, lang as string)).toBe(text);
  });

  it.each([
    ["en", local(2026, 3, 2), "Monday, March 2"],
    ["ru", local(2026, 3, 2), "Понедельник, 2 марта"],
    ["ru", local(2026, 3, 29), "Воскресенье, 29 марта"],
  ])("formatLongDate %s", (lang, date, text) => {
    expect(formatLongDate(date as Date, lang as string)).toBe(text);
  });

  it("formatShortDate", () => {
    expect(formatShortDate(local(2026, 3, 2), "en")).toBe("Mar 2");
    expect(formatShortDate(local(2026, 3, 2), "ru")).toBe("2 мар.");
  });

  it.each([
    ["en", local(2026, 3, 2), local(2026, 3, 8), "2-8 March 2026"],
    ["ru", local(2026, 3, 2), local(2026, 3, 8), "2-8 Март 2026"],
    ["en", local(2026, 3, 30), local(2026, 4, 5), "Mar 30 - Apr 5, 2026"],
    ["ru", local(2026, 3, 30), local(2026, 4, 5), "30 мар. - 5 апр. 2026"],
    ["en", local(2026, 12, 28), local(2027, 1, 3), "Dec 28 - Jan 3, 2027"],
  ])("formatWeekRange %s", (lang, from, to, text) => {
    expect(formatWeekRange(from as Date, to as Date, lang as string)).toBe(text);
  });

  it.each([
    [local(2026, 3, 29), "2026-03-23"],
    [local(2026, 3, 30), "2026-03-30"],
    [local(2026, 3, 1), "2026-02-23"],
    [local(2026, 10, 25, 23, 0), "2026-10-19"],
  ])("weekStart %s", (date, key) => {
    expect(toDateKey(weekStart(date as Date))).toBe(key);
  });
});
