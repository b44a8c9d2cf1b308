// A bridge object over an in-page fake library (settings, folders, notes, events, commands),
// for the screen tests. The test drives it through window.__lib: calls (with their times),
// fail(command, text), hold(command) / release(command) to answer later, emit(event, payload),
// and the data itself. `extra` is a script fragment that may add or replace answers.
export function libraryBridgeScript({ settings = {}, data = {}, extra = "" } = {}) {
  return `(() => {
  const now = Date.now();
  const settings = Object.assign({
    serverUrl: "https://server.kesa.invalid", deviceId: "dev-1", accountId: "acc-1",
    accountEmail: "me@example.com", setupCompleted: true, processingConsent: true, syncEnabled: true,
    birthdayReminderMinutes: 540, speechLanguage: "ru", showNoteFolders: true, theme: "light",
    uiLanguage: "ru", closeToTray: false, launchOnStartup: false, soundsEnabled: true,
    reminderSoundsEnabled: true, selectedMic: "", deviceName: "Linux PC",
  }, ${JSON.stringify(settings)});
  const data = Object.assign({ folders: [], notes: [], events: [], occurrences: [], commands: [], devices: [] }, ${JSON.stringify(data)});
  const block = (id, text, over) => Object.assign({ id, text, bold: false, italic: false, checklist: false, checked: false, style: "paragraph" }, over || {});
  const fullNote = (n) => Object.assign({
    title: "", folderId: null, sourceNoteId: null, linkedDate: null, pinned: false, durationMs: 0, revision: 1,
    updatedAt: now, deletedAt: null, kind: "NOTE", body: "", originalTranscript: "", editedTranscript: null,
    waveform: "[]", document: { version: 1, blocks: [block("b-" + n.id, n.body || "")] }, attachments: [],
  }, n);
  data.notes = data.notes.map(fullNote);
  const folder = (f) => Object.assign({ systemKind: null, revision: 1, updatedAt: now, deletedAt: null }, f);
  data.folders = data.folders.map(folder);
  const listItem = (n) => {
    const blocks = n.document.blocks;
    return { id: n.id, title: n.title, folderId: n.folderId, pinned: n.pinned, updatedAt: n.updatedAt, deletedAt: n.deletedAt,
      preview: n.body.slice(0, 180), revision: n.revision, checklistTotal: blocks.filter((b) => b.checklist).length,
      checklistDone: blocks.filter((b) => b.checklist && b.checked).length, audioCount: n.attachments.length };
  };
  const findNote = (id) => data.notes.find((n) => n.id === id);
  let seq = 1;
  const answers = {
    get_settings: () => settings,
    save_settings: (a) => { Object.assign(settings, a.settings); return settings; },
    get_sync_status: () => ({ phase: "synced", lastSyncedAt: now, pendingCount: 0, activeOrigin: null, error: null }),
    trigger_sync: () => ({ phase: "synced", lastSyncedAt: now, pendingCount: 0, activeOrigin: null, error: null }),
    list_folders: () => data.folders.filter((f) => f.deletedAt == null),
    create_folder: (a) => { const f = folder({ id: "f-" + seq++, name: a.name }); data.folders.push(f); return f; },
    rename_folder: (a) => { const f = data.folders.find((x) => x.id === a.id); if (!f) throw "Folder not found"; f.name = a.name; return f; },
    delete_folder: (a) => { data.folders = data.folders.filter((f) => f.id !== a.id); for (const n of data.notes) if (n.folderId === a.id) n.folderId = null; return null; },
    list_notes: (a) => {
      const q = (a.query || "").toLowerCase();
      const list = data.notes
        .filter((n) => a.trash ? n.deletedAt != null : n.deletedAt == null)
        .filter((n) => !a.folderId || n.folderId === a.folderId)
        .filter((n) => !q || (n.title + " " + n.body).toLowerCase().includes(q));
      list.sort((x, y) => (y.pinned - x.pinned) || (y.updatedAt - x.updatedAt));
      const offset = a.offset ?? 0;
      const rows = list.slice(offset, a.limit === undefined || a.limit === null ? undefined : offset + a.limit).map(listItem);
      if (!a.withCount) return rows;
      return { count: list.length, items: rows, holds: a.holds == null ? null : list.some((n) => n.id === a.holds) };
    },
    get_note: (a) => findNote(a.id) || null,
    create_note: (a) => { const n = fullNote({ id: "n-new-" + seq++, title: a.title, folderId: a.folderId ?? null, updatedAt: Date.now() }); data.notes.unshift(n); return n; },
    save_note: (a) => {
      const n = findNote(a.id); if (!n) throw "Note not found";
      Object.assign(n, { title: a.title.slice(0, 240), folderId: a.folderId ?? null, pinned: a.pinned, document: a.document,
        body: a.document.blocks.map((b) => b.text).join("\\n"), revision: n.revision + 1, updatedAt: Date.now() });
      return n;
    },
    set_note_deleted: (a) => { const n = findNote(a.id); if (n) n.deletedAt = a.deleted ? Date.now() : null; return null; },
    batch_notes: (a) => {
      for (const id of a.ids) {
        const n = findNote(id); if (!n) continue;
        if (a.action === "PIN") n.pinned = true;
        else if (a.action === "UNPIN") n.pinned = false;
        else if (a.action === "DELETE") n.deletedAt = Date.now();
        else if (a.action === "RESTORE") n.deletedAt = null;
        else if (a.action === "MOVE") n.folderId = a.folderId ?? null;
      }
      return a.ids.length;
    },
    start_recording: () => "audio/rec.wav",
    cancel_recording: () => null,
    stop_memo_recording: (a) => {
      const n = findNote(a.noteId);
      const att = { id: "att-" + seq++, noteId: a.noteId, audioPath: "audio/m.wav", afterBlockId: a.afterBlockId ?? null, durationMs: 2000,
        waveform: "[]", state: "PENDING", revision: 1, updatedAt: Date.now(), deletedAt: null, transcript: null, audioSha256: null, audioAvailable: true };
      n.attachments.push(att); n.revision += 1;
      return att;
    },
    read_audio_data_url: () => "data:audio/wav;base64,UklGRiQAAABXQVZFZm10IBAAAAABAAEAQB8AAIA+AAACABAAZGF0YQAAAAA=",
    delete_attachment: (a) => { for (const n of data.notes) n.attachments = n.attachments.filter((x) => x.id !== a.attachmentId); return null; },
    get_local_timezone: () => "Europe/Berlin",
    list_commands: () => data.commands,
    search_events: () => [],
    expand_calendar_range: (a) => data.occurrences.filter((o) => a.fromDate <= o.date && o.date < a.untilDate),
    list_audio_inputs: () => [{ id: "default", name: "Default Microphone", isDefault: true }],
    account_devices: () => data.devices,
    check_updates: () => ({ currentVersion: "0.9.1", latestVersion: "0.9.1", updateAvailable: false, downloadUrl: null, sha256: null, sizeBytes: null, releaseNotes: null, isPortable: false }),
  };
  const listeners = new Map();
  let nextId = 1;
  const calls = [];
  const failing = new Map();
  const held = new Map();
  window.__lib = {
    calls, settings, data, answers, block,
    named: (c) => calls.filter((x) => x.command === c).map((x) => x.args),
    fail: (command, text) => failing.set(command, text || command + " failed"),
    heal: (command) => failing.delete(command),
    hold: (command) => held.set(command, []),
    held: (command) => (held.get(command) || []).length,
    // Answers the held call at index i (default: all, in order).
    release: (command, i) => {
      const queue = held.get(command) || [];
      if (i === undefined) { held.delete(command); for (const r of queue) r(); return; }
      queue[i]();
    },
    listening: () => Array.from(listeners.values()).map((l) => l.event),
    emit: (event, payload) => {
      for (const l of Array.from(listeners.values())) if (l.event === event) l.handler(JSON.parse(JSON.stringify(payload)));
    },
  };
  ${extra}
  window.__KESA__ = {
    invoke: async (command, args) => {
      const copy = JSON.parse(JSON.stringify(args));
      calls.push({ command, args: copy, at: performance.now() });
      const queue = held.get(command);
      if (queue) await new Promise((resolve) => queue.push(resolve));
      if (failing.has(command)) throw failing.get(command);
      const answer = answers[command];
      if (!answer) throw command + " is not available in this build";
      return JSON.parse(JSON.stringify(answer(copy) ?? null));
    },
    listen: async (event, handler) => {
      const id = nextId++;
      listeners.set(id, { event, handler });
      return async () => { listeners.delete(id); };
    },
    dialog: { open: async (o) => window.__lib.openPath ?? null, save: async (o) => { window.__lib.lastSaveDialog = o; return window.__lib.savePath ?? null; } },
    openUrl: async (u) => { window.__lib.opened = u; },
  };
})();`;
}
