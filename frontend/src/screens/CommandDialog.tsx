// The command dialog: typing a command, the recording overlay, processing, and every result
// (applied with Undo, review, clarification, no change, refusal) or error.

import { useEffect, useRef, useState } from "react";
import { ModalHeader } from "../components/ModalHeader";
import { CheckIcon, MicIcon, StopIcon } from "../components/icons";
import type { CaptureMode } from "../frame/logic";
import { formatElapsed } from "../i18n/format";
import { textsFor } from "../i18n/texts";
import { api } from "../lib/api";
import { friendlyError } from "../lib/errors";
import { playSound } from "../lib/sound";
import type { CommandResult, RecordingLevel } from "../lib/types";
import { METER_BARS, barHeights, changeRows, proposalRows, readOutcome } from "./commandLogic";

export interface CommandDialogProps {
  mode: CaptureMode;
  lang: string;
  soundsEnabled: boolean;
  onClose: () => void;
  onModeChange: (mode: CaptureMode) => void;
  onLibraryMutated: () => void;
}

export function RecordingOverlay({ lang, onCancel, onStop }: { lang: string; onCancel: () => void; onStop: () => void }) {
  const t = textsFor(lang);
  const [levels, setLevels] = useState<(number | null)[]>([]);
  const [elapsed, setElapsed] = useState(0);
  const stopRef = useRef(onStop);
  stopRef.current = onStop;

  useEffect(() => {
    const started = Date.now();
    const timer = setInterval(() => setElapsed(Date.now() - started), 100);
    return () => clearInterval(timer);
  }, []);
  useEffect(() => {
    let gone = false;
    const unlistens: (() => Promise<void>)[] = [];
    const keep = (u: () => Promise<void>) => {
      if (gone) u().catch(() => {});
      else unlistens.push(u);
    };
    api
      .listenEvent<RecordingLevel>("kesa:recording-level", (p) => {
        const level = p && typeof p.level === "number" ? p.level : null;
        setLevels((list) => [...list, level].slice(-METER_BARS));
      })
      .then(keep, () => {});
    api
      .listenEvent<{ kind?: string }>("kesa:recording-limit-reached", (p) => {
        if (p && p.kind === "command") stopRef.current();
      })
      .then(keep, () => {});
    return () => {
      gone = true;
      for (const u of unlistens) u().catch(() => {});
    };
  }, []);

  return (
    <div className="recording-panel" role="dialog" aria-modal="true" aria-label={t.listening}>
      <div className="reminder-line">
        <MicIcon size={20} />
        <span>{t.listening}</span>
      </div>
      <div className="recording-timer tnum">{formatElapsed(elapsed)}</div>
      <div className="waveform-bars">
        {barHeights(levels).map((h, i) => (
          <span key={i} className="waveform-bar" style={{ height: h }} />
        ))}
      </div>
      <div className="modal-actions">
        <button type="button" className="btn btn-on-field-secondary" onClick={onCancel}>
          {t.cancel}
        </button>
        <button type="button" className="btn btn-on-field" onClick={onStop}>
          <StopIcon size={14} />
          {t.stopAndProcess}
        </button>
      </div>
    </div>
  );
}

export function CommandDialog({ mode, lang, soundsEnabled, onClose, onModeChange, onLibraryMutated }: CommandDialogProps) {
  const t = textsFor(lang);
  const [text, setText] = useState("");
  const [answer, setAnswer] = useState("");
  const fieldRef = useRef<HTMLInputElement>(null);

  useEffect(() => {
    if (mode.kind === "text") {
      setText("");
      const timer = setTimeout(() => fieldRef.current?.focus(), 20);
      return () => clearTimeout(timer);
    }
    if (mode.kind === "result") setAnswer("");
  }, [mode]);

  const processing = () => onModeChange({ kind: "processing", label: t.processing });
  const showResult = (r: CommandResult) => onModeChange({ kind: "result", data: r });
  const fail = (e: unknown) => onModeChange({ kind: "error", message: friendlyError(e, lang) });
  // Apply, answer and typed commands: every outcome, a failure included, changes the command's
  // row, so the screens reload after each.
  const runCommand = (call: () => Promise<CommandResult>) => {
    processing();
    call().then(
      (r) => {
        if (readOutcome(r.outcome).kind === "applied") playSound("applied", soundsEnabled);
        onLibraryMutated();
        showResult(r);
      },
      (e) => {
        onLibraryMutated();
        fail(e);
      },
    );
  };

  const stopRecording = () => {
    playSound("recordFinish", soundsEnabled);
    processing();
    api.stopCommandRecording().then(
      (r) => {
        if (readOutcome(r.outcome).kind === "applied") playSound("applied", soundsEnabled);
        onLibraryMutated();
        showResult(r);
      },
      (e) => {
        onLibraryMutated();
        fail(e);
      },
    );
  };
  const cancelRecording = () => {
    playSound("recordCancel", soundsEnabled);
    api.cancelRecording().then(onClose, () => {});
  };

  const submitText = () => {
    const trimmed = text.trim();
    if (trimmed === "") return;
    runCommand(() => api.submitTextCommand(trimmed));
  };
  const cancelCommand = (id: string) => {
    api.cancelCommand(id).then(onLibraryMutated, onLibraryMutated);
    onClose();
  };

  if (mode.kind === "closed") return null;
  const closableByScrim = mode.kind !== "recording" && mode.kind !== "processing";
  const heading = t.quickCommand.replace("…", "");

  let panel;
  if (mode.kind === "recording") {
    panel = <RecordingOverlay lang={lang} onCancel={cancelRecording} onStop={stopRecording} />;
  } else {
    let body;
    if (mode.kind === "text") {
      body = (
        <form
          onSubmit={(e) => {
            e.preventDefault();
            submitText();
          }}
        >
          <input ref={fieldRef} className="input" placeholder={t.commandPlaceholder} aria-label={heading} value={text} onChange={(e) => setText(e.target.value)} />
          <div className="modal-actions">
            <button type="button" className="btn btn-ghost" onClick={onClose}>
              {t.cancel}
            </button>
            <button type="submit" className="btn btn-primary" disabled={text.trim() === ""}>
              {t.commandSend}
            </button>
          </div>
        </form>
      );
    } else if (mode.kind === "processing") {
      body = <p className="processing-label">{mode.label}</p>;
    } else if (mode.kind === "error") {
      body = (
        <>
          <div className="inline-msg error" role="alert">
            {mode.message}
          </div>
          <div className="modal-actions">
            <button type="button" className="btn btn-ghost" onClick={onClose}>
              {t.close}
            </button>
          </div>
        </>
      );
    } else {
      const r = mode.data as CommandResult;
      const outcome = readOutcome(r.outcome);
      const close = (
        <button type="button" className="btn btn-ghost" onClick={onClose}>
          {t.close}
        </button>
      );
      let content;
      if (outcome.kind === "applied") {
        const rows = changeRows(r, outcome.changes, t);
        content = (
          <>
            <div className="result-heading">
              <span className="result-badge">
                <CheckIcon size={16} />
              </span>
              <h3>{mode.undone ? t.undone : t.receiptApplied}</h3>
            </div>
            {rows.length > 0 && (
              <div className="agenda-card result-changes">
                {rows.map((c, i) => (
                  <div key={i} className="agenda-row">
                    <span className="result-kind">{c.kind}</span>
                    <span className="agenda-title">{c.text}</span>
                  </div>
                ))}
              </div>
            )}
            {mode.undoError && <div className="inline-msg warning">{mode.undoError}</div>}
            <div className="modal-actions result-actions">
              {!mode.undone && (
                <button
                  type="button"
                  className="btn btn-tonal"
                  onClick={() =>
                    api.undoCommand(r.commandId, r.generation).then(
                      (ok) => {
                        if (ok) {
                          onLibraryMutated();
                          onModeChange({ kind: "result", data: r, undone: true });
                        } else onModeChange({ kind: "result", data: r, undoError: t.undoConflict });
                      },
                      (e) => onModeChange({ kind: "result", data: r, undoError: friendlyError(e, lang) }),
                    )
                  }
                >
                  {t.undo}
                </button>
              )}
              <span className="toolbar-spacer" />
              {close}
            </div>
          </>
        );
      } else if (outcome.kind === "needsReview") {
        content = (
          <>
            <h3>{t.reviewTitle}</h3>
            <div className="agenda-card review-actions">
              {proposalRows(r, lang).map((row, i) => (
                <div key={i} className="agenda-row">
                  <span className={`result-kind${row.danger ? " error-text" : ""}`}>{row.label}</span>
                  <span className="agenda-title">{row.text}</span>
                </div>
              ))}
            </div>
            <div className="modal-actions">
              <button type="button" className="btn btn-ghost" onClick={() => cancelCommand(r.commandId)}>
                {t.cancel}
              </button>
              <button type="button" className="btn btn-primary" onClick={() => runCommand(() => api.applyReviewedCommand(r.commandId))}>
                {t.apply}
              </button>
            </div>
          </>
        );
      } else if (outcome.kind === "needsClarification") {
        const send = (value: string) => {
          const trimmed = value.trim();
          if (trimmed === "") return;
          runCommand(() => api.answerCommand(r.commandId, trimmed));
        };
        content = (
          <>
            <h3>{t.clarificationTitle}</h3>
            <p className="clarification-question">{outcome.question}</p>
            <div className="chip-row">
              {outcome.options.map((o, i) => (
                <button key={i} type="button" className="chip" onClick={() => send(o)}>
                  {o}
                </button>
              ))}
            </div>
            <form
              className="answer-form"
              onSubmit={(e) => {
                e.preventDefault();
                send(answer);
              }}
            >
              <input className="input" placeholder={t.commandPlaceholder} aria-label={t.clarificationTitle} value={answer} onChange={(e) => setAnswer(e.target.value)} />
              <button type="submit" className="btn btn-primary" disabled={answer.trim() === ""}>
                {t.commandSend}
              </button>
            </form>
            <div className="modal-actions">
              <button type="button" className="btn btn-ghost" onClick={() => cancelCommand(r.commandId)}>
                {t.cancel}
              </button>
            </div>
          </>
        );
      } else {
        content = (
          <>
            <div className="inline-msg info">
              {outcome.kind === "rejected" ? friendlyError(outcome.reason, lang) : t.noActionTaken}
            </div>
            <div className="modal-actions">{close}</div>
          </>
        );
      }
      body = (
        <>
          <p className="result-transcript">«{r.transcript}»</p>
          {content}
        </>
      );
    }
    panel = (
      <div className="modal-panel command-panel" role="dialog" aria-modal="true" aria-label={heading}>
        <ModalHeader title={heading} closeLabel={t.close} onClose={onClose} />
        {body}
      </div>
    );
  }
  return (
    <div className="scrim" onMouseDown={(e) => closableByScrim && e.target === e.currentTarget && onClose()}>
      {panel}
    </div>
  );
}
