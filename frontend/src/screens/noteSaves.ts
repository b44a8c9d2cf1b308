// The saves of one note: every save of its editor, the one sent on leaving included, goes out
// through here, one at a time. A save is sent only after the one before it has been answered, so
// that it can say exactly what it was built on: for each field and block, the version the store
// acknowledged or the one that arrived from elsewhere. (Sent while another was on its way, a save
// could only guess: built on the one before, it carried an edit the store then refused as if it
// had been stored; built on the stored note, it made the core see its own earlier save as a
// change from elsewhere.) The bookkeeping outlives the editor while a save is on its way or an
// edit is unsaved, so the note's next editor goes on from it.

import { api } from "../lib/api";
import type { Note } from "../lib/types";
import { noteBase, noteValues, takeArrived, takeSaved, type Draft, type NoteValues } from "./noteLogic";

// The editor on show for the note.
export interface SaveListener {
  // The draft changed under the editor: a save's answer was laid under it.
  changed: (draft: Draft) => void;
  saved: (note: Note) => void;
  refused: (error: unknown) => void;
}

export class NoteSaves {
  draft: Draft;
  // An edit that no answered save has covered.
  dirty = false;
  // Why the store refused the last save, while its edit is still unsaved.
  refusal: { error: unknown } | null = null;
  // The highest revision seen: a version of the note below it is older than one already taken.
  private revision: number;
  private edits = 0;
  private sending = false;
  private wanted = false;
  private listener: SaveListener | null = null;
  private leftRefused: ((title: string, error: unknown) => void) | null = null;

  constructor(
    readonly id: string,
    note: Note,
  ) {
    const values = noteValues(note);
    this.draft = { values, base: values };
    this.revision = note.revision;
  }

  edit(values: NoteValues) {
    this.draft = { values, base: this.draft.base };
    this.dirty = true;
    this.edits += 1;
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
    if (this.sending) {
      this.wanted = true;
      return;
    }
    this.sending = true;
    this.wanted = false;
    const sent = this.draft;
    const edits = this.edits;
    const v = sent.values;
    api.saveNote(this.id, v.title, v.folderId, v.pinned, { version: 1, blocks: v.blocks }, noteBase(sent.base)).then(
      (saved) => {
        this.sending = false;
        this.revision = Math.max(this.revision, saved.revision);
        this.draft = takeSaved(this.draft, sent, noteValues(saved));
        if (this.edits === edits) this.dirty = false;
        this.refusal = null;
        this.listener?.changed(this.draft);
        this.listener?.saved(saved);
        this.settle();
      },
      (error) => {
        // Nothing was stored: the draft and its base stay as they are, and the edit unsaved.
        this.sending = false;
        this.refusal = { error };
        if (this.listener) this.listener.refused(error);
        else this.leftRefused?.(this.draft.values.title, error);
        this.settle();
      },
    );
  }

  attach(listener: SaveListener) {
    open.set(this.id, this);
    this.listener = listener;
    this.leftRefused = null;
  }

  // The editor went: what is unsaved is sent, and a refusal is told through `refused`.
  detach(refused: (title: string, error: unknown) => void) {
    this.listener = null;
    this.leftRefused = refused;
    if (this.dirty) this.save();
    this.settle();
  }

  private settle() {
    if (this.sending) return;
    if (this.wanted) this.save();
    else if (!this.listener && !this.dirty) open.delete(this.id);
  }
}

const open = new Map<string, NoteSaves>();

// The saves of the note, kept from an editor before when one is still at work.
export function savesFor(note: Note): NoteSaves {
  let saves = open.get(note.id);
  if (!saves) {
    saves = new NoteSaves(note.id, note);
    open.set(note.id, saves);
  }
  return saves;
}
