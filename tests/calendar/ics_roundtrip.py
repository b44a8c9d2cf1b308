"""Reads an exported iCalendar file with python3-icalendar, builds each zone from the file's own
VTIMEZONE, expands every event with dateutil, and prints the first displayed day of each
occurrence in the viewer's zone: "id date HH:MM" (or "id date -" for all-day events)."""
import sys
from datetime import date, datetime, timedelta
from zoneinfo import ZoneInfo

from dateutil.rrule import rrulestr
from icalendar import Calendar


def main():
    path, viewer, start, end = sys.argv[1:5]
    lo, hi = date.fromisoformat(start), date.fromisoformat(end)
    cal = Calendar.from_ical(open(path, "rb").read())
    zones = {str(tz["TZID"]): tz.to_tz() for tz in cal.walk("VTIMEZONE")}
    view = ZoneInfo(viewer)
    out = []
    for ev in cal.walk("VEVENT"):
        uid = str(ev["UID"]).split("@")[0]
        prop = ev["DTSTART"]
        raw = prop.to_ical().decode()
        tzid = prop.params.get("TZID")
        all_day = "T" not in raw
        first = datetime.strptime(raw, "%Y%m%d" if all_day else "%Y%m%dT%H%M%S")
        if "RRULE" in ev:
            rule = ev["RRULE"].to_ical().decode()
            rs = rrulestr(rule, dtstart=first, forceset=True)
            exdates = ev.get("EXDATE", [])
            if not isinstance(exdates, list):
                exdates = [exdates]
            for ex in exdates:
                for d in ex.dts:
                    value = d.dt
                    if isinstance(value, datetime):
                        value = value.replace(tzinfo=None)
                    else:
                        value = datetime(value.year, value.month, value.day)
                    rs.exdate(value)
            starts = rs.between(datetime.combine(lo, datetime.min.time()) - timedelta(days=3),
                                datetime.combine(hi, datetime.min.time()) + timedelta(days=3),
                                inc=True)
        else:
            starts = [first]
        for s in starts:
            if all_day:
                shown, time = s.date(), "-"
            else:
                local = zones[tzid].localize(s).astimezone(view)
                shown, time = local.date(), local.strftime("%H:%M")
            if lo <= shown < hi:
                out.append(f"{uid} {shown.isoformat()} {time}")
    print("\n".join(sorted(out)))


main()
