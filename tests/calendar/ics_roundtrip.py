"""Reads an exported iCalendar file as a calendar program would and prints the first displayed
day of each occurrence in the viewer's zone: "id date HH:MM" (or "id date -" for all-day events).

Events are read with python3-icalendar and expanded with dateutil. Every zone comes from the
file's own VTIMEZONE, never from a database of the reader: dateutil's tzical reads the
definitions for every year, and icalendar's own reading of them (which knows no transition
after 2038) must agree for the years before 2038. A viewer zone that the file does not define
comes from the system database.

A timed start is read in its zone, so a rule's UNTIL is compared as an instant; a date-only
UNTIL beside a timed start is read as midnight of that date in the start's zone, as libical,
dateutil and recurring-ical-events read it."""
import io
import sys
from datetime import date, datetime, timedelta, timezone
from zoneinfo import ZoneInfo

from dateutil.rrule import rrulestr
from dateutil.tz import tzical
from icalendar import Calendar


def main():
    path, viewer, start, end = sys.argv[1:5]
    lo, hi = date.fromisoformat(start), date.fromisoformat(end)
    cal = Calendar.from_ical(open(path, "rb").read())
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
    view = zones.get(viewer) or ZoneInfo(viewer)
    out = []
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
            rule = recur.to_ical().decode()
            rs = rrulestr(rule, dtstart=first, forceset=True)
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
        else:
            starts = [first]
        for s in starts:
            if all_day:
                shown, time = s.date(), "-"
            else:
                instant = s.astimezone(timezone.utc)
                if s.year < 2038:
                    if legacy[tzid] is None:
                        sys.exit(f"{uid} {s}: icalendar cannot read zone {tzid}")
                    # Where a local time occurs twice the two readers may choose differently.
                    naive = s.replace(tzinfo=None)
                    other = {legacy[tzid].localize(naive, is_dst=d).astimezone(timezone.utc)
                             for d in (False, True)}
                    if instant not in other:
                        sys.exit(f"{uid} {s}: {instant} by tzical, {other} by icalendar")
                local = instant.astimezone(view)
                shown, time = local.date(), local.strftime("%H:%M")
            if lo <= shown < hi:
                out.append(f"{uid} {shown.isoformat()} {time}")
    print("\n".join(sorted(out)))


main()
