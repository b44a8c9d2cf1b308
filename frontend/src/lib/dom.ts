// Element lookups by ids made from outside text (block ids come from the native side and the
// server): always getElementById, never a selector built from the text. And bringing a message
// into view.

import { useEffect, useRef } from "react";

export const blockFieldId = (blockId: string) => `blk-${blockId}`;

// Focuses a block's text field, with the caret at `caret` when given.
export function focusBlockField(blockId: string, caret?: number): void {
  const el = document.getElementById(blockFieldId(blockId));
  if (!(el instanceof HTMLTextAreaElement || el instanceof HTMLInputElement)) return;
  el.focus();
  if (caret !== undefined) el.setSelectionRange(caret, caret);
}

// Gives the focus back to a block's text field with the selection it had when it lost it, without
// scrolling the pane.
export function refocusBlockField(blockId: string): void {
  const el = document.getElementById(blockFieldId(blockId));
  if (!(el instanceof HTMLTextAreaElement)) return;
  const { selectionStart, selectionEnd, selectionDirection } = el;
  el.focus({ preventScroll: true });
  el.setSelectionRange(selectionStart, selectionEnd, selectionDirection ?? undefined);
}

// A ref for a message that appears in a scrolled pane, far from the button that caused it: each
// new value scrolls the element into view (as little as it takes, or with "start" to its top).
export function useRevealOnChange<T extends HTMLElement>(value: unknown, block: ScrollLogicalPosition = "nearest") {
  const ref = useRef<T>(null);
  useEffect(() => {
    if (value != null) ref.current?.scrollIntoView({ block });
  }, [value, block]);
  return ref;
}
