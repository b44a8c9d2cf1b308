// The note editor's decisions that need no React: block edits, numbering, memo placement, the
// attachment fingerprint and data URLs turned into playable object URLs.

import type { AudioAttachment, Note, NoteBase, TextBlock } from "../lib/types";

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

// Every field of a block, so that a field added to blocks cannot be left out of the comparison
// (the type requires each key): the editor's rows redraw only when this sees a change.
const BLOCK_FIELDS: { [K in keyof Required<TextBlock>]: K } = {
  id: "id",
  text: "text",
  bold: "bold",
  italic: "italic",
  checklist: "checklist",
  checked: "checked",
  style: "style",
};
const BLOCK_KEYS = Object.values(BLOCK_FIELDS) as (keyof TextBlock)[];

export function sameBlock(a: TextBlock, b: TextBlock): boolean {
  return a === b || BLOCK_KEYS.every((k) => a[k] === b[k]);
}

export function sameBlocks(a: TextBlock[], b: TextBlock[]): boolean {
  return a.length === b.length && a.every((x, i) => x === b[i] || sameBlock(x, b[i]));
}

// Adds to `into` the ids of the blocks that differ between two block lists, those only one of
// them holds included.
export function touchBlocks(into: Set<string>, before: TextBlock[], after: TextBlock[]): void {
  const old = new Map(before.map((b) => [b.id, b]));
  for (const b of after) {
    const was = old.get(b.id);
    if (was !== b && (was === undefined || !sameBlock(was, b))) into.add(b.id);
    old.delete(b.id);
  }
  for (const id of old.keys()) into.add(id);
}

// Another version of the note arrived while the user's edits are not yet stored. The blocks
// and fields the user touched keep the user's values, as the later edit; everything else takes
// the arrived version, its added and removed blocks included. Blocks the user added stay after
// the block they followed. Returns `mine` itself when nothing changes.
export function mergeArrivedBlocks(mine: TextBlock[], arrived: TextBlock[], touched: Set<string>): TextBlock[] {
  const mineById = new Map(mine.map((b) => [b.id, b]));
  const arrivedIds = new Set(arrived.map((b) => b.id));
  // The user's blocks the arrived version does not know, by the block they follow (null: first).
  const extras = new Map<string | null, TextBlock[]>();
  let anchor: string | null = null;
  for (const b of mine) {
    if (arrivedIds.has(b.id)) {
      anchor = b.id;
    } else if (touched.has(b.id)) {
      const list = extras.get(anchor) ?? [];
      list.push(b);
      extras.set(anchor, list);
    }
    // An untouched block that the arrived version lacks was removed there.
  }
  const out: TextBlock[] = [...(extras.get(null) ?? [])];
  for (const a of arrived) {
    const m = mineById.get(a.id);
    if (touched.has(a.id)) {
      // Touched and gone from the editor: the user removed it.
      if (m) out.push(m);
    } else {
      out.push(m && sameBlock(m, a) ? m : a);
    }
    const after = extras.get(a.id);
    if (after) {
      out.push(...after);
      extras.delete(a.id);
    }
  }
  return out.length === mine.length && out.every((b, i) => b === mine[i]) ? mine : out;
}

// The editor's values of a note: what a save sends, and (as the base) what each field and block of
// an edit grew from.
export interface NoteValues {
  title: string;
  folderId: string | null;
  pinned: boolean;
  blocks: TextBlock[];
}

export function noteValues(note: Note): NoteValues {
  return { title: note.title, folderId: note.folderId, pinned: note.pinned, blocks: note.document?.blocks ?? [] };
}

export function noteBase(base: NoteValues): NoteBase {
  return { title: base.title, folderId: base.folderId, pinned: base.pinned, document: { version: 1, blocks: base.blocks } };
}

const FIELDS = ["title", "folderId", "pinned"] as const;
type Field = (typeof FIELDS)[number];

// An edit and the version it grew from, kept together: `values` is what the editor shows, `base`
// holds for every field and block the version the user's change of it started from (a field or
// block the user has not changed equals its base).
export interface Draft {
  values: NoteValues;
  base: NoteValues;
}

const byId = (blocks: TextBlock[]) => new Map(blocks.map((b) => [b.id, b]));
const agree = (a: TextBlock | undefined, b: TextBlock | undefined) => (a === undefined ? b === undefined : b !== undefined && sameBlock(a, b));

// A stored version `from` laid under the draft. A field or block that `changed` does not name
// takes `from`'s value, and that becomes its base. One it names keeps the user's value; its base
// stays where `keepBase` says so, else it becomes `grewFrom`'s, the version the user's value grew
// from. The core reads the base by block id; it lists the shown blocks first, in their order.
function layUnder(
  draft: Draft,
  from: NoteValues,
  changed: { blocks: Set<string>; field: (f: Field) => boolean },
  keepBase: { block: (id: string) => boolean; field: (f: Field) => boolean },
  grewFrom: NoteValues = from,
): Draft {
  const { values: mine, base } = draft;
  const values: NoteValues = { ...mine, blocks: mergeArrivedBlocks(mine.blocks, from.blocks, changed.blocks) };
  const [baseBy, fromBy, grewBy] = [byId(base.blocks), byId(from.blocks), byId(grewFrom.blocks)];
  const baseOut: TextBlock[] = [];
  const done = new Set<string>();
  for (const id of [...values.blocks.map((b) => b.id), ...baseBy.keys(), ...fromBy.keys(), ...grewBy.keys()]) {
    if (done.has(id)) continue;
    done.add(id);
    const b = !changed.blocks.has(id) ? fromBy.get(id) : keepBase.block(id) ? baseBy.get(id) : grewBy.get(id);
    if (b) baseOut.push(b);
  }
  const next: Draft = { values, base: { ...base, blocks: baseOut } };
  const lay = <K extends Field>(k: K) => {
    if (!changed.field(k)) next.values[k] = next.base[k] = from[k];
    else if (!keepBase.field(k)) next.base[k] = grewFrom[k];
  };
  for (const f of FIELDS) lay(f);
  return next;
}

// Another version of the note arrived (a read after a change elsewhere). What the user has not
// changed takes it; what the user changed keeps the user's value and its base, unless the
// arrived version holds the same value.
export function takeArrived(draft: Draft, arrived: NoteValues): Draft {
  const { values: mine, base } = draft;
  const touched = new Set<string>();
  touchBlocks(touched, base.blocks, mine.blocks);
  const [mineBy, arrivedBy] = [byId(mine.blocks), byId(arrived.blocks)];
  return layUnder(
    draft,
    arrived,
    { blocks: touched, field: (f) => mine[f] !== base[f] },
    { block: (id) => !agree(mineBy.get(id), arrivedBy.get(id)), field: (f) => mine[f] !== arrived[f] },
  );
}

// The core stored a save of `sent` and answered `saved`. What nothing has changed since the save
// was sent takes the stored version. What the user went on changing keeps the user's value, and
// the value the save sent is the base the change grew from: the stored one may hold what another
// device added meanwhile, which the user's value lacks without having removed it. What another
// version filled in meanwhile keeps its value and that version as its base (also when the user
// then put back the text the save had sent).
export function takeSaved(draft: Draft, sent: Draft, saved: NoteValues): Draft {
  const { values: mine, base } = draft;
  const [baseBy, sentBaseBy] = [byId(base.blocks), byId(sent.base.blocks)];
  const moved = (id: string) => !agree(baseBy.get(id), sentBaseBy.get(id));
  const since = new Set<string>();
  touchBlocks(since, sent.values.blocks, mine.blocks);
  for (const id of [...baseBy.keys(), ...sentBaseBy.keys()]) if (moved(id)) since.add(id);
  return layUnder(
    draft,
    saved,
    { blocks: since, field: (f) => mine[f] !== sent.values[f] || base[f] !== sent.base[f] },
    { block: moved, field: (f) => base[f] !== sent.base[f] },
    sent.values,
  );
}
