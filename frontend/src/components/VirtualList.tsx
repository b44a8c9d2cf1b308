// A long list that draws only the rows in view and a margin around them, so that a library of
// a hundred thousand notes scrolls without a stall. Rows may differ in height: each is measured
// once drawn, and rows not yet drawn are reckoned at the average of those measured. The list
// knows its rows by index: a row whose data has not arrived yet is drawn by the caller as a
// placeholder, and the list reports which rows it draws so that the caller can fetch them.

import { useLayoutEffect, useMemo, useRef, useState, type ReactElement } from "react";
import { layoutRows, type Runs } from "./rowLayout";

export interface VirtualListProps {
  count: number;
  // The key of row i: the same for the same item wherever it stands.
  keyAt: (index: number) => string;
  // One element per row, keyed by keyAt.
  renderRow: (index: number) => ReactElement;
  // The runs of rows that have their own data, each [first, end) and in order; the rest are drawn
  // as placeholders, which are not measured, so that their height does not stand for the rows not
  // drawn yet. A large list has only a few runs, so its offsets cost no look-up for most rows.
  knownRuns: Runs;
  // Told the rows drawn (first to last, exclusive) whenever they change.
  onRange?: (first: number, last: number) => void;
  className: string;
  gap: number;
}

const OVERSCAN_PX = 600;
const FIRST_ESTIMATE_PX = 64;

// Whether row i lies in one of the runs.
function inRuns(runs: Runs, index: number): boolean {
  let lo = 0;
  let hi = runs.length - 1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    if (index < runs[mid][0]) hi = mid - 1;
    else if (index >= runs[mid][1]) lo = mid + 1;
    else return true;
  }
  return false;
}

export function VirtualList({ count, keyAt, knownRuns, renderRow, onRange, className, gap }: VirtualListProps) {
  const scrollRef = useRef<HTMLDivElement>(null);
  const innerRef = useRef<HTMLDivElement>(null);
  const heights = useRef(new Map<string, number>());
  const [measured, setMeasured] = useState(0);
  const [scrollTop, setScrollTop] = useState(0);
  const [viewport, setViewport] = useState(800);

  useLayoutEffect(() => {
    const el = scrollRef.current;
    if (!el) return;
    setViewport(el.clientHeight);
    const observer = new ResizeObserver(() => setViewport(el.clientHeight));
    observer.observe(el);
    return () => observer.disconnect();
  }, []);

  const layout = useMemo(() => {
    let sum = 0;
    for (const h of heights.current.values()) sum += h;
    const estimate = heights.current.size > 0 ? sum / heights.current.size : FIRST_ESTIMATE_PX;
    return layoutRows(count, knownRuns, (i) => heights.current.get(keyAt(i)) ?? estimate, estimate, gap);
    // `measured` stands for the contents of the height map; keyAt and knownRuns change as rows arrive.
  }, [count, keyAt, knownRuns, measured, gap]);

  // The rows drawn for a scroll position: those in view and a margin around them.
  const rangeAt = (top: number, height: number): [number, number] => {
    const from = layout.indexAt(Math.max(0, top - OVERSCAN_PX));
    let end = from;
    const bottom = top + height + OVERSCAN_PX;
    while (end < count && layout.top(end) < bottom) end++;
    return [from, end];
  };
  const [first, last] = rangeAt(scrollTop, viewport);
  const shown: number[] = [];
  for (let i = first; i < last; i++) shown.push(i);

  useLayoutEffect(() => {
    const inner = innerRef.current;
    if (!inner) return;
    let changed = false;
    Array.from(inner.children).forEach((child, k) => {
      const index = shown[k];
      if (index === undefined || !inRuns(knownRuns, index)) return;
      const key = keyAt(index);
      const h = (child as HTMLElement).offsetHeight;
      if (h > 0 && heights.current.get(key) !== h) {
        heights.current.set(key, h);
        changed = true;
      }
    });
    if (changed) setMeasured((m) => m + 1);
  });

  // The row at the top of the view and how far into it the view starts, or that the view is at
  // the end: rows measured above it, or arriving in place of their placeholders, leave the rows on
  // show where they are (a jump to the end stays at the end).
  const anchor = useRef<{ index: number; into: number; atEnd: boolean } | null>(null);
  const onRangeRef = useRef(onRange);
  onRangeRef.current = onRange;
  const onScroll = (el: HTMLDivElement) => {
    const top = el.scrollTop;
    setScrollTop(top);
    const index = layout.indexAt(top);
    anchor.current = { index, into: top - layout.top(index), atEnd: top > 0 && top + el.clientHeight >= el.scrollHeight - 1 };
    // The caller hears of the rows coming into view at once rather than after they are drawn, so
    // that rows it still has to ask for are on their way meanwhile.
    onRangeRef.current?.(...rangeAt(top, el.clientHeight));
  };
  useLayoutEffect(() => {
    const el = scrollRef.current;
    const a = anchor.current;
    if (!el || !a) return;
    if (a.atEnd) {
      if (el.scrollTop + el.clientHeight < el.scrollHeight - 1) el.scrollTop = el.scrollHeight;
    } else if (a.index < count) {
      const want = layout.top(a.index) + a.into;
      if (Math.abs(el.scrollTop - want) >= 1) el.scrollTop = want;
    }
    // The rows of the new position are drawn before this frame is painted, not a frame later at
    // the scroll event: a frame drawn for the old position would show the wrong rows or none.
    setScrollTop(el.scrollTop);
  }, [layout, count]);

  useLayoutEffect(() => {
    onRangeRef.current?.(first, last);
  }, [first, last]);

  const total = layout.total;
  const top = layout.top(first);
  const below = last < count ? total - layout.top(last) + gap : 0;
  return (
    <div ref={scrollRef} className={className} onScroll={(e) => onScroll(e.currentTarget)}>
      <div
        ref={innerRef}
        style={{ display: "flex", flexDirection: "column", gap, flex: "none", paddingTop: top, paddingBottom: below }}
      >
        {shown.map(renderRow)}
      </div>
    </div>
  );
}
