// The onboarding and account screens: welcome, sign-in, sign-up with the e-mailed code,
// password reset, continue offline, and the language chips.

import { useState, type FormEvent, type ReactNode } from "react";
import { DayArc } from "../components/DayArc";
import { LogoMark } from "../components/icons";
import { textsFor } from "../i18n/texts";
import { api } from "../lib/api";
import { charCount } from "../lib/chars";
import { useRevealOnChange } from "../lib/dom";
import { friendlyError } from "../lib/errors";
import { DEFAULT_SERVER_URL } from "../lib/preview";
import type { LocalSettings } from "../lib/types";

export interface OnboardingProps {
  settings: LocalSettings;
  onSettingsChanged: (settings: LocalSettings) => void;
  onComplete: (settings: LocalSettings) => void;
}

type Step = "welcome" | "signin" | "signup" | "verify" | "reset-request" | "reset-confirm";

const MIN_PASSWORD = 12;
export const digitsOnly = (text: string) => text.replace(/\D+/g, "").slice(0, 6);

export function Onboarding({ settings, onSettingsChanged, onComplete }: OnboardingProps) {
  const lang = settings.uiLanguage;
  const t = textsFor(lang);
  const en = lang === "en";
  const [step, setStep] = useState<Step>("welcome");
  const [serverUrl, setServerUrl] = useState(settings.serverUrl || DEFAULT_SERVER_URL);
  const [email, setEmail] = useState(settings.accountEmail || "");
  const [password, setPassword] = useState("");
  const [code, setCode] = useState("");
  const [ticket, setTicket] = useState("");
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [info, setInfo] = useState<string | null>(null);
  const [serverShown, setServerShown] = useState(false);
  // The messages stand above the form; the submit that brings them may lie below the fold.
  const errorRef = useRevealOnChange<HTMLDivElement>(error);
  const infoRef = useRevealOnChange<HTMLDivElement>(info);

  const url = serverUrl.trim();
  const mail = email.trim();

  // Runs one account action with the busy flag; a failure becomes the error line.
  const run = async (action: () => Promise<void>) => {
    setBusy(true);
    try {
      await action();
    } catch (e) {
      setError(friendlyError(e, lang));
    } finally {
      setBusy(false);
    }
  };

  const chooseLanguage = (code: "ru" | "en") => {
    if (code === settings.uiLanguage) return;
    api.saveSettings({ ...settings, uiLanguage: code, speechLanguage: code }).then(onSettingsChanged, () => {});
  };

  const continueOffline = () =>
    run(async () => {
      onComplete(await api.saveSettings({ ...settings, serverUrl: url || DEFAULT_SERVER_URL, setupCompleted: true }));
    });

  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (busy) return;
    switch (step) {
      case "signin":
        setError(null);
        setInfo(null);
        void run(async () => onComplete(await api.accountSignin(url, mail, password)));
        break;
      case "signup":
        setError(null);
        setInfo(null);
        if (charCount(password) < MIN_PASSWORD) {
          setError(en ? "Password must be at least 12 characters." : "Пароль должен содержать не менее 12 символов.");
          return;
        }
        void run(async () => {
          const registration = await api.accountSignup(url, mail, password);
          setTicket(registration);
          setCode("");
          setStep("verify");
          setInfo(en ? "We sent a 6-digit code to your email." : "Мы отправили 6-значный код на вашу почту.");
        });
        break;
      case "verify":
        setError(null);
        void run(async () => onComplete(await api.accountSignupVerify(url, ticket, code.trim())));
        break;
      case "reset-request":
        setError(null);
        void run(async () => {
          const reset = await api.accountResetRequest(url, mail);
          setTicket(reset);
          setCode("");
          setPassword("");
          setStep("reset-confirm");
          setInfo(en ? "Enter the 6-digit code from your email and choose a new password." : "Введите 6-значный код из письма и задайте новый пароль.");
        });
        break;
      case "reset-confirm":
        setError(null);
        if (charCount(password) < MIN_PASSWORD) {
          setError(en ? "New password must be at least 12 characters." : "Новый пароль должен содержать не менее 12 символов.");
          return;
        }
        void run(async () => {
          await api.accountResetConfirm(url, ticket, code.trim(), password);
          onComplete(await api.accountSignin(url, mail, password));
        });
        break;
    }
  };

  const resend = () => {
    setError(null);
    void run(async () => {
      await api.accountResend(url, ticket, step === "reset-confirm");
      setInfo(en ? "A new verification code was sent." : "Новый код отправлен на почту.");
    });
  };

  const field = (label: string, input: ReactNode) => (
    <label className="onboarding-field">
      <span>{label}</span>
      {input}
    </label>
  );
  const emailField = (placeholder: boolean) =>
    field(
      t.emailLabel,
      <input
        className="input"
        type="email"
        required
        autoFocus
        autoComplete="email"
        placeholder={placeholder ? "you@example.com" : undefined}
        value={email}
        onChange={(e) => setEmail(e.target.value)}
      />,
    );
  // A new password's length is the screen's own check (an empty one included), so that its text
  // answers in the interface language: the browser's bubble would speak the system's.
  const passwordField = (label: string, min: boolean, autoComplete: string) =>
    field(
      label,
      <input
        className="input"
        type="password"
        required={!min}
        autoComplete={autoComplete}
        value={password}
        onChange={(e) => setPassword(e.target.value)}
      />,
    );
  const codeField = (placeholder: boolean) =>
    field(
      t.codeLabel,
      <input
        className="input tnum"
        inputMode="numeric"
        required
        autoFocus
        maxLength={6}
        autoComplete="one-time-code"
        placeholder={placeholder ? "000000" : undefined}
        value={code}
        onChange={(e) => setCode(digitsOnly(e.target.value))}
      />,
    );
  const serverControl = serverShown ? (
    field(t.serverLabel, <input className="input" type="url" value={serverUrl} onChange={(e) => setServerUrl(e.target.value)} />)
  ) : (
    <button type="button" className="btn btn-ghost btn-small server-btn" onClick={() => setServerShown(true)}>
      {t.serverLabel}: {serverUrl}
    </button>
  );
  const submitButton = (label: string) => (
    <button type="submit" className="btn btn-primary" disabled={busy}>
      {busy ? t.processing : label}
    </button>
  );
  const link = (label: string, to: Step, disabled = false) => (
    <button type="button" className="btn btn-ghost" disabled={disabled} onClick={() => setStep(to)}>
      {label}
    </button>
  );

  let body: ReactNode;
  switch (step) {
    case "welcome":
      body = (
        <>
          <h2 className="modal-title">{en ? "Welcome to Kesa" : "Добро пожаловать в Kesa"}</h2>
          <p className="onboarding-text">
            {en
              ? "Sign in with the same account as your phone to sync all notes, events, and voice memos."
              : "Войдите в тот же аккаунт, что и на телефоне, чтобы заметки, события и записи сразу появились здесь."}
          </p>
          <button
            type="button"
            className="btn btn-primary"
            onClick={() => {
              setError(null);
              setInfo(null);
              setStep("signin");
            }}
          >
            {t.welcomeSignIn}
          </button>
          <button
            type="button"
            className="btn btn-tonal"
            onClick={() => {
              setError(null);
              setInfo(null);
              setStep("signup");
            }}
          >
            {t.welcomeStart}
          </button>
          <button type="button" className="btn btn-ghost" disabled={busy} onClick={() => void continueOffline()}>
            {t.welcomeOffline}
          </button>
        </>
      );
      break;
    case "signin":
      body = (
        <form className="onboarding-form" onSubmit={submit}>
          <h2 className="modal-title">{t.signInBtn}</h2>
          {emailField(true)}
          {passwordField(t.passwordLabel, false, "current-password")}
          {serverControl}
          {submitButton(t.signInBtn)}
          {link(t.forgotPassword, "reset-request")}
          {link(t.cancel, "welcome")}
        </form>
      );
      break;
    case "signup":
      body = (
        <form className="onboarding-form" onSubmit={submit}>
          <h2 className="modal-title">{t.welcomeStart}</h2>
          {emailField(true)}
          {passwordField(t.passwordLabel, true, "new-password")}
          {serverControl}
          {submitButton(t.signUpBtn)}
          {link(t.cancel, "welcome")}
        </form>
      );
      break;
    case "verify":
      body = (
        <form className="onboarding-form" onSubmit={submit}>
          <h2 className="modal-title">{t.verifyBtn}</h2>
          {codeField(true)}
          {serverControl}
          {submitButton(t.verifyBtn)}
          <button type="button" className="btn btn-ghost" disabled={busy} onClick={resend}>
            {t.resendCode}
          </button>
          {link(t.cancel, "signup")}
        </form>
      );
      break;
    case "reset-request":
      body = (
        <form className="onboarding-form" onSubmit={submit}>
          <h2 className="modal-title">{t.forgotPassword}</h2>
          {emailField(false)}
          {serverControl}
          {submitButton(t.resetRequestBtn)}
          {link(t.cancel, "signin")}
        </form>
      );
      break;
    case "reset-confirm":
      body = (
        <form className="onboarding-form" onSubmit={submit}>
          <h2 className="modal-title">{t.resetConfirmBtn}</h2>
          {codeField(false)}
          {passwordField(t.newPasswordLabel, true, "new-password")}
          {serverControl}
          {submitButton(t.resetConfirmBtn)}
          <button type="button" className="btn btn-ghost" disabled={busy} onClick={resend}>
            {t.resendCode}
          </button>
          {link(t.cancel, "signin")}
        </form>
      );
      break;
  }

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
        <DayArc now={new Date()} height={150} />
      </section>
      <section className="onboarding-form-pane">
        <div className="onboarding-card">
          <div className="onboarding-langs">
            <button type="button" className={`chip${en ? "" : " active"}`} onClick={() => chooseLanguage("ru")}>
              RU
            </button>
            <button type="button" className={`chip${en ? " active" : ""}`} onClick={() => chooseLanguage("en")}>
              EN
            </button>
          </div>
          {error && (
            <div ref={errorRef} className="inline-msg error" role="alert">
              {error}
            </div>
          )}
          {info && (
            <div ref={infoRef} className="inline-msg info" role="status">
              {info}
            </div>
          )}
          {body}
        </div>
      </section>
    </div>
  );
}
