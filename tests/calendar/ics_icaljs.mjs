// The ical.js reading of an exported calendar for ics_roundtrip.py: every event's occurrences
// that start within [FROM - 3 days, UNTIL + 3 days], as JSON on one line:
// [[uid, allDay, [start...], [triggerSeconds...]], ...], a start being "YYYY-MM-DD" for an
// all-day event and Unix seconds otherwise. Zones come from the file's own definitions.
//
//     node ics_icaljs.mjs FILE FROM UNTIL
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

// ical.js is one of the page's development packages.
const frontend = join(dirname(fileURLToPath(import.meta.url)), "..", "..", "frontend");
const ICAL = (await import(createRequire(join(frontend, "package.json")).resolve("ical.js")))
  .default;

const [file, from, until] = process.argv.slice(2);
const day = 86400;
const lo = Date.parse(from + "T00:00:00Z") / 1000 - 3 * day;
const hi = Date.parse(until + "T00:00:00Z") / 1000 + 3 * day;

const calendar = new ICAL.Component(ICAL.parse(readFileSync(file, "utf8")));
for (const zone of calendar.getAllSubcomponents("vtimezone")) ICAL.TimezoneService.register(zone);
const out = [];
for (const component of calendar.getAllSubcomponents("vevent")) {
  const event = new ICAL.Event(component);
  const uid = event.uid.split("@")[0];
  const allDay = event.startDate.isDate;
  const starts = [];
  const it = event.iterator();
  for (let next = it.next(); next; next = it.next()) {
    const at = allDay ? Date.UTC(next.year, next.month - 1, next.day) / 1000 : next.toUnixTime();
    if (at > hi) break;
    if (at < lo) continue;
    starts.push(allDay ? next.toString().slice(0, 10) : at);
  }
  const triggers = component
    .getAllSubcomponents("valarm")
    .map((alarm) => alarm.getFirstPropertyValue("trigger").toSeconds());
  out.push([uid, allDay, starts, triggers]);
}
console.log(JSON.stringify(out));
