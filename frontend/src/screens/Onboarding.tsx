import { useState } from "react";
import { LogoMark } from "../components/icons";
import { textsFor } from "../i18n/texts";
import { api } from "../lib/api";
import { friendlyError } from "../lib/errors";
import { DEFAULT_SERVER_URL } from "../lib/preview";
import type { LocalSettings } from "../lib/types";

export interface OnboardingProps {
  settings: LocalSettings;
  onSettingsChanged: (settings: LocalSettings) => void;
  onComplete: (settings: LocalSettings) => void;
}

type Step = "welcome" | "signin" | "signup";

// The onboarding frame: hero, language chips and the welcome step; the account steps show
// their frame.
export function Onboarding({ settings, onSettingsChanged, onComplete }: OnboardingProps) {
  const lang = settings.uiLanguage;
  const t = textsFor(lang);
  const en = lang === "en";
  const [step, setStep] = useState<Step>("welcome");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const serverUrl = settings.serverUrl || DEFAULT_SERVER_URL;

  const chooseLanguage = (code: "ru" | "en") => {
    if (code === (en ? "en" : "ru")) return;
    api.saveSettings({ ...settings, uiLanguage: code, speechLanguage: code }).then(onSettingsChanged, () => {});
  };
  const continueOffline = () => {
    setBusy(true);
    api
      .saveSettings({ ...settings, serverUrl: serverUrl.trim() || DEFAULT_SERVER_URL, setupCompleted: true })
      .then(onComplete, (e) => setError(friendlyError(e, lang)))
      .finally(() => setBusy(false));
  };

  return (
    <div className="onboarding-page">
      <section className="onboarding-hero">
        <div className="brand-row">
          <LogoMark size={42} />
          <span className="brand-name">{t.appName}</span>
        </div>
        <h1>{t.tagline}</h1>
        <p>
          {en
            ? "Your calendar, reminders, checklists, and voice memos stay instantly synced between your phone and Linux PC."
            : "Календарь, напоминания, списки и голосовые заметки мгновенно синхронизируются между телефоном и компьютером."}
        </p>
      </section>
      <section className="onboarding-form-pane">
        <div className="onboarding-card">
          <div style={{ display: "flex", justifyContent: "flex-end", gap: 6 }}>
            <button type="button" className={`chip${en ? "" : " active"}`} onClick={() => chooseLanguage("ru")}>
              RU
            </button>
            <button type="button" className={`chip${en ? " active" : ""}`} onClick={() => chooseLanguage("en")}>
              EN
            </button>
          </div>
          {error && <div className="inline-msg error">{error}</div>}
          {step === "welcome" ? (
            <>
              <h2 className="modal-title">{en ? "Welcome to Kesa" : "Добро пожаловать в Kesa"}</h2>
              <p style={{ margin: 0, color: "var(--text-secondary)" }}>
                {en
                  ? "Sign in with the same account as your phone to sync all notes, events, and voice memos."
                  : "Войдите в тот же аккаунт, что и на телефоне, чтобы заметки, события и записи сразу появились здесь."}
              </p>
              <button type="button" className="btn btn-primary" onClick={() => setStep("signin")}>
                {t.welcomeSignIn}
              </button>
              <button type="button" className="btn btn-tonal" onClick={() => setStep("signup")}>
                {t.welcomeStart}
              </button>
              <button type="button" className="btn btn-ghost" disabled={busy} onClick={continueOffline}>
                {t.welcomeOffline}
              </button>
            </>
          ) : (
            <>
              <h2 className="modal-title">{step === "signin" ? t.signInBtn : t.welcomeStart}</h2>
              <button type="button" className="btn btn-ghost" onClick={() => setStep("welcome")}>
                {t.cancel}
              </button>
            </>
          )}
        </div>
      </section>
    </div>
  );
}
