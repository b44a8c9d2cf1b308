// The saves of one note: every save of its editor, the one sent on leaving included, goes out
// through here, one at a time. A save is sent only after the one before it has been answered, so
// that it can say exactly what it was built on: for each field and block, the version the store
// acknowledged or the one that arrived from elsewhere. (Sent while another was on its way, a save
// could only guess: built on the one before, it carried an edit the store then refused as if it
// had been stored; built on the stored note, it made the core see its own earlier save as a
// change from elsewhere.) The bookkeeping outlives the editor while a save is on its way or an
// edit is unsaved, so the note's next editor goes on from it.
//
// A save the library refuses for a passing reason (another connection holds it, the disk
// stumbled) is sent again by itself, later each time, until it lands or the user edits again:
// what is on show is stored without another key. When the page goes away (hidden, unloaded, or
// the program quitting) every unsaved edit goes out at once (saveAllNow), and what is still
// unstored is handed to the program to keep (unsavedSaves); lib/bridge.ts offers both.

import { api, saveNoteArgs } from "../lib/api";
import type { UnsavedWork } from "../lib/bridge";
import { isPassingFailure } from "../lib/errors";
import type { Note } from "../lib/types";
import { noteBase, noteValues, takeArrived, takeSaved, type Draft, type NoteValues } from "./noteLogic";

// The editor on show for the note.
export interface SaveListener {
  // The draft changed under the editor: a save's answer was laid under it.
  changed: (draft: Draft) => void;
  saved: (note: Note) => void;
  refused: (error: unknown) => void;
}

// The first wait before a refused save is sent again, doubled after every further refusal up to
// the longest.
const RETRY_FIRST_MS = 500;
const RETRY_LONGEST_MS = 30_000;

export class NoteSaves {
  draft: Draft;
  // An edit that no answered save has covered.
  dirty = false;
  // Why the store refused the last save, while its edit is still unsaved.
  refusal: { error: unknown } | null = null;
  // The highest revision seen: a version of the note below it is older than one already taken.
  private revision: number;
  private edits = 0;
  // The edits the save on its way covers, and those the last refused one did.
  private sentEdits = 0;
  private refusedEdits = 0;
  private sending = false;
  private wanted = false;
  // The save after the editor's quiet time, or the next try of a refused one.
  private timer: ReturnType<typeof setTimeout> | null = null;
  private retryMs = RETRY_FIRST_MS;
  private listener: SaveListener | null = null;
  private leftRefused: ((title: string, error: unknown) => void) | null = null;
  private leftSaved: (() => void) | null = null;

  constructor(
    readonly id: string,
    note: Note,
  ) {
    const values = noteValues(note);
    this.draft = { values, base: values };
    this.revision = note.revision;
  }

  // A new edit ends the wait of a save before it: the editor says when the edit goes out.
  edit(values: NoteValues) {
    this.draft = { values, base: this.draft.base };
    this.dirty = true;
    this.edits += 1;
    this.stopTimer();
    this.retryMs = RETRY_FIRST_MS;
  }

  // Saves once `ms` have passed without another edit or save.
  saveLater(ms: number) {
    this.stopTimer();
    this.timer = setTimeout(() => {
      this.timer = null;
      this.save();
    }, ms);
  }

  // A version of the note from elsewhere; false when it is older than one already taken.
  arrive(note: Note): boolean {
    if (note.revision < this.revision) return false;
    this.revision = note.revision;
    this.draft = takeArrived(this.draft, noteValues(note));
    return true;
  }

  // Sends the draft as it stands, or as it will stand once the save on its way has its answer.
  save() {
    this.stopTimer();
    if (this.sending) {
      this.wanted = true;
      return;
    }
    this.sending = true;
    this.wanted = false;
    const sent = this.draft;
    const edits = this.edits;
    this.sentEdits = edits;
    const v = sent.values;
    api.saveNote(this.id, v.title, v.folderId, v.pinned, { version: 1, blocks: v.blocks }, noteBase(sent.base)).then(
      (saved) => {
        this.sending = false;
        this.revision = Math.max(this.revision, saved.revision);
        this.draft = takeSaved(this.draft, sent, noteValues(saved));
        if (this.edits === edits) this.dirty = false;
        const wasRefused = this.refusal !== null;
        this.refusal = null;
        this.retryMs = RETRY_FIRST_MS;
        this.listener?.changed(this.draft);
        if (this.listener) this.listener.saved(saved);
        else if (wasRefused && !this.dirty) this.leftSaved?.();
        this.settle();
      },
      (error) => {
        // Nothing was stored: the draft and its base stay as they are, and the edit unsaved.
        this.sending = false;
        this.refusal = { error };
        this.refusedEdits = edits;
        if (this.listener) this.listener.refused(error);
        else this.leftRefused?.(this.draft.values.title, error);
        // An edit made meanwhile goes out with its own save.
        if (isPassingFailure(error) && !this.wanted && this.timer === null) {
          const wait = this.retryMs;
          this.retryMs = Math.min(2 * wait, RETRY_LONGEST_MS);
          this.saveLater(wait);
        }
        this.settle();
      },
    );
  }

  // Sends what is unsaved now, without waiting for the quiet time or the next try, except an
  // edit the store has refused for good; true when a save is on its way.
  saveNow(): boolean {
    if (this.dirty && !this.refusedForGood && !(this.sending && this.sentEdits === this.edits)) this.save();
    return this.sending;
  }

  // The store refused the edit as it stands for a reason that sending it again does not change.
  get refusedForGood(): boolean {
    return this.refusal !== null && !isPassingFailure(this.refusal.error) && this.refusedEdits === this.edits;
  }

  // Nothing on its way or waiting to go, and nothing unsaved that could still land.
  get settled(): boolean {
    if (this.sending || this.timer !== null) return false;
    return !this.dirty || (this.refusal !== null && !isPassingFailure(this.refusal.error));
  }

  attach(listener: SaveListener) {
    open.set(this.id, this);
    this.listener = listener;
    this.leftRefused = null;
    this.leftSaved = null;
  }

  // The editor went: what is unsaved is sent, and a refusal is told through `refused`; once a
  // save after one refused lands, and nothing is left unsaved, through `saved`.
  detach(refused: (title: string, error: unknown) => void, saved: () => void) {
    this.listener = null;
    this.leftRefused = refused;
    this.leftSaved = saved;
    if (this.dirty) this.save();
    this.settle();
  }

  private stopTimer() {
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
  }

  private settle() {
    if (this.sending) return;
    if (this.wanted) this.save();
    else if (!this.listener && !this.dirty) open.delete(this.id);
    if (!this.sending) tellSettled();
  }
}

const open = new Map<string, NoteSaves>();
const settledWaiters: (() => void)[] = [];

function tellSettled() {
  if (settledWaiters.length === 0 || ![...open.values()].every((s) => s.settled)) return;
  for (const done of settledWaiters.splice(0)) done();
}

// Sends every unsaved edit of every note at once. Resolves once every save has its answer and
// nothing unsaved could still land, with whether any save was on its way.
export function saveAllNow(): Promise<boolean> {
  let busy = false;
  for (const saves of [...open.values()]) if (saves.saveNow()) busy = true;
  if (!busy) return Promise.resolve(false);
  return new Promise((resolve) => {
    settledWaiters.push(() => resolve(true));
    tellSettled();
  });
}

// What is not stored yet, for the program to keep when it must end before the library takes it:
// each note's draft as one save, built on the version its edit grew from. Edits the store refused
// for good are only counted.
export function unsavedSaves(): UnsavedWork {
  const work: UnsavedWork = { saves: [], refused: 0 };
  for (const saves of open.values()) {
    if (!saves.dirty) continue;
    if (saves.refusedForGood) {
      work.refused += 1;
      continue;
    }
    const v = saves.draft.values;
    work.saves.push(saveNoteArgs(saves.id, v.title, v.folderId, v.pinned, { version: 1, blocks: v.blocks }, noteBase(saves.draft.base)));
  }
  return work;
}

// The saves of the note, kept from an editor before when one is still at work.
export function savesFor(note: Note): NoteSaves {
  let saves = open.get(note.id);
  if (!saves) {
    saves = new NoteSaves(note.id, note);
    open.set(note.id, saves);
  }
  return saves;
}
