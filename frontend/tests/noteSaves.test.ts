import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Note, NoteBase, NoteDocument } from "../src/lib/types";

// The saves go to a store the test answers by hand, one call at a time. An answer may hold a
// document of its own: what the store merged the save into.
type Answer = { ok: boolean; error?: string; document?: NoteDocument };
const calls: { title: string; base?: NoteBase; settle: (answer: Answer) => void }[] = [];
let revision = 1;
vi.mock("../src/lib/api", () => ({
  saveNoteArgs: (id: string, title: string, folderId: string | null, pinned: boolean, document: NoteDocument, base?: { title: string; document: NoteDocument }) => ({
    id,
    title,
    folderId,
    pinned,
    document,
    baseTitle: base?.title,
    baseDocument: base?.document,
  }),
  api: {
    saveNote: (id: string, title: string, folderId: string | null, pinned: boolean, document: NoteDocument, base?: NoteBase) =>
      new Promise<Note>((resolve, reject) => {
        calls.push({
          title,
          base,
          settle: ({ ok, error, document: merged }) => (ok ? resolve(stored(id, title, folderId, pinned, merged ?? document)) : reject(error)),
        });
      }),
  },
}));

const { savesFor, saveAllNow, unsavedSaves } = await import("../src/screens/noteSaves");

function stored(id: string, title: string, folderId: string | null, pinned: boolean, document: NoteDocument): Note {
  revision += 1;
  return { id, title, folderId, pinned, document, revision, updatedAt: revision, deletedAt: null, attachments: [] } as unknown as Note;
}

let nextNote = 0;
function openNote() {
  const note = stored(`note-${nextNote++}`, "start", null, false, { version: 1, blocks: [{ id: "b", text: "", bold: false, italic: false, checklist: false, checked: false, style: "paragraph" }] });
  const saves = savesFor(note);
  const refused: unknown[] = [];
  saves.attach({ changed: () => {}, saved: () => {}, refused: (e) => refused.push(e) });
  const edit = (title: string) => saves.edit({ ...saves.draft.values, title });
  return { saves, edit, refused };
}

// Answers the oldest call and lets the page's promise callbacks run.
async function answer(result: Answer) {
  const call = calls.shift();
  expect(call, "a save was sent").toBeDefined();
  call!.settle(result);
  await vi.advanceTimersByTimeAsync(0);
  return call!.title;
}

beforeEach(() => {
  vi.useFakeTimers();
  calls.length = 0;
});
afterEach(async () => {
  // Whatever a case left on its way is answered, so that no note's saves outlive it.
  while (calls.length > 0) await answer({ ok: true });
  await vi.runAllTimersAsync();
  while (calls.length > 0) await answer({ ok: true });
  vi.useRealTimers();
});

describe("the base of a save", () => {
  it("keeps, for a block typed in while the save before was on its way, the text the typing grew from, not the store's merge of another device's word", async () => {
    const { saves } = openNote();
    const line = (text: string) => ({ ...saves.draft.values.blocks[0], text });
    saves.edit({ ...saves.draft.values, title: "typed title" });
    saves.save();
    saves.edit({ ...saves.draft.values, blocks: [line("mine")] });
    saves.save();
    // The store merged a word from the phone into the block before the title's save reached it.
    await answer({ ok: true, document: { version: 1, blocks: [line("phone")] } });
    expect(saves.draft.values.blocks.map((b) => b.text)).toEqual(["mine"]);
    expect(calls.length).toBe(1);
    expect(calls[0].base?.document.blocks.map((b) => b.text)).toEqual([""]);
    expect(calls[0].base?.title).toBe("typed title");
  });
});

describe("a refused save", () => {
  it.each([
    ["database is locked", true],
    ["database table is locked", true],
    ["disk I/O error", true],
    ["Invalid note blocks", false],
    ["Note body exceeds limit", false],
  ])("refused with %s is tried again by itself: %s", async (error, again) => {
    const { saves, edit } = openNote();
    edit("typed");
    saves.save();
    await answer({ ok: false, error });
    await vi.advanceTimersByTimeAsync(60_000);
    expect(calls.length).toBe(again ? 1 : 0);
    expect(saves.dirty).toBe(true);
  });

  it("is tried again later each time, with what is on show, until it lands", async () => {
    const { saves, edit } = openNote();
    edit("typed while held");
    saves.save();
    const waits: number[] = [];
    for (let refusal = 0; refusal < 5; refusal++) {
      await answer({ ok: false, error: "database is locked" });
      let waited = 0;
      while (calls.length === 0) {
        await vi.advanceTimersByTimeAsync(100);
        waited += 100;
      }
      waits.push(waited);
    }
    expect(waits).toEqual([500, 1000, 2000, 4000, 8000]);
    expect(await answer({ ok: true })).toBe("typed while held");
    expect(saves.dirty).toBe(false);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(calls.length).toBe(0);
  });

  it("waits no more once the user edits again: the edit's own save goes out", async () => {
    const { saves, edit } = openNote();
    edit("first");
    saves.save();
    await answer({ ok: false, error: "database is locked" });
    await vi.advanceTimersByTimeAsync(200);
    edit("second");
    saves.saveLater(260);
    await vi.advanceTimersByTimeAsync(260);
    expect(calls.map((c) => c.title)).toEqual(["second"]);
    await answer({ ok: true });
    await vi.advanceTimersByTimeAsync(60_000);
    expect(calls.length).toBe(0);
  });
});

describe("a note left with its save refused", () => {
  it("tells the screen once the save sent again by itself has landed", async () => {
    const { saves, edit } = openNote();
    edit("left under the lock");
    const told: string[] = [];
    saves.detach(
      (title) => told.push(`refused ${title}`),
      () => told.push("saved"),
    );
    await answer({ ok: false, error: "database is locked" });
    expect(told).toEqual(["refused left under the lock"]);
    await vi.advanceTimersByTimeAsync(500);
    expect(await answer({ ok: true })).toBe("left under the lock");
    expect(told).toEqual(["refused left under the lock", "saved"]);
  });
});

describe("saveAllNow", () => {
  it("has nothing to do when nothing is unsaved", async () => {
    await expect(saveAllNow()).resolves.toBe(false);
  });

  it("sends what waits for its quiet time or its next try at once, and resolves once every answer is in", async () => {
    const waiting = openNote();
    waiting.edit("typed last");
    waiting.saves.saveLater(260);
    const retried = openNote();
    retried.edit("refused");
    retried.saves.save();
    await answer({ ok: false, error: "database is locked" });

    let done: boolean | null = null;
    void saveAllNow().then((r) => (done = r));
    await vi.advanceTimersByTimeAsync(0);
    expect(calls.map((c) => c.title)).toEqual(["typed last", "refused"]);
    await answer({ ok: true });
    expect(done).toBe(null);
    // Refused again, it is still tried until it lands, later than the first time.
    await answer({ ok: false, error: "database is locked" });
    expect(done).toBe(null);
    await vi.advanceTimersByTimeAsync(999);
    expect(calls.length).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    await answer({ ok: true });
    expect(done).toBe(true);
    await expect(saveAllNow()).resolves.toBe(false);
  });

  it("waits for a save on its way, and sends an edit made after it once it is answered", async () => {
    const { saves, edit } = openNote();
    edit("sent");
    saves.save();
    edit("sent and more");
    let done: boolean | null = null;
    void saveAllNow().then((r) => (done = r));
    expect(await answer({ ok: true })).toBe("sent");
    expect(done).toBe(null);
    expect(await answer({ ok: true })).toBe("sent and more");
    expect(done).toBe(true);
  });

  it("does not wait for an edit the store refuses for good", async () => {
    const { saves, edit } = openNote();
    edit("too big");
    saves.save();
    await answer({ ok: false, error: "Note body exceeds limit" });
    await expect(saveAllNow()).resolves.toBe(false);
    expect(calls.length).toBe(0);
    expect(saves.dirty).toBe(true);
  });
});

describe("unsavedSaves", () => {
  // The cases' own notes: notes of earlier cases stay open.
  const of = (saves: { id: string }) => unsavedSaves().saves.filter((s) => s.id === saves.id);

  it("gives the edit as it stands, built on what it grew from until a save of it is answered", async () => {
    const { saves, edit } = openNote();
    expect(of(saves)).toEqual([]);
    edit("sent");
    saves.save();
    edit("sent and more");
    // The save on its way may still be refused: the base is the version before it.
    expect(of(saves).map((s) => [s.title, s.baseTitle])).toEqual([["sent and more", "start"]]);
    await answer({ ok: true });
    expect(of(saves).map((s) => [s.title, s.baseTitle])).toEqual([["sent and more", "sent"]]);
    saves.save();
    await answer({ ok: false, error: "database is locked" });
    expect(of(saves).map((s) => [s.title, s.baseTitle])).toEqual([["sent and more", "sent"]]);
    await vi.advanceTimersByTimeAsync(500);
    await answer({ ok: true });
    expect(of(saves)).toEqual([]);
  });

  it("counts an edit the store refused for good without giving it", async () => {
    const before = unsavedSaves().refused;
    const { saves, edit } = openNote();
    edit("too big");
    saves.save();
    await answer({ ok: false, error: "Note body exceeds limit" });
    expect(of(saves)).toEqual([]);
    expect(unsavedSaves().refused).toBe(before + 1);
    // Edited again, it may land: it is given again.
    edit("smaller");
    expect(of(saves).map((s) => s.title)).toEqual(["smaller"]);
  });
});
