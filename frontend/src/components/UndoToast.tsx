import { textsFor } from "../i18n/texts";
import { UndoIcon } from "./icons";

export interface Toast {
  message: string;
  undoEventId?: string;
}

export function UndoToast({ toast, lang, onUndo }: { toast: Toast | null; lang: string; onUndo: (eventId: string) => void }) {
  if (!toast) return null;
  const t = textsFor(lang);
  return (
    <div className="undo-toast" role="status">
      <span>{toast.message}</span>
      {toast.undoEventId && (
        <button type="button" className="undo-toast-btn" onClick={() => onUndo(toast.undoEventId!)}>
          <UndoIcon size={16} />
          {t.undo}
        </button>
      )}
    </div>
  );
}
