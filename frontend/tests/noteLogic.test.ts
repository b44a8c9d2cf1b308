import { describe, expect, it } from "vitest";
import {
  blockNumbers,
  decodeDataUrl,
  memoTotalSeconds,
  mergeIntoPrevious,
  placeMemos,
  splitBlock,
  toggleChecklist,
  toggleStyle,
  attachmentFingerprint,
  newBlockId,
  mergeArrivedBlocks,
  sameBlock,
  touchBlocks,
  takeArrived,
  takeSaved,
  type Draft,
  type NoteValues,
} from "../src/screens/noteLogic";
import type { AudioAttachment, TextBlock } from "../src/lib/types";

const block = (id: string, text: string, over: Partial<TextBlock> = {}): TextBlock => ({
  id,
  text,
  bold: false,
  italic: false,
  checklist: false,
  checked: false,
  style: "paragraph",
  ...over,
});
const memo = (id: string, afterBlockId: string | null, over: Partial<AudioAttachment> = {}): AudioAttachment => ({
  id,
  noteId: "n",
  audioPath: `audio/${id}.wav`,
  afterBlockId,
  durationMs: 1000,
  waveform: "[]",
  state: "READY",
  revision: 1,
  updatedAt: 0,
  deletedAt: null,
  transcript: null,
  audioSha256: null,
  audioAvailable: true,
  ...over,
});

describe("splitBlock", () => {
  it("Enter at the end of a heading adds an empty paragraph", () => {
    const out = splitBlock([block("a", "Title", { style: "heading", bold: true })], 0, 5, "new");
    expect(out).toEqual([block("a", "Title", { style: "heading", bold: true }), block("new", "")]);
  });
  it("Enter inside a checked checklist item moves the tail into an unchecked item", () => {
    const out = splitBlock([block("a", "milk bread", { checklist: true, checked: true, italic: true })], 0, 4, "new");
    expect(out[0]).toEqual(block("a", "milk", { checklist: true, checked: true, italic: true }));
    expect(out[1]).toEqual(block("new", " bread", { checklist: true }));
  });
  it("keeps list styles and the neighbours", () => {
    const out = splitBlock([block("x", "1"), block("a", "ab", { style: "bullet" }), block("z", "3")], 1, 1, "n");
    expect(out.map((b) => [b.id, b.text, b.style])).toEqual([
      ["x", "1", "paragraph"],
      ["a", "a", "bullet"],
      ["n", "b", "bullet"],
      ["z", "3", "paragraph"],
    ]);
  });
});

describe("mergeIntoPrevious", () => {
  it("a bullet merged into a heading leaves a heading with both texts", () => {
    const out = mergeIntoPrevious([block("h", "Head", { style: "heading" }), block("b", "tail", { style: "bullet", bold: true })], 1);
    expect(out).toEqual([block("h", "Headtail", { style: "heading" })]);
  });
  it.each([0, 5])("index %i merges nothing", (i) => {
    const blocks = [block("a", "1"), block("b", "2")];
    expect(mergeIntoPrevious(blocks, i)).toBe(blocks);
  });
});

describe("toolbar toggles", () => {
  it.each<[string, TextBlock, TextBlock]>([
    ["heading on", block("a", "", { checklist: true }), block("a", "", { style: "heading" })],
    ["heading off", block("a", "", { style: "heading" }), block("a", "")],
  ])("%s", (_, input, expected) => expect(toggleStyle(input, "heading")).toEqual(expected));
  it("checklist flips the flag, resets the style and keeps checked", () => {
    expect(toggleChecklist(block("a", "", { style: "numbered", checked: true }))).toEqual(block("a", "", { checklist: true, checked: true }));
  });
});

describe("blockNumbers", () => {
  it("each run of numbered blocks counts from 1; a checklist item ends the run", () => {
    const n = (over: Partial<TextBlock> = {}) => block("x", "", { style: "numbered", ...over });
    expect(blockNumbers([n(), n(), block("p", ""), n(), n({ checklist: true }), n()])).toEqual([1, 2, null, 1, null, 1]);
  });
});

describe("placeMemos", () => {
  it("puts memos after their block and the rest after the last block, in list order", () => {
    const blocks = [block("a", ""), block("b", ""), block("c", "")];
    const places = placeMemos(blocks, [memo("m1", "c"), memo("m2", null), memo("m3", "gone"), memo("m4", "c")]);
    expect(places.get("c")?.map((m) => m.id)).toEqual(["m1", "m4"]);
    expect(places.get(null)?.map((m) => m.id)).toEqual(["m2", "m3"]);
    expect(places.get("a")).toBeUndefined();
  });
});

describe("small helpers", () => {
  it("fingerprint changes with availability and transcript", () => {
    const a = attachmentFingerprint([memo("m", null), memo("k", "b", { transcript: "hi", audioAvailable: false, revision: 2 })]);
    expect(a).toBe("m:1:1:|k:2:0:hi");
  });
  it.each<[number, number, number]>([
    [0, 0, 0.1],
    [0, 2500, 2.5],
    [3.2, 2500, 3.2],
    [0.01, 0, 0.1],
  ])("memo length of durationSec %f and durationMs %i is %f", (sec, ms, want) => expect(memoTotalSeconds(sec, ms)).toBeCloseTo(want));
  it.each<[string, string | [string, number[]]]>([
    ["no comma here", "no comma here"],
    ["data:audio/ogg;base64,AAE=", ["audio/ogg", [0, 1]]],
    ["DATA:audio/x-wav;BASE64,Ag==", ["audio/x-wav", [2]]],
    ["something,AQ==", ["audio/wav", [1]]],
  ])("data URL %s", (text, want) => {
    const got = decodeDataUrl(text);
    if (typeof want === "string") expect(got).toBe(want);
    else expect(typeof got === "string" ? got : [got.type, Array.from(got.bytes)]).toEqual(want);
  });
  it("new block ids are unique", () => {
    expect(newBlockId()).not.toBe(newBlockId());
  });
});

// The one comparison of blocks: the editor's rows and the merge both rely on it.
describe("sameBlock", () => {
  const base = block("a", "milk", { style: "heading" });
  const changed: { [K in keyof TextBlock]-?: TextBlock[K] } = {
    id: "b",
    text: "bread",
    bold: true,
    italic: true,
    checklist: true,
    checked: true,
    style: "bullet",
  };
  it.each(Object.keys(changed) as (keyof TextBlock)[])("sees a change of %s alone", (key) => {
    expect(sameBlock(base, { ...base, [key]: changed[key] })).toBe(false);
  });
  it("takes an equal copy for the same block", () => {
    expect(sameBlock(base, { ...base })).toBe(true);
  });
});

describe("another version arriving under unsaved edits", () => {
  const texts = (blocks: TextBlock[]) => blocks.map((b) => `${b.id}:${b.text}`);
  it.each<[string, TextBlock[], TextBlock[], string[], string[]]>([
    [
      "untouched blocks take the arrived text, typed ones keep the user's",
      [block("a", "milk"), block("b", "butter and jam")],
      [block("a", "bread"), block("b", "butter")],
      ["b"],
      ["a:bread", "b:butter and jam"],
    ],
    [
      "a block added there is taken at its place; one removed there goes unless the user touched it",
      [block("a", "one"), block("b", "two"), block("c", "three!")],
      [block("a", "one"), block("x", "new"), block("c", "three")],
      ["c"],
      ["a:one", "x:new", "c:three!"],
    ],
    [
      "a touched block removed there stays; one the user removed stays removed",
      [block("a", "one"), block("c", "three!")],
      [block("a", "one"), block("b", "two"), block("c", "3")],
      ["b", "c"],
      ["a:one", "c:three!"],
    ],
    [
      "blocks the user split off follow their block; before every known block they lead",
      [block("s", "lead"), block("a", "he"), block("t", "ad"), block("b", "b")],
      [block("a", "head"), block("b", "B"), block("z", "end")],
      ["s", "a", "t"],
      ["s:lead", "a:he", "t:ad", "b:B", "z:end"],
    ],
    [
      "a user-added block after a block removed there follows the block before that",
      [block("a", "one"), block("b", "two"), block("n", "mine")],
      [block("a", "one")],
      ["n"],
      ["a:one", "n:mine"],
    ],
  ])("%s", (_name, mine, arrived, touched, expected) => {
    expect(texts(mergeArrivedBlocks(mine, arrived, new Set(touched)))).toEqual(expected);
  });
  it("keeps the user's list itself when the arrived version brings nothing new", () => {
    const mine = [block("a", "x"), block("b", "typed")];
    expect(mergeArrivedBlocks(mine, [block("a", "x"), block("b", "old")], new Set(["b"]))).toBe(mine);
  });
  it("style and flag changes on either side count like text", () => {
    const merged = mergeArrivedBlocks([block("a", "x", { bold: true }), block("b", "y")], [block("a", "x"), block("b", "y", { checklist: true, checked: true })], new Set(["a"]));
    expect(merged).toEqual([block("a", "x", { bold: true }), block("b", "y", { checklist: true, checked: true })]);
  });
  it("touchBlocks names changed, added and removed blocks, and only those", () => {
    const a = block("a", "same");
    const into = new Set<string>();
    touchBlocks(into, [a, block("b", "old"), block("c", "gone")], [a, block("b", "new"), block("d", "added"), block("e", "")]);
    expect([...into].sort()).toEqual(["b", "c", "d", "e"]);
    const none = new Set<string>();
    touchBlocks(none, [block("a", "x", { italic: true })], [block("a", "x", { italic: true })]);
    expect(none.size).toBe(0);
  });
});

// A note's values written short: "title|folder|pinned" and blocks as "id:text".
const values = (head: string, ...blocks: string[]): NoteValues => {
  const [title, folder, pin] = head.split("|");
  return {
    title,
    folderId: folder === "" ? null : folder,
    pinned: pin === "pinned",
    blocks: blocks.map((b) => block(b.slice(0, b.indexOf(":")), b.slice(b.indexOf(":") + 1))),
  };
};
const short = (v: NoteValues) => [`${v.title}|${v.folderId ?? ""}|${v.pinned ? "pinned" : ""}`, ...v.blocks.map((b) => `${b.id}:${b.text}`)];
// The core reads the base by block id: compared without order.
const shortBase = (v: NoteValues) => [short(v)[0], ...short(v).slice(1).sort()];
const draft = (v: NoteValues, base: NoteValues): Draft => ({ values: v, base });

describe("the base of an edit", () => {
  it.each<[string, Draft, NoteValues, string[], string[]]>([
    [
      "an unchanged draft takes the arrived version whole, and it becomes the base",
      draft(values("T||", "a:one", "b:two"), values("T||", "a:one", "b:two")),
      values("T2|f|pinned", "a:one!", "c:new"),
      ["T2|f|pinned", "a:one!", "c:new"],
      ["T2|f|pinned", "a:one!", "c:new"],
    ],
    [
      "a block the user changed keeps the user's text and the base it grew from; the others take the arrived one",
      draft(values("T||", "a:alpha one", "b:beta"), values("T||", "a:alpha", "b:beta")),
      values("T||", "a:alpha", "b:beta from the phone"),
      ["T||", "a:alpha one", "b:beta from the phone"],
      ["T||", "a:alpha", "b:beta from the phone"],
    ],
    [
      "a change the arrived version holds as well is no longer a change",
      draft(values("New||", "a:alpha one"), values("Old||", "a:alpha")),
      values("New||", "a:alpha one"),
      ["New||", "a:alpha one"],
      ["New||", "a:alpha one"],
    ],
    [
      "a changed field keeps the user's value and base; an unchanged one takes the arrived value",
      draft(values("Mine|f|", "a:x"), values("Old|f|", "a:x")),
      values("Theirs|g|pinned", "a:x"),
      ["Mine|g|pinned", "a:x"],
      ["Old|g|pinned", "a:x"],
    ],
    [
      "a block the user removed stays removed, with its base, so the core knows it was removed",
      draft(values("T||", "a:one"), values("T||", "a:one", "b:two")),
      values("T||", "a:one", "b:two", "c:three"),
      ["T||", "a:one", "c:three"],
      ["T||", "a:one", "b:two", "c:three"],
    ],
  ])("%s", (_name, d, arrived, shown, base) => {
    const next = takeArrived(d, arrived);
    expect(short(next.values)).toEqual(shown);
    expect(shortBase(next.base)).toEqual(base);
  });

  it.each<[string, Draft, Draft, NoteValues, string[], string[]]>([
    [
      "nothing changed since the save: the stored version is shown and becomes the base (merged blocks and the cut title too)",
      draft(values("Long title||", "a:alpha one"), values("T||", "a:alpha")),
      draft(values("Long title||", "a:alpha one"), values("T||", "a:alpha")),
      values("Long||", "a:alpha one", "p:from the phone"),
      ["Long||", "a:alpha one", "p:from the phone"],
      ["Long||", "a:alpha one", "p:from the phone"],
    ],
    [
      "typing went on after the save: it stays, and grew from what the save stored",
      draft(values("T||", "a:alpha one two", "b:beta"), values("T||", "a:alpha", "b:beta")),
      draft(values("T||", "a:alpha one", "b:beta"), values("T||", "a:alpha", "b:beta")),
      values("T||", "a:alpha one", "b:beta"),
      ["T||", "a:alpha one two", "b:beta"],
      ["T||", "a:alpha one", "b:beta"],
    ],
    [
      "a block filled in from a version that arrived after the save was sent keeps that version as its base, also when the answer is older",
      draft(values("T||", "a:alpha one", "b:beta from the phone!"), values("T||", "a:alpha", "b:beta from the phone")),
      draft(values("T||", "a:alpha one", "b:beta"), values("T||", "a:alpha", "b:beta")),
      values("T||", "a:alpha one", "b:beta"),
      ["T||", "a:alpha one", "b:beta from the phone!"],
      ["T||", "a:alpha one", "b:beta from the phone"],
    ],
    [
      "a block filled in from an arrived version and put back by the user to the text the save sent stays the user's",
      draft(values("T||", "a:alpha one", "b:beta"), values("T||", "a:alpha", "b:beta from the phone")),
      draft(values("T||", "a:alpha one", "b:beta"), values("T||", "a:alpha", "b:beta")),
      values("T||", "a:alpha one", "b:beta from the phone"),
      ["T||", "a:alpha one", "b:beta"],
      ["T||", "a:alpha one", "b:beta from the phone"],
    ],
    [
      "a field changed after the save keeps the user's value and takes the stored one as base",
      draft(values("Newer|f|pinned", "a:x"), values("Old|f|", "a:x")),
      draft(values("New|f|pinned", "a:x"), values("Old|f|", "a:x")),
      values("New|f|pinned", "a:x"),
      ["Newer|f|pinned", "a:x"],
      ["New|f|pinned", "a:x"],
    ],
    [
      "typing went on in a block whose stored version holds another device's word: the base is the text the save sent, so the next save removes nothing",
      draft(values("Title||", "a:alpha", "c:gamma typed"), values("T||", "a:alpha", "c:gamma")),
      draft(values("Title||", "a:alpha", "c:gamma"), values("T||", "a:alpha", "c:gamma")),
      values("Title||", "a:alpha", "c:gamma phone"),
      ["Title||", "a:alpha", "c:gamma typed"],
      ["Title||", "a:alpha", "c:gamma"],
    ],
    [
      "typing went on in the title another device renamed meanwhile: its base is the title the save sent",
      draft(values("T typed||", "a:x!"), values("T||", "a:x")),
      draft(values("T||", "a:x!"), values("T||", "a:x")),
      values("Phone||", "a:x!"),
      ["T typed||", "a:x!"],
      ["T||", "a:x!"],
    ],
    [
      "a block split off after the save stays; one removed elsewhere and untouched since the save goes",
      draft(values("T||", "a:one", "n:tail", "b:two"), values("T||", "a:one", "b:two")),
      draft(values("T||", "a:one", "b:two"), values("T||", "a:one", "b:two")),
      values("T||", "a:one"),
      ["T||", "a:one", "n:tail"],
      ["T||", "a:one"],
    ],
  ])("%s", (_name, d, sent, saved, shown, base) => {
    const next = takeSaved(d, sent, saved);
    expect(short(next.values)).toEqual(shown);
    expect(shortBase(next.base)).toEqual(base);
  });
});
