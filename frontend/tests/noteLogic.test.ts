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
