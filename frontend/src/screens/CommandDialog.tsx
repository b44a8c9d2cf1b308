import { useEffect, useRef } from "react";
import { ModalHeader } from "../components/ModalHeader";
import { MicIcon } from "../components/icons";
import type { CaptureMode } from "../frame/logic";
import { textsFor } from "../i18n/texts";
import { api } from "../lib/api";

export interface CommandDialogProps {
  mode: CaptureMode;
  lang: string;
  soundsEnabled: boolean;
  onClose: () => void;
  onModeChange: (mode: CaptureMode) => void;
  onLibraryMutated: () => void;
}

// The frame of the command dialog; its panels for typing, recording, processing, results and
// errors. Draws nothing while closed.
export function CommandDialog({ mode, lang, onClose }: CommandDialogProps) {
  const t = textsFor(lang);
  const fieldRef = useRef<HTMLInputElement>(null);
  useEffect(() => {
    if (mode.kind !== "text") return;
    if (fieldRef.current) fieldRef.current.value = "";
    const timer = setTimeout(() => fieldRef.current?.focus(), 20);
    return () => clearTimeout(timer);
  }, [mode]);

  if (mode.kind === "closed") return null;
  const closableByScrim = mode.kind !== "recording" && mode.kind !== "processing";
  const heading = t.quickCommand.replace("…", "");
  let panel;
  if (mode.kind === "recording") {
    panel = (
      <div className="recording-panel" role="dialog" aria-modal="true" aria-label={t.listening}>
        <div className="reminder-line">
          <MicIcon size={20} />
          <span>{t.listening}</span>
        </div>
        <div className="modal-actions">
          <button type="button" className="btn btn-on-field-secondary" onClick={() => api.cancelRecording().then(onClose, () => {})}>
            {t.cancel}
          </button>
        </div>
      </div>
    );
  } else {
    panel = (
      <div className="modal-panel" role="dialog" aria-modal="true" aria-label={heading}>
        <ModalHeader title={heading} closeLabel={t.close} onClose={onClose} />
        {mode.kind === "text" && <input ref={fieldRef} className="input" placeholder={t.commandPlaceholder} />}
        {mode.kind === "processing" && <p style={{ textAlign: "center" }}>{mode.label}</p>}
        {mode.kind === "error" && (
          <div className="inline-msg error" role="alert">
            {mode.message}
          </div>
        )}
        <div className="modal-actions">
          <button type="button" className="btn btn-ghost" onClick={onClose}>
            {mode.kind === "text" ? t.cancel : t.close}
          </button>
        </div>
      </div>
    );
  }
  return (
    <div className="scrim" onMouseDown={(e) => closableByScrim && e.target === e.currentTarget && onClose()}>
      {panel}
    </div>
  );
}
