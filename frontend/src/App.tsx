// The root component: loads the settings, chooses onboarding or the main frame, holds the state
// the screens share, listens to the native events and owns the shortcuts, the reminder banner
// and the undo toast.

import { useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
import { ReminderBanner } from "./components/ReminderBanner";
import { Sidebar } from "./components/Sidebar";
import { UndoToast, type Toast } from "./components/UndoToast";
import {
  INITIAL_SYNC_STATUS,
  enqueueReminder,
  isEditableTarget,
  shortcutFor,
  type CaptureMode,
  type Tab,
} from "./frame/logic";
import { languageOf, textsFor } from "./i18n/texts";
import { api, type Unlisten } from "./lib/api";
import { toDateKey } from "./lib/dates";
import { friendlyError } from "./lib/errors";
import { playSound } from "./lib/sound";
import { startTypingAhead, stopTypingAhead } from "./lib/typeAhead";
import { applyTheme } from "./lib/theme";
import type { CalendarOccurrence, LocalSettings, ReminderFired, SyncStatus } from "./lib/types";
import { CalendarScreen } from "./screens/CalendarScreen";
import { CommandDialog } from "./screens/CommandDialog";
import { EventEditor } from "./screens/EventEditor";
import { HistoryScreen } from "./screens/HistoryScreen";
import { NotesScreen } from "./screens/NotesScreen";
import { Onboarding } from "./screens/Onboarding";
import { SettingsScreen } from "./screens/SettingsScreen";
import { TodayScreen } from "./screens/TodayScreen";

export interface EditorRequest {
  initialDate: string | null;
  initialTime: string | null;
  initialBirthday: boolean;
  editingOccurrence: CalendarOccurrence | null;
}

const TOAST_MS = 6000;

export function App() {
  const [settings, setSettings] = useState<LocalSettings | null>(null);
  const [onboardingShown, setOnboardingShown] = useState(false);
  const [tab, setTab] = useState<Tab>("today");
  const [calendarDate, setCalendarDate] = useState<string | null>(null);
  const [requestedNoteId, setRequestedNoteId] = useState<string | null>(null);
  const [requestedNoteIsNew, setRequestedNoteIsNew] = useState(false);
  const [refreshTick, setRefreshTick] = useState(0);
  const [syncStatus, setSyncStatus] = useState<SyncStatus>(INITIAL_SYNC_STATUS);
  const [editorRequest, setEditorRequest] = useState<EditorRequest | null>(null);
  const [captureMode, setCaptureMode] = useState<CaptureMode>({ kind: "closed" });
  const [reminderQueue, setReminderQueue] = useState<ReminderFired[]>([]);
  const [toast, setToast] = useState<Toast | null>(null);

  // Handlers subscribed once read the latest values through these.
  const settingsRef = useRef<LocalSettings | null>(null);
  settingsRef.current = settings;
  const captureRef = useRef<CaptureMode>(captureMode);
  captureRef.current = captureMode;
  const toastTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const mainRef = useRef<HTMLElement>(null);

  const lang = settings?.uiLanguage ?? "ru";
  const t = textsFor(lang);
  const bump = useCallback(() => setRefreshTick((n) => n + 1), []);

  // Status events seen so far: a status read that was asked for before the latest event is
  // older than what that event brought, so its answer is dropped.
  const statusEvents = useRef(0);
  const loadSyncStatus = useCallback((alive: () => boolean) => {
    const seen = statusEvents.current;
    api.getSyncStatus().then(
      (s) => alive() && statusEvents.current === seen && setSyncStatus(s),
      () => {},
    );
  }, []);

  // Start-up: settings decide onboarding once; the status load runs beside it.
  useEffect(() => {
    let alive = true;
    api.getSettings().then(
      (s) => {
        if (!alive) return;
        setSettings(s);
        setOnboardingShown(!s.setupCompleted);
      },
      () => {},
    );
    loadSyncStatus(() => alive);
    return () => {
      alive = false;
    };
  }, [loadSyncStatus]);

  // Theme and document language follow the settings.
  const loaded = settings !== null;
  const theme = settings?.theme;
  const uiLanguage = settings?.uiLanguage;
  useEffect(() => {
    if (!loaded) return;
    document.documentElement.lang = languageOf(uiLanguage);
    return applyTheme(theme);
  }, [loaded, theme, uiLanguage]);

  const startVoice = useCallback(() => {
    api.startRecording("command").then(
      () => {
        playSound("recordStart", settingsRef.current?.soundsEnabled ?? true);
        setCaptureMode({ kind: "recording" });
      },
      (e) => setCaptureMode({ kind: "error", message: friendlyError(e, settingsRef.current?.uiLanguage ?? "ru") }),
    );
  }, []);

  const openQuickCapture = useCallback(() => {
    // A recording left running would go on until the native limit with nobody to stop it.
    if (captureRef.current.kind === "recording") api.cancelRecording().catch(() => {});
    setCaptureMode({ kind: "text" });
  }, []);

  // Native events, subscribed one after another; a failed subscription stops the rest.
  useEffect(() => {
    let gone = false;
    const unlistens: Unlisten[] = [];
    const subscriptions: [string, (payload: unknown) => void][] = [
      ["kesa:library-changed", () => bump()],
      [
        "kesa:sync-status",
        (p) => {
          statusEvents.current += 1;
          setSyncStatus(p as SyncStatus);
        },
      ],
      ["kesa:settings-changed", (p) => setSettings(p as LocalSettings)],
      [
        "kesa:reminder-fired",
        (p) => {
          setReminderQueue((q) => enqueueReminder(q, p as ReminderFired));
          const s = settingsRef.current;
          playSound("reminder", s ? s.reminderSoundsEnabled : true);
        },
      ],
      ["kesa:open-quick-capture", () => openQuickCapture()],
    ];
    (async () => {
      for (const [name, handler] of subscriptions) {
        const unlisten = await api.listenEvent(name, handler);
        if (gone) {
          unlisten().catch(() => {});
          return;
        }
        unlistens.push(unlisten);
        // A change of status between the first read and this subscription reached no one (a
        // pass that ended there would leave "syncing" on show until the next change): read it
        // again now that every later change is heard.
        if (name === "kesa:sync-status") loadSyncStatus(() => !gone);
      }
    })().catch(() => {});
    return () => {
      gone = true;
      for (const u of unlistens) u().catch(() => {});
    };
  }, [bump, openQuickCapture, loadSyncStatus]);

  const showToast = useCallback((next: Toast) => {
    if (toastTimer.current) clearTimeout(toastTimer.current);
    setToast(next);
    toastTimer.current = setTimeout(() => {
      toastTimer.current = null;
      setToast(null);
    }, TOAST_MS);
  }, []);
  useEffect(
    () => () => {
      if (toastTimer.current) clearTimeout(toastTimer.current);
    },
    [],
  );

  const newNote = useCallback(() => {
    startTypingAhead();
    api.createNote("", null).then(
      (note) => {
        setRequestedNoteId(note.id);
        setRequestedNoteIsNew(true);
        setTab("notes");
        bump();
      },
      () => {
        stopTypingAhead();
        setTab("notes");
      },
    );
  }, [bump]);

  const syncNow = useCallback(() => {
    api.triggerSync().then(
      (s) => {
        setSyncStatus(s);
        bump();
      },
      () => {},
    );
  }, [bump]);

  const sidebarSync = () => {
    if (!settingsRef.current?.deviceId) {
      setOnboardingShown(true);
      return;
    }
    syncNow();
  };

  // Keyboard shortcuts: one listener, reading the current state through a ref.
  const keyState = useRef({ onboarding: onboardingShown, editorOpen: editorRequest !== null, captureKind: captureMode.kind });
  keyState.current = { onboarding: onboardingShown || settings === null, editorOpen: editorRequest !== null, captureKind: captureMode.kind };
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      const action = shortcutFor(
        { key: e.key, ctrlKey: e.ctrlKey, metaKey: e.metaKey, shiftKey: e.shiftKey, inField: isEditableTarget(e.target) },
        keyState.current,
      );
      if (!action) return;
      e.preventDefault();
      switch (action) {
        case "closeEditor":
          setEditorRequest(null);
          break;
        case "closeDialog":
          setCaptureMode({ kind: "closed" });
          break;
        case "tabToday":
          setTab("today");
          break;
        case "tabCalendar":
          setTab("calendar");
          break;
        case "tabNotes":
          setTab("notes");
          break;
        case "quickCommand":
          setCaptureMode({ kind: "text" });
          break;
        case "newNote":
          newNote();
          break;
        case "voiceCommand":
          startVoice();
          break;
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, [newNote, startVoice]);

  // The pane outlives its screens: a new screen starts at its top, not where the last one was left.
  useLayoutEffect(() => {
    if (mainRef.current) mainRef.current.scrollTop = 0;
  }, [tab]);

  if (settings === null) return <div className="app-shell" />;

  if (onboardingShown) {
    return (
      <Onboarding
        settings={settings}
        onSettingsChanged={setSettings}
        onComplete={(s) => {
          setSettings(s);
          setOnboardingShown(false);
          bump();
          if (s.deviceId) {
            api.triggerSync().then(setSyncStatus, () => {});
          }
        }}
      />
    );
  }

  const dropFirstReminder = () => setReminderQueue((q) => q.slice(1));

  let screen;
  switch (tab) {
    case "today":
      screen = (
        <TodayScreen
          lang={lang}
          refreshTick={refreshTick}
          onAddEvent={(date, birthday) =>
            setEditorRequest({ initialDate: date, initialTime: null, initialBirthday: birthday, editingOccurrence: null })
          }
          onEditOccurrence={(o) =>
            setEditorRequest({ initialDate: o.date, initialTime: null, initialBirthday: o.event.kind === "BIRTHDAY", editingOccurrence: o })
          }
          onOpenNote={(id) => {
            setRequestedNoteId(id);
            setRequestedNoteIsNew(false);
            setTab("notes");
          }}
          onNewNote={newNote}
        />
      );
      break;
    case "calendar":
      screen = (
        <CalendarScreen
          lang={lang}
          refreshTick={refreshTick}
          initialDate={calendarDate}
          onAddEvent={(date, birthday, time) =>
            setEditorRequest({ initialDate: date, initialTime: time ?? null, initialBirthday: birthday, editingOccurrence: null })
          }
          onEditOccurrence={(o) =>
            setEditorRequest({
              initialDate: o.date,
              initialTime: o.displayTime,
              initialBirthday: o.event.kind === "BIRTHDAY",
              editingOccurrence: o,
            })
          }
          onLibraryMutated={bump}
        />
      );
      break;
    case "notes":
      screen = (
        <NotesScreen
          lang={lang}
          showFolders={settings.showNoteFolders}
          soundsEnabled={settings.soundsEnabled}
          refreshTick={refreshTick}
          requestedNoteId={requestedNoteId}
          requestedNoteIsNew={requestedNoteIsNew}
          onConsumedRequestedNote={() => setRequestedNoteId(null)}
          onLibraryMutated={bump}
        />
      );
      break;
    case "commands":
      screen = (
        <HistoryScreen
          lang={lang}
          refreshTick={refreshTick}
          onLibraryMutated={bump}
          onResumeCommand={(result) => setCaptureMode({ kind: "result", data: result })}
        />
      );
      break;
    case "settings":
      screen = (
        <SettingsScreen
          settings={settings}
          syncStatus={syncStatus}
          onSettingsChanged={setSettings}
          onSyncNow={syncNow}
          onOpenAuth={() => setOnboardingShown(true)}
          onLibraryMutated={bump}
        />
      );
      break;
  }

  return (
    <div className="app-shell">
      <Sidebar
        tab={tab}
        lang={lang}
        syncStatus={syncStatus}
        signedIn={settings.deviceId !== ""}
        onSelect={setTab}
        onSyncNow={sidebarSync}
        onOpenCommand={() => setCaptureMode({ kind: "text" })}
        onStartVoice={startVoice}
      />
      <main className="main-pane" data-screen={tab} ref={mainRef}>
        {screen}
      </main>
      {editorRequest && (
        <EventEditor
          initialDate={editorRequest.initialDate ?? toDateKey(new Date())}
          initialTime={editorRequest.initialTime}
          initialBirthday={editorRequest.initialBirthday}
          birthdayReminderMinutes={settings.birthdayReminderMinutes}
          editingOccurrence={editorRequest.editingOccurrence}
          lang={lang}
          onClose={() => setEditorRequest(null)}
          onSaved={(message) => {
            setEditorRequest(null);
            bump();
            if (message) showToast({ message });
          }}
          onDeletedEvent={(eventId) => {
            setEditorRequest(null);
            bump();
            showToast({ message: t.eventDeletedToast, undoEventId: eventId });
          }}
        />
      )}
      <CommandDialog
        mode={captureMode}
        lang={lang}
        soundsEnabled={settings.soundsEnabled}
        onClose={() => setCaptureMode({ kind: "closed" })}
        onModeChange={setCaptureMode}
        onLibraryMutated={bump}
      />
      <ReminderBanner
        queue={reminderQueue}
        lang={lang}
        onClose={dropFirstReminder}
        onOpen={(r) => {
          setCalendarDate(r.date);
          setTab("calendar");
          dropFirstReminder();
        }}
        onSnooze={(r) => {
          api
            .snoozeReminder({ eventId: r.eventId, title: r.title, date: r.date, time: r.time, kind: r.kind })
            .then(dropFirstReminder, () => {});
        }}
      />
      <UndoToast
        toast={toast}
        lang={lang}
        onUndo={(eventId) => {
          if (toastTimer.current) clearTimeout(toastTimer.current);
          toastTimer.current = null;
          setToast(null);
          api.restoreEvent(eventId).then(
            () => {
              bump();
              showToast({ message: textsFor(settingsRef.current?.uiLanguage).eventRestoredToast });
            },
            () => {},
          );
        }}
      />
    </div>
  );
}
