// Where the rows of a long list stand. Rows in the runs (those with their own data) have a
// height of their own; every other row, most of a large list, is reckoned at the estimate. Only
// the runs are stored, so that neither building the layout nor asking it costs a step per row of
// the whole list: a list of a hundred thousand rows is laid out again at every arrival of rows.

export type Runs = readonly (readonly [number, number])[];

export interface RowLayout {
  // The top of row i, for 0 <= i < count; top(count) is the height of all rows.
  top: (index: number) => number;
  // The last row whose top is at or above y (0 for an empty list).
  indexAt: (y: number) => number;
  total: number;
}

interface Run {
  from: number;
  end: number;
  // The top of row `from`.
  start: number;
  // tops[k]: the top of row from + k less `start`, for 0 <= k <= end - from.
  tops: Float64Array;
}

// The last index in [lo, hi] for which below(index) holds, or lo - 1 when none does; `below`
// holds for a first part of the range only.
function lastWhere(lo: number, hi: number, below: (index: number) => boolean): number {
  let found = lo - 1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (below(mid)) {
      found = mid;
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return found;
}

// `runs` in order and apart, each [first, end); a gap of `gap` between two rows, none after the
// last.
export function layoutRows(count: number, runs: Runs, heightOf: (index: number) => number, estimate: number, gap: number): RowLayout {
  const step = estimate + gap;
  const kept: Run[] = [];
  let doneRow = 0;
  let doneTop = 0;
  for (const [first, last] of runs) {
    const from = Math.max(first, doneRow);
    const end = Math.min(last, count);
    if (end <= from) continue;
    const start = doneTop + (from - doneRow) * step;
    const tops = new Float64Array(end - from + 1);
    for (let k = 0; k < end - from; k++) tops[k + 1] = tops[k] + heightOf(from + k) + gap;
    kept.push({ from, end, start, tops });
    doneRow = end;
    doneTop = start + tops[end - from];
  }

  const rawTop = (index: number): number => {
    const r = lastWhere(0, kept.length - 1, (k) => kept[k].from <= index);
    if (r < 0) return index * step;
    const run = kept[r];
    if (index < run.end) return run.start + run.tops[index - run.from];
    return run.start + run.tops[run.end - run.from] + (index - run.end) * step;
  };
  const total = count > 0 ? rawTop(count) - gap : 0;
  const top = (index: number) => (index >= count ? total : rawTop(index));

  const indexAt = (y: number): number => {
    if (count === 0) return 0;
    const r = lastWhere(0, kept.length - 1, (k) => kept[k].start <= y);
    // Rows reckoned at the estimate from `from` on, up to the next run or the end.
    let from = 0;
    let fromTop = 0;
    if (r >= 0) {
      const run = kept[r];
      const endTop = run.start + run.tops[run.end - run.from];
      if (y < endTop) return run.from + Math.max(0, lastWhere(0, run.end - run.from - 1, (k) => run.start + run.tops[k] <= y));
      from = run.end;
      fromTop = endTop;
    }
    const limit = Math.min(r + 1 < kept.length ? kept[r + 1].from : count, count) - 1;
    if (limit < from) return Math.max(0, Math.min(from, count) - 1);
    return Math.min(limit, from + Math.max(0, Math.floor((y - fromTop) / step)));
  };

  return { top, indexAt, total };
}
