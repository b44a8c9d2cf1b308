"""Reads an exported iCalendar file as a calendar program would and prints the first displayed
day of each occurrence in the viewer's zone: "id date HH:MM" (or "id date -" for all-day events).
With --alarms it prints instead "id YYYY-MM-DDTHH:MMZ" for each alarm of each occurrence that
fires within the window (UTC days), an all-day alarm counting from midnight in the viewer's zone
(a trigger is an exact duration, so only a zone without clock changes agrees with Kesa's
all-day reminders, which keep their time of day).

    ics_roundtrip.py FILE VIEWER FROM UNTIL [READER] [--alarms]

READER is one of five independent readings of the file:
- icalendar (the default): events read with python3-icalendar and expanded with dateutil. Every
  zone comes from the file's own VTIMEZONE, never from a database of the reader: dateutil's
  tzical reads the definitions for every year, and icalendar's own reading of them (which knows
  no transition after 2038) must agree for the years before 2038. A timed start is read in its
  zone, so a rule's UNTIL is compared as an instant; a date-only UNTIL beside a timed start is
  read as midnight of that date in the start's zone, as libical, dateutil and
  recurring-ical-events read it.
- recurring: python3-recurring-ical-events, which does its own reading of DTSTART, RRULE,
  EXDATE and the zones on top of icalendar.
- vobject: python3-vobject, with its own parser, zones and recurrence sets.
- libical: libical through its GObject bindings (gir1.2-ical-3.0 and python3-gi), expanding
  each event with its own recurrence and exclusion rules, as the calendar programs built on it do.
- icaljs: ical.js (a development package of the page, run by node through ics_icaljs.mjs
  beside this script), as web calendars read the file.
A reader that refuses the file makes the script fail with its error.

A viewer zone that the file does not define comes from the system database."""
import io
import sys
from datetime import date, datetime, timedelta, timezone
from zoneinfo import ZoneInfo


def icalendar_reader(text, lo, hi):
    """(uid, all_day, starts, triggers) of every event, and the check of each timed start."""
    from dateutil.rrule import rrulestr, rruleset
    from dateutil.tz import tzical
    from icalendar import Calendar

    cal = Calendar.from_ical(text)
    zones, legacy = {}, {}
    for tz in cal.walk("VTIMEZONE"):
        tzid = str(tz["TZID"])
        zones[tzid] = tzical(io.StringIO(tz.to_ical().decode())).get(tzid)
        try:
            legacy[tzid] = tz.to_tz()
        except AssertionError:
            # icalendar cannot build a zone whose definition begins after 2038, where it knows
            # no transition; it is only asked about earlier times.
            legacy[tzid] = None
    events = []
    for ev in cal.walk("VEVENT"):
        uid = str(ev["UID"]).split("@")[0]
        prop = ev["DTSTART"]
        # icalendar reads TZID=UTC as a UTC time and writes it back with a Z.
        raw = prop.to_ical().decode().rstrip("Z")
        tzid = prop.params.get("TZID")
        all_day = "T" not in raw
        first = datetime.strptime(raw, "%Y%m%d" if all_day else "%Y%m%dT%H%M%S")
        zone = None if all_day else zones[tzid]
        first = first.replace(tzinfo=zone)
        if "RRULE" in ev:
            recur = ev["RRULE"]
            until = recur.get("UNTIL", [None])[0]
            if zone is not None and until is not None and getattr(until, "tzinfo", None) is None:
                if not isinstance(until, datetime):
                    until = datetime(until.year, until.month, until.day)
                recur["UNTIL"] = [until.replace(tzinfo=zone).astimezone(timezone.utc)]
            rs = rrulestr(recur.to_ical().decode(), dtstart=first, forceset=True)
        else:
            rs = rruleset()
            rs.rdate(first)
        exdates = ev.get("EXDATE", [])
        if not isinstance(exdates, list):
            exdates = [exdates]
        for ex in exdates:
            for d in ex.dts:
                value = d.dt
                if isinstance(value, datetime):
                    value = value.replace(tzinfo=zone)
                else:
                    value = datetime(value.year, value.month, value.day)
                rs.exdate(value)
        bound = datetime.min.time().replace(tzinfo=zone)
        starts = rs.between(datetime.combine(lo, bound) - timedelta(days=3),
                            datetime.combine(hi, bound) + timedelta(days=3), inc=True)

        def checked(s, uid=uid, tzid=tzid):
            if s.year < 2038:
                if legacy[tzid] is None:
                    sys.exit(f"{uid} {s}: icalendar cannot read zone {tzid}")
                # Where a local time occurs twice the two readers may choose differently.
                naive = s.replace(tzinfo=None)
                other = {legacy[tzid].localize(naive, is_dst=d).astimezone(timezone.utc)
                         for d in (False, True)}
                if s.astimezone(timezone.utc) not in other:
                    sys.exit(f"{uid} {s}: {s.astimezone(timezone.utc)} by tzical, "
                             f"{other} by icalendar")
            return s

        if not all_day:
            starts = [checked(s) for s in starts]
        triggers = [a["TRIGGER"].dt for a in ev.walk("VALARM")]
        events.append((uid, all_day, starts, triggers))
    return events


def recurring_reader(text, lo, hi):
    import recurring_ical_events
    from icalendar import Calendar

    cal = Calendar.from_ical(text)
    by_uid = {}
    for ev in recurring_ical_events.of(cal).between(lo - timedelta(days=3),
                                                    hi + timedelta(days=3)):
        uid = str(ev["UID"]).split("@")[0]
        start = ev["DTSTART"].dt
        all_day = not isinstance(start, datetime)
        triggers = [a["TRIGGER"].dt for a in ev.walk("VALARM")]
        entry = by_uid.setdefault(uid, [uid, all_day, [], triggers])
        entry[2].append(start)
    return [tuple(e) for e in by_uid.values()]


def vobject_reader(text, lo, hi):
    import vobject

    cal = vobject.readOne(text.decode())
    events = []
    for ev in cal.vevent_list:
        uid = ev.uid.value.split("@")[0]
        first = ev.dtstart.value
        all_day = not isinstance(first, datetime)
        rs = ev.getrruleset(addRDate=True)
        if rs is None:
            starts = [first]
        else:
            zone = None if all_day else first.tzinfo
            bound = datetime.min.time().replace(tzinfo=zone)
            starts = rs.between(datetime.combine(lo, bound) - timedelta(days=3),
                                datetime.combine(hi, bound) + timedelta(days=3), inc=True)
            if all_day:
                starts = [s.date() for s in starts]
        triggers = [a.trigger.value for a in getattr(ev, "valarm_list", [])]
        events.append((uid, all_day, starts, triggers))
    return events


def libical_reader(text, lo, hi):
    import gi
    gi.require_version("ICalGLib", "3.0")
    from gi.repository import ICalGLib

    calendar = ICalGLib.Component.new_from_string(text.decode())
    if calendar is None:
        sys.exit("libical cannot read the file")
    utc = ICalGLib.Timezone.get_utc_timezone()
    begin = ICalGLib.Time.new_from_timet_with_zone(
        int(datetime.combine(lo - timedelta(days=3), datetime.min.time(),
                             timezone.utc).timestamp()), False, utc)
    end = ICalGLib.Time.new_from_timet_with_zone(
        int(datetime.combine(hi + timedelta(days=3), datetime.min.time(),
                             timezone.utc).timestamp()), False, utc)
    kind = ICalGLib.ComponentKind
    events = []
    ev = calendar.get_first_component(kind.VEVENT_COMPONENT)
    while ev is not None:
        uid = ev.get_uid().split("@")[0]
        all_day = ev.get_dtstart().is_date()
        seconds = []
        ev.foreach_recurrence(begin, end, lambda _c, span, _d: seconds.append(span.get_start()),
                              None)
        # An all-day occurrence's span starts at midnight UTC of its date.
        starts = [datetime.fromtimestamp(t, timezone.utc) for t in seconds]
        if all_day:
            starts = [s.date() for s in starts]
        triggers = []
        alarm = ev.get_first_component(kind.VALARM_COMPONENT)
        while alarm is not None:
            trigger = alarm.get_first_property(ICalGLib.PropertyKind.TRIGGER_PROPERTY)
            triggers.append(timedelta(seconds=trigger.get_trigger().get_duration().as_int()))
            alarm = ev.get_next_component(kind.VALARM_COMPONENT)
        events.append((uid, all_day, starts, triggers))
        ev = calendar.get_next_component(kind.VEVENT_COMPONENT)
    return events


def icaljs_reader(text, lo, hi, path):
    import json
    import os
    import subprocess

    script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ics_icaljs.mjs")
    done = subprocess.run(["node", script, path, lo.isoformat(), hi.isoformat()],
                          capture_output=True, text=True)
    if done.returncode != 0:
        sys.exit(f"ical.js: {done.stderr.strip()}")
    events = []
    for uid, all_day, starts, triggers in json.loads(done.stdout):
        if all_day:
            starts = [date.fromisoformat(s) for s in starts]
        else:
            starts = [datetime.fromtimestamp(s, timezone.utc) for s in starts]
        events.append((uid, all_day, starts, [timedelta(seconds=t) for t in triggers]))
    return events


READERS = {"icalendar": icalendar_reader, "recurring": recurring_reader,
           "vobject": vobject_reader, "libical": libical_reader, "icaljs": icaljs_reader}


def main():
    args = [a for a in sys.argv[1:] if a != "--alarms"]
    alarms = "--alarms" in sys.argv[1:]
    path, viewer, start, end = args[:4]
    reader = READERS[args[4] if len(args) > 4 else "icalendar"]
    lo, hi = date.fromisoformat(start), date.fromisoformat(end)
    text = open(path, "rb").read()
    events = reader(text, lo, hi, path) if reader is icaljs_reader else reader(text, lo, hi)
    view = ZoneInfo(viewer)
    if reader is icalendar_reader:
        from dateutil.tz import tzical
        from icalendar import Calendar
        for tz in Calendar.from_ical(text).walk("VTIMEZONE"):
            if str(tz["TZID"]) == viewer:
                view = tzical(io.StringIO(tz.to_ical().decode())).get(viewer)
    lo_utc = datetime.combine(lo, datetime.min.time(), timezone.utc)
    hi_utc = datetime.combine(hi, datetime.min.time(), timezone.utc)
    out = []
    for uid, all_day, starts, triggers in events:
        for s in starts:
            if all_day:
                day = s.date() if isinstance(s, datetime) else s
                shown, time = day, "-"
                # A trigger is an exact duration from the start (RFC 5545, 3.3.6).
                begin = datetime.combine(day, datetime.min.time()).replace(
                    tzinfo=view).astimezone(timezone.utc)
            else:
                begin = s.astimezone(timezone.utc)
                local = begin.astimezone(view)
                shown, time = local.date(), local.strftime("%H:%M")
            if not alarms:
                if lo <= shown < hi:
                    out.append(f"{uid} {shown.isoformat()} {time}")
                continue
            for trigger in triggers:
                fire = (begin + trigger).astimezone(timezone.utc)
                if lo_utc <= fire < hi_utc:
                    out.append(f"{uid} {fire.strftime('%Y-%m-%dT%H:%MZ')}")
    print("\n".join(sorted(out)))


main()
