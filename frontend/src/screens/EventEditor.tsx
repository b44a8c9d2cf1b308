// The event and birthday form: new items, one occurrence, following occurrences or a whole
// series, with the custom repeat builder, reminders, tones, delete and restore of dates.

import { useEffect, useMemo, useRef, useState, type FormEvent } from "react";
import { ModalHeader } from "../components/ModalHeader";
import { CheckIcon, GlobeIcon } from "../components/icons";
import { textsFor } from "../i18n/texts";
import { api } from "../lib/api";
import { friendlyError } from "../lib/errors";
import type { CalendarOccurrence, SaveEventInput } from "../lib/types";
import {
  ALL_DAY_DURATIONS,
  CUSTOM,
  REPEAT_PRESETS,
  TIMED_DURATIONS,
  TONES,
  WEEKDAY_CODES,
  buildRepeatRule,
  describeRepeatRule,
  eventTone,
  formatDuration,
  formatReminderOffset,
  pageTimeZone,
  parseRepeatDraft,
  reminderChips,
  timeZoneChoices,
  toggleReminder,
  weekdayNames,
  type RepeatDraft,
  type Tone,
} from "./calendarLogic";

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

type Scope = "single" | "following" | "all";

const numberIn = (text: string, lo: number, hi: number) => {
  const n = Math.trunc(Number(text));
  return Number.isFinite(n) && text.trim() !== "" ? Math.min(hi, Math.max(lo, n)) : lo;
};

export function EventEditor({
  initialDate,
  initialTime,
  initialBirthday,
  birthdayReminderMinutes,
  editingOccurrence: occ,
  lang,
  onClose,
  onSaved,
  onDeletedEvent,
}: EventEditorProps) {
  const t = textsFor(lang);
  const en = lang === "en";
  const E = occ?.event ?? null;
  const birthday = E ? E.kind === "BIRTHDAY" : initialBirthday;
  const replacement = !!occ && occ.parentId != null && occ.parentId !== E?.id;
  const seriesOcc = !!E && !birthday && (!!E.rrule || replacement);
  const seriesId = occ?.parentId ?? E?.id ?? null;
  const seriesStart = occ?.parentDate ?? E?.date ?? initialDate;

  const initialScope: Scope = replacement || (seriesOcc && occ!.originalDate !== seriesStart) ? "single" : "all";
  const sourceRule = E?.rrule ?? occ?.parentRrule ?? (birthday ? "FREQ=YEARLY" : "");
  const isPreset = (rule: string) => REPEAT_PRESETS.includes(rule);
  const pageZone = pageTimeZone();

  const [scope, setScope] = useState<Scope>(initialScope);
  const [dateTouched, setDateTouched] = useState(false);
  const [title, setTitle] = useState(E?.title ?? "");
  const [date, setDate] = useState(seriesOcc ? (initialScope === "all" ? seriesStart : occ!.date) : (E?.date ?? initialDate));
  const [allDay, setAllDay] = useState(birthday || (E ? !E.time : !initialTime));
  const [time, setTime] = useState(E?.time ?? initialTime ?? "10:00");
  const [duration, setDuration] = useState(E?.durationMinutes ?? 60);
  const [zone, setZone] = useState(E?.zone ?? pageZone);
  const [localZone, setLocalZone] = useState(pageZone);
  const [repeatChoice, setRepeatChoice] = useState(sourceRule !== "" && !isPreset(sourceRule) ? CUSTOM : sourceRule);
  const [draft, setDraft] = useState<RepeatDraft>(() => parseRepeatDraft(sourceRule, seriesStart));
  const [location, setLocation] = useState(E?.location ?? "");
  const [notes, setNotes] = useState(E?.notes ?? "");
  const [tone, setTone] = useState<Tone>(E ? eventTone(E) : birthday ? "Heather" : "Evergreen");
  const [birthYear, setBirthYear] = useState(E?.birthYear != null ? String(E.birthYear) : "");
  const [reminders, setReminders] = useState<number[]>(() => {
    if (E) return [...(E.reminderMinutes != null ? [E.reminderMinutes] : []), ...E.additionalReminders];
    if (birthday) return [birthdayReminderMinutes];
    return initialTime ? [15] : [540];
  });
  const [confirmDelete, setConfirmDelete] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const alive = useRef(true);
  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const eventZone = E?.zone ?? null;
  useEffect(() => {
    api.getLocalTimezone().then(
      (z) => {
        if (!alive.current || !z) return;
        setLocalZone(z);
        if (!eventZone) setZone(z);
      },
      () => {},
    );
  }, [eventZone]);

  const rule: string | null = birthday ? "FREQ=YEARLY" : repeatChoice === CUSTOM ? buildRepeatRule(draft, date) : repeatChoice || null;
  const allDayStyle = birthday || allDay;
  const zones = useMemo(() => timeZoneChoices(eventZone, localZone, zone), [eventZone, localZone, zone]);

  const changeScope = (s: Scope) => {
    setScope(s);
    if (!dateTouched && occ) setDate(s === "all" ? seriesStart : occ.date);
  };
  const switchAllDay = (on: boolean) => {
    setAllDay(on);
    if (on) {
      setReminders([540]);
      if (duration < 1440) setDuration(60);
    } else {
      setReminders([15]);
    }
  };

  const fail = (e: unknown) => alive.current && setError(friendlyError(e, lang));
  const runBusy = async (action: () => Promise<void>) => {
    setBusy(true);
    setError(null);
    try {
      await action();
    } catch (e) {
      fail(e);
    } finally {
      if (alive.current) setBusy(false);
    }
  };

  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (title.trim() === "" || busy) return;
    const timed = !birthday && !allDay;
    const input: SaveEventInput = {
      existingId: seriesOcc && scope === "all" ? seriesId : (E?.id ?? null),
      title: title.trim(),
      date,
      time: timed ? time : null,
      zone: timed ? zone || localZone || "UTC" : null,
      durationMinutes: Number.isFinite(duration) && duration !== 0 ? duration : 60,
      rrule: rule,
      birthday,
      birthYear: birthday && birthYear.trim() !== "" ? Number(birthYear) : null,
      reminders,
      location: birthday ? null : location.trim() || null,
      notes: notes.trim() || null,
      colorTone: birthday ? null : tone,
    };
    void runBusy(async () => {
      if (seriesOcc && scope === "single") {
        await api.editOccurrence(seriesId!, occ!.originalDate, { ...input, existingId: null, rrule: null });
      } else if (seriesOcc && scope === "following") {
        await api.editFollowing(seriesId!, occ!.originalDate, { ...input, existingId: null });
      } else {
        await api.upsertEvent(input);
      }
      if (alive.current) onSaved();
    });
  };

  const deleteAll = () =>
    runBusy(async () => {
      const id = seriesId ?? E!.id;
      await api.deleteEvent(id);
      if (alive.current) onDeletedEvent(id);
    });
  const cancelOne = () =>
    runBusy(async () => {
      await api.cancelOccurrence(seriesId!, occ!.originalDate);
      if (alive.current) onSaved();
    });
  const cancelFollowing = () =>
    runBusy(async () => {
      await api.cancelFollowing(seriesId!, occ!.originalDate);
      if (alive.current) onSaved();
    });
  const restoreDates = () =>
    runBusy(async () => {
      await api.restoreEventExceptions(seriesId!);
      if (alive.current) onSaved(t.restoreExceptionsDone);
    });

  const durations = allDay ? ALL_DAY_DURATIONS : TIMED_DURATIONS;
  const durationLabel = (m: number) => (allDay && m === 60 ? (en ? "1 day" : "1 день") : formatDuration(m, lang));
  const durationValue = durations.includes(duration) ? duration : 60;
  const names = weekdayNames(lang);
  const heading = birthday ? t.addBirthday : t.addEvent;
  const presetLabel: Record<string, string> = {
    "": t.repeatNone,
    "FREQ=DAILY": t.repeatDaily,
    "FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR": t.repeatWeekdays,
    "FREQ=WEEKLY": t.repeatWeekly,
    "FREQ=MONTHLY": t.repeatMonthly,
    "FREQ=YEARLY": t.repeatYearly,
  };
  const chip = (active: boolean, label: string, onClick: () => void, key?: string) => (
    <button key={key ?? label} type="button" className={`chip${active ? " active" : ""}`} aria-pressed={active} onClick={onClick}>
      {label}
    </button>
  );

  return (
    <div className="scrim" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <form className="modal-panel event-editor" role="dialog" aria-modal="true" aria-label={heading} style={{ maxWidth: 560 }} onSubmit={submit}>
        <ModalHeader title={heading} closeLabel={t.close} onClose={onClose} />
        {error && (
          <div className="inline-msg error" role="alert">
            {error}
          </div>
        )}
        {seriesOcc && (
          <div className="editor-field">
            <span className="editor-label">{t.editScopeLabel}</span>
            <div className="chip-row scope-chips">
              {chip(scope === "single", t.scopeThisOnly, () => changeScope("single"))}
              {chip(scope === "following", t.scopeThisAndFollowing, () => changeScope("following"))}
              {chip(scope === "all", t.scopeAllOccurrences, () => changeScope("all"))}
            </div>
          </div>
        )}
        <label className="editor-field">
          <span className="editor-label">{birthday ? t.birthdayName : t.eventTitle}</span>
          <input className="input" required autoFocus value={title} onChange={(e) => setTitle(e.target.value)} />
        </label>
        <div className="editor-line">
          <label className="editor-field">
            <span className="editor-label">{t.dateLabel}</span>
            <input
              className="input"
              type="date"
              required
              value={date}
              onChange={(e) => {
                setDate(e.target.value);
                setDateTouched(true);
              }}
            />
          </label>
          {birthday ? (
            <label className="editor-field">
              <span className="editor-label">{t.birthYearLabel}</span>
              <input className="input" type="number" min={1900} max={2100} step={1} placeholder="1995" value={birthYear} onChange={(e) => setBirthYear(e.target.value)} />
            </label>
          ) : (
            <label className="editor-switch">
              <input type="checkbox" checked={allDay} onChange={(e) => switchAllDay(e.target.checked)} />
              <span>{t.allDay}</span>
            </label>
          )}
        </div>
        {!birthday && (
          <div className="editor-line">
            {!allDay && (
              <label className="editor-field">
                <span className="editor-label">{t.timeLabel}</span>
                <input className="input" type="time" required value={time} onChange={(e) => setTime(e.target.value)} />
              </label>
            )}
            <label className="editor-field">
              <span className="editor-label">{t.durationLabel}</span>
              <select className="select" value={durationValue} onChange={(e) => setDuration(Number(e.target.value))}>
                {durations.map((m) => (
                  <option key={m} value={m}>
                    {durationLabel(m)}
                  </option>
                ))}
              </select>
            </label>
          </div>
        )}
        {!birthday && !allDay && (
          <label className="editor-field">
            <span className="editor-label label-with-icon">
              <GlobeIcon size={14} />
              {t.timezoneLabel}
            </span>
            <select className="select" value={zone} onChange={(e) => setZone(e.target.value)}>
              {zones.map((z) => (
                <option key={z} value={z}>
                  {z}
                  {z === eventZone && z !== localZone ? ` (${t.timezoneKeepOriginal})` : ""}
                  {z === localZone ? ` (${t.timezoneLocal})` : ""}
                </option>
              ))}
            </select>
          </label>
        )}
        {!birthday && scope !== "single" && (
          <div className="editor-field repeat-area">
            <label className="editor-field">
              <span className="editor-label">{t.repeatLabel}</span>
              <select
                className="select"
                value={repeatChoice}
                onChange={(e) => {
                  const v = e.target.value;
                  if (v === CUSTOM) setDraft(parseRepeatDraft(rule ?? "", date));
                  setRepeatChoice(v);
                }}
              >
                {REPEAT_PRESETS.map((p) => (
                  <option key={p} value={p}>
                    {presetLabel[p]}
                  </option>
                ))}
                <option value={CUSTOM}>{t.repeatCustom}</option>
              </select>
            </label>
            {repeatChoice === CUSTOM && (
              <div className="rrule-custom-box">
                <div className="editor-line">
                  <label className="editor-field">
                    <span className="editor-label">{t.repeatFreqLabel}</span>
                    <select className="select" value={draft.freq} onChange={(e) => setDraft({ ...draft, freq: e.target.value as RepeatDraft["freq"] })}>
                      <option value="DAILY">{t.repeatFreqDaily}</option>
                      <option value="WEEKLY">{t.repeatFreqWeekly}</option>
                      <option value="MONTHLY">{t.repeatFreqMonthly}</option>
                      <option value="YEARLY">{t.repeatFreqYearly}</option>
                    </select>
                  </label>
                  <label className="editor-field">
                    <span className="editor-label">{t.repeatEveryLabel}</span>
                    <input className="input" type="number" min={1} max={99} value={draft.interval} onChange={(e) => setDraft({ ...draft, interval: numberIn(e.target.value, 1, 99) })} />
                  </label>
                </div>
                {draft.freq === "WEEKLY" && (
                  <div className="editor-field">
                    <span className="editor-label">{t.repeatDaysLabel}</span>
                    <div className="chip-row weekday-chips">
                      {WEEKDAY_CODES.map((code, i) =>
                        chip(
                          draft.byday.includes(code),
                          names[i],
                          () => {
                            const has = draft.byday.includes(code);
                            if (has && draft.byday.length === 1) return;
                            setDraft({ ...draft, byday: has ? draft.byday.filter((c) => c !== code) : [...draft.byday, code] });
                          },
                          code,
                        ),
                      )}
                    </div>
                  </div>
                )}
                {draft.freq === "MONTHLY" && (
                  <div className="chip-row">
                    {chip(draft.monthlyMode === "day", t.repeatMonthlyModeDay, () => setDraft({ ...draft, monthlyMode: "day" }))}
                    {chip(draft.monthlyMode === "nth", t.repeatMonthlyModeNth, () => setDraft({ ...draft, monthlyMode: "nth" }))}
                  </div>
                )}
                <div className="editor-field">
                  <span className="editor-label">{t.repeatEndsLabel}</span>
                  <div className="chip-row ends-row">
                    {chip(draft.endMode === "never", t.repeatEndsNever, () => setDraft({ ...draft, endMode: "never" }))}
                    {chip(draft.endMode === "count", t.repeatEndsCount, () => setDraft({ ...draft, endMode: "count" }))}
                    {chip(draft.endMode === "until", t.repeatEndsUntil, () => setDraft({ ...draft, endMode: "until" }))}
                    {draft.endMode === "count" && (
                      <span className="label-with-icon">
                        <input className="input count-field" type="number" min={1} max={999} aria-label={t.repeatEndsCount} value={draft.count} onChange={(e) => setDraft({ ...draft, count: numberIn(e.target.value, 1, 999) })} />
                        {t.repeatEndsCountSuffix}
                      </span>
                    )}
                    {draft.endMode === "until" && (
                      <input className="input until-field" type="date" aria-label={t.repeatEndsUntil} value={draft.until} onChange={(e) => setDraft({ ...draft, until: e.target.value })} />
                    )}
                  </div>
                </div>
                <div className="rrule-description muted">{describeRepeatRule(rule, lang)}</div>
              </div>
            )}
            {E && E.exceptions.length > 0 && (
              <button type="button" className="btn btn-ghost btn-small" disabled={busy} onClick={() => void restoreDates()}>
                {t.restoreExceptions} ({E.exceptions.length})
              </button>
            )}
          </div>
        )}
        {!birthday && (
          <label className="editor-field">
            <span className="editor-label">{t.locationLabel}</span>
            <input className="input" maxLength={240} placeholder={t.locationPlaceholder} value={location} onChange={(e) => setLocation(e.target.value)} />
          </label>
        )}
        <label className="editor-field">
          <span className="editor-label">{t.notesLabel}</span>
          <textarea className="textarea" rows={2} maxLength={4000} placeholder={t.notesPlaceholder} value={notes} onChange={(e) => setNotes(e.target.value)} />
        </label>
        {!birthday && (
          <div className="editor-field">
            <span className="editor-label">{t.colorLabel}</span>
            <div className="chip-row tone-row">
              {TONES.map((tn) => {
                const label = t[`tone${tn}` as "toneEvergreen"];
                return (
                  <button
                    key={tn}
                    type="button"
                    className={`tone-swatch${tone === tn ? " selected" : ""}`}
                    data-tone={tn.toLowerCase()}
                    aria-label={label}
                    title={label}
                    aria-pressed={tone === tn}
                    onClick={() => setTone(tn)}
                  >
                    {tone === tn && <CheckIcon size={14} />}
                  </button>
                );
              })}
            </div>
          </div>
        )}
        <div className="editor-field">
          <span className="editor-label">{t.remindersLabel}</span>
          <div className="chip-row reminder-chips">
            {reminderChips(reminders, allDayStyle).map((o) =>
              chip(reminders.includes(o), formatReminderOffset(o, allDayStyle, lang), () => setReminders(toggleReminder(reminders, o)), String(o)),
            )}
          </div>
        </div>
        {confirmDelete && (
          <div className="delete-confirm card">
            <strong>{t.deleteEventTitle}</strong>
            <div className="chip-row">
              {seriesOcc ? (
                <>
                  <button type="button" className="btn btn-danger-ghost btn-small" disabled={busy} onClick={() => void cancelOne()}>
                    {t.deleteSingleOccurrence}
                  </button>
                  <button type="button" className="btn btn-danger-ghost btn-small" disabled={busy} onClick={() => void cancelFollowing()}>
                    {t.deleteFollowingOccurrences}
                  </button>
                  <button type="button" className="btn btn-danger btn-small" disabled={busy} onClick={() => void deleteAll()}>
                    {t.deleteAllOccurrences}
                  </button>
                </>
              ) : (
                <button type="button" className="btn btn-danger btn-small" disabled={busy} onClick={() => void deleteAll()}>
                  {t.delete}
                </button>
              )}
              <button type="button" className="btn btn-ghost btn-small" onClick={() => setConfirmDelete(false)}>
                {t.cancel}
              </button>
            </div>
          </div>
        )}
        <div className="modal-actions editor-actions">
          {E && (
            <button type="button" className="btn btn-danger-ghost" onClick={() => setConfirmDelete(true)}>
              {t.delete}
            </button>
          )}
          <span className="toolbar-spacer" />
          <button type="button" className="btn btn-ghost" onClick={onClose}>
            {t.cancel}
          </button>
          <button type="submit" className="btn btn-primary" disabled={busy || title.trim() === ""}>
            {t.save}
          </button>
        </div>
      </form>
    </div>
  );
}
