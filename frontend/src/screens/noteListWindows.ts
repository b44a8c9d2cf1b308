// The note list of the notes screen, asked for in windows: only the rows around those on show,
// with the view's count, so that neither a large library's answer nor its reload after every
// save holds up the page or the core. A change reloads the windows on show; rows further away
// are asked for again when they come into view.

import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { api } from "../lib/api";
import type { NoteListItem, NoteListWindow } from "../lib/types";

// Rows per window: more than the tallest screen draws at once.
export const WINDOW_ROWS = 100;
// Rows beyond those on show that are asked for before they scroll into view.
const AHEAD_ROWS = 40;
// Windows kept around those on show; farther ones are dropped and asked for again if needed.
const KEPT_WINDOWS = 8;
// The rows a newly chosen view is taken to draw before the list has reported them: its first
// window alone covers any screen, and the rows ahead are asked for once the list says what it
// drew. A first answer twice as long would read twice the rows, which a search's matches spread
// over the whole library, each from a page of its own.
const FIRST_RANGE = { first: 0, last: 0 };
// A failed window is asked for again after this delay, doubled at each failure up to the most.
const RETRY_MS = 2000;
const RETRY_MOST_MS = 30000;

// The windows of `windows` within KEPT_WINDOWS of those from `from` to `to`, and the view's last
// one: `windows` itself when all are kept, else a new map (the one given is never changed, it may
// be the list on show).
export function keptWindows<T>(windows: ReadonlyMap<number, T>, from: number, to: number, lastWindow: number): ReadonlyMap<number, T> {
  const far = (w: number) => (w < from - KEPT_WINDOWS || w > to + KEPT_WINDOWS) && w !== lastWindow;
  if (![...windows.keys()].some(far)) return windows;
  return new Map([...windows].filter(([w]) => !far(w)));
}

// Runs `then` once what is drawn now has reached the screen: after the frame that draws it and
// the next one, which the web view begins only when the window has shown the one before.
function afterShown(then: () => void) {
  requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(then, 0)));
}

export interface NoteListAsk {
  folderId: string | null;
  query: string | null;
  trash: boolean;
}

// What a view's list answer tells the screen, for choosing a note: the view's count and first
// row (undefined when the answer does not reach the top: `top()` asks for it), and whether the
// view holds the note that was chosen when the answer was asked for.
export interface ListAnswer {
  count: number;
  first: NoteListItem | null | undefined;
  top: () => Promise<NoteListItem | null>;
  holds: { id: string; inView: boolean } | null;
}

// The list as shown: one view (`ask`, its text key) with its count and the windows that arrived.
interface Shown {
  ask: string;
  view: string;
  count: number;
  windows: ReadonlyMap<number, NoteListItem[]>;
}

export interface NoteListWindows {
  // The view whose answer is on show, null before the first one.
  shownView: string | null;
  // The text key of the view and search on show; a new one is a newly chosen view.
  shownAsk: string | null;
  count: number;
  rowAt: (index: number) => NoteListItem | undefined;
  // The runs of rows that have arrived, each [first, end) and in order.
  knownRuns: readonly (readonly [number, number])[];
  // Every row that has arrived and is kept.
  loaded: () => NoteListItem[];
  // The rows drawn, first to last (exclusive), as the list reports them.
  showRange: (first: number, last: number) => void;
  // The failure of the last window asked for, until a window arrives again.
  failure: { error: unknown } | null;
  retry: () => void;
}

export function useNoteListWindows(
  view: string,
  ask: NoteListAsk,
  refreshTick: number,
  chosen: () => string | null,
  onAnswer: (answer: ListAnswer) => void,
): NoteListWindows {
  const askKey = `${view}\n${ask.query ?? ""}`;
  const [shown, setShown] = useState<Shown | null>(null);
  const shownRef = useRef(shown);
  // Held in a record of its own, so that the same error twice still counts as a new failure.
  const [failure, setFailure] = useState<{ error: unknown } | null>(null);
  const [retries, setRetries] = useState(0);
  const failures = useRef(0);
  // Every reload or new view starts a generation; answers of older ones are dropped.
  const generation = useRef(0);
  // The view asked for and whether its first answer of this generation is still to come.
  const asked = useRef({ key: askKey, ask, main: true });
  const range = useRef(FIRST_RANGE);
  const inFlight = useRef(new Set<number>());
  // Windows the core refused: asked for again only by the retry (its timer or a click), not by
  // every scroll meanwhile, which would send a busy core one ask per move of the list.
  const refused = useRef(new Set<number>());
  // The generation whose last window is to be asked for once its first rows are drawn.
  const farEnd = useRef<number | null>(null);
  const onAnswerRef = useRef(onAnswer);
  onAnswerRef.current = onAnswer;
  const chosenRef = useRef(chosen);
  chosenRef.current = chosen;

  const show = (next: Shown) => {
    shownRef.current = next;
    setShown(next);
  };

  const failed = (gen: number, error: unknown) => {
    if (gen !== generation.current) return;
    failures.current += 1;
    setFailure({ error });
  };

  // The windows of the range on show (and a margin) that are neither kept nor on their way, each
  // run of them asked for in one call; and the view's last window, kept while the view is on
  // show: a view opens at its top, so its first rows are at hand, and the far end (End, the scroll
  // bar pulled down) is the one jump that would otherwise always wait for the core.
  const fetchMissing = useCallback((firstRows = false) => {
    const current = shownRef.current;
    const gen = generation.current;
    if (current === null || current.ask !== asked.current.key || asked.current.main) return;
    const lastWindow = Math.floor(Math.max(current.count - 1, 0) / WINDOW_ROWS);
    const from = Math.max(0, Math.floor((range.current.first - AHEAD_ROWS) / WINDOW_ROWS));
    const to = Math.min(lastWindow, Math.floor((range.current.last + AHEAD_ROWS) / WINDOW_ROWS));
    // Windows far from those on show are let go; the list on show is a new one, so that what
    // was drawn from the old one (its runs of known rows) is worked out again.
    const windows = keptWindows(current.windows, from, to, lastWindow);
    if (windows !== current.windows) show({ ...current, windows });
    if (current.count === 0) return;
    const { ask: a } = asked.current;
    const wanted = (w: number) => !windows.has(w) && !inFlight.current.has(w) && !refused.current.has(w);
    const askFor = (start: number, end: number) => {
      for (let k = start; k < end; k++) inFlight.current.add(k);
      api.listNoteWindow(a.folderId, a.query, a.trash, start * WINDOW_ROWS, (end - start) * WINDOW_ROWS, null).then(
        (answer) => {
          if (gen !== generation.current) return;
          for (let k = start; k < end; k++) inFlight.current.delete(k);
          const now = shownRef.current!;
          const windows = new Map(now.windows);
          for (let k = start; k < end; k++) windows.set(k, answer.items.slice((k - start) * WINDOW_ROWS, (k - start + 1) * WINDOW_ROWS));
          // The failure stays on show while a refused window is still to be asked again.
          if (refused.current.size === 0) {
            failures.current = 0;
            setFailure(null);
          }
          show({ ...now, count: answer.count, windows });
        },
        (error) => {
          if (gen !== generation.current) return;
          for (let k = start; k < end; k++) {
            inFlight.current.delete(k);
            refused.current.add(k);
          }
          failed(gen, error);
        },
      );
    };
    let w = from;
    while (w <= to) {
      if (!wanted(w)) {
        w++;
        continue;
      }
      const start = w;
      while (w <= to && wanted(w)) w++;
      askFor(start, w);
    }
    if (!wanted(lastWindow)) return;
    // With a view's first rows, the far end waits until they are on the screen: on a freshly
    // started core its rows are read cold, and its answer (or, in the program, the core busy
    // with it) would otherwise hold up the frame that shows them.
    if (firstRows) farEnd.current = gen;
    else askFor(lastWindow, lastWindow + 1);
  }, []);

  // A newly chosen view asks for its first window; a reload of the view on show for the windows
  // on show, which then replace everything kept (what lay elsewhere is asked for again).
  useEffect(() => {
    const gen = ++generation.current;
    inFlight.current.clear();
    refused.current.clear();
    const current = shownRef.current;
    const same = current !== null && current.ask === askKey;
    if (!same) range.current = FIRST_RANGE;
    asked.current = { key: askKey, ask, main: true };
    const from = Math.max(0, Math.floor((range.current.first - AHEAD_ROWS) / WINDOW_ROWS));
    const to = Math.max(from, Math.floor((range.current.last + AHEAD_ROWS) / WINDOW_ROWS));
    const holds = chosenRef.current();
    api.listNoteWindow(ask.trash ? null : ask.folderId, ask.query, ask.trash, from * WINDOW_ROWS, (to - from + 1) * WINDOW_ROWS, holds).then(
      (answer: NoteListWindow) => {
        if (gen !== generation.current) return;
        asked.current.main = false;
        failures.current = 0;
        setFailure(null);
        const windows = new Map<number, NoteListItem[]>();
        for (let k = from; k <= to; k++) {
          const rows = answer.items.slice((k - from) * WINDOW_ROWS, (k - from + 1) * WINDOW_ROWS);
          if (rows.length > 0 || k * WINDOW_ROWS < answer.count) windows.set(k, rows);
        }
        show({ ask: askKey, view, count: answer.count, windows });
        // Scrolled away from the top, the view's first row is asked for only when the screen
        // is to choose it; an answer for an older generation never comes.
        const top = () =>
          new Promise<NoteListItem | null>((resolve) =>
            api.listNoteWindow(ask.trash ? null : ask.folderId, ask.query, ask.trash, 0, 1, null).then(
              (t) => gen === generation.current && resolve(t.items[0] ?? null),
              (error) => failed(gen, error),
            ),
          );
        onAnswerRef.current({
          count: answer.count,
          first: from === 0 || answer.count === 0 ? (answer.items[0] ?? null) : undefined,
          top,
          holds: holds === null || answer.holds === null ? null : { id: holds, inView: answer.holds },
        });
        fetchMissing(true);
      },
      (error) => failed(gen, error),
    );
    // `ask` is read through askKey, its text form.
  }, [askKey, refreshTick, retries, fetchMissing]);

  useEffect(() => {
    const gen = farEnd.current;
    if (gen === null) return;
    farEnd.current = null;
    afterShown(() => gen === generation.current && fetchMissing());
  }, [shown, fetchMissing]);

  // A failure is asked again by itself after a while.
  useEffect(() => {
    if (failure === null) return;
    const delay = Math.min(RETRY_MS * 2 ** Math.max(failures.current - 1, 0), RETRY_MOST_MS);
    const timer = setTimeout(() => retryRef.current(), delay);
    return () => clearTimeout(timer);
  }, [failure]);

  // The failure stays on show until a window arrives; asked again (a click does not wait for an
  // automatic try on its way), the windows still missing are asked for anew.
  const retry = useCallback(() => {
    inFlight.current.clear();
    refused.current.clear();
    if (asked.current.main) {
      setRetries((n) => n + 1);
      return;
    }
    fetchMissing();
    // Nothing was left to ask for (the refused rows are no longer near those on show): nothing
    // on show is missing any more.
    if (inFlight.current.size === 0) {
      failures.current = 0;
      setFailure(null);
    }
  }, [fetchMissing]);
  const retryRef = useRef(retry);
  retryRef.current = retry;

  const showRange = useCallback(
    (first: number, last: number) => {
      range.current = { first, last };
      fetchMissing();
    },
    [fetchMissing],
  );

  const rowAt = useCallback(
    (index: number) => shown?.windows.get(Math.floor(index / WINDOW_ROWS))?.[index % WINDOW_ROWS],
    [shown],
  );
  const knownRuns = useMemo(() => {
    const runs: [number, number][] = [];
    if (shown === null) return runs;
    for (const w of [...shown.windows.keys()].sort((a, b) => a - b)) {
      const from = w * WINDOW_ROWS;
      const end = from + shown.windows.get(w)!.length;
      if (end === from) continue;
      const last = runs[runs.length - 1];
      if (last !== undefined && last[1] === from) last[1] = end;
      else runs.push([from, end]);
    }
    return runs;
  }, [shown]);
  const loaded = useCallback(() => (shown === null ? [] : [...shown.windows.values()].flat()), [shown]);

  return {
    shownView: shown?.view ?? null,
    shownAsk: shown?.ask ?? null,
    count: shown?.count ?? 0,
    rowAt,
    knownRuns,
    loaded,
    showRange,
    failure,
    retry,
  };
}
