// The note editor's decisions that need no React: block edits, numbering, memo placement, the
// attachment fingerprint and data URLs turned into playable object URLs.

import type { AudioAttachment, TextBlock } from "../lib/types";

export function newBlockId(): string {
  const c = (globalThis as { crypto?: Crypto }).crypto;
  if (c && typeof c.randomUUID === "function") return c.randomUUID();
  return `blk-${Date.now()}-${Math.random().toString(16).slice(2)}`;
}

// The block the toolbar acts on: the active one, or the first when no block has that id.
export function actedOnIndex(blocks: TextBlock[], activeId: string): number {
  const i = blocks.findIndex((b) => b.id === activeId);
  return i >= 0 ? i : 0;
}

export type StyleButton = "heading" | "bullet" | "numbered";

export function toggleStyle(block: TextBlock, style: StyleButton): TextBlock {
  return { ...block, style: block.style === style ? "paragraph" : style, checklist: false };
}

export function toggleChecklist(block: TextBlock): TextBlock {
  return { ...block, checklist: !block.checklist, style: "paragraph" };
}

// Enter at `caret`: the block keeps the head, a new block after it takes the tail.
export function splitBlock(blocks: TextBlock[], index: number, caret: number, id: string): TextBlock[] {
  const block = blocks[index];
  const at = Math.max(0, Math.min(caret, block.text.length));
  const head: TextBlock = { ...block, text: block.text.slice(0, at) };
  const tail: TextBlock = {
    id,
    text: block.text.slice(at),
    bold: false,
    italic: false,
    checklist: block.checklist,
    checked: false,
    style: block.style === "heading" ? "paragraph" : block.style,
  };
  return [...blocks.slice(0, index), head, tail, ...blocks.slice(index + 1)];
}

// Backspace at the start of block `index` (not the first): its text joins the block before,
// which keeps its own id, flags and style.
export function mergeIntoPrevious(blocks: TextBlock[], index: number): TextBlock[] {
  if (index <= 0 || index >= blocks.length) return blocks;
  const prev = blocks[index - 1];
  const merged: TextBlock = { ...prev, text: prev.text + blocks[index].text };
  return [...blocks.slice(0, index - 1), merged, ...blocks.slice(index + 1)];
}

// The shown number of each block ("numbered" runs count from 1), null for no number.
export function blockNumbers(blocks: TextBlock[]): (number | null)[] {
  let counter = 0;
  return blocks.map((b) => {
    if (!b.checklist && b.style === "numbered") return ++counter;
    counter = 0;
    return null;
  });
}

// Attachments grouped by the block they follow; those without a current block go after the
// last block (key null). Order within a place follows the attachment list.
export function placeMemos(blocks: TextBlock[], attachments: AudioAttachment[]): Map<string | null, AudioAttachment[]> {
  const ids = new Set(blocks.map((b) => b.id));
  const places = new Map<string | null, AudioAttachment[]>();
  for (const a of attachments) {
    const key = a.afterBlockId != null && ids.has(a.afterBlockId) ? a.afterBlockId : null;
    const list = places.get(key) ?? [];
    list.push(a);
    places.set(key, list);
  }
  return places;
}

export function attachmentFingerprint(attachments: AudioAttachment[]): string {
  return attachments.map((a) => `${a.id}:${a.revision}:${a.audioAvailable ? 1 : 0}:${a.transcript ?? ""}`).join("|");
}

// The media type and bytes of a data URL; a text without a comma is returned as is.
export function decodeDataUrl(text: string): { type: string; bytes: Uint8Array } | string {
  const comma = text.indexOf(",");
  if (comma < 0) return text;
  const head = text.slice(0, comma);
  const m = /^data:(.+);base64$/i.exec(head);
  const type = m ? m[1] : "audio/wav";
  const binary = atob(text.slice(comma + 1));
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return { type, bytes };
}

export function dataUrlToObjectUrl(text: string): string {
  const decoded = decodeDataUrl(text);
  if (typeof decoded === "string") return decoded;
  return URL.createObjectURL(new Blob([decoded.bytes as BlobPart], { type: decoded.type }));
}

// The length a memo card shows, in seconds: never below 0.1.
export function memoTotalSeconds(durationSec: number, durationMs: number): number {
  const t = durationSec || durationMs / 1000 || 0.1;
  return Math.max(0.1, t);
}
