// A bridge object backed by an in-page fake of the native side, for frame tests that need
// chosen settings and events. The test drives it through window.__fake.
// `held` names event subscriptions and commands whose answers wait until the test calls
// window.__fake.release(name), so that an order the page must cope with is certain.
export function fakeBridgeScript(settingsOverrides = {}, held = []) {
  return `(() => {
  const settings = Object.assign({
    serverUrl: "https://server.kesa.invalid", deviceId: "dev-1", accountId: "acc-1",
    accountEmail: "me@example.com", setupCompleted: true, processingConsent: true, syncEnabled: true,
    birthdayReminderMinutes: 540, speechLanguage: "ru", showNoteFolders: true, theme: "light",
    uiLanguage: "ru", closeToTray: false, launchOnStartup: false, soundsEnabled: true,
    reminderSoundsEnabled: true, selectedMic: "", deviceName: "Linux PC",
  }, ${JSON.stringify(settingsOverrides)});
  const listeners = new Map();
  let nextId = 1;
  const calls = [];
  const failing = new Set();
  const holds = new Map(${JSON.stringify(held)}.map((name) => {
    let release;
    const gate = new Promise((r) => { release = r; });
    return [name, { gate, release, waiting: 0 }];
  }));
  const pass = async (name) => {
    const hold = holds.get(name);
    if (!hold) return;
    hold.waiting += 1;
    await hold.gate;
  };
  let syncStatus = { phase: "synced", lastSyncedAt: 1, pendingCount: 0, activeOrigin: null, error: null };
  const answers = {
    get_settings: () => settings,
    save_settings: (a) => { Object.assign(settings, a.settings); return settings; },
    get_sync_status: () => syncStatus,
    trigger_sync: () => ({ phase: "synced", lastSyncedAt: 2, pendingCount: 0, activeOrigin: null, error: null }),
    start_recording: () => "audio/x.wav",
    cancel_recording: () => null,
    snooze_reminder: () => null,
    create_note: (a) => ({ id: "n-new", title: a.title, folderId: a.folderId }),
    restore_event: (a) => ({ id: a.eventId }),
  };
  window.__fake = {
    calls,
    settings,
    listening: () => Array.from(listeners.values()).map((l) => l.event),
    fail: (command) => failing.add(command),
    setSyncStatus: (status) => { syncStatus = status; },
    waiting: (name) => holds.get(name).waiting,
    release: (name) => holds.get(name).release(),
    emit: (event, payload) => {
      for (const l of Array.from(listeners.values())) if (l.event === event) l.handler(JSON.parse(JSON.stringify(payload)));
    },
  };
  window.__KESA__ = {
    invoke: async (command, args) => {
      calls.push({ command, args: JSON.parse(JSON.stringify(args)) });
      if (failing.has(command)) throw command + " failed";
      const answer = answers[command];
      if (!answer) throw "Command " + command + " not found";
      // Read when asked, answered when let go.
      const value = JSON.parse(JSON.stringify(answer(args)));
      await pass(command);
      return value;
    },
    listen: async (event, handler) => {
      await pass(event);
      const id = nextId++;
      listeners.set(id, { event, handler });
      return async () => { listeners.delete(id); };
    },
    dialog: { open: async () => null, save: async () => null },
    openUrl: async () => {},
  };
})();`;
}
