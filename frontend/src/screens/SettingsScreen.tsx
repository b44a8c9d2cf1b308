// The settings page: account and devices, server and consent, microphone, reminders and sounds,
// appearance, backups and exports, updates. Every control calls one command and reports beside
// itself.

import { useEffect, useRef, useState, type FormEvent, type ReactNode } from "react";
import { ModalHeader } from "../components/ModalHeader";
import { BellIcon, LaptopIcon, MicIcon, PhoneIcon, StopIcon, SyncIcon } from "../components/icons";
import { formatElapsed, formatTimeOrDate } from "../i18n/format";
import { textsFor } from "../i18n/texts";
import { APP_VERSION, api } from "../lib/api";
import { charCount } from "../lib/chars";
import { friendlyError } from "../lib/errors";
import { DEFAULT_SERVER_URL } from "../lib/preview";
import type { AccountDevice, AudioInputDevice, LocalSettings, RecordingResult, ServerHealth, SyncStatus, UpdateInfo } from "../lib/types";
import { deviceLabel, isAndroid, minutesToTimeText, timeTextToMinutes } from "./settingsLogic";

export interface SettingsScreenProps {
  settings: LocalSettings;
  syncStatus: SyncStatus;
  onSettingsChanged: (settings: LocalSettings) => void;
  onSyncNow: () => void;
  onOpenAuth: () => void;
  onLibraryMutated: () => void;
}

type MessageKind = "error" | "success" | "info";
// Only these kinds become a class name.
const MESSAGE_CLASS: Record<MessageKind, string> = { error: "error", success: "success", info: "info" };

const MIC_TEST_MS = 6000;

interface Message {
  kind: MessageKind;
  text: string;
  // The row of the control whose action it reports.
  at: string;
}

// The outcome of an action, in the row of its control: where the user is, and nothing above the
// pointer moves.
function Result({ message, at }: { message: Message | null; at: string }) {
  if (!message || message.at !== at) return null;
  return (
    <span className={`settings-sub settings-result ${MESSAGE_CLASS[message.kind]}`} role={message.kind === "error" ? "alert" : "status"}>
      {message.text}
    </span>
  );
}

function Row({ label, children, sub }: { label: ReactNode; children?: ReactNode; sub?: ReactNode }) {
  return (
    <div className="settings-row">
      <div className="settings-row-label">
        <div>{label}</div>
        {sub}
      </div>
      {children !== undefined && <div className="settings-row-control">{children}</div>}
    </div>
  );
}

function Switch({ label, checked, onChange, result }: { label: string; checked: boolean; onChange: (v: boolean) => void; result?: ReactNode }) {
  return (
    <label className="settings-row settings-switch">
      <span className="settings-row-label">
        <span>{label}</span>
        {result}
      </span>
      <input type="checkbox" checked={checked} onChange={(e) => onChange(e.target.checked)} />
    </label>
  );
}

export function SettingsScreen({ settings, syncStatus, onSettingsChanged, onSyncNow, onOpenAuth, onLibraryMutated }: SettingsScreenProps) {
  const lang = settings.uiLanguage;
  const t = textsFor(lang);
  const en = lang === "en";
  const signedIn = settings.deviceId !== "";

  const [devices, setDevices] = useState<AccountDevice[]>([]);
  const [devicesState, setDevicesState] = useState<"idle" | "loading" | "loaded" | "error">("idle");
  const [inputs, setInputs] = useState<AudioInputDevice[]>([]);
  const [health, setHealth] = useState<ServerHealth | null>(null);
  const [checkingServer, setCheckingServer] = useState(false);
  const [serverField, setServerField] = useState(settings.serverUrl);
  const [nameField, setNameField] = useState(settings.deviceName);
  const [micRunning, setMicRunning] = useState(false);
  const [micResult, setMicResult] = useState<RecordingResult | null>(null);
  const [micAudio, setMicAudio] = useState<string | null>(null);
  const micTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const micRunningRef = useRef(false);
  const [backupDialog, setBackupDialog] = useState<"export" | "restore" | null>(null);
  const [dataBusy, setDataBusy] = useState(false);
  const [dialogError, setDialogError] = useState<string | null>(null);
  const [passphrase, setPassphrase] = useState("");
  const [updateInfo, setUpdateInfo] = useState<UpdateInfo | null>(null);
  const [checkingUpdates, setCheckingUpdates] = useState(false);
  const [message, setMessage] = useState<Message | null>(null);
  const resultAt = (at: string) => <Result message={message} at={at} />;
  const alive = useRef(true);

  // Saves go on top of the newest settings known here, so two quick changes both survive.
  const current = useRef(settings);
  useEffect(() => {
    current.current = settings;
  }, [settings]);
  useEffect(() => setServerField(settings.serverUrl), [settings.serverUrl]);
  useEffect(() => setNameField(settings.deviceName), [settings.deviceName]);

  const failAt = (at: string) => (e: unknown) => alive.current && setMessage({ kind: "error", text: friendlyError(e, lang), at });
  // A refused save is reported in the row of the setting it changed.
  const save = (change: Partial<LocalSettings>) => {
    const next = { ...current.current, ...change };
    current.current = next;
    api.saveSettings(next).then((s) => alive.current && onSettingsChanged(s), failAt(Object.keys(change)[0]));
  };

  const loadDevices = () => {
    if (!signedIn) {
      setDevices([]);
      setDevicesState("idle");
      return;
    }
    setDevicesState("loading");
    api.accountDevices().then(
      (list) => {
        if (!alive.current) return;
        setDevices(list);
        setDevicesState("loaded");
      },
      () => alive.current && setDevicesState("error"),
    );
  };

  useEffect(() => {
    api.listAudioInputs().then(
      (list) => alive.current && setInputs(list),
      () => {},
    );
    loadDevices();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [signedIn]);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
      if (micTimer.current) clearTimeout(micTimer.current);
      micTimer.current = null;
      if (micRunningRef.current) {
        micRunningRef.current = false;
        api.cancelRecording().catch(() => {});
      }
    };
  }, []);

  const checkServer = () => {
    setMessage(null);
    setCheckingServer(true);
    const url = serverField.trim();
    api
      .checkServerHealth(url)
      .then(
        (h) => {
          if (!alive.current) return;
          setHealth(h);
          if (url !== current.current.serverUrl) save({ serverUrl: url });
        },
        (e) => {
          if (!alive.current) return;
          setHealth(null);
          failAt("serverUrl")(e);
        },
      )
      .finally(() => alive.current && setCheckingServer(false));
  };

  const revoke = (deviceId: string) => {
    setMessage(null);
    api.accountRevokeDevice(deviceId).then((list) => alive.current && setDevices(list), failAt(`revoke:${deviceId}`));
  };

  const signOut = () => {
    setMessage(null);
    api.accountSignout().then((s) => {
      if (!alive.current) return;
      onSettingsChanged(s);
      setDevices([]);
      setDevicesState("idle");
    }, failAt("account"));
  };

  const replaceKey = () => {
    setMessage(null);
    api
      .accountReplaceKey()
      .then(() => api.getSettings())
      .then((s) => {
        if (!alive.current) return;
        onSettingsChanged(s);
        setDevices([]);
        setDevicesState("idle");
        onOpenAuth();
      }, failAt("account"));
  };

  const stopMicTest = () => {
    if (micTimer.current) clearTimeout(micTimer.current);
    micTimer.current = null;
    micRunningRef.current = false;
    api
      .stopMicTest()
      .then((result) => {
        if (!alive.current) return;
        setMicRunning(false);
        setMicResult(result);
        return api.readAudioDataUrl(result.path).then((url) => alive.current && setMicAudio(url));
      })
      .catch((e) => {
        if (!alive.current) return;
        setMicRunning(false);
        failAt("micTest")(e);
      });
  };
  const startMicTest = () => {
    setMessage(null);
    setMicResult(null);
    setMicAudio(null);
    api.startRecording("test").then(() => {
      if (!alive.current) {
        api.cancelRecording().catch(() => {});
        return;
      }
      micRunningRef.current = true;
      setMicRunning(true);
      micTimer.current = setTimeout(stopMicTest, MIC_TEST_MS);
    }, failAt("micTest"));
  };

  const exportFile = (kind: "notes" | "calendar") => {
    const at = `${kind}Export`;
    setMessage(null);
    setDataBusy(true);
    const [name, filter, ext] = kind === "notes" ? ["kesa-notes.zip", "ZIP archive", "zip"] : ["kesa-calendar.ics", "iCalendar", "ics"];
    api
      .pickSavePath(name, filter, [ext])
      .then(async (path) => {
        if (path === null) return;
        const n = kind === "notes" ? await api.exportNotesZip(path) : await api.exportCalendarIcs(path);
        if (!alive.current) return;
        const text =
          kind === "notes"
            ? en
              ? `Exported ${n} notes.`
              : `Экспортировано заметок: ${n}.`
            : en
              ? `Exported ${n} calendar events.`
              : `Экспортировано событий: ${n}.`;
        setMessage({ kind: "success", text, at });
      })
      .catch(failAt(at))
      .finally(() => alive.current && setDataBusy(false));
  };

  const checkUpdates = () => {
    setMessage(null);
    setCheckingUpdates(true);
    api
      .checkUpdates()
      .then((info) => alive.current && setUpdateInfo(info), failAt("updates"))
      .finally(() => alive.current && setCheckingUpdates(false));
  };

  const closeDialog = () => {
    setBackupDialog(null);
    setDialogError(null);
    setPassphrase("");
  };
  const submitBackup = async (e?: FormEvent) => {
    e?.preventDefault();
    if (!backupDialog) return;
    setDialogError(null);
    if (charCount(passphrase) < 10) {
      setDialogError(en ? "Passphrase must be at least 10 characters." : "Парольная фраза должна содержать не менее 10 символов.");
      return;
    }
    setDataBusy(true);
    try {
      if (backupDialog === "export") {
        const path = await api.pickSavePath("kesa-backup.kesa", "Kesa Backup", ["kesa"]);
        if (path === null) return;
        await api.exportEncryptedBackup(path, passphrase);
        if (!alive.current) return;
        setMessage({ kind: "success", text: en ? "Encrypted backup saved." : "Зашифрованная резервная копия сохранена.", at: "backup" });
      } else {
        const path = await api.pickOpenPath("Kesa Backup", ["kesa"]);
        if (path === null) return;
        const n = await api.restoreEncryptedBackup(path, passphrase);
        if (!alive.current) return;
        onLibraryMutated();
        setMessage({ kind: "success", text: en ? `Restored ${n} items from backup.` : `Восстановлено записей: ${n}.`, at: "restore" });
      }
      closeDialog();
    } catch (err) {
      if (alive.current) setDialogError(friendlyError(err, lang));
    } finally {
      if (alive.current) setDataBusy(false);
    }
  };

  // Account lines.
  const accountTitle = signedIn ? settings.accountEmail || t.settingsAccount : t.syncIdle;
  const accountSub = signedIn
    ? settings.syncEnabled
      ? syncStatus.lastSyncedAt != null
        ? `${t.syncSynced} · ${formatTimeOrDate(syncStatus.lastSyncedAt, lang)}`
        : t.syncSyncing
      : t.syncPausedHint
    : en
      ? "Sign in to keep your phone and Linux PC synced."
      : "Войдите в аккаунт, чтобы телефон и компьютер синхронизировались мгновенно.";

  let deviceList: ReactNode;
  if (devicesState === "loading") {
    deviceList = <Row label={<span className="muted">{en ? "Loading connected devices…" : "Загружаем список устройств…"}</span>} />;
  } else if (devicesState === "error") {
    deviceList = (
      <Row label={<span className="muted">{en ? "Could not load connected devices while offline." : "Не удалось загрузить список устройств. Проверьте подключение."}</span>}>
        <button type="button" className="btn btn-ghost btn-small" onClick={loadDevices}>
          {t.retry}
        </button>
      </Row>
    );
  } else {
    const live = devices.filter((d) => d.revokedAt == null);
    deviceList =
      live.length === 0 ? (
        <Row label={<span className="muted">{en ? "No connected devices found." : "Подключённых устройств не найдено."}</span>} />
      ) : (
        live.map((d) => (
          <div className="settings-row device-row" key={d.deviceId}>
            <span className="device-icon">{isAndroid(d) ? <PhoneIcon size={20} /> : <LaptopIcon size={20} />}</span>
            <div className="settings-row-label">
              <div className="device-name">{deviceLabel(d, settings.deviceId, t.thisComputer)}</div>
              <div className="settings-sub tnum">
                {(d.platform ? d.platform.toUpperCase() : "Kesa") + " · " + formatTimeOrDate(d.createdAt * 1000, lang)}
              </div>
              {resultAt(`revoke:${d.deviceId}`)}
            </div>
            {d.deviceId !== settings.deviceId && (
              <button type="button" className="btn btn-danger-ghost btn-small" onClick={() => revoke(d.deviceId)}>
                {t.revoke}
              </button>
            )}
          </div>
        ))
      );
  }

  const section = (title: string, children: ReactNode) => (
    <section className="settings-section" aria-label={title}>
      <h2 className="section-label">{title}</h2>
      <div className="settings-group">{children}</div>
    </section>
  );

  return (
    <div className="settings-wrap">
      <header className="page-header">
        <h1 className="page-title">{t.navSettings}</h1>
      </header>

      {section(
        t.settingsAccount,
        <>
          <div className="settings-row account-row">
            <div className="settings-row-label">
              <div className="account-title">{accountTitle}</div>
              <div className="settings-sub">{accountSub}</div>
              {syncStatus.error && <div className="settings-sub error-text">{friendlyError(syncStatus.error, lang)}</div>}
              {resultAt("account")}
            </div>
            <div className="settings-row-control">
              {signedIn ? (
                <>
                  {syncStatus.phase === "auth_required" && (
                    <button type="button" className="btn btn-primary" onClick={replaceKey}>
                      {t.replaceDeviceKey}
                    </button>
                  )}
                  <button type="button" className="btn btn-tonal" disabled={!settings.syncEnabled} onClick={onSyncNow}>
                    <SyncIcon size={16} />
                    {t.syncNow}
                  </button>
                  <button type="button" className="btn btn-danger" onClick={signOut}>
                    {t.signOut}
                  </button>
                </>
              ) : (
                <button type="button" className="btn btn-primary" onClick={onOpenAuth}>
                  {t.signInBtn}
                </button>
              )}
            </div>
          </div>
          {signedIn && <Switch label={t.settingsSyncEnabled} checked={settings.syncEnabled} onChange={(v) => save({ syncEnabled: v })} result={resultAt("syncEnabled")} />}
          {signedIn && (
            <Row label={en ? "This computer name" : "Имя этого компьютера"} sub={resultAt("deviceName")}>
              <input className="input device-name-field" value={nameField} aria-label={en ? "This computer name" : "Имя этого компьютера"} onChange={(e) => setNameField(e.target.value)} />
              <button type="button" className="btn btn-tonal" onClick={() => save({ deviceName: nameField.trim() || "Linux PC" })}>
                {t.save}
              </button>
            </Row>
          )}
        </>,
      )}

      {signedIn && section(t.settingsDevices, deviceList)}

      {section(
        t.settingsServer,
        <>
          <div className="settings-row server-row">
            <div className="server-line">
              <input
                className="input"
                aria-label={t.serverLabel}
                placeholder={DEFAULT_SERVER_URL}
                value={serverField}
                onChange={(e) => setServerField(e.target.value)}
              />
              <button type="button" className="btn btn-tonal" disabled={checkingServer} onClick={checkServer}>
                {checkingServer ? t.processing : en ? "Check" : "Проверить"}
              </button>
            </div>
            {health && (
              <div className="inline-msg success">
                {en
                  ? `Connected via ${health.origin} (${health.latencyMs} ms). Voice, commands, and sync are ready.`
                  : `Подключено через ${health.origin} (${health.latencyMs} мс). Голос, команды и синхронизация работают.`}
              </div>
            )}
            {resultAt("serverUrl")}
          </div>
          <Switch label={t.settingsConsent} checked={settings.processingConsent} onChange={(v) => save({ processingConsent: v })} result={resultAt("processingConsent")} />
        </>,
      )}

      {section(
        t.settingsMic,
        <>
          <Row label={en ? "Input device" : "Устройство записи"} sub={resultAt("selectedMic")}>
            <select className="select" style={{ width: 280 }} aria-label={en ? "Input device" : "Устройство записи"} value={settings.selectedMic} onChange={(e) => save({ selectedMic: e.target.value })}>
              <option value="">{en ? "System default" : "По умолчанию в системе"}</option>
              {inputs.map((i) => (
                <option key={i.id} value={i.id}>
                  {i.name}
                </option>
              ))}
            </select>
          </Row>
          <Row label={t.settingsSpeechLang} sub={resultAt("speechLanguage")}>
            <select className="select" style={{ width: 200 }} aria-label={t.settingsSpeechLang} value={settings.speechLanguage} onChange={(e) => save({ speechLanguage: e.target.value })}>
              <option value="ru">Русский</option>
              <option value="en">English</option>
            </select>
          </Row>
          <Row
            label={
              <span className="label-with-icon">
                <MicIcon size={16} />
                {t.settingsMicTest}
              </span>
            }
            sub={
              <>
                {micResult && (
                  <div className="settings-sub mic-result">
                    <span className="tnum">{formatElapsed(micResult.durationMs)}</span>
                    {micResult.quiet ? (en ? " · Audio sounds very quiet" : " · Звук слишком тихий") : en ? " · Signal looks good" : " · Уровень звука в порядке"}
                    {micAudio && <audio controls src={micAudio} />}
                  </div>
                )}
                {resultAt("micTest")}
              </>
            }
          >
            {micRunning ? (
              <button type="button" className="btn btn-danger" onClick={stopMicTest}>
                <StopIcon size={14} />
                {t.stopMemo}
              </button>
            ) : (
              <button type="button" className="btn btn-tonal" onClick={startMicTest}>
                {en ? "Record 6 s test" : "Записать тест"}
              </button>
            )}
          </Row>
        </>,
      )}

      {section(
        t.settingsReminders,
        <>
          <Row label={t.settingsBirthdayTime} sub={resultAt("birthdayReminderMinutes")}>
            <input
              type="time"
              className="input"
              style={{ width: "auto", minWidth: 130 }}
              aria-label={t.settingsBirthdayTime}
              value={minutesToTimeText(settings.birthdayReminderMinutes)}
              onChange={(e) => save({ birthdayReminderMinutes: timeTextToMinutes(e.target.value) })}
            />
          </Row>
          <Row
            label={
              <span className="label-with-icon">
                <BellIcon size={16} />
                {t.settingsTestReminder}
              </span>
            }
            sub={resultAt("testReminder")}
          >
            <button
              type="button"
              className="btn btn-tonal"
              onClick={() =>
                api.sendTestReminder().then(
                  () => alive.current && setMessage({ kind: "info", text: en ? "Test reminder sent." : "Тестовое напоминание отправлено.", at: "testReminder" }),
                  () => {},
                )
              }
            >
              {en ? "Send test" : "Проверить"}
            </button>
          </Row>
          <Switch label={t.settingsSounds} checked={settings.soundsEnabled} onChange={(v) => save({ soundsEnabled: v })} result={resultAt("soundsEnabled")} />
          <Switch
            label={en ? "Reminder chime sound" : "Звук напоминаний"}
            checked={settings.reminderSoundsEnabled}
            onChange={(v) => save({ reminderSoundsEnabled: v })}
            result={resultAt("reminderSoundsEnabled")}
          />
        </>,
      )}

      {section(
        t.settingsAppearance,
        <>
          <Row label={t.settingsTheme} sub={resultAt("theme")}>
            <select className="select" style={{ width: 200 }} aria-label={t.settingsTheme} value={settings.theme} onChange={(e) => save({ theme: e.target.value })}>
              <option value="system">{t.themeSystem}</option>
              <option value="light">{t.themeLight}</option>
              <option value="dark">{t.themeDark}</option>
            </select>
          </Row>
          <Row label={t.settingsLanguage} sub={resultAt("uiLanguage")}>
            <select className="select" style={{ width: 200 }} aria-label={t.settingsLanguage} value={settings.uiLanguage} onChange={(e) => save({ uiLanguage: e.target.value })}>
              <option value="ru">Русский</option>
              <option value="en">English</option>
            </select>
          </Row>
          <Switch label={t.settingsTray} checked={settings.closeToTray} onChange={(v) => save({ closeToTray: v })} result={resultAt("closeToTray")} />
          <Switch label={t.settingsAutostart} checked={settings.launchOnStartup} onChange={(v) => save({ launchOnStartup: v })} result={resultAt("launchOnStartup")} />
          <Switch
            label={en ? "Show note folders" : "Показывать папки заметок"}
            checked={settings.showNoteFolders}
            onChange={(v) => save({ showNoteFolders: v })}
            result={resultAt("showNoteFolders")}
          />
        </>,
      )}

      {section(
        t.settingsData,
        <>
          <Row label={t.settingsExportBackup} sub={resultAt("backup")}>
            <button type="button" className="btn btn-tonal" disabled={dataBusy} onClick={() => setBackupDialog("export")}>
              {dataBusy ? t.processing : en ? "Export" : "Создать"}
            </button>
          </Row>
          <Row label={t.settingsRestoreBackup} sub={resultAt("restore")}>
            <button type="button" className="btn btn-tonal" disabled={dataBusy} onClick={() => setBackupDialog("restore")}>
              {dataBusy ? t.processing : t.restore}
            </button>
          </Row>
          <Row label={t.settingsExportNotes} sub={resultAt("notesExport")}>
            <button type="button" className="btn btn-ghost" disabled={dataBusy} onClick={() => exportFile("notes")}>
              ZIP
            </button>
          </Row>
          <Row label={t.settingsExportCalendar} sub={resultAt("calendarExport")}>
            <button type="button" className="btn btn-ghost" disabled={dataBusy} onClick={() => exportFile("calendar")}>
              ICS
            </button>
          </Row>
        </>,
      )}

      {section(
        t.settingsUpdates,
        <Row
          label={`Kesa ${updateInfo ? updateInfo.currentVersion : APP_VERSION}`}
          sub={
            <>
              {updateInfo && (
                <div className="settings-sub update-line">
                  {updateInfo.updateAvailable
                    ? en
                      ? `New version ${updateInfo.latestVersion} is available.`
                      : `Доступна новая версия ${updateInfo.latestVersion}.`
                    : en
                      ? "You are running the latest version."
                      : "Установлена последняя версия."}
                </div>
              )}
              {resultAt("updates")}
            </>
          }
        >
          {updateInfo?.updateAvailable && updateInfo.downloadUrl && (
            <button type="button" className="btn btn-primary" onClick={() => api.openExternalUrl(updateInfo.downloadUrl!).catch(() => {})}>
              {en ? "Download update" : "Скачать обновление"}
            </button>
          )}
          <button type="button" className="btn btn-tonal" disabled={checkingUpdates} onClick={checkUpdates}>
            {checkingUpdates ? t.processing : t.settingsCheckUpdates}
          </button>
        </Row>,
      )}

      {backupDialog && (
        <div className="scrim" onMouseDown={(e) => e.target === e.currentTarget && closeDialog()}>
          <form
            className="modal-panel"
            style={{ maxWidth: 420 }}
            role="dialog"
            aria-modal="true"
            aria-label={backupDialog === "export" ? t.settingsExportBackup : t.settingsRestoreBackup}
            onSubmit={submitBackup}
          >
            <ModalHeader title={backupDialog === "export" ? t.settingsExportBackup : t.settingsRestoreBackup} closeLabel={t.close} onClose={closeDialog} />
            <p className="muted">
              {backupDialog === "export"
                ? en
                  ? "This backup file is encrypted with your passphrase and compatible with Kesa on Android."
                  : "Файл копии шифруется вашей парольной фразой и совместим с Kesa на Android."
                : en
                  ? "Restoring requires an empty library to prevent overwriting existing data."
                  : "Восстановление выполняется в пустую библиотеку, чтобы не перезаписать текущие записи."}
            </p>
            {dialogError && (
              <div className="inline-msg error" role="alert">
                {dialogError}
              </div>
            )}
            {/* Its length (an empty one included) is the submit's own check, answered in the
                interface language; the browser's bubble would speak the system's. */}
            <input
              type="password"
              className="input"
              autoFocus
              placeholder={t.passphrasePlaceholder}
              aria-label={t.passphrasePlaceholder}
              value={passphrase}
              onChange={(e) => {
                setPassphrase(e.target.value);
                setDialogError(null);
              }}
            />
            <div className="modal-actions">
              <button type="button" className="btn btn-ghost" disabled={dataBusy} onClick={closeDialog}>
                {t.cancel}
              </button>
              <button type="submit" className="btn btn-primary" disabled={dataBusy}>
                {dataBusy ? t.processing : backupDialog === "export" ? t.save : t.restore}
              </button>
            </div>
          </form>
        </div>
      )}
    </div>
  );
}
