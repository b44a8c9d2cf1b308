import { textsFor } from "../i18n/texts";
import type { ReminderFired } from "../lib/types";
import { BellIcon, CloseIcon } from "./icons";

export interface ReminderBannerProps {
  queue: ReminderFired[];
  lang: string;
  onClose: () => void;
  onOpen: (reminder: ReminderFired) => void;
  onSnooze: (reminder: ReminderFired) => void;
}

// Shows the first queued reminder; texts are rendered as text, never as markup.
export function ReminderBanner({ queue, lang, onClose, onOpen, onSnooze }: ReminderBannerProps) {
  if (queue.length === 0) return null;
  const t = textsFor(lang);
  const r = queue[0];
  return (
    <div className="reminder-banner" role="alert">
      <div className="reminder-line">
        <BellIcon size={18} />
        <span className="reminder-title">{r.title}</span>
        {queue.length > 1 && <span className="reminder-badge tnum">+{queue.length - 1}</span>}
        <button type="button" className="icon-btn reminder-close" aria-label={t.close} title={t.close} onClick={onClose}>
          <CloseIcon size={16} />
        </button>
      </div>
      <div className="reminder-when tnum">{r.time ? `${r.date} · ${r.time}` : r.date}</div>
      <div className="reminder-actions">
        <button type="button" className="reminder-snooze-btn" onClick={() => onOpen(r)}>
          {t.openEvent}
        </button>
        <button type="button" className="reminder-snooze-btn" onClick={() => onSnooze(r)}>
          {t.snooze15m}
        </button>
      </div>
    </div>
  );
}
