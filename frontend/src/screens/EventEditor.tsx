import { ModalHeader } from "../components/ModalHeader";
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
        <ModalHeader title={title} closeLabel={t.close} onClose={onClose} />
      </div>
    </div>
  );
}
