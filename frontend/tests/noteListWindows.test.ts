import { describe, expect, it } from "vitest";
import { keptWindows } from "../src/screens/noteListWindows";

describe("keptWindows", () => {
  const windows = () => new Map([0, 1, 2, 20, 40, 99].map((w) => [w, `rows ${w}`]));

  it.each([
    // [from, to, last window, kept]
    [0, 1, 99, [0, 1, 2, 99]],
    [20, 21, 99, [20, 99]],
    [28, 31, 40, [20, 40]],
    [95, 99, 99, [99]],
  ])("around windows %i to %i (last %i) keeps %j and leaves the map given as it was", (from, to, last, kept) => {
    const given = windows();
    const out = keptWindows(given, from, to, last);
    expect([...out.keys()]).toEqual(kept);
    expect(out.get(kept[0])).toBe(`rows ${kept[0]}`);
    expect([...given.keys()]).toEqual([0, 1, 2, 20, 40, 99]);
    expect(out).not.toBe(given);
  });

  it("gives the same map back when every window is kept", () => {
    const given = windows();
    expect(keptWindows(given, 8, 32, 99)).toBe(given);
  });
});
