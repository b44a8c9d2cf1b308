import type { ReactElement } from "react";
import { syncPill, type Tab } from "../frame/logic";
import { textsFor } from "../i18n/texts";
import type { SyncStatus } from "../lib/types";
import { CalendarIcon, CommandIcon, GearIcon, HistoryIcon, LogoMark, MicIcon, NoteIcon, SunIcon } from "./icons";

export interface SidebarProps {
  tab: Tab;
  lang: string;
  syncStatus: SyncStatus;
  signedIn: boolean;
  onSelect: (tab: Tab) => void;
  onSyncNow: () => void;
  onOpenCommand: () => void;
  onStartVoice: () => void;
}

export function Sidebar({ tab, lang, syncStatus, signedIn, onSelect, onSyncNow, onOpenCommand, onStartVoice }: SidebarProps) {
  const t = textsFor(lang);
  const pill = syncPill(syncStatus, signedIn, t);
  const item = (id: Tab, label: string, icon: ReactElement, hint?: string) => (
    <li key={id}>
      <button
        type="button"
        className={`nav-item${tab === id ? " active" : ""}`}
        aria-current={tab === id ? "page" : undefined}
        data-tab={id}
        onClick={() => onSelect(id)}
      >
        {icon}
        <span>{label}</span>
        {hint && <span className="nav-kbd">{hint}</span>}
      </button>
    </li>
  );
  return (
    <aside className="sidebar" aria-label="Navigation">
      <div className="brand-row">
        <LogoMark size={30} />
        <span className="brand-name">{t.appName}</span>
      </div>
      <ul className="nav-list">
        {item("today", t.navToday, <SunIcon size={20} />, "Ctrl+1")}
        {item("calendar", t.navCalendar, <CalendarIcon size={20} />, "Ctrl+2")}
        {item("notes", t.navNotes, <NoteIcon size={20} />, "Ctrl+3")}
      </ul>
      <div className="nav-spacer" />
      <ul className="nav-list">
        {item("commands", t.navCommands, <HistoryIcon size={20} />)}
        {item("settings", t.navSettings, <GearIcon size={20} />)}
      </ul>
      <button type="button" className="sync-pill" title={t.syncNow} onClick={onSyncNow}>
        <span className={`sync-dot ${pill.dotClass}`} />
        <span className="sync-pill-text">{pill.text}</span>
        {syncStatus.pendingCount > 0 && <span className="sync-pill-count tnum">{syncStatus.pendingCount}</span>}
      </button>
      <div className="capture-dock">
        <button type="button" className="quick-cmd-btn" title="Ctrl+K" onClick={onOpenCommand}>
          <CommandIcon size={18} />
          <span className="quick-cmd-label">{t.quickCommand}</span>
          <span className="nav-kbd">Ctrl+K</span>
        </button>
        <button
          type="button"
          className="record-circle"
          aria-label={t.recordTooltip}
          title={`${t.recordTooltip} (Ctrl+Shift+R)`}
          onClick={onStartVoice}
        >
          <MicIcon size={22} />
        </button>
      </div>
    </aside>
  );
}
