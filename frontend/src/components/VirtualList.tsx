// A long list that draws only the rows in view and a margin around them, so that a library of
// a hundred thousand notes scrolls without a stall. Rows may differ in height: each is measured
// once drawn, and rows not yet drawn are reckoned at the average of those measured. The list
// knows its rows by index: a row whose data has not arrived yet is drawn by the caller as a
// placeholder, and the list reports which rows it draws so that the caller can fetch them.

import { useLayoutEffect, useMemo, useRef, useState, type ReactElement } from "react";

export interface VirtualListProps {
  count: number;
  // The key of row i: the same for the same item wherever it stands.
  keyAt: (index: number) => string;
  // One element per row, keyed by keyAt.
  renderRow: (index: number) => ReactElement;
  // Whether row i is drawn with its own data; a placeholder is not measured, so that its height
  // does not stand for the rows not drawn yet.
  known: (index: number) => boolean;
  // Told the rows drawn (first to last, exclusive) whenever they change.
  onRange?: (first: number, last: number) => void;
  className: string;
  gap: number;
}

const OVERSCAN_PX = 600;
const FIRST_ESTIMATE_PX = 64;

// The index of the last offset at or before y.
function rowAt(offsets: Float64Array, y: number): number {
  let lo = 0;
  let hi = offsets.length - 2;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (offsets[mid] <= y) lo = mid;
    else hi = mid - 1;
  }
  return Math.max(0, lo);
}

export function VirtualList({ count, keyAt, known, renderRow, onRange, className, gap }: VirtualListProps) {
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

  // offsets[i] is the top of row i; offsets[count] the height of all rows.
  const offsets = useMemo(() => {
    let sum = 0;
    for (const h of heights.current.values()) sum += h;
    const estimate = heights.current.size > 0 ? sum / heights.current.size : FIRST_ESTIMATE_PX;
    const out = new Float64Array(count + 1);
    // Only rows with their data have a height of their own: the rest, most of a large list, are
    // reckoned without a look-up.
    for (let i = 0; i < count; i++) {
      const h = known(i) ? (heights.current.get(keyAt(i)) ?? estimate) : estimate;
      out[i + 1] = out[i] + h + (i + 1 < count ? gap : 0);
    }
    return out;
    // `measured` stands for the contents of the height map; keyAt and known change as rows arrive.
  }, [count, keyAt, known, measured, gap]);

  const first = count === 0 ? 0 : rowAt(offsets, Math.max(0, scrollTop - OVERSCAN_PX));
  let last = first;
  const bottom = scrollTop + viewport + OVERSCAN_PX;
  while (last < count && offsets[last] < bottom) last++;
  const shown: number[] = [];
  for (let i = first; i < last; i++) shown.push(i);

  useLayoutEffect(() => {
    const inner = innerRef.current;
    if (!inner) return;
    let changed = false;
    Array.from(inner.children).forEach((child, k) => {
      const index = shown[k];
      if (index === undefined || !known(index)) return;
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
  const onScroll = (el: HTMLDivElement) => {
    const top = el.scrollTop;
    setScrollTop(top);
    const index = count === 0 ? 0 : rowAt(offsets, top);
    anchor.current = { index, into: top - offsets[index], atEnd: top > 0 && top + el.clientHeight >= el.scrollHeight - 1 };
  };
  useLayoutEffect(() => {
    const el = scrollRef.current;
    const a = anchor.current;
    if (!el || !a) return;
    if (a.atEnd) {
      if (el.scrollTop + el.clientHeight < el.scrollHeight - 1) el.scrollTop = el.scrollHeight;
    } else if (a.index < count) {
      const want = offsets[a.index] + a.into;
      if (Math.abs(el.scrollTop - want) >= 1) el.scrollTop = want;
    }
  }, [offsets, count]);

  const onRangeRef = useRef(onRange);
  onRangeRef.current = onRange;
  useLayoutEffect(() => {
    onRangeRef.current?.(first, last);
  }, [first, last]);

  const total = offsets[count];
  const top = offsets[first];
  const below = last < count ? total - offsets[last] + gap : 0;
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
