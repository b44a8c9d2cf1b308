// A long list that draws only the rows in view and a margin around them, so that a library of
// a hundred thousand notes scrolls without a stall. Rows may differ in height: each is measured
// once drawn, and rows not yet drawn are reckoned at the average of those measured.

import { useLayoutEffect, useMemo, useRef, useState, type ReactElement } from "react";

export interface VirtualListProps<T> {
  items: T[];
  keyOf: (item: T) => string;
  // One element per item, keyed by keyOf.
  renderRow: (item: T) => ReactElement;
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

export function VirtualList<T>({ items, keyOf, renderRow, className, gap }: VirtualListProps<T>) {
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

  // offsets[i] is the top of row i; offsets[items.length] the height of all rows.
  const offsets = useMemo(() => {
    let sum = 0;
    for (const h of heights.current.values()) sum += h;
    const estimate = heights.current.size > 0 ? sum / heights.current.size : FIRST_ESTIMATE_PX;
    const out = new Float64Array(items.length + 1);
    for (let i = 0; i < items.length; i++) {
      out[i + 1] = out[i] + (heights.current.get(keyOf(items[i])) ?? estimate) + (i + 1 < items.length ? gap : 0);
    }
    return out;
    // `measured` stands for the contents of the height map.
  }, [items, measured, gap]);

  const first = items.length === 0 ? 0 : rowAt(offsets, Math.max(0, scrollTop - OVERSCAN_PX));
  let last = first;
  const bottom = scrollTop + viewport + OVERSCAN_PX;
  while (last < items.length && offsets[last] < bottom) last++;
  const shown = items.slice(first, last);

  useLayoutEffect(() => {
    const inner = innerRef.current;
    if (!inner) return;
    let changed = false;
    Array.from(inner.children).forEach((child, i) => {
      const item = shown[i];
      if (item === undefined) return;
      const key = keyOf(item);
      const h = (child as HTMLElement).offsetHeight;
      if (h > 0 && heights.current.get(key) !== h) {
        heights.current.set(key, h);
        changed = true;
      }
    });
    if (changed) setMeasured((m) => m + 1);
  });

  const total = offsets[items.length];
  const top = offsets[first];
  const below = last < items.length ? total - offsets[last] + gap : 0;
  return (
    <div ref={scrollRef} className={className} onScroll={(e) => setScrollTop(e.currentTarget.scrollTop)}>
      <div
        ref={innerRef}
        style={{ display: "flex", flexDirection: "column", gap, flex: "none", paddingTop: top, paddingBottom: below }}
      >
        {shown.map(renderRow)}
      </div>
    </div>
  );
}
