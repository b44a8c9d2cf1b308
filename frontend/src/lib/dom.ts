// Element lookups by ids made from outside text (block ids come from the native side and the
// server): always getElementById, never a selector built from the text.

export const blockFieldId = (blockId: string) => `blk-${blockId}`;

// Focuses a block's text field, with the caret at `caret` when given.
export function focusBlockField(blockId: string, caret?: number): void {
  const el = document.getElementById(blockFieldId(blockId));
  if (!(el instanceof HTMLTextAreaElement || el instanceof HTMLInputElement)) return;
  el.focus();
  if (caret !== undefined) el.setSelectionRange(caret, caret);
}
