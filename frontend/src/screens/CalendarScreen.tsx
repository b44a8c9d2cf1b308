// The calendar page: month, week, day and agenda views over the native range expansion, with
// search, keyboard navigation and drag and drop.

import { useEffect, useMemo, useRef, useState, type DragEvent, type ReactNode } from "react";
import { ChevronLeftIcon, ChevronRightIcon, CloseIcon, GiftIcon, MapPinIcon, PlusIcon, RepeatIcon, SearchIcon } from "../components/icons";
import { formatLongDate, formatMonthTitle, formatShortDate, formatWeekRange } from "../i18n/format";
import { textsFor } from "../i18n/texts";
import { api } from "../lib/api";
import { addDays, parseDateKey, toDateKey } from "../lib/dates";
import type { CalendarEvent, CalendarOccurrence } from "../lib/types";
import {
  blockSpan,
  byDay,
  describeRepeatRule,
  dropInput,
  formatDuration,
  hourLabel,
  isSeriesPart,
  layoutOverlapColumns,
  monthGridStart,
  navigate,
  occurrenceOfEvent,
  pageTimeZone,
  toneAttr,
  viewRange,
  weekStartOf,
  weekdayNames,
  type CalendarView,
} from "./calendarLogic";

export interface CalendarScreenProps {
  lang: string;
  refreshTick: number;
  initialDate: string | null;
  onAddEvent: (date: string, birthday: boolean, time?: string | null) => void;
  onEditOccurrence: (occurrence: CalendarOccurrence) => void;
  onLibraryMutated: () => void;
}

const HOUR_PX = 60;
// An hour's label stands centred on its line; the morning scroll leaves room for all of it.
const HOUR_LABEL_ROOM_PX = 12;
const VIEWS: CalendarView[] = ["month", "week", "day", "agenda"];

export function CalendarScreen({ lang, refreshTick, initialDate, onAddEvent, onEditOccurrence, onLibraryMutated }: CalendarScreenProps) {
  const t = textsFor(lang);
  const en = lang === "en";
  const [now, setNow] = useState(() => new Date());
  const today = toDateKey(now);
  const [view, setView] = useState<CalendarView>("month");
  const [selected, setSelected] = useState(initialDate ?? today);
  const [shown, setShown] = useState(() => {
    const d = parseDateKey(initialDate ?? today);
    return { year: d.getFullYear(), month: d.getMonth() + 1 };
  });
  const [occurrences, setOccurrences] = useState<CalendarOccurrence[]>([]);
  const [search, setSearch] = useState("");
  const [results, setResults] = useState<CalendarEvent[]>([]);
  const [searchFocused, setSearchFocused] = useState(false);
  const [dropKey, setDropKey] = useState<string | null>(null);
  const dragged = useRef<CalendarOccurrence | null>(null);
  const searchRef = useRef<HTMLInputElement>(null);
  const gridRef = useRef<HTMLDivElement>(null);
  const blurTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  const select = (key: string) => {
    setSelected(key);
    const d = parseDateKey(key);
    setShown({ year: d.getFullYear(), month: d.getMonth() + 1 });
  };

  useEffect(() => {
    const timer = setInterval(() => setNow(new Date()), 60_000);
    return () => clearInterval(timer);
  }, []);
  useEffect(() => {
    if (initialDate) select(initialDate);
  }, [initialDate]);

  const [from, until] = viewRange(view, selected, shown.year, shown.month);
  const rangeSeq = useRef(0);
  useEffect(() => {
    const seq = ++rangeSeq.current;
    api.expandCalendarRange(from, until).then(
      (list) => seq === rangeSeq.current && setOccurrences(list),
      () => {},
    );
  }, [from, until, refreshTick]);

  const searchSeq = useRef(0);
  useEffect(() => {
    const q = search.trim();
    const seq = ++searchSeq.current;
    if (q === "") {
      setResults([]);
      return;
    }
    const timer = setTimeout(() => {
      api.searchEvents(q).then(
        (list) => seq === searchSeq.current && setResults(list),
        () => {},
      );
    }, 140);
    return () => clearTimeout(timer);
  }, [search, refreshTick]);
  useEffect(() => () => {
    if (blurTimer.current) clearTimeout(blurTimer.current);
  }, []);

  const step = (s: number) => select(navigate(view, selected, shown.year, shown.month, s, today));
  const goToday = () => select(today);

  // Keys, read through a ref so the one listener sees the current state.
  const keyActions = useRef({ step, goToday, setView });
  keyActions.current = { step, goToday, setView };
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (document.querySelector(".scrim")) return;
      if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === "f") {
        e.preventDefault();
        searchRef.current?.focus();
        return;
      }
      const target = e.target as HTMLElement | null;
      const tag = target?.tagName;
      if (tag === "INPUT" || tag === "TEXTAREA" || tag === "SELECT" || target?.isContentEditable) return;
      if (e.ctrlKey || e.metaKey || e.altKey) return;
      const a = keyActions.current;
      const key = e.key.length === 1 ? e.key.toLowerCase() : e.key;
      const views: Record<string, CalendarView> = { m: "month", w: "week", d: "day", a: "agenda" };
      if (key === "ArrowLeft") a.step(-1);
      else if (key === "ArrowRight") a.step(1);
      else if (key === "t") a.goToday();
      else if (Object.prototype.hasOwnProperty.call(views, key)) a.setView(views[key]);
      else return;
      e.preventDefault();
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  useEffect(() => {
    if ((view === "week" || view === "day") && gridRef.current) {
      const hour = Math.max(0, Math.min(8, new Date().getHours() - 1));
      gridRef.current.scrollTop = Math.max(0, hour * HOUR_PX - HOUR_LABEL_ROOM_PX);
    }
  }, [view]);

  const days = useMemo(() => byDay(occurrences), [occurrences]);
  const dayList = (key: string) => days.get(key) ?? [];

  // Drag and drop.
  const dragProps = (o: CalendarOccurrence) =>
    o.event.kind === "BIRTHDAY"
      ? {}
      : {
          draggable: true,
          onDragStart: (e: DragEvent) => {
            dragged.current = o;
            e.dataTransfer.setData("text/plain", o.event.id);
            e.dataTransfer.effectAllowed = "move";
          },
          onDragEnd: () => {
            dragged.current = null;
            setDropKey(null);
          },
        };
  const dropProps = (key: string, date: string, slotTime: string | null) => ({
    onDragOver: (e: DragEvent) => {
      if (!dragged.current) return;
      e.preventDefault();
      e.dataTransfer.dropEffect = "move";
      if (dropKey !== key) setDropKey(key);
    },
    onDragLeave: () => setDropKey((k) => (k === key ? null : k)),
    onDrop: (e: DragEvent) => {
      e.preventDefault();
      setDropKey(null);
      const o = dragged.current;
      dragged.current = null;
      if (!o || o.event.kind === "BIRTHDAY") return;
      void drop(o, date, slotTime);
    },
  });
  const drop = async (o: CalendarOccurrence, date: string, slotTime: string | null) => {
    let zone = pageTimeZone();
    try {
      zone = (await api.getLocalTimezone()) || zone;
    } catch {
      // the page's own zone stands in
    }
    const input = dropInput(o, date, slotTime, zone);
    if (!input) return;
    try {
      if (isSeriesPart(o)) await api.editOccurrence(o.parentId ?? o.event.id, o.originalDate, input);
      else await api.upsertEvent(input);
      onLibraryMutated();
    } catch {
      // a failed move leaves the event where it was
    }
  };

  const pill = (o: CalendarOccurrence, key: string, withTime = true) => (
    <button
      key={key}
      type="button"
      className="cal-pill"
      data-tone={toneAttr(o.event)}
      title={o.displayTitle}
      onClick={(e) => {
        e.stopPropagation();
        setSelected(o.date);
        onEditOccurrence(o);
      }}
      {...dragProps(o)}
    >
      {o.event.kind === "BIRTHDAY" ? <GiftIcon size={12} /> : withTime && o.displayTime ? <span className="tnum">{o.displayTime}</span> : null}
      <span className="cal-pill-title">
        {o.displayTitle}
        {o.spanTotalDays > 1 ? ` (${o.spanDayIndex}/${o.spanTotalDays})` : ""}
      </span>
    </button>
  );

  const detailRow = (o: CalendarOccurrence, i: number, agenda: boolean) => {
    const birthday = o.event.kind === "BIRTHDAY";
    const bits: ReactNode[] = [];
    if (!agenda && birthday && o.age != null) bits.push(<span key="age">{t.ageYears(o.age)}</span>);
    if (o.displayTime) bits.push(<span key="dur">{formatDuration(o.event.durationMinutes, lang)}</span>);
    if (o.spanTotalDays > 1) bits.push(<span key="span">{t.daySpan(o.spanDayIndex, o.spanTotalDays)}</span>);
    if (agenda && o.event.location)
      bits.push(
        <span key="loc" className="label-with-icon">
          <MapPinIcon size={12} />
          {o.event.location}
        </span>,
      );
    if (o.event.rrule && !birthday)
      bits.push(
        <span key="rep" className="label-with-icon">
          <RepeatIcon size={12} />
          {describeRepeatRule(o.event.rrule, lang)}
        </span>,
      );
    return (
      <button key={`${o.event.id}-${o.date}-${i}`} type="button" className="agenda-row" data-tone={toneAttr(o.event)} onClick={() => onEditOccurrence(o)}>
        <span className="agenda-bar" />
        <span className="agenda-time tnum">{birthday ? <GiftIcon size={16} /> : (o.displayTime ?? t.allDay)}</span>
        <span className="agenda-main">
          <span className="agenda-title">{o.displayTitle}</span>
          {bits.length > 0 && <span className="agenda-sub">{bits}</span>}
          {!agenda && o.event.location && (
            <span className="agenda-sub one-line label-with-icon">
              <MapPinIcon size={12} />
              {o.event.location}
            </span>
          )}
          {!agenda && o.event.notes && <span className="agenda-sub one-line">{o.event.notes}</span>}
        </span>
      </button>
    );
  };

  const inspector = (
    <aside className="cal-inspector">
      <h2 className="cal-inspector-title">{formatLongDate(parseDateKey(selected), lang)}</h2>
      {dayList(selected).length === 0 ? (
        <div className="card cal-empty">
          <p>{t.nothingPlanned}</p>
          <p className="muted">{t.calendarDragHint}</p>
        </div>
      ) : (
        <div className="agenda-card">{dayList(selected).map((o, i) => detailRow(o, i, false))}</div>
      )}
    </aside>
  );

  const names = weekdayNames(lang);
  let board: ReactNode;
  if (view === "month") {
    const first = monthGridStart(shown.year, shown.month);
    const cells = Array.from({ length: 42 }, (_, i) => addDays(first, i));
    board = (
      <div className="cal-month-split">
        <div className="cal-month-board">
          <div className="cal-weekdays">
            {names.map((n) => (
              <span key={n}>{n}</span>
            ))}
          </div>
          <div className="cal-month-cells">
            {cells.map((d) => {
              const key = toDateKey(d);
              const list = dayList(key);
              const cls = ["cal-day-cell"];
              if (d.getMonth() + 1 !== shown.month) cls.push("muted");
              if (key === today) cls.push("today");
              if (key === selected) cls.push("selected");
              if (dropKey === `m-${key}`) cls.push("drop-target");
              return (
                <div
                  key={key}
                  className={cls.join(" ")}
                  data-date={key}
                  onClick={() => (d.getMonth() + 1 !== shown.month ? select(key) : setSelected(key))}
                  onDoubleClick={() => onAddEvent(key, false)}
                  {...dropProps(`m-${key}`, key, null)}
                >
                  <span className="cal-day-num tnum">{d.getDate()}</span>
                  {list.slice(0, 3).map((o, i) => pill(o, `${o.event.id}-${i}`))}
                  {list.length > 3 && <span className="cal-more">{t.moreEvents(list.length - 3)}</span>}
                </div>
              );
            })}
          </div>
        </div>
        {inspector}
      </div>
    );
  } else if (view === "week" || view === "day") {
    const start = view === "week" ? weekStartOf(parseDateKey(selected)) : parseDateKey(selected);
    const shownDays = Array.from({ length: view === "week" ? 7 : 1 }, (_, i) => toDateKey(addDays(start, i)));
    const columns = { gridTemplateColumns: `56px repeat(${shownDays.length}, minmax(0, 1fr))` };
    const anyAllDay = shownDays.some((k) => dayList(k).some((o) => !o.displayTime));
    const nowMinutes = now.getHours() * 60 + now.getMinutes();
    const timeline = (
      <div className="cal-timeline-card card">
        <div className="cal-timeline-head" style={columns}>
          <span />
          {shownDays.map((k) => {
            const d = parseDateKey(k);
            return (
              <button
                key={k}
                type="button"
                className={`cal-col-head${k === today ? " today" : ""}${k === selected ? " selected" : ""}`}
                onClick={() => setSelected(k)}
                onDoubleClick={() => {
                  setSelected(k);
                  setView("day");
                }}
              >
                <span>{names[(d.getDay() + 6) % 7].toUpperCase()}</span>
                <span className="cal-col-num tnum">{d.getDate()}</span>
              </button>
            );
          })}
        </div>
        {anyAllDay && (
          <div className="cal-allday-row" style={columns}>
            <span className="cal-gutter-label">{t.allDay}</span>
            {shownDays.map((k) => (
              <div key={k} className={`cal-allday-cell${dropKey === `a-${k}` ? " drop-target" : ""}`} {...dropProps(`a-${k}`, k, null)}>
                {dayList(k)
                  .filter((o) => !o.displayTime)
                  .map((o, i) => pill(o, `${o.event.id}-${i}`, false))}
              </div>
            ))}
          </div>
        )}
        <div className="cal-grid-scroll" ref={gridRef}>
          <div className="cal-hours-grid" style={columns}>
            <div className="cal-gutter">
              {Array.from({ length: 23 }, (_, i) => i + 1).map((h) => (
                <span key={h} className="cal-hour-label tnum" style={{ top: h * HOUR_PX }}>
                  {hourLabel(h)}
                </span>
              ))}
            </div>
            {shownDays.map((k) => {
              const timed = dayList(k).filter((o) => o.displayTime);
              const laid = layoutOverlapColumns(timed.map((o) => ({ ...blockSpan(o), o })));
              return (
                <div key={k} className="cal-day-col" data-date={k}>
                  {Array.from({ length: 24 }, (_, h) => (
                    <div
                      key={h}
                      className={`cal-hour-slot${dropKey === `s-${k}-${h}` ? " drop-target" : ""}`}
                      data-hour={hourLabel(h)}
                      onClick={() => onAddEvent(k, false, hourLabel(h))}
                      {...dropProps(`s-${k}-${h}`, k, hourLabel(h))}
                    />
                  ))}
                  {k === today && <div className="cal-now-line" style={{ top: nowMinutes }} />}
                  {laid.map(({ item, column, columns: count }, i) => {
                    const length = item.end - item.start;
                    const height = Math.max(24, length - 2);
                    const o = item.o;
                    return (
                      <button
                        key={`${o.event.id}-${i}`}
                        type="button"
                        className={`cal-time-block${height < 44 ? " compact" : ""}`}
                        data-tone={toneAttr(o.event)}
                        style={{ top: item.start, height, left: `calc(${(column * 100) / count}% + 2px)`, width: `calc(${100 / count}% - 4px)` }}
                        title={o.displayTitle}
                        onClick={(e) => {
                          e.stopPropagation();
                          onEditOccurrence(o);
                        }}
                        {...dragProps(o)}
                      >
                        <span className="tnum">{o.displayTime}</span>
                        <span className="cal-block-title">{o.displayTitle}</span>
                        {height >= 56 && o.event.location && <span className="cal-block-loc">{o.event.location}</span>}
                      </button>
                    );
                  })}
                </div>
              );
            })}
          </div>
        </div>
      </div>
    );
    board =
      view === "day" ? (
        <div className="cal-day-split">
          {timeline}
          {inspector}
        </div>
      ) : (
        timeline
      );
  } else {
    const dates = [...days.keys()].filter((k) => k >= from && k < until).sort();
    board = (
      <div className="cal-agenda-scroll">
        {dates.length === 0 ? (
          <div className="card cal-empty">
            <p>{t.nothingPlanned}</p>
          </div>
        ) : (
          dates.map((k) => (
            <section key={k} className="cal-agenda-day">
              <h3 className={`cal-agenda-heading${k === today ? " today" : ""}`}>{formatLongDate(parseDateKey(k), lang)}</h3>
              <div className="agenda-card">{dayList(k).map((o, i) => detailRow(o, i, true))}</div>
            </section>
          ))
        )}
      </div>
    );
  }

  let title: string;
  if (view === "week") {
    const mon = weekStartOf(parseDateKey(selected));
    title = formatWeekRange(mon, addDays(mon, 6), lang);
  } else if (view === "day") title = formatLongDate(parseDateKey(selected), lang);
  else title = formatMonthTitle(shown.year, shown.month, lang);

  const viewLabel: Record<CalendarView, string> = {
    month: t.calendarViewMonth,
    week: t.calendarViewWeek,
    day: t.calendarViewDay,
    agenda: t.calendarViewAgenda,
  };
  const popoverShown = searchFocused && search.trim() !== "";

  return (
    <section className="calendar-screen" aria-label={t.navCalendar}>
      <h1 className="visually-hidden">{t.navCalendar}</h1>
      <div className="cal-toolbar">
        <h2 className="page-title cal-title">{title}</h2>
        <button type="button" className="btn btn-ghost" onClick={goToday}>
          {t.todayBtn}
        </button>
        <button type="button" className="icon-btn" aria-label={en ? "Previous" : "Назад"} title={en ? "Previous" : "Назад"} onClick={() => step(-1)}>
          <ChevronLeftIcon size={18} />
        </button>
        <button type="button" className="icon-btn" aria-label={en ? "Next" : "Вперёд"} title={en ? "Next" : "Вперёд"} onClick={() => step(1)}>
          <ChevronRightIcon size={18} />
        </button>
        <span className="toolbar-spacer" />
        <div className="chip-row" role="group" aria-label="Calendar view">
          {VIEWS.map((v) => (
            <button key={v} type="button" className={`chip${view === v ? " active" : ""}`} aria-pressed={view === v} onClick={() => setView(v)}>
              {viewLabel[v]}
            </button>
          ))}
        </div>
        <div className="search-field cal-search">
          <SearchIcon size={16} />
          <input
            ref={searchRef}
            className="input"
            placeholder={t.calendarSearchPlaceholder}
            aria-label={t.calendarSearchPlaceholder}
            value={search}
            onChange={(e) => setSearch(e.target.value)}
            onFocus={() => {
              if (blurTimer.current) clearTimeout(blurTimer.current);
              setSearchFocused(true);
            }}
            onBlur={() => {
              blurTimer.current = setTimeout(() => setSearchFocused(false), 180);
            }}
          />
          {search !== "" && (
            <button type="button" className="icon-btn" aria-label={t.close} title={t.close} onClick={() => setSearch("")}>
              <CloseIcon size={14} />
            </button>
          )}
          {popoverShown && (
            <div className="cal-search-popover card" role="listbox">
              {results.length === 0 ? (
                <div className="muted cal-search-empty">{t.calendarSearchEmpty}</div>
              ) : (
                results.map((ev) => (
                  <button
                    key={ev.id}
                    type="button"
                    className="cal-search-row"
                    data-tone={toneAttr(ev)}
                    onMouseDown={(e) => e.preventDefault()}
                    onClick={() => {
                      setSearchFocused(false);
                      setSearch("");
                      select(ev.date);
                      onEditOccurrence(occurrenceOfEvent(ev));
                    }}
                  >
                    <span className="cal-dot" />
                    <span className="agenda-main">
                      <span className="agenda-title">{ev.title}</span>
                      <span className="agenda-sub">
                        {formatShortDate(parseDateKey(ev.date), lang)}
                        {ev.time ? ` · ${ev.time}` : ""}
                        {ev.location ? ` · ${ev.location}` : ""}
                      </span>
                    </span>
                  </button>
                ))
              )}
            </div>
          )}
        </div>
        <button type="button" className="btn btn-primary" onClick={() => onAddEvent(selected, false)}>
          <PlusIcon size={16} />
          {t.addEvent}
        </button>
        <button type="button" className="icon-btn" aria-label={t.addBirthday} title={t.addBirthday} onClick={() => onAddEvent(selected, true)}>
          <GiftIcon size={18} />
        </button>
      </div>
      {board}
    </section>
  );
}

