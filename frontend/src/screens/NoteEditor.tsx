// The editor of one note: toolbar, title, one field per block, voice memos after their block,
// autosave 260 ms after the last edit. The notes screen makes a new editor for every note.

import { memo, useCallback, useEffect, useLayoutEffect, useRef, useState, type KeyboardEvent, type MouseEvent } from "react";
import { CheckIcon, MicIcon, PauseIcon, PinIcon, PlayIcon, StopIcon, TrashIcon, UndoIcon } from "../components/icons";
import { formatElapsed, formatTimeOrDate } from "../i18n/format";
import { textsFor } from "../i18n/texts";
import { api } from "../lib/api";
import { blockFieldId, focusBlockField, refocusBlockField, useRevealOnChange } from "../lib/dom";
import { friendlyError } from "../lib/errors";
import { playSound } from "../lib/sound";
import { takeTypedAhead } from "../lib/typeAhead";
import type { AudioAttachment, Folder, Note, TextBlock } from "../lib/types";
import {
  actedOnIndex,
  attachmentFingerprint,
  blockNumbers,
  dataUrlToObjectUrl,
  memoTotalSeconds,
  mergeIntoPrevious,
  newBlockId,
  placeMemos,
  sameBlock,
  sameBlocks,
  splitBlock,
  toggleChecklist,
  toggleStyle,
  type NoteValues,
  type StyleButton,
} from "./noteLogic";
import { savesFor, type SaveListener } from "./noteSaves";

export interface NoteEditorProps {
  note: Note;
  folders: Folder[];
  lang: string;
  soundsEnabled: boolean;
  onUpdated: (note: Note) => void;
  onDeleted: () => void;
  // The save sent on leaving was refused: the edit is kept for the note's next editor.
  onLeaveRefused?: (noteId: string, title: string, error: unknown) => void;
  // A refused save of the left note, sent again by itself, has landed with all of its edits.
  onLeftSaved?: (noteId: string) => void;
  // Another note was chosen and is on its way: this one stays on show until it comes, but it was
  // left, so it takes no more input and saves nothing more.
  left?: boolean;
  // A note just created: its title takes the focus.
  focusTitle?: boolean;
}

const SAVE_DELAY_MS = 260;
const MIN_FIELD_PX = 28;

// Only these style values become a class name.
const STYLE_CLASS: Record<string, string> = { paragraph: "paragraph", heading: "heading", bullet: "bullet", numbered: "numbered" };

// Every forced layout of the page costs in proportion to its blocks, so a batch of fields is
// fitted with a fixed number of them however many fields it holds: reads together, then writes.
// A field whose content overflows takes its scroll height at once. Only a field that may have
// become shorter is collapsed to one row to be measured; that shortens the scrolled pane for a
// moment and clamps its scroll position (a long block typed in at its end threw the view to the
// top on every autosave), so the scroll positions of the pane and its ancestors are put back.
// `appended` marks fields whose text only grew at its end since they were last fitted: they
// cannot have become shorter.
function fitHeights(fields: HTMLTextAreaElement[], appended?: ReadonlySet<HTMLTextAreaElement>) {
  if (fields.length === 0) return;
  const kept: [Element, number][] = [];
  for (let p = fields[0].parentElement; p; p = p.parentElement) if (p.scrollTop > 0) kept.push([p, p.scrollTop]);
  const needed = fields.map((el) => (el.scrollHeight > el.clientHeight ? el.scrollHeight : 0));
  const collapse: HTMLTextAreaElement[] = [];
  fields.forEach((el, i) => {
    if (needed[i] > 0) el.style.height = `${Math.max(MIN_FIELD_PX, needed[i])}px`;
    else if (!appended?.has(el)) collapse.push(el);
  });
  if (collapse.length === 0) return;
  for (const el of collapse) el.style.height = "auto";
  const heights = collapse.map((el) => Math.max(MIN_FIELD_PX, el.scrollHeight));
  collapse.forEach((el, i) => {
    el.style.height = `${heights[i]}px`;
  });
  for (const [p, top] of kept) p.scrollTop = top;
}

// What a block row does with its events, stable for the editor's lifetime so that rows whose
// block did not change are not drawn again.
interface BlockEvents {
  text: (id: string, value: string) => void;
  key: (e: KeyboardEvent<HTMLTextAreaElement>, id: string) => void;
  focus: (id: string) => void;
  toggleChecked: (id: string) => void;
  // Asks for the field's height to be fitted once the editor's commit is done; `appended` when
  // its text only grew at its end since it was last fitted.
  measure: (field: HTMLTextAreaElement, appended: boolean) => void;
}

interface BlockRowProps {
  block: TextBlock;
  number: number | null;
  placeholder: string | undefined;
  events: BlockEvents;
}

// One block: its marker or check button and its text field. Compared by value, so a note taken
// over with the same blocks draws nothing again; only a field whose text or look changed is
// measured.
const BlockRow = memo(
  function BlockRow({ block: b, number, placeholder, events }: BlockRowProps) {
    const field = useRef<HTMLTextAreaElement>(null);
    const classes = ["block-textarea", STYLE_CLASS[b.style] ?? "paragraph"];
    if (b.bold) classes.push("bold");
    if (b.italic) classes.push("italic");
    if (b.checklist && b.checked) classes.push("checked");
    const className = classes.join(" ");
    // The marker beside the field takes from its width.
    const look = `${className}|${b.checklist ? "check" : b.style === "bullet" ? "bullet" : number}`;
    const fitted = useRef<{ text: string; look: string } | null>(null);
    useLayoutEffect(() => {
      if (!field.current) return;
      const last = fitted.current;
      events.measure(field.current, last !== null && last.look === look && b.text.startsWith(last.text));
      fitted.current = { text: b.text, look };
    }, [b.text, look, events]);
    return (
      <div className="note-block-row">
        {b.checklist ? (
          <button
            type="button"
            className={`check-circle${b.checked ? " checked" : ""}`}
            aria-label="Toggle item"
            aria-pressed={b.checked}
            onClick={() => events.toggleChecked(b.id)}
          >
            {b.checked && <CheckIcon size={12} />}
          </button>
        ) : b.style === "bullet" ? (
          <span className="block-marker">•</span>
        ) : number !== null ? (
          <span className="block-marker tnum">{number}.</span>
        ) : null}
        <textarea
          ref={field}
          id={blockFieldId(b.id)}
          className={className}
          rows={1}
          value={b.text}
          placeholder={placeholder}
          onFocus={() => events.focus(b.id)}
          onKeyDown={(e) => events.key(e, b.id)}
          onChange={(e) => events.text(b.id, e.target.value)}
        />
      </div>
    );
  },
  (a, b) => a.number === b.number && a.placeholder === b.placeholder && a.events === b.events && sameBlock(a.block, b.block),
);

export function NoteEditor({
  note,
  folders,
  lang,
  soundsEnabled,
  onUpdated,
  onDeleted,
  onLeaveRefused,
  onLeftSaved,
  left = false,
  focusTitle = false,
}: NoteEditorProps) {
  const t = textsFor(lang);
  // The note's saves, with an edit an editor before this one left unsaved or still saving (its
  // refusal included): the editor goes on from it, and the note handed in fills in the rest.
  const [saves] = useState(() => {
    const found = savesFor(note);
    found.arrive(note);
    return found;
  });
  const start = saves.draft.values;
  const [title, setTitle] = useState(start.title);
  const [folderId, setFolderId] = useState<string | null>(start.folderId);
  const [pinned, setPinned] = useState(start.pinned);
  const [blocks, setBlocks] = useState<TextBlock[]>(start.blocks);
  const [attachments, setAttachments] = useState<AudioAttachment[]>(note.attachments ?? []);
  const [activeId, setActiveId] = useState(blocks[0]?.id ?? "");
  const [recording, setRecording] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  // Why the store refused the last save, while the edit is still unsaved.
  const [saveError, setSaveError] = useState<string | null>(saves.refusal ? friendlyError(saves.refusal.error, lang) : null);
  // Both stand at the top of the canvas, far above a block typed in at the end of a long note.
  const messageRef = useRevealOnChange<HTMLDivElement>(message);
  const saveErrorRef = useRevealOnChange<HTMLDivElement>(saveError);
  const [player, setPlayer] = useState<{ id: string | null; playing: boolean; position: number; duration: number }>({
    id: null,
    playing: false,
    position: 0,
    duration: 0,
  });

  const alive = useRef(!left);
  const latest = useRef<NoteValues>(start);
  // The answer to a save, already laid under the draft when it comes back as the note on show.
  const answered = useRef<Note | null>(null);
  const recordRef = useRef<{ noteId: string; afterBlockId: string | null } | null>(null);
  const audio = useRef<HTMLAudioElement | null>(null);
  const urlCache = useRef(new Map<string, string>());
  const canvasRef = useRef<HTMLDivElement>(null);
  const callbacks = useRef({ onUpdated, onDeleted, onLeaveRefused, onLeftSaved, lang });
  callbacks.current = { onUpdated, onDeleted, onLeaveRefused, onLeftSaved, lang };

  const show = useCallback((values: NoteValues) => {
    latest.current = values;
    setTitle(values.title);
    setFolderId(values.folderId);
    setPinned(values.pinned);
    setBlocks(values.blocks);
  }, []);

  // Every edit: new state, dirty flag, and a save now or after the quiet time.
  const edit = (next: Partial<NoteValues>, at: "later" | "now") => {
    // A left editor takes no edit, whatever still reaches it.
    if (!alive.current) return;
    const values: NoteValues = { ...latest.current, ...next };
    latest.current = values;
    saves.edit(values);
    if (next.title !== undefined) setTitle(next.title);
    if (next.folderId !== undefined) setFolderId(next.folderId);
    if (next.pinned !== undefined) setPinned(next.pinned);
    if (next.blocks !== undefined) setBlocks(next.blocks);
    // The save after the quiet time sends the values as they stand then.
    if (at === "now") saves.save();
    else saves.saveLater(SAVE_DELAY_MS);
  };

  // Taking over the note when it changes elsewhere (or comes back from our own save). A pulled
  // change can keep the revision, so the stored values themselves are compared.
  const fingerprint = attachmentFingerprint(note.attachments ?? []);
  const seen = useRef({ note, fingerprint });
  useEffect(() => {
    const was = seen.current;
    const nextBlocks = note.document?.blocks ?? [];
    if (
      was.fingerprint === fingerprint &&
      was.note.revision === note.revision &&
      was.note.title === note.title &&
      was.note.folderId === note.folderId &&
      was.note.pinned === note.pinned &&
      sameBlocks(was.note.document?.blocks ?? [], nextBlocks)
    )
      return;
    seen.current = { note, fingerprint };
    setAttachments(note.attachments ?? []);
    // A left editor takes nothing more; the answer to its own save is in the draft already.
    if (!alive.current || note === answered.current) return;
    // What the user has not changed takes the stored values; the edits keep theirs and go out
    // with their own save. An older version than one already taken changes nothing.
    if (saves.arrive(note)) show(saves.draft.values);
  }, [note, fingerprint, saves, show]);

  // Leaving: save what is unsaved, discard a running memo, release the audio. The note is left
  // when another one is chosen, before the editor goes; chosen again while still on show, it
  // goes on from the saves made meanwhile.
  useEffect(() => {
    if (left) return;
    alive.current = true;
    const listener: SaveListener = {
      changed: (draft) => show(draft.values),
      saved: (saved) => {
        setSaveError(null);
        answered.current = saved;
        callbacks.current.onUpdated(saved);
      },
      // The edit stays in the editor (dirty) and the next edit or leaving sends it again.
      refused: (e) => setSaveError(friendlyError(e, callbacks.current.lang)),
    };
    saves.attach(listener);
    show(saves.draft.values);
    const cache = urlCache.current;
    return () => {
      alive.current = false;
      saves.detach(
        (title, e) => callbacks.current.onLeaveRefused?.(saves.id, title, e),
        () => callbacks.current.onLeftSaved?.(saves.id),
      );
      if (recordRef.current) {
        recordRef.current = null;
        setRecording(false);
        api.cancelRecording().catch(() => {});
      }
      audio.current?.pause();
      audio.current = null;
      for (const url of cache.values()) if (url.startsWith("blob:")) URL.revokeObjectURL(url);
      cache.clear();
    };
  }, [left, saves, show]);

  // A new note's title takes the focus, so what the user types next names it, and the keys typed
  // while the note was being made.
  const titleRef = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (!focusTitle) return;
    const typed = takeTypedAhead();
    const input = titleRef.current;
    if (typed && input) {
      // Into the field at once, so that a key typed before the next draw goes after them.
      const next = latest.current.title + typed;
      input.value = next;
      edit({ title: next }, "later");
    }
    input?.focus();
  }, [focusTitle]);

  // The focus moves to a split-off or merged block as soon as its field is drawn, so keys typed
  // right after Enter or Backspace land in that block.
  const pendingFocus = useRef<{ id: string; caret?: number } | null>(null);
  useLayoutEffect(() => {
    const target = pendingFocus.current;
    if (!target) return;
    pendingFocus.current = null;
    focusBlockField(target.id, target.caret);
  }, [blocks]);

  // Field heights follow their content: the rows whose text or look changed queue their fields,
  // and the editor fits them in one batch after the rows' effects (children's layout effects run
  // first). A change of the canvas's width, or fonts that arrive late, re-wrap every field; a
  // change of the canvas's height (a field that grew) does not.
  const toMeasure = useRef(new Map<HTMLTextAreaElement, boolean>());
  useLayoutEffect(() => {
    const queued = toMeasure.current;
    if (queued.size === 0) return;
    const fields = [...queued.keys()].filter((el) => el.isConnected);
    const appended = new Set(fields.filter((el) => queued.get(el)));
    queued.clear();
    fitHeights(fields, appended);
  });
  useEffect(() => {
    const canvas = canvasRef.current;
    if (!canvas || typeof ResizeObserver === "undefined") return;
    const fitAll = () => fitHeights([...canvas.querySelectorAll<HTMLTextAreaElement>("textarea.block-textarea")]);
    let width = canvas.clientWidth;
    const ro = new ResizeObserver(() => {
      if (canvas.clientWidth === width) return;
      width = canvas.clientWidth;
      fitAll();
    });
    ro.observe(canvas);
    document.fonts?.addEventListener("loadingdone", fitAll);
    return () => {
      ro.disconnect();
      document.fonts?.removeEventListener("loadingdone", fitAll);
    };
  }, []);

  const actedIndex = actedOnIndex(blocks, activeId);
  const acted: TextBlock | undefined = blocks[actedIndex];

  const changeActed = (change: (b: TextBlock) => TextBlock, at: "later" | "now") => {
    if (!acted) return;
    const next = blocks.slice();
    next[actedIndex] = change(acted);
    edit({ blocks: next }, at);
  };

  // The toolbar's buttons leave the caret in the text: a press does not take the focus from where
  // it is, and a button that has the focus (reached by the keyboard) hands it to the block it
  // acted on, so the next keys go on where they left off.
  const toolbarPress = (action: () => void) => ({
    onMouseDown: (e: MouseEvent) => e.preventDefault(),
    onClick: (e: MouseEvent) => {
      action();
      if (acted && document.activeElement === e.currentTarget) refocusBlockField(acted.id);
    },
  });

  const onBlockKey = (e: KeyboardEvent<HTMLTextAreaElement>, index: number) => {
    const field = e.currentTarget;
    if (e.key === "Enter" && !e.shiftKey) {
      e.preventDefault();
      const caret = field.selectionStart ?? field.value.length;
      const id = newBlockId();
      const next = splitBlock(latest.current.blocks, index, caret, id);
      setActiveId(id);
      edit({ blocks: next }, "later");
      pendingFocus.current = { id };
    } else if (e.key === "Backspace" && index > 0 && field.selectionStart === 0 && field.selectionEnd === 0) {
      e.preventDefault();
      const kept = latest.current.blocks[index - 1];
      const next = mergeIntoPrevious(latest.current.blocks, index);
      setActiveId(kept.id);
      edit({ blocks: next }, "later");
      pendingFocus.current = { id: kept.id, caret: kept.text.length };
    }
  };

  // The rows' events go through this editor render's handlers, so the object handed to the rows
  // never changes. Blocks are found by id in the latest values when the event comes.
  const rowHandlers = useRef({ onBlockKey, edit });
  rowHandlers.current = { onBlockKey, edit };
  const [rowEvents] = useState<BlockEvents>(() => {
    const changeBlock = (id: string, change: (b: TextBlock) => TextBlock, at: "later" | "now") => {
      const current = latest.current.blocks;
      const i = current.findIndex((b) => b.id === id);
      if (i < 0) return;
      const next = current.slice();
      next[i] = change(current[i]);
      rowHandlers.current.edit({ blocks: next }, at);
    };
    return {
      text: (id, value) => changeBlock(id, (b) => ({ ...b, text: value }), "later"),
      toggleChecked: (id) => changeBlock(id, (b) => ({ ...b, checked: !b.checked }), "now"),
      focus: (id) => setActiveId(id),
      key: (e, id) => {
        const i = latest.current.blocks.findIndex((b) => b.id === id);
        if (i >= 0) rowHandlers.current.onBlockKey(e, i);
      },
      measure: (field, appended) => {
        const queued = toMeasure.current;
        queued.set(field, appended && queued.get(field) !== false);
      },
    };
  });

  const stopMemo = useCallback(() => {
    const record = recordRef.current;
    recordRef.current = null;
    setRecording(false);
    if (!record) return;
    playSound("recordFinish", soundsEnabled);
    api
      .stopMemoRecording(record.noteId, record.afterBlockId)
      .then((att) => {
        if (alive.current && record.noteId === saves.id) setAttachments((list) => [...list, att]);
        return api.getNote(record.noteId);
      })
      .then((fresh) => {
        if (fresh && alive.current) callbacks.current.onUpdated(fresh);
      })
      .catch((e) => {
        if (alive.current) setMessage(friendlyError(e, lang));
      });
  }, [lang, soundsEnabled, saves]);
  const stopMemoRef = useRef(stopMemo);
  stopMemoRef.current = stopMemo;

  useEffect(() => {
    if (!recording) return;
    let unlisten: (() => Promise<void>) | null = null;
    let gone = false;
    api
      .listenEvent<{ kind?: string }>("kesa:recording-limit-reached", (p) => {
        if (p && p.kind === "memo" && recordRef.current) stopMemoRef.current();
      })
      .then(
        (u) => {
          if (gone) u().catch(() => {});
          else unlisten = u;
        },
        () => {},
      );
    return () => {
      gone = true;
      unlisten?.().catch(() => {});
    };
  }, [recording]);

  const toggleMemo = () => {
    setMessage(null);
    if (recording) {
      stopMemo();
      return;
    }
    const afterBlockId = acted ? acted.id : null;
    api.startRecording("memo").then(
      () => {
        if (!alive.current) {
          api.cancelRecording().catch(() => {});
          return;
        }
        playSound("recordStart", soundsEnabled);
        recordRef.current = { noteId: note.id, afterBlockId };
        setRecording(true);
      },
      (e) => {
        if (!alive.current) return;
        setRecording(false);
        setMessage(friendlyError(e, lang));
      },
    );
  };

  const togglePlay = async (att: AudioAttachment) => {
    setMessage(null);
    const current = audio.current;
    if (player.id === att.id && current) {
      if (player.playing) {
        current.pause();
        setPlayer((p) => ({ ...p, playing: false }));
      } else {
        setPlayer((p) => ({ ...p, playing: true }));
        current.play().catch(() => setPlayer((p) => ({ ...p, playing: false })));
      }
      return;
    }
    let url = urlCache.current.get(att.id);
    if (!url) {
      try {
        url = dataUrlToObjectUrl(await api.readAudioDataUrl(att.audioPath));
      } catch (e) {
        if (alive.current) setMessage(friendlyError(e, lang));
        return;
      }
      if (!alive.current) {
        if (url.startsWith("blob:")) URL.revokeObjectURL(url);
        return;
      }
      urlCache.current.set(att.id, url);
    }
    audio.current?.pause();
    const el = new Audio(url);
    audio.current = el;
    const mine = () => audio.current === el;
    el.addEventListener("loadedmetadata", () => {
      if (mine() && Number.isFinite(el.duration) && el.duration > 0) setPlayer((p) => ({ ...p, duration: el.duration }));
    });
    el.addEventListener("timeupdate", () => mine() && setPlayer((p) => ({ ...p, position: el.currentTime })));
    el.addEventListener("ended", () => mine() && setPlayer((p) => ({ ...p, playing: false, position: 0 })));
    setPlayer({ id: att.id, playing: true, position: 0, duration: att.durationMs > 0 ? att.durationMs / 1000 : 0 });
    el.play().catch(() => mine() && setPlayer((p) => ({ ...p, playing: false })));
  };

  const seek = (att: AudioAttachment, seconds: number) => {
    if (player.id !== att.id || !audio.current) return;
    audio.current.currentTime = seconds;
    setPlayer((p) => ({ ...p, position: seconds }));
  };

  const deleteMemo = (att: AudioAttachment) => {
    if (player.id === att.id) {
      audio.current?.pause();
      audio.current = null;
      setPlayer({ id: null, playing: false, position: 0, duration: 0 });
    }
    const url = urlCache.current.get(att.id);
    if (url?.startsWith("blob:")) URL.revokeObjectURL(url);
    urlCache.current.delete(att.id);
    api.deleteAttachment(att.id).then(
      () => alive.current && setAttachments((list) => list.filter((a) => a.id !== att.id)),
      () => {},
    );
  };

  const moveToTrash = () => {
    api.setNoteDeleted(note.id, note.deletedAt == null).then(
      () => alive.current && callbacks.current.onDeleted(),
      () => {},
    );
  };

  const numbers = blockNumbers(blocks);
  const places = placeMemos(blocks, attachments);
  const card = (att: AudioAttachment) => {
    const active = player.id === att.id;
    return (
      <MemoCard
        key={att.id}
        att={att}
        active={active}
        playing={active && player.playing}
        currentSec={active ? player.position : 0}
        durationSec={active && player.duration > 0 ? player.duration : att.durationMs / 1000}
        lang={lang}
        onTogglePlay={() => void togglePlay(att)}
        onSeek={(s) => seek(att, s)}
        onDelete={() => deleteMemo(att)}
      />
    );
  };
  const styleChip = (label: string, tip: string, style: StyleButton) => (
    <button
      type="button"
      className={`chip${acted && !acted.checklist && acted.style === style ? " active" : ""}`}
      title={tip}
      aria-label={tip}
      {...toolbarPress(() => changeActed((b) => toggleStyle(b, style), "later"))}
    >
      {label}
    </button>
  );
  const offeredFolders = folders.filter((f) => f.systemKind == null);
  const inTrash = note.deletedAt != null;

  return (
    <div className="note-editor" inert={left}>
      <div className="note-editor-toolbar">
        {styleChip("H", t.headingBlock, "heading")}
        <button
          type="button"
          className={`chip${acted?.checklist ? " active" : ""}`}
          title={t.checklistBlock}
          aria-label={t.checklistBlock}
          {...toolbarPress(() => changeActed(toggleChecklist, "now"))}
        >
          ☑
        </button>
        {styleChip("•", t.bulletList, "bullet")}
        {styleChip("1.", t.numberedList, "numbered")}
        <button
          type="button"
          className={`chip${acted?.bold ? " active" : ""}`}
          title={t.boldText}
          aria-label={t.boldText}
          {...toolbarPress(() => changeActed((b) => ({ ...b, bold: !b.bold }), "later"))}
        >
          <b>B</b>
        </button>
        <button
          type="button"
          className={`chip${acted?.italic ? " active" : ""}`}
          title={t.italicText}
          aria-label={t.italicText}
          {...toolbarPress(() => changeActed((b) => ({ ...b, italic: !b.italic }), "later"))}
        >
          <i>I</i>
        </button>
        <button type="button" className={`chip memo-btn${recording ? " recording" : ""}`} {...toolbarPress(toggleMemo)}>
          {recording ? <StopIcon size={14} /> : <MicIcon size={16} />}
          {recording ? t.stopMemo : t.recordMemo}
        </button>
        {/* The folder list, the pin and the trash button keep together at the row's end. */}
        <span className="note-toolbar-end">
          <select
            className="select note-folder-select"
            aria-label={t.folderLabel}
            title={t.folderLabel}
            value={folderId ?? ""}
            onChange={(e) => edit({ folderId: e.target.value === "" ? null : e.target.value }, "now")}
          >
            <option value="">{t.folderNone}</option>
            {offeredFolders.map((f) => (
              <option key={f.id} value={f.id}>
                {f.name}
              </option>
            ))}
          </select>
          <button
            type="button"
            className={`icon-btn${pinned ? " active" : ""}`}
            title={pinned ? t.unpin : t.pin}
            aria-label={pinned ? t.unpin : t.pin}
            {...toolbarPress(() => edit({ pinned: !pinned }, "now"))}
          >
            <PinIcon size={18} />
          </button>
          <button
            type="button"
            className={`icon-btn ${inTrash ? "success-text" : "error-text"}`}
            title={inTrash ? t.restore : t.moveToTrash}
            aria-label={inTrash ? t.restore : t.moveToTrash}
            onClick={moveToTrash}
          >
            {inTrash ? <UndoIcon size={18} /> : <TrashIcon size={18} />}
          </button>
        </span>
      </div>
      <div className="note-editor-canvas" ref={canvasRef}>
        {message && (
          <div className="inline-msg error" role="alert" ref={messageRef}>
            {message}
          </div>
        )}
        {saveError && (
          <div className="inline-msg error" role="alert" ref={saveErrorRef}>
            {saveError}
          </div>
        )}
        <div className="note-updated tnum">{formatTimeOrDate(note.updatedAt, lang)}</div>
        <input
          ref={titleRef}
          className="note-title-input"
          placeholder={t.noteTitlePlaceholder}
          aria-label={t.noteTitlePlaceholder}
          value={title}
          onChange={(e) => edit({ title: e.target.value }, "later")}
        />
        {blocks.map((b, i) => (
          <div key={b.id}>
            <BlockRow block={b} number={numbers[i]} placeholder={blocks.length === 1 ? t.noteBodyPlaceholder : undefined} events={rowEvents} />
            {(places.get(b.id) ?? []).map(card)}
          </div>
        ))}
        {(places.get(null) ?? []).map(card)}
      </div>
    </div>
  );
}

export interface MemoCardProps {
  att: AudioAttachment;
  active: boolean;
  playing: boolean;
  currentSec: number;
  durationSec: number;
  lang: string;
  onTogglePlay: () => void;
  onSeek: (seconds: number) => void;
  onDelete: () => void;
}

export function MemoCard({ att, active, playing, currentSec, durationSec, lang, onTogglePlay, onSeek, onDelete }: MemoCardProps) {
  const t = textsFor(lang);
  const total = memoTotalSeconds(durationSec, att.durationMs);
  const label = playing ? t.pauseAudio : t.playAudio;
  return (
    <div className="audio-memo-card" data-attachment={att.id}>
      <div className="memo-row">
        <button type="button" className="btn btn-tonal memo-play" aria-label={label} title={label} disabled={!att.audioAvailable} onClick={onTogglePlay}>
          {playing ? <PauseIcon size={16} /> : <PlayIcon size={16} />}
        </button>
        <span className="memo-title">{t.recordMemo}</span>
        <span className="memo-times tnum">
          {active ? `${formatElapsed(currentSec * 1000)} / ` : ""}
          {formatElapsed(total * 1000)}
        </span>
        <button type="button" className="icon-btn" aria-label={t.delete} title={t.delete} onClick={onDelete}>
          <TrashIcon size={16} />
        </button>
      </div>
      {att.audioAvailable ? (
        <input
          type="range"
          className="audio-seek-bar"
          min={0}
          max={total}
          step={0.1}
          value={Math.min(currentSec, total)}
          disabled={!active}
          onChange={(e) => onSeek(Number(e.target.value))}
        />
      ) : (
        <div className="memo-note">{t.memoDownloading}</div>
      )}
      <div className="memo-transcript">{att.transcript ? att.transcript : t.memoPending}</div>
    </div>
  );
}
