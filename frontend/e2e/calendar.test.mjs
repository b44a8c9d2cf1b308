// The calendar screen and the event editor against the in-page fake library.
import { test } from "node:test";
import assert from "node:assert/strict";
import { useBrowserAndServer } from "./harness.mjs";
import { libraryBridgeScript } from "./library-bridge.mjs";

const suite = useBrowserAndServer();

const pad = (n) => String(n).padStart(2, "0");
const now = new Date();
const key = (d) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
const day = (n) => key(new Date(now.getFullYear(), now.getMonth(), n));

function event(over) {
  return {
    id: "e1", title: "Встреча", date: day(10), time: null, zone: null, durationMinutes: 60, rrule: null, kind: "EVENT",
    personKey: null, folderId: null, sourceNoteId: null, birthYear: null, reminderMinutes: null, additionalReminders: [],
    revision: 1, updatedAt: 0, deletedAt: null, exceptions: [], location: null, notes: null, colorTone: null, ...over,
  };
}
function occurrence(ev, over = {}) {
  return {
    event: ev, date: ev.date, displayTime: ev.time, originalDate: ev.date, parentId: null, parentRevision: null, parentRrule: null,
    parentDate: null, displayTitle: ev.title, age: null, spanDayIndex: 1, spanTotalDays: 1, displayDurationMinutes: ev.time ? ev.durationMinutes : null, ...over,
  };
}

const ACCEPT = `
  for (const c of ["upsert_event", "edit_occurrence", "edit_following", "cancel_occurrence", "cancel_following", "delete_event", "restore_event", "restore_event_exceptions"])
    window.__lib.answers[c] = () => null;`;

async function openCalendar(occurrences = [], extra = ACCEPT) {
  const page = await suite.browser.context.newPage();
  await page.addInitScript(libraryBridgeScript({ data: { occurrences }, extra }));
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(suite.server.url + "/");
  await page.locator("aside.sidebar").waitFor();
  await page.keyboard.press("Control+2");
  await page.locator(".calendar-screen").waitFor();
  page.errors = errors;
  return page;
}
const named = (page, c) => page.evaluate((c) => window.__lib.named(c), c);
const editor = (page) => page.locator("form.event-editor");
const activeChips = (page) => editor(page).locator(".reminder-chips .chip.active").allInnerTexts();

test("the month grid has 42 cells over its exact range; a crowded day shows three pills and the rest as a count", async () => {
  const five = [1, 2, 3, 4, 5].map((i) => occurrence(event({ id: `e${i}`, title: `Дело ${i}`, date: day(12), time: `1${i}:00`, zone: "UTC" })));
  const page = await openCalendar(five);
  await page.locator(".cal-day-cell .cal-pill").first().waitFor();
  assert.equal(await page.locator(".cal-day-cell").count(), 42);
  const [range] = (await named(page, "expand_calendar_range")).slice(-1);
  const first = await page.locator(".cal-day-cell").first().getAttribute("data-date");
  const last = await page.locator(".cal-day-cell").last().getAttribute("data-date");
  assert.equal(range.fromDate, first);
  const after = new Date(last + "T12:00:00");
  after.setDate(after.getDate() + 1);
  assert.equal(range.untilDate, key(after));
  const cell = page.locator(`.cal-day-cell[data-date="${day(12)}"]`);
  assert.equal(await cell.locator(".cal-pill").count(), 3);
  assert.equal(await cell.locator(".cal-more").innerText(), "+2 ещё");
  assert.deepEqual(page.errors, []);
  await page.close();
});

test("keys switch views but not while typing in the search or while the editor is open; blank searches send nothing", async () => {
  const page = await openCalendar();
  const search = page.getByPlaceholder("Поиск по событиям…");
  await search.pressSequentially("   w");
  // The search goes out after a pause in typing; the keys it got were read long before.
  await page.waitForFunction(() => window.__lib.named("search_events").length > 0);
  assert.equal(await page.locator(".cal-month-cells").count(), 1);
  assert.deepEqual(await named(page, "search_events"), [{ query: "w" }]);
  await search.fill("  ");
  await page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
  assert.equal(await page.locator(".cal-search-popover").count(), 0);
  assert.equal((await named(page, "search_events")).length, 1);
  await page.locator(".cal-toolbar .page-title").click();
  await page.keyboard.press("w");
  await page.locator(".cal-hours-grid").waitFor();
  await page.keyboard.press("a");
  await page.locator(".cal-agenda-scroll").waitFor();
  await page.getByRole("button", { name: "Событие", exact: true }).click();
  await editor(page).waitFor();
  await page.locator(".cal-toolbar .page-title").evaluate(() => document.activeElement.blur());
  await page.keyboard.press("m");
  assert.equal(await page.locator(".cal-agenda-scroll").count(), 1);
  await page.close();
});

test("a new event without a time starts all-day with 09:00 on the day; unticking gives 10:00 and 15 minutes; save sends the input", async () => {
  const page = await openCalendar();
  await page.locator(".cal-toolbar").getByRole("button", { name: "Событие", exact: true }).click();
  await editor(page).waitFor();
  assert.deepEqual(await activeChips(page), ["В день события в 09:00"]);
  await editor(page).getByLabel("Весь день").uncheck();
  assert.equal(await editor(page).locator("input[type=time]").inputValue(), "10:00");
  assert.deepEqual(await activeChips(page), ["За 15 мин"]);
  await editor(page).getByLabel("Название").fill("  Стоматолог ");
  await editor(page).getByRole("button", { name: "Сохранить" }).click();
  await editor(page).waitFor({ state: "detached" });
  const [{ input }] = await named(page, "upsert_event");
  assert.deepEqual(input, {
    existingId: null, title: "Стоматолог", date: key(now), time: "10:00", zone: "Europe/Berlin", durationMinutes: 60, rrule: null,
    birthday: false, birthYear: null, reminders: [15], location: null, notes: null, colorTone: "Evergreen",
  });
  assert.equal(await page.locator(".undo-toast").count(), 0);
  await page.close();
});

test("the second date of a weekly series opens as that date only; All occurrences moves the date to the series start", async () => {
  const series = event({ id: "s1", title: "Йога", date: day(3), time: "08:00", zone: "Europe/Berlin", rrule: "FREQ=WEEKLY", reminderMinutes: 15 });
  const page = await openCalendar([occurrence(series), occurrence(series, { date: day(10), originalDate: day(10), parentId: "s1", parentDate: day(3) })]);
  await page.locator(`.cal-day-cell[data-date="${day(10)}"] .cal-pill`).click();
  await editor(page).waitFor();
  assert.equal(await editor(page).locator(".scope-chips .chip.active").innerText(), "Только этот день");
  const date = editor(page).locator("input[type=date]").first();
  assert.equal(await date.inputValue(), day(10));
  assert.equal(await editor(page).locator(".repeat-area").count(), 0);
  await editor(page).getByRole("button", { name: "Все повторения" }).click();
  assert.equal(await date.inputValue(), day(3));
  await editor(page).getByRole("button", { name: "Только этот день" }).click();
  await editor(page).getByRole("button", { name: "Сохранить" }).click();
  await editor(page).waitFor({ state: "detached" });
  const [sent] = await named(page, "edit_occurrence");
  assert.equal(sent.seriesId, "s1");
  assert.equal(sent.originalDate, day(10));
  assert.equal(sent.input.existingId, null);
  assert.equal(sent.input.rrule, null);
  assert.equal(sent.input.date, day(10));
  await page.close();
});

test("a birthday is sent without time, zone, place and tone; a birth year of 1899 blocks saving", async () => {
  const page = await openCalendar();
  await page.getByRole("button", { name: "День рождения" }).click();
  await editor(page).waitFor();
  await editor(page).getByLabel("Имя").fill("Анна");
  await editor(page).getByLabel("Год рождения (необязательно)").fill("1899");
  await editor(page).getByRole("button", { name: "Сохранить" }).click();
  await page.evaluate(() => new Promise((r) => setTimeout(r, 200)));
  assert.deepEqual(await named(page, "upsert_event"), []);
  await editor(page).getByLabel("Год рождения (необязательно)").fill("1990");
  await editor(page).getByRole("button", { name: "Сохранить" }).click();
  await editor(page).waitFor({ state: "detached" });
  const [{ input }] = await named(page, "upsert_event");
  assert.deepEqual(
    [input.time, input.zone, input.location, input.colorTone, input.rrule, input.birthday, input.birthYear, input.reminders],
    [null, null, null, null, "FREQ=YEARLY", true, 1990, [540]],
  );
  await page.close();
});

test("a 50-minute event shows 1 h and is saved with 50; a stored weekday rule is the preset, MO,WE opens the builder", async () => {
  const a = event({ id: "a", title: "Пятьдесят", time: "09:00", zone: "Europe/Berlin", durationMinutes: 50, reminderMinutes: 30 });
  const b = event({ id: "b", title: "Будни", date: day(11), rrule: "FREQ=WEEKLY;BYDAY=MO,TU,WE,TH,FR" });
  const c = event({ id: "c", title: "Пн и Ср", date: day(13), rrule: "FREQ=WEEKLY;BYDAY=MO,WE" });
  const page = await openCalendar([occurrence(a), occurrence(b), occurrence(c)]);
  await page.locator(".cal-pill", { hasText: "Пятьдесят" }).click();
  await editor(page).waitFor();
  const durationSelect = editor(page).locator("select").first();
  assert.equal(await durationSelect.locator("option:checked").innerText(), "1 ч");
  await editor(page).getByRole("button", { name: "Сохранить" }).click();
  await editor(page).waitFor({ state: "detached" });
  assert.equal((await named(page, "upsert_event"))[0].input.durationMinutes, 50);
  await page.locator(".cal-pill", { hasText: "Будни" }).click();
  assert.equal(await editor(page).locator(".repeat-area select option:checked").innerText(), "По будням (Пн-Пт)");
  await page.keyboard.press("Escape");
  await page.locator(".cal-pill", { hasText: "Пн и Ср" }).click();
  await editor(page).locator(".rrule-custom-box").waitFor();
  assert.deepEqual(await editor(page).locator(".weekday-chips .chip.active").allInnerTexts(), ["Пн", "Ср"]);
  assert.equal(await editor(page).locator(".rrule-description").innerText(), "Каждую неделю (Пн, Ср)");
  // The only chosen day cannot be removed.
  await editor(page).locator(".weekday-chips .chip", { hasText: "Пн" }).click();
  await editor(page).locator(".weekday-chips .chip", { hasText: "Ср" }).click();
  assert.deepEqual(await editor(page).locator(".weekday-chips .chip.active").allInnerTexts(), ["Ср"]);
  await editor(page).getByRole("button", { name: "После" }).click();
  await editor(page).getByLabel("После").fill("0");
  assert.equal(await editor(page).getByLabel("После").inputValue(), "1");
  assert.equal(await editor(page).locator(".rrule-description").innerText(), "Каждую неделю (Ср), 1 раз");
  await page.close();
});

test("deleting a single event shows the toast whose Undo restores it; a refused save shows the mapped error and keeps the form", async () => {
  const ev = event({ id: "e7", title: "Удаляемое" });
  const page = await openCalendar([occurrence(ev)]);
  await page.locator(".cal-pill", { hasText: "Удаляемое" }).click();
  await editor(page).locator(".editor-actions").getByRole("button", { name: "Удалить" }).click();
  await editor(page).locator(".delete-confirm").getByRole("button", { name: "Удалить" }).click();
  await page.locator(".undo-toast", { hasText: "Событие удалено" }).waitFor();
  assert.deepEqual(await named(page, "delete_event"), [{ eventId: "e7" }]);
  await page.locator(".undo-toast-btn").click();
  await page.locator(".undo-toast", { hasText: "Событие восстановлено" }).waitFor();
  assert.deepEqual(await named(page, "restore_event"), [{ eventId: "e7" }]);
  await page.evaluate(() => window.__lib.fail("upsert_event", "Invalid recurrence rule"));
  await page.locator(".cal-pill", { hasText: "Удаляемое" }).click();
  await editor(page).getByRole("button", { name: "Сохранить" }).click();
  await editor(page).locator(".inline-msg.error", { hasText: "Некорректное правило повторения." }).waitFor();
  assert.equal(await editor(page).getByLabel("Название").inputValue(), "Удаляемое");
  await page.close();
});

test("dropping an all-day event on the 14:00 slot makes it a 14:00 event in the local zone; a series part becomes a replacement", async () => {
  const multi = event({ id: "m1", title: "Поездка", date: day(9), durationMinutes: 4320, reminderMinutes: 540 });
  const page = await openCalendar([occurrence(multi, { date: day(9) })]);
  await page.locator(`.cal-day-cell[data-date="${day(9)}"] .cal-day-num`).click();
  await page.keyboard.press("d");
  const slot = page.locator(`.cal-day-col[data-date="${day(9)}"] .cal-hour-slot[data-hour="14:00"]`);
  await slot.waitFor();
  // The day opens scrolled to the present hour: early in the day 14:00 lies below the fold.
  await slot.scrollIntoViewIfNeeded();
  await page.locator(".cal-allday-cell .cal-pill", { hasText: "Поездка" }).dragTo(slot);
  await page.waitForFunction(() => window.__lib.named("upsert_event").length === 1);
  const [{ input }] = await named(page, "upsert_event");
  assert.deepEqual([input.existingId, input.date, input.time, input.zone, input.durationMinutes, input.reminders], ["m1", day(9), "14:00", "Europe/Berlin", 60, [15]]);
  await page.close();

  const series = event({ id: "s2", title: "Серия", date: day(2), time: "09:00", zone: "UTC", rrule: "FREQ=DAILY", reminderMinutes: 10 });
  const p2 = await openCalendar([occurrence(series, { date: day(5), originalDate: day(5), parentId: "s2" }), occurrence(series, { date: day(6), originalDate: day(6), parentId: "s2" })]);
  await p2.locator(`.cal-day-cell[data-date="${day(5)}"] .cal-pill`).dragTo(p2.locator(`.cal-day-cell[data-date="${day(7)}"]`));
  await p2.waitForFunction(() => window.__lib.named("edit_occurrence").length === 1);
  const [moved] = await named(p2, "edit_occurrence");
  assert.deepEqual([moved.seriesId, moved.originalDate, moved.input.existingId, moved.input.rrule, moved.input.date, moved.input.time], ["s2", day(5), null, null, day(7), "09:00"]);
  // Dropped on its own cell: nothing is sent.
  await p2.locator(`.cal-day-cell[data-date="${day(6)}"] .cal-pill`).dragTo(p2.locator(`.cal-day-cell[data-date="${day(6)}"]`));
  await p2.evaluate(() => new Promise((r) => setTimeout(r, 200)));
  assert.equal((await named(p2, "edit_occurrence")).length, 1);
  await p2.close();
});

test("a one-hour block keeps its time and title whole; its place shows only when a whole line of it fits", async () => {
  const hour = event({ id: "h1", title: "Обзор", date: day(10), time: "10:00", zone: "UTC", location: "Переговорная" });
  const page = await openCalendar([occurrence(hour)]);
  await page.locator(`.cal-day-cell[data-date="${day(10)}"] .cal-day-num`).click();
  await page.keyboard.press("w");
  const block = page.locator(".cal-time-block");
  await block.waitFor();
  // How the block looks at the font sizes and line heights of another engine or font setting.
  const measure = (fontSize) =>
    page.evaluate((fontSize) => {
      const b = document.querySelector(".cal-time-block");
      b.style.fontSize = fontSize;
      const box = b.getBoundingClientRect();
      const whole = (el) => {
        const r = el.getBoundingClientRect();
        return r.height >= el.scrollHeight - 1 && r.top >= box.top && r.bottom <= box.bottom + 0.5 && r.right <= box.right + 0.5;
      };
      const outside = (el) => { const r = el.getBoundingClientRect(); return r.left >= box.right || r.top >= box.bottom; };
      const [time, title, place] = [".tnum", ".cal-block-title", ".cal-block-loc"].map((s) => b.querySelector(s));
      return { time: whole(time), title: whole(title), place: whole(place) ? "shown" : outside(place) ? "hidden" : "cut" };
    }, fontSize);
  assert.deepEqual(await measure("12px"), { time: true, title: true, place: "shown" });
  assert.deepEqual(await measure("14px"), { time: true, title: true, place: "hidden" });
  await page.close();
});
