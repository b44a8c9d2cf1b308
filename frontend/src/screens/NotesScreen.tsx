// The notes page: the list of one view (all, a folder, the trash) with search, folder chips,
// folder management and batch actions, beside the chosen note's editor.

import { useCallback, useEffect, useLayoutEffect, useRef, useState, type FormEvent } from "react";
import { CheckIcon, CloseIcon, FolderIcon, MicIcon, PinIcon, PlusIcon, SearchIcon } from "../components/icons";
import { ModalHeader } from "../components/ModalHeader";
import { VirtualList } from "../components/VirtualList";
import { formatTimeOrDate } from "../i18n/format";
import { textsFor } from "../i18n/texts";
import { api } from "../lib/api";
import { friendlyError } from "../lib/errors";
import { startTypingAhead, stopTypingAhead } from "../lib/typeAhead";
import type { Folder, Note } from "../lib/types";
import { NoteEditor } from "./NoteEditor";
import { useNoteListWindows, type ListAnswer } from "./noteListWindows";

export interface NotesScreenProps {
  lang: string;
  showFolders: boolean;
  soundsEnabled: boolean;
  refreshTick: number;
  requestedNoteId: string | null;
  // The requested note was just created: its title takes the focus.
  requestedNoteIsNew?: boolean;
  onConsumedRequestedNote: () => void;
  onLibraryMutated: () => void;
}

type FolderDialog = { kind: "create" } | { kind: "rename"; folder: Folder } | null;

// A view of the list: one folder (or all notes), or the trash.
const viewKey = (folderId: string | null, trash: boolean) => (trash ? "trash" : `folder:${folderId ?? ""}`);

export function NotesScreen({
  lang,
  showFolders,
  soundsEnabled,
  refreshTick,
  requestedNoteId,
  requestedNoteIsNew = false,
  onConsumedRequestedNote,
  onLibraryMutated,
}: NotesScreenProps) {
  const t = textsFor(lang);
  const en = lang === "en";
  const [folders, setFolders] = useState<Folder[]>([]);
  const [folderId, setFolderId] = useState<string | null>(null);
  const [trash, setTrash] = useState(false);
  const [search, setSearch] = useState("");
  const [chosenId, setChosenId] = useState<string | null>(null);
  const [loaded, setLoaded] = useState<Note | null>(null);
  // The note id whose get_note has answered (with the note or with none).
  const [answeredNote, setAnsweredNote] = useState<string | null>(null);
  // The chosen note whose get_note failed, with why; choosing it again asks once more.
  const [loadFailed, setLoadFailed] = useState<{ id: string; error: unknown } | null>(null);
  const loadFailedRef = useRef(loadFailed);
  loadFailedRef.current = loadFailed;
  const [loadTry, setLoadTry] = useState(0);
  // A note just created, whose title takes the focus when its editor opens.
  const [newNoteId, setNewNoteId] = useState<string | null>(null);
  const [selection, setSelection] = useState<string[]>([]);
  const [dialog, setDialog] = useState<FolderDialog>(null);
  const [dialogName, setDialogName] = useState("");
  const [moveOpen, setMoveOpen] = useState(false);
  const [message, setMessage] = useState<string | null>(null);
  // The note whose refused edit the message tells of; its next good save clears the message.
  const refusedNote = useRef<string | null>(null);

  // Answers are judged against the state as it stands when they arrive.
  const chosenRef = useRef(chosenId);
  chosenRef.current = chosenId;
  const trashRef = useRef(trash);
  trashRef.current = trash;
  const requestedRef = useRef(requestedNoteId);
  requestedRef.current = requestedNoteId;
  // Answers can arrive before the next render, so the refs change together with the state.
  const choose = (id: string | null) => {
    if (id !== null && id === chosenRef.current && loadFailedRef.current?.id === id) setLoadTry((n) => n + 1);
    setNewNoteId(null);
    chosenRef.current = id;
    setChosenId(id);
  };
  const showTrash = (on: boolean) => {
    trashRef.current = on;
    setTrash(on);
  };
  const noteSeq = useRef(0);

  useEffect(() => {
    let alive = true;
    api.listFolders().then(
      (f) => alive && setFolders(f),
      () => {},
    );
    return () => {
      alive = false;
    };
  }, [refreshTick]);

  const view = viewKey(folderId, trash);
  const query = search.trim();
  // Judged by the chosen note and the waiting request as they stand when the answer arrives; the
  // answer tells whether the view holds the note that was chosen when it was asked for.
  const takeListAnswer = (answer: ListAnswer) => {
    const { count, first, holds } = answer;
    const chosen = chosenRef.current;
    const left = chosen !== null && holds !== null && holds.id === chosen && !holds.inView;
    if (left ? requestedRef.current !== null : chosen !== null || count === 0 || trashRef.current) return;
    if (first === undefined) answer.top().then((row) => takeListAnswer({ ...answer, first: row }));
    else choose(first?.id ?? null);
  };
  const list = useNoteListWindows(
    view,
    { folderId: trash ? null : folderId, query: query === "" ? null : query, trash },
    refreshTick,
    () => chosenRef.current,
    takeListAnswer,
  );

  useEffect(() => {
    const seq = ++noteSeq.current;
    if (chosenId === null) {
      setLoaded(null);
      return;
    }
    const asked = chosenId;
    api.getNote(chosenId).then(
      (note) => {
        if (seq !== noteSeq.current) return;
        setLoaded(note);
        setAnsweredNote(asked);
        setLoadFailed(null);
      },
      (error) => {
        if (seq === noteSeq.current) setLoadFailed({ id: asked, error });
      },
    );
  }, [chosenId, refreshTick, loadTry]);

  useEffect(() => {
    if (requestedNoteId === null) return;
    showTrash(false);
    setFolderId(null);
    setSearch("");
    choose(requestedNoteId);
    if (requestedNoteIsNew) setNewNoteId(requestedNoteId);
    onConsumedRequestedNote();
  }, [requestedNoteId, requestedNoteIsNew, onConsumedRequestedNote]);

  // The new note is not shown after all (gone, or its read failed): keys go where they go again.
  useEffect(() => {
    if (newNoteId === null) return;
    if ((answeredNote === newNoteId && loaded === null) || loadFailed?.id === newNoteId) stopTypingAhead();
  }, [newNoteId, answeredNote, loaded, loadFailed]);

  const newNote = () => {
    setMessage(null);
    startTypingAhead();
    api.createNote("", trash ? null : folderId).then(
      (note) => {
        showTrash(false);
        choose(note.id);
        setLoaded(note);
        setNewNoteId(note.id);
        onLibraryMutated();
      },
      (e) => {
        stopTypingAhead();
        setMessage(friendlyError(e, lang));
      },
    );
  };

  const offered = folders.filter((f) => f.systemKind !== "BIRTHDAYS");
  const selectedFolder = offered.find((f) => f.id === folderId) ?? null;
  const visibleSelection = list.loaded().filter((n) => selection.includes(n.id));
  const allPinned = visibleSelection.length > 0 && visibleSelection.every((n) => n.pinned);

  const submitDialog = (e?: FormEvent) => {
    e?.preventDefault();
    const name = dialogName.trim();
    if (!name || !dialog) return;
    setMessage(null);
    const done = () => {
      setDialog(null);
      setDialogName("");
      onLibraryMutated();
    };
    if (dialog.kind === "create") {
      api.createFolder(name).then(
        (folder) => {
          setFolderId(folder.id);
          showTrash(false);
          done();
        },
        (err) => setMessage(friendlyError(err, lang)),
      );
    } else {
      api.renameFolder(dialog.folder.id, name).then(done, (err) => setMessage(friendlyError(err, lang)));
    }
  };

  const deleteFolder = (folder: Folder) => {
    setMessage(null);
    api.deleteFolder(folder.id).then(
      () => {
        if (folderId === folder.id) setFolderId(null);
        onLibraryMutated();
      },
      (err) => setMessage(friendlyError(err, lang)),
    );
  };

  const batch = (action: string, target: string | null = null) => {
    if (selection.length === 0) return;
    api.batchNotes(selection, action, action === "MOVE" ? target : null).then(
      () => {
        setSelection([]);
        setMoveOpen(false);
        onLibraryMutated();
      },
      (err) => setMessage(friendlyError(err, lang)),
    );
  };

  const toggleSelected = (id: string) =>
    setSelection((sel) => (sel.includes(id) ? sel.filter((x) => x !== id) : [...sel, id]));

  const restoreLoaded = (note: Note) => {
    api.setNoteDeleted(note.id, false).then(
      () => {
        showTrash(false);
        onLibraryMutated();
      },
      () => {},
    );
  };

  // A newly shown note starts at its top, whatever chose it; the pane is the same element for
  // every note, and the editor keeps its scroll position only across the note's own changes.
  const paneRef = useRef<HTMLDivElement>(null);
  const shownId = loaded?.id ?? null;
  useLayoutEffect(() => {
    if (paneRef.current) paneRef.current.scrollTop = 0;
  }, [shownId]);

  const trimmedSearch = query;
  const keyAt = useCallback((index: number) => list.rowAt(index)?.id ?? `pending-${index}`, [list.rowAt]);
  // Until the list of the view on show has answered, an empty list means nothing yet; so does a
  // chosen note whose own answer is still on its way.
  const listLoading = list.count === 0 && list.shownView !== view;
  const loadingText = en ? "Loading notes…" : "Загружаем заметки…";
  let editorPane;
  // Only a note not yet on show is reported: a failed reload of the one on show leaves it be.
  if (loadFailed !== null && loadFailed.id === chosenId && loaded?.id !== chosenId) {
    editorPane = (
      <div className="notes-empty">
        <div className="inline-msg error" role="alert">
          {en ? "This note could not be opened." : "Не удалось открыть заметку."} {friendlyError(loadFailed.error, lang)}
        </div>
        <p>{en ? "Click the note in the list to try again." : "Нажмите на заметку в списке, чтобы попробовать ещё раз."}</p>
      </div>
    );
  } else if (loaded && loaded.deletedAt != null) {
    editorPane = (
      <div className="note-trash-panel card">
        <div className="inline-msg warning">
          {en
            ? "This note is in Trash. Restore it to continue editing."
            : "Эта заметка в корзине. Восстановите её, чтобы продолжить редактирование."}
        </div>
        <h2 className="note-trash-title">{loaded.title || t.untitled}</h2>
        <p className="note-trash-body">{loaded.body}</p>
        <button type="button" className="btn btn-primary" onClick={() => restoreLoaded(loaded)}>
          {t.restore}
        </button>
      </div>
    );
  } else if (loaded) {
    editorPane = (
      <NoteEditor
        key={loaded.id}
        note={loaded}
        left={loaded.id !== chosenId}
        focusTitle={loaded.id === newNoteId}
        folders={folders}
        lang={lang}
        soundsEnabled={soundsEnabled}
        onUpdated={(note) => {
          if (refusedNote.current === note.id) {
            refusedNote.current = null;
            setMessage(null);
          }
          setLoaded(note);
          onLibraryMutated();
        }}
        onDeleted={() => {
          choose(null);
          setLoaded(null);
          onLibraryMutated();
        }}
        onLeftSaved={(noteId) => {
          if (refusedNote.current !== noteId) return;
          refusedNote.current = null;
          setMessage(null);
        }}
        onLeaveRefused={(noteId, title, error) => {
          refusedNote.current = noteId;
          const name = title.trim() || t.untitled;
          const reason = friendlyError(error, lang);
          setMessage(
            en
              ? `Changes to “${name}” are not saved: ${reason} They are kept in the note until you fix them.`
              : `Изменения в заметке «${name}» не сохранены: ${reason} Они остаются в заметке, пока вы их не исправите.`,
          );
        }}
      />
    );
  } else if (listLoading || (chosenId !== null && answeredNote !== chosenId)) {
    editorPane = <div className="notes-empty" aria-busy="true" />;
  } else {
    editorPane = (
      <div className="notes-empty">
        <p>{t.noNotesYet}</p>
        <button type="button" className="btn btn-tonal" onClick={newNote}>
          <PlusIcon size={18} />
          {t.newNote}
        </button>
      </div>
    );
  }

  return (
    <section className="notes-layout" aria-label={t.navNotes}>
      <div className="notes-list-pane">
        <header className="page-header">
          <h1 className="page-title">{t.navNotes}</h1>
          <button type="button" className="btn btn-primary" onClick={newNote}>
            <PlusIcon size={18} />
            {t.newNote}
          </button>
        </header>
        <div className="search-field">
          <SearchIcon size={18} />
          <input
            className="input"
            type="search"
            placeholder={t.searchPlaceholder}
            aria-label={t.searchPlaceholder}
            value={search}
            onChange={(e) => setSearch(e.target.value)}
          />
          {search !== "" && (
            <button type="button" className="icon-btn" aria-label={t.close} title={t.close} onClick={() => setSearch("")}>
              <CloseIcon size={16} />
            </button>
          )}
        </div>
        <div className="chip-row notes-views">
          <button
            type="button"
            className={`chip${!trash && folderId === null ? " active" : ""}`}
            onClick={() => {
              showTrash(false);
              setFolderId(null);
            }}
          >
            {t.allNotes}
          </button>
          {showFolders &&
            offered.map((f) => (
              <button
                key={f.id}
                type="button"
                className={`chip${!trash && folderId === f.id ? " active" : ""}`}
                onClick={() => {
                  showTrash(false);
                  setFolderId(f.id);
                }}
              >
                <FolderIcon size={14} />
                <span className="one-line">{f.name}</span>
              </button>
            ))}
          <button
            type="button"
            className={`chip${trash ? " active" : ""}`}
            onClick={() => {
              showTrash(true);
              setFolderId(null);
              setSelection([]);
            }}
          >
            {t.trash}
          </button>
          {showFolders && (
            <button
              type="button"
              className="chip"
              onClick={() => {
                setDialogName("");
                setDialog({ kind: "create" });
              }}
            >
              <PlusIcon size={14} />
              {t.newFolder}
            </button>
          )}
        </div>
        {selectedFolder && selectedFolder.systemKind == null && !trash && (
          <div className="folder-row">
            <FolderIcon size={16} />
            <span className="folder-row-name">{selectedFolder.name}</span>
            <button
              type="button"
              className="btn btn-ghost btn-small"
              onClick={() => {
                setDialogName(selectedFolder.name);
                setDialog({ kind: "rename", folder: selectedFolder });
              }}
            >
              {t.rename}
            </button>
            <button type="button" className="btn btn-danger-ghost btn-small" onClick={() => deleteFolder(selectedFolder)}>
              {t.delete}
            </button>
          </div>
        )}
        {selection.length > 0 && (
          <div className="batch-bar card">
            <div className="batch-bar-row">
              <span className="batch-count">{t.selectedCount(selection.length)}</span>
              {trash ? (
                <button type="button" className="btn btn-ghost btn-small" onClick={() => batch("RESTORE")}>
                  {t.restore}
                </button>
              ) : (
                <>
                  <button type="button" className="btn btn-ghost btn-small" onClick={() => batch(allPinned ? "UNPIN" : "PIN")}>
                    {allPinned ? t.unpin : t.pin}
                  </button>
                  <button type="button" className="btn btn-ghost btn-small" onClick={() => setMoveOpen((o) => !o)}>
                    {en ? "Move" : "В папку"}
                  </button>
                  <button type="button" className="btn btn-danger-ghost btn-small" onClick={() => batch("DELETE")}>
                    {t.moveToTrash}
                  </button>
                </>
              )}
              <button
                type="button"
                className="icon-btn"
                aria-label={t.cancel}
                title={t.cancel}
                onClick={() => {
                  setSelection([]);
                  setMoveOpen(false);
                }}
              >
                <CloseIcon size={16} />
              </button>
            </div>
            {moveOpen && !trash && (
              <div className="chip-row move-menu">
                <button type="button" className="chip" onClick={() => batch("MOVE", null)}>
                  {t.folderNone}
                </button>
                {folders
                  .filter((f) => f.systemKind == null)
                  .map((f) => (
                    <button key={f.id} type="button" className="chip" onClick={() => batch("MOVE", f.id)}>
                      <span className="one-line">{f.name}</span>
                    </button>
                  ))}
              </div>
            )}
          </div>
        )}
        {message && (
          <div className="inline-msg error" role="alert">
            {message}
          </div>
        )}
        {list.failure !== null && (
          <div className="inline-msg error notes-list-failed" role="alert">
            <span>
              {en ? "Some notes could not be loaded." : "Не удалось загрузить часть заметок."} {friendlyError(list.failure.error, lang)}
            </span>
            <button type="button" className="btn btn-ghost btn-small" onClick={list.retry}>
              {en ? "Try again" : "Повторить"}
            </button>
          </div>
        )}
        {listLoading ? (
          <div className="notes-scroll" aria-busy="true">
            <p className="notes-list-empty">{loadingText}</p>
          </div>
        ) : list.count === 0 ? (
          <div className="notes-scroll">
            <p className="notes-list-empty">{trash ? t.trashEmpty : trimmedSearch !== "" ? t.noNotesFound : t.noNotesYet}</p>
          </div>
        ) : (
          <VirtualList
            // A newly chosen view, or a new search, starts at its top.
            key={list.shownAsk}
            className="notes-scroll"
            gap={4}
            count={list.count}
            keyAt={keyAt}
            knownRuns={list.knownRuns}
            onRange={list.showRange}
            renderRow={(index) => {
              const n = list.rowAt(index);
              if (n === undefined) return <div key={`pending-${index}`} className="note-list-pending" aria-busy="true" />;
              const selected = selection.includes(n.id);
              return (
                <div
                  key={n.id}
                  className={`note-list-item${n.id === chosenId ? " active" : ""}`}
                  data-note-id={n.id}
                  role="button"
                  tabIndex={0}
                  onClick={() => choose(n.id)}
                  onKeyDown={(e) => {
                    if (e.target === e.currentTarget && (e.key === "Enter" || e.key === " ")) {
                      e.preventDefault();
                      choose(n.id);
                    }
                  }}
                >
                  <button
                    type="button"
                    className={`check-circle${selected ? " checked" : ""}`}
                    aria-label={en ? "Select note" : "Выбрать заметку"}
                    aria-pressed={selected}
                    onClick={(e) => {
                      e.stopPropagation();
                      toggleSelected(n.id);
                    }}
                  >
                    {selected && <CheckIcon size={12} />}
                  </button>
                  <div className="note-list-body">
                    <div className="note-list-head">
                      {n.pinned && <PinIcon size={14} />}
                      <span className="note-list-title">{n.title || t.untitled}</span>
                      <span className="note-list-time tnum">{formatTimeOrDate(n.updatedAt, lang)}</span>
                    </div>
                    {n.preview !== "" && <div className="note-list-preview">{n.preview}</div>}
                    {(n.checklistTotal > 0 || n.audioCount > 0) && (
                      <div className="note-list-meta tnum">
                        {n.checklistTotal > 0 && (
                          <span>
                            {n.checklistDone}/{n.checklistTotal}
                          </span>
                        )}
                        {n.audioCount > 0 && (
                          <span>
                            <MicIcon size={13} />
                            {n.audioCount}
                          </span>
                        )}
                      </div>
                    )}
                  </div>
                </div>
              );
            }}
          />
        )}
      </div>
      <div className="notes-editor-pane" ref={paneRef}>
        {editorPane}
      </div>
      {dialog && (
        <div className="scrim" onMouseDown={(e) => e.target === e.currentTarget && setDialog(null)}>
          <form className="modal-panel" role="dialog" aria-modal="true" aria-label={dialog.kind === "create" ? t.newFolder : t.rename} onSubmit={submitDialog}>
            <ModalHeader title={dialog.kind === "create" ? t.newFolder : t.rename} closeLabel={t.close} onClose={() => setDialog(null)} />
            <input
              className="input"
              autoFocus
              required
              maxLength={120}
              placeholder={t.folderNamePlaceholder}
              aria-label={t.folderNamePlaceholder}
              value={dialogName}
              onChange={(e) => setDialogName(e.target.value)}
            />
            <div className="modal-actions">
              <button type="button" className="btn btn-ghost" onClick={() => setDialog(null)}>
                {t.cancel}
              </button>
              <button type="submit" className="btn btn-primary">
                {t.save}
              </button>
            </div>
          </form>
        </div>
      )}
    </section>
  );
}
