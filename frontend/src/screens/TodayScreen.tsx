// The start page: greeting and day arc, today's events with the now line, coming birthdays
// and the first pinned notes.

import { useEffect, useRef, useState, type ReactNode } from "react";
import { DayArc } from "../components/DayArc";
import { GiftIcon, MapPinIcon, PinIcon, PlusIcon } from "../components/icons";
import { formatLongDate, formatShortDate } from "../i18n/format";
import { textsFor } from "../i18n/texts";
import { api } from "../lib/api";
import { addDays, parseDateKey, toDateKey } from "../lib/dates";
import type { CalendarOccurrence, NoteListItem } from "../lib/types";
import { formatDuration, toneAttr } from "./calendarLogic";
import { arrangeToday, greetingKey, isOccurrencePast, timeText } from "./todayLogic";

const PINNED_SHOWN = 6;

export interface TodayScreenProps {
  lang: string;
  refreshTick: number;
  onAddEvent: (date: string, birthday: boolean) => void;
  onEditOccurrence: (occurrence: CalendarOccurrence) => void;
  onOpenNote: (id: string) => void;
  onNewNote: () => void;
}

export function TodayScreen({ lang, refreshTick, onAddEvent, onEditOccurrence, onOpenNote, onNewNote }: TodayScreenProps) {
  const t = textsFor(lang);
  const en = lang === "en";
  const [now, setNow] = useState(() => new Date());
  const today = toDateKey(now);
  // Each card tells "nothing" only once its own answer says so: until then it shows that it
  // is loading, and a load that failed before any answer says that it failed. The calendar's
  // answer belongs to the day it was asked for; the day's change at midnight waits for a new one.
  const [agenda, setAgenda] = useState<{ date: string; todays: CalendarOccurrence[]; birthdays: CalendarOccurrence[] } | null>(null);
  const [agendaFailed, setAgendaFailed] = useState<string | null>(null);
  const [pinned, setPinned] = useState<NoteListItem[] | null>(null);
  const [pinnedFailed, setPinnedFailed] = useState(false);
  const loadSeq = useRef(0);

  useEffect(() => {
    const timer = setInterval(() => setNow(new Date()), 60_000);
    return () => clearInterval(timer);
  }, []);

  useEffect(() => {
    const seq = ++loadSeq.current;
    const until = toDateKey(addDays(parseDateKey(today), 8));
    // The two answers are taken one by one: the events never wait for the notes. A failed load
    // keeps what an earlier answer showed.
    api.expandCalendarRange(today, until).then(
      (occurrences) => {
        if (seq !== loadSeq.current) return;
        setAgenda({
          date: today,
          todays: occurrences.filter((o) => o.date === today),
          birthdays: occurrences.filter((o) => o.date > today && o.event.kind === "BIRTHDAY"),
        });
      },
      () => seq === loadSeq.current && setAgendaFailed(today),
    );
    // The pinned notes lead the list's order, so its first six rows hold those shown here.
    api.listNotes(null, null, false, PINNED_SHOWN).then(
      (notes) => {
        if (seq !== loadSeq.current) return;
        setPinned(notes.filter((n) => n.pinned).slice(0, PINNED_SHOWN));
      },
      () => seq === loadSeq.current && setPinnedFailed(true),
    );
    return () => {
      // A page that has gone takes no answers.
      loadSeq.current += 1;
    };
  }, [today, refreshTick]);

  const answered = agenda !== null && agenda.date === today ? agenda : null;
  const calendarState = answered ? "ready" : agendaFailed === today ? "failed" : "loading";
  const todays = answered?.todays ?? [];
  const birthdays = answered?.birthdays ?? [];
  const waiting = (text: string) => (
    <div className="card today-empty today-loading" aria-busy="true">
      {text}
    </div>
  );
  const failed = (text: string) => (
    <div className="card today-empty today-failed" role="alert">
      {text}
    </div>
  );

  const { allDay, timed, nowIndex } = arrangeToday(todays, now);
  const nowText = timeText(now);

  const row = (o: CalendarOccurrence, i: number, isTimed: boolean) => {
    const bits: ReactNode[] = [];
    if (!isTimed && o.age != null) bits.push(<span key="age">{t.ageYears(o.age)}</span>);
    if (isTimed) bits.push(<span key="dur">{formatDuration(o.event.durationMinutes, lang)}</span>);
    if (o.spanTotalDays > 1) bits.push(<span key="span">{t.daySpan(o.spanDayIndex, o.spanTotalDays)}</span>);
    if (o.event.location)
      bits.push(
        <span key="loc" className="label-with-icon">
          <MapPinIcon size={12} />
          {o.event.location}
        </span>,
      );
    return (
      <button
        key={`${o.event.id}-${i}`}
        type="button"
        className={`agenda-row${isTimed && isOccurrencePast(o, now) ? " past" : ""}`}
        data-tone={toneAttr(o.event)}
        onClick={() => onEditOccurrence(o)}
      >
        <span className="agenda-bar" />
        <span className="agenda-time tnum">{isTimed ? o.displayTime : o.event.kind === "BIRTHDAY" ? <GiftIcon size={16} /> : t.allDay}</span>
        <span className="agenda-main">
          <span className="agenda-title">{o.displayTitle}</span>
          {bits.length > 0 && <span className="agenda-sub">{bits}</span>}
        </span>
      </button>
    );
  };
  const nowLine = (
    <div key="now-line" className="now-line" aria-label={nowText} role="separator">
      <span className="now-dot" />
      <span className="now-time tnum">{nowText}</span>
      <span className="now-bar" />
    </div>
  );
  const timedRows: ReactNode[] = [];
  timed.forEach((o, i) => {
    if (i === nowIndex) timedRows.push(nowLine);
    timedRows.push(row(o, i, true));
  });
  if (nowIndex === timed.length && timed.length > 0) timedRows.push(nowLine);

  return (
    <section className="today-screen" aria-label={t.navToday}>
      <h1 className="visually-hidden">{t.navToday}</h1>
      <div className="today-grid">
        <div className="today-main">
          <div className="today-hero">
            <div className="today-hero-text">
              <div className="today-greeting">{t[greetingKey(now.getHours())]}</div>
              <div className="today-day-num tnum">{now.getDate()}</div>
              <div className="today-date">{formatLongDate(now, lang)}</div>
              <div className="today-summary">{answered ? t.todaySummary(todays.length) : "\u00a0"}</div>
              <div className="today-actions">
                <button type="button" className="btn btn-on-field" onClick={() => onAddEvent(today, false)}>
                  <PlusIcon size={16} />
                  {t.addEvent}
                </button>
                <button type="button" className="btn btn-on-field-secondary" onClick={() => onAddEvent(today, true)}>
                  <GiftIcon size={16} />
                  {t.addBirthday}
                </button>
              </div>
            </div>
            <DayArc now={now} />
          </div>
          <h2 className="section-label">{t.todaySection}</h2>
          {calendarState === "loading" ? (
            waiting(en ? "Loading today's events…" : "Загружаем события на сегодня…")
          ) : calendarState === "failed" ? (
            failed(en ? "Today's events could not be loaded." : "Не удалось загрузить события на сегодня.")
          ) : todays.length === 0 ? (
            <div className="card today-empty">{t.freeDay}</div>
          ) : (
            <div className="agenda-card today-list">
              {allDay.map((o, i) => row(o, i, false))}
              {timedRows}
            </div>
          )}
        </div>
        <div className="today-side">
          <h2 className="section-label">{t.soonBirthdays}</h2>
          {calendarState === "loading" ? (
            waiting(en ? "Loading birthdays…" : "Загружаем дни рождения…")
          ) : calendarState === "failed" ? (
            failed(en ? "Birthdays could not be loaded." : "Не удалось загрузить дни рождения.")
          ) : birthdays.length === 0 ? (
            <div className="card today-empty">{en ? "No birthdays in the next 7 days." : "В ближайшие 7 дней дней рождения нет."}</div>
          ) : (
            <div className="agenda-card today-birthdays">
              {birthdays.map((o, i) => (
                <button key={`${o.event.id}-${i}`} type="button" className="agenda-row" data-tone={toneAttr(o.event)} onClick={() => onEditOccurrence(o)}>
                  <span className="agenda-time">
                    <GiftIcon size={16} />
                  </span>
                  <span className="agenda-main">
                    <span className="agenda-title">{o.displayTitle}</span>
                    <span className="agenda-sub">
                      {formatShortDate(parseDateKey(o.date), lang)}
                      {o.age != null ? ` · ${t.ageYears(o.age)}` : ""}
                    </span>
                  </span>
                </button>
              ))}
            </div>
          )}
          <div className="today-pinned-head">
            <h2 className="section-label">{t.pinnedNotes}</h2>
            <button type="button" className="btn btn-ghost btn-small" onClick={onNewNote}>
              <PlusIcon size={14} />
              {t.newNote}
            </button>
          </div>
          {pinned === null ? (
            pinnedFailed ? (
              failed(en ? "Pinned notes could not be loaded." : "Не удалось загрузить закреплённые заметки.")
            ) : (
              waiting(en ? "Loading pinned notes…" : "Загружаем закреплённые заметки…")
            )
          ) : pinned.length === 0 ? (
            <div className="card today-empty">
              {en ? "Pin important checklists or notes to keep them here." : "Закрепите важные списки или заметки, чтобы они были под рукой."}
            </div>
          ) : (
            <div className="today-pinned">
              {pinned.map((n) => (
                <button key={n.id} type="button" className="note-list-item" data-note-id={n.id} onClick={() => onOpenNote(n.id)}>
                  <div className="note-list-body">
                    <div className="note-list-head">
                      <PinIcon size={14} />
                      <span className="note-list-title">{n.title || t.untitled}</span>
                    </div>
                    {n.preview !== "" && <div className="note-list-preview">{n.preview}</div>}
                    {n.checklistTotal > 0 && (
                      <div className="note-list-meta tnum">
                        {n.checklistDone}/{n.checklistTotal}
                      </div>
                    )}
                  </div>
                </button>
              ))}
            </div>
          )}
        </div>
      </div>
    </section>
  );
}
