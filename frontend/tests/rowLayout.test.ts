import { describe, expect, it } from "vitest";
import { layoutRows, type Runs } from "../src/components/rowLayout";

// Every row's top, one by one, as the list reckons them: rows in the runs at their own height,
// the rest at the estimate, a gap between rows.
function dense(count: number, runs: Runs, heightOf: (i: number) => number, estimate: number, gap: number) {
  const inRun = (i: number) => runs.some(([a, b]) => i >= a && i < b);
  const out: number[] = [0];
  for (let i = 0; i < count; i++) out.push(out[i] + (inRun(i) ? heightOf(i) : estimate) + (i + 1 < count ? gap : 0));
  return out;
}

describe("layoutRows", () => {
  const heightOf = (i: number) => 40 + ((i * 37) % 29);
  it.each<[string, number, Runs]>([
    ["an empty list", 0, []],
    ["no row known", 7, []],
    ["every row known", 6, [[0, 6]]],
    ["a run at the start", 20, [[0, 5]]],
    ["a run at the end", 20, [[15, 20]]],
    ["runs apart", 30, [[2, 4], [10, 11], [25, 30]]],
    ["runs side by side", 12, [[0, 4], [4, 8]]],
    ["a run past the end", 10, [[8, 50]]],
    ["one row", 1, [[0, 1]]],
  ])("%s", (_, count, runs) => {
    const want = dense(count, runs, heightOf, 64, 4);
    const layout = layoutRows(count, runs, heightOf, 64, 4);
    for (let i = 0; i <= count; i++) expect(layout.top(i)).toBeCloseTo(want[i], 6);
    expect(layout.total).toBeCloseTo(want[count], 6);
    // The row at every height: the last whose top is at or above it.
    for (let y = -5; y <= want[count] + 10; y += 3) {
      let index = 0;
      for (let i = 0; i < count; i++) if (want[i] <= y) index = i;
      expect(layout.indexAt(y)).toBe(index);
    }
  });
});
