import { describe, expect, it } from "vitest";
import { arrangeToday, greetingKey, isOccurrencePast, sunPosition } from "../src/screens/todayLogic";
import type { CalendarOccurrence } from "../src/lib/types";

const at = (h: number, m: number) => new Date(2026, 2, 10, h, m);
const occ = (displayTime: string | null, over: Partial<CalendarOccurrence> = {}): CalendarOccurrence =>
  ({
    event: { id: displayTime ?? "all", durationMinutes: 60, kind: "EVENT" },
    date: "2026-03-10",
    displayTime,
    displayTitle: displayTime ?? "all",
    displayDurationMinutes: null,
    ...over,
  }) as CalendarOccurrence;

describe("greeting and arc", () => {
  it.each<[number, number, string, boolean]>([
    [5, 59, "greetingMorning", false],
    [4, 59, "greetingNight", false],
    [6, 0, "greetingMorning", true],
    [12, 0, "greetingDay", true],
    [18, 0, "greetingEvening", true],
    [20, 29, "greetingEvening", true],
    [20, 30, "greetingEvening", false],
    [23, 0, "greetingNight", false],
  ])("%i:%i", (h, m, greeting, sun) => {
    expect(greetingKey(h)).toBe(greeting);
    expect(sunPosition(h * 60 + m) !== null).toBe(sun);
  });
  it("the sun rises at 56,66 and stands highest at 13:15", () => {
    expect(sunPosition(360)).toEqual({ x: 56, y: 66 });
    const noon = sunPosition(795)!;
    expect(noon.x).toBeCloseTo(300);
    expect(noon.y).toBeCloseTo(22);
  });
});

describe("isOccurrencePast", () => {
  it.each<[string | null, Partial<CalendarOccurrence>, Date, boolean]>([
    ["10:00", {}, at(10, 59), false],
    ["10:00", {}, at(11, 0), true],
    ["10:00", { displayDurationMinutes: 0 }, at(10, 1), true],
    [null, {}, at(23, 59), false],
    ["xx:00", {}, at(23, 59), false],
  ])("%s", (time, over, now, past) => expect(isOccurrencePast(occ(time, over), now)).toBe(past));
});

describe("arrangeToday", () => {
  it.each<[Date, number]>([
    [at(12, 30), 1],
    [at(19, 0), 2],
    [at(8, 0), 0],
  ])("now line at %s", (now, index) => {
    const { allDay, timed, nowIndex } = arrangeToday([occ("18:00"), occ(null), occ("09:00")], now);
    expect(allDay.map((o) => o.displayTitle)).toEqual(["all"]);
    expect(timed.map((o) => o.displayTime)).toEqual(["09:00", "18:00"]);
    expect(nowIndex).toBe(index);
  });
  it("no timed rows, no now line", () => expect(arrangeToday([occ(null)], at(9, 0)).nowIndex).toBe(-1));
});
