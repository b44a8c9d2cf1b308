import { describe, expect, it } from "vitest";
import { deviceLabel, minutesToTimeText, timeTextToMinutes } from "../src/screens/settingsLogic";
import type { AccountDevice } from "../src/lib/types";

describe("birthday reminder time", () => {
  it.each<[number, string]>([
    [540, "09:00"],
    [0, "00:00"],
    [1439, "23:59"],
    [1500, "23:59"],
    [-30, "00:00"],
    [89.6, "01:30"],
  ])("%f minutes show as %s", (m, text) => expect(minutesToTimeText(m)).toBe(text));
  it.each<[string, number]>([
    ["", 540],
    ["09:00", 540],
    ["23:59", 1439],
    ["00:00", 0],
    ["12:", 540],
    ["ab:cd", 540],
    ["25:00", 1439],
  ])("%j stores %i", (text, m) => expect(timeTextToMinutes(text)).toBe(m));
});

describe("deviceLabel", () => {
  const d = (over: Partial<AccountDevice>): AccountDevice => ({ deviceId: "x", createdAt: 0, revokedAt: null, name: "", platform: "", ...over });
  it.each<[Partial<AccountDevice>, string]>([
    [{ name: "Pixel", platform: "android" }, "Pixel"],
    [{ platform: "ANDROID" }, "Android"],
    [{ platform: "linux" }, "Linux PC"],
    [{ deviceId: "me", name: "Desk" }, "Desk (This computer)"],
  ])("%j reads %s", (over, label) => expect(deviceLabel(d(over), "me", "This computer")).toBe(label));
});
