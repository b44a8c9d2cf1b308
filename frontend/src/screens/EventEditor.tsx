import { CloseIcon } from "../components/icons";
import { textsFor } from "../i18n/texts";
import type { CalendarOccurrence } from "../lib/types";

export interface EventEditorProps {
  initialDate: string;
  initialTime: string | null;
  initialBirthday: boolean;
  birthdayReminderMinutes: number;
  editingOccurrence: CalendarOccurrence | null;
  lang: string;
  onClose: () => void;
  onSaved: (message?: string) => void;
  onDeletedEvent: (eventId: string) => void;
}

export function EventEditor({ initialBirthday, editingOccurrence, lang, onClose }: EventEditorProps) {
  const t = textsFor(lang);
  const birthday = editingOccurrence ? editingOccurrence.event.kind === "BIRTHDAY" : initialBirthday;
  const title = birthday ? t.addBirthday : t.addEvent;
  return (
    <div className="scrim" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div className="modal-panel" role="dialog" aria-modal="true" aria-label={title} style={{ maxWidth: 560 }}>
        <div className="page-header">
          <h2 className="modal-title">{title}</h2>
          <button type="button" className="icon-btn" aria-label={t.close} title={t.close} onClick={onClose}>
            <CloseIcon size={18} />
          </button>
        </div>
      </div>
    </div>
  );
}
