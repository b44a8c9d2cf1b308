// The Today page against the in-page fake library.
import { test } from "node:test";
import assert from "node:assert/strict";
import { useBrowserAndServer } from "./harness.mjs";
import { libraryBridgeScript } from "./library-bridge.mjs";

const suite = useBrowserAndServer();
const pad = (n) => String(n).padStart(2, "0");
const dayFromNow = (n) => {
  const d = new Date();
  d.setDate(d.getDate() + n);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
};
const birthday = (id, title, date, age) => ({
  event: { id, title, date, time: null, zone: null, durationMinutes: 1440, rrule: "FREQ=YEARLY", kind: "BIRTHDAY", personKey: title, folderId: null, sourceNoteId: null,
    birthYear: null, reminderMinutes: 540, additionalReminders: [], revision: 1, updatedAt: 0, deletedAt: null, exceptions: [], location: null, notes: null, colorTone: null },
  date, displayTime: null, originalDate: date, parentId: null, parentRevision: null, parentRrule: null, parentDate: null,
  displayTitle: `ДР: ${title}`, age, spanDayIndex: 1, spanTotalDays: 1, displayDurationMinutes: null,
});

test("birthdays: today's under today, the next seven days under Soon; eight pinned notes show six and open in Notes", async () => {
  const notes = Array.from({ length: 8 }, (_, i) => ({ id: `p${i}`, title: `Закреп ${i}`, body: "", pinned: true, updatedAt: 100 - i }));
  const page = await suite.browser.context.newPage();
  await page.addInitScript(libraryBridgeScript({
    data: { notes, occurrences: [birthday("b0", "Сегодня", dayFromNow(0), 30), birthday("b7", "Через неделю", dayFromNow(7), 41), birthday("b8", "Позже", dayFromNow(8), 5)] },
  }));
  await page.goto(suite.server.url + "/");
  await page.locator(".today-screen").waitFor();
  await page.locator(".today-list .agenda-row").waitFor();
  assert.deepEqual(await page.locator(".today-list .agenda-title").allInnerTexts(), ["ДР: Сегодня"]);
  assert.match(await page.locator(".today-list .agenda-sub").innerText(), /30 лет/);
  assert.deepEqual(await page.locator(".today-birthdays .agenda-title").allInnerTexts(), ["ДР: Через неделю"]);
  assert.equal(await page.locator(".today-summary").innerText(), "Сегодня 1 событие.");
  const [range] = await page.evaluate(() => window.__lib.named("expand_calendar_range"));
  assert.equal(range.fromDate, dayFromNow(0));
  assert.equal(range.untilDate, dayFromNow(8));
  assert.equal(await page.locator(".today-pinned .note-list-item").count(), 6);
  await page.locator(".today-pinned .note-list-item", { hasText: "Закреп 4" }).click();
  await page.locator(".notes-layout").waitFor();
  await page.waitForFunction(() => document.querySelector(".note-list-item.active")?.dataset.noteId === "p4");
  await page.close();
});

test("an empty day shows the free-day card, the empty cards and buttons that open the editor", async () => {
  const page = await suite.browser.context.newPage();
  await page.addInitScript(libraryBridgeScript({ settings: { uiLanguage: "en" } }));
  await page.goto(suite.server.url + "/");
  await page.getByText("Nothing scheduled today. Tell Kesa or add an event.").waitFor();
  await page.getByText("No birthdays in the next 7 days.").waitFor();
  await page.getByText("Pin important checklists or notes to keep them here.").waitFor();
  assert.equal(await page.locator(".today-summary").innerText(), "Clear schedule today.");
  await page.locator(".today-hero").getByRole("button", { name: "Birthday" }).click();
  await page.locator("form.event-editor").getByLabel("Name").waitFor();
  await page.close();
});
