// The frame against a fake native side inside the page: onboarding, settings from events,
// themes, the sync pill, reminder banners with their sound, quick capture.
import { test } from "node:test";
import assert from "node:assert/strict";
import { SOUND_COUNTER, useBrowserAndServer } from "./harness.mjs";
import { fakeBridgeScript } from "./fake-bridge.mjs";
import { libraryBridgeScript } from "./library-bridge.mjs";

const suite = useBrowserAndServer();

async function openWith(settings = {}, { colorScheme = "light", held = [] } = {}) {
  const page = await suite.browser.context.newPage();
  await page.emulateMedia({ colorScheme });
  await page.addInitScript(SOUND_COUNTER);
  await page.addInitScript(fakeBridgeScript(settings, held));
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(suite.server.url + "/");
  page.errors = errors;
  return page;
}

const waitListening = (page) => page.waitForFunction(() => window.__fake.listening().length === 5);
const emit = (page, event, payload) => page.evaluate(([e, p]) => window.__fake.emit(e, p), [event, payload]);
const calls = (page, command) =>
  page.evaluate((c) => window.__fake.calls.filter((x) => x.command === c).map((x) => x.args), command);
const ground = (page) => page.evaluate(() => getComputedStyle(document.body).backgroundColor);

test("subscribes to the five frame events in order", async () => {
  const page = await openWith();
  await waitListening(page);
  assert.deepEqual(await page.evaluate(() => window.__fake.listening()), [
    "kesa:library-changed",
    "kesa:sync-status",
    "kesa:settings-changed",
    "kesa:reminder-fired",
    "kesa:open-quick-capture",
  ]);
  await page.close();
});

test("a first start shows the onboarding; continuing offline stores setup and opens Today", async () => {
  const page = await openWith({ setupCompleted: false, deviceId: "", serverUrl: "" });
  await page.getByRole("button", { name: "Продолжить без аккаунта" }).click();
  await page.locator("aside.sidebar").waitFor();
  const [saved] = await calls(page, "save_settings");
  assert.equal(saved.settings.setupCompleted, true);
  assert.equal(saved.settings.serverUrl, "https://server.kesa.invalid");
  assert.equal(await page.locator("main h1").innerText(), "Сегодня");
  // Signed out: the pill reads local only, and clicking it brings the onboarding back.
  assert.equal(await page.locator(".sync-pill").innerText(), "Локальный режим");
  assert.equal(await page.locator(".sync-dot").getAttribute("class"), "sync-dot idle");
  await page.locator(".sync-pill").click();
  await page.getByRole("button", { name: "Продолжить без аккаунта" }).waitFor();
  assert.deepEqual(await calls(page, "trigger_sync"), []);
  await page.close();
});

test("the onboarding's language chips switch both languages", async () => {
  const page = await openWith({ setupCompleted: false });
  await page.getByRole("button", { name: "EN", exact: true }).click();
  await page.getByRole("button", { name: "Continue offline" }).waitFor();
  const [saved] = await calls(page, "save_settings");
  assert.equal(saved.settings.uiLanguage, "en");
  assert.equal(saved.settings.speechLanguage, "en");
  assert.equal(await page.evaluate(() => document.documentElement.lang), "en");
  await page.close();
});

test("settings from the native side switch language and theme at once", async () => {
  const page = await openWith();
  await waitListening(page);
  assert.equal(await ground(page), "rgb(241, 245, 242)");
  const settings = await page.evaluate(() => window.__fake.settings);
  await emit(page, "kesa:settings-changed", { ...settings, uiLanguage: "en", theme: "dark" });
  await page.getByRole("button", { name: "Calendar" }).waitFor();
  assert.equal(await page.locator("main h1").innerText(), "Today");
  assert.equal(await page.evaluate(() => document.documentElement.lang), "en");
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "dark");
  assert.equal(await ground(page), "rgb(9, 24, 26)");
  assert.equal(await page.evaluate(() => getComputedStyle(document.documentElement).colorScheme), "dark");
  await emit(page, "kesa:settings-changed", { ...settings, uiLanguage: "ru", theme: "light" });
  await page.getByRole("button", { name: "Календарь" }).waitFor();
  assert.equal(await ground(page), "rgb(241, 245, 242)");
  await page.close();
});

test("theme system follows the system while the page is open; dark ignores it", async () => {
  const page = await openWith({ theme: "system" }, { colorScheme: "dark" });
  await page.locator("aside.sidebar").waitFor();
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "dark");
  await page.emulateMedia({ colorScheme: "light" });
  await page.waitForFunction(() => document.documentElement.dataset.theme === "light");
  await waitListening(page);
  const settings = await page.evaluate(() => window.__fake.settings);
  await emit(page, "kesa:settings-changed", { ...settings, theme: "dark" });
  await page.waitForFunction(() => document.documentElement.dataset.theme === "dark");
  await page.emulateMedia({ colorScheme: "light" });
  await page.emulateMedia({ colorScheme: "dark" });
  await page.emulateMedia({ colorScheme: "light" });
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 50))));
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "dark");
  await page.close();
});

test("a theme outside the three follows the system once", async () => {
  const page = await openWith({ theme: "sepia" }, { colorScheme: "dark" });
  await page.locator("aside.sidebar").waitFor();
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "dark");
  await page.emulateMedia({ colorScheme: "light" });
  await page.getByRole("button", { name: "Календарь" }).click();
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 50))));
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "dark");
  await page.close();
});

test("sync status events drive the pill; clicking it syncs when signed in", async () => {
  const page = await openWith();
  await waitListening(page);
  await emit(page, "kesa:sync-status", { phase: "syncing", lastSyncedAt: null, pendingCount: 3, activeOrigin: null, error: null });
  await page.locator(".sync-dot.syncing").waitFor();
  assert.equal(await page.locator(".sync-pill").innerText(), "Синхронизация…\n3");
  await emit(page, "kesa:sync-status", { phase: "<b>bad</b>", lastSyncedAt: null, pendingCount: 0, activeOrigin: null, error: null });
  await page.locator(".sync-dot.idle").waitFor();
  assert.equal(await page.locator(".sync-pill").innerText(), "Синхронизировано");
  await page.locator(".sync-pill").click();
  await page.waitForFunction(() => window.__fake.calls.some((c) => c.command === "trigger_sync"));
  await page.locator(".sync-dot.synced").waitFor();
  await page.close();
});

// The status read at start and the subscription to its changes are two steps: a pass that ends
// between them, or a read answered after a newer change, must not leave an older status on show.
test("the pill shows the latest sync status whichever way the start-up read and the events cross", async () => {
  const syncing = { phase: "syncing", lastSyncedAt: null, pendingCount: 2, activeOrigin: null, error: null };
  const synced = { phase: "synced", lastSyncedAt: 5, pendingCount: 0, activeOrigin: null, error: null };
  const cases = [
    {
      name: "a change while the subscription is on its way",
      held: ["kesa:sync-status"],
      run: async (page) => {
        await page.locator(".sync-dot.syncing").waitFor();
        await page.evaluate((s) => window.__fake.setSyncStatus(s), synced);
        await emit(page, "kesa:sync-status", synced);
        await page.evaluate(() => window.__fake.release("kesa:sync-status"));
      },
    },
    {
      name: "the read answered after a newer change",
      held: ["get_sync_status"],
      run: async (page) => {
        // Every subscription is made, so every read the page asks for at start is asked.
        await waitListening(page);
        await page.evaluate((s) => window.__fake.setSyncStatus(s), synced);
        await emit(page, "kesa:sync-status", synced);
        await page.locator(".sync-dot.synced").waitFor();
        // The reads were asked before the change and answer with what was then.
        await page.evaluate(() => window.__fake.release("get_sync_status"));
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      },
    },
  ];
  for (const c of cases) {
    const page = await suite.browser.context.newPage();
    await page.addInitScript(`window.__startStatus = ${JSON.stringify(syncing)};`);
    await page.addInitScript(fakeBridgeScript({}, c.held));
    await page.addInitScript(() => window.__fake.setSyncStatus(window.__startStatus));
    await page.goto(suite.server.url + "/");
    await c.run(page);
    await page.locator(".sync-dot.synced").waitFor({ timeout: 20000 }).catch(() => {});
    assert.equal(await page.locator(".sync-dot.synced").count(), 1, c.name);
    await waitListening(page);
    await page.close();
  }
});

test("reminders queue in the banner, play their sound, snooze and open the calendar", async () => {
  const page = await openWith();
  await waitListening(page);
  const first = { eventId: "e1", title: "Стоматолог", date: "2026-03-10", time: "15:00", kind: "EVENT", snoozed: false };
  await emit(page, "kesa:reminder-fired", first);
  const banner = page.locator(".reminder-banner[role=alert]");
  await banner.waitFor();
  assert.match(await banner.innerText(), /Стоматолог/);
  assert.match(await banner.innerText(), /2026-03-10 · 15:00/);
  // The same reminder again: one entry, two sounds.
  await emit(page, "kesa:reminder-fired", { ...first, title: "changed" });
  await page.waitForFunction(() => window.__sounds.length === 2);
  assert.equal(await page.locator(".reminder-badge").count(), 0);
  await emit(page, "kesa:reminder-fired", { ...first, snoozed: true });
  await emit(page, "kesa:reminder-fired", { eventId: "b1", title: "Анна", date: "2026-03-12", time: null, kind: "BIRTHDAY", snoozed: false });
  await page.locator(".reminder-badge", { hasText: "+2" }).waitFor();
  assert.deepEqual(await page.evaluate(() => window.__sounds), Array(4).fill("kesa_reminder.wav"));

  await page.getByRole("button", { name: "Отложить на 15 мин" }).click();
  await page.locator(".reminder-badge", { hasText: "+1" }).waitFor();
  assert.deepEqual(await calls(page, "snooze_reminder"), [
    { eventId: "e1", title: "Стоматолог", date: "2026-03-10", time: "15:00", kind: "EVENT" },
  ]);
  await banner.getByRole("button", { name: "Закрыть" }).click();
  await page.locator(".reminder-badge").waitFor({ state: "detached" });
  assert.match(await banner.innerText(), /Анна/);
  assert.match(await banner.innerText(), /2026-03-12\n/);
  await page.getByRole("button", { name: "Открыть", exact: true }).click();
  await banner.waitFor({ state: "detached" });
  assert.equal(await page.locator("main h1").innerText(), "Календарь");
  await page.close();
});

test("a failed snooze keeps the reminder", async () => {
  const page = await openWith();
  await waitListening(page);
  await page.evaluate(() => window.__fake.fail("snooze_reminder"));
  await emit(page, "kesa:reminder-fired", { eventId: "e1", title: "T", date: "2026-03-10", time: null, kind: "EVENT", snoozed: false });
  await page.getByRole("button", { name: "Отложить на 15 мин" }).click();
  await page.waitForFunction(() => window.__fake.calls.some((c) => c.command === "snooze_reminder"));
  assert.equal(await page.locator(".reminder-banner").count(), 1);
  await page.close();
});

test("reminder texts are shown as text, never as markup", async () => {
  const page = await openWith();
  await waitListening(page);
  const title = '<img src=x onerror="window.__pwned=1"><b>bold</b>';
  await emit(page, "kesa:reminder-fired", { eventId: "x", title, date: "<i>d</i>", time: null, kind: "EVENT", snoozed: false });
  await page.locator(".reminder-title").waitFor();
  assert.equal(await page.locator(".reminder-title").innerText(), title);
  assert.equal(await page.locator(".reminder-banner img, .reminder-banner b, .reminder-banner i").count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  await page.close();
});

test("the reminder sound follows its own switch, not the interface sounds", async () => {
  for (const [overrides, expected] of [
    [{ soundsEnabled: false, reminderSoundsEnabled: true }, 1],
    [{ soundsEnabled: true, reminderSoundsEnabled: false }, 0],
  ]) {
    const page = await openWith(overrides);
    await waitListening(page);
    await emit(page, "kesa:reminder-fired", { eventId: "e", title: "T", date: "2026-03-10", time: null, kind: "EVENT", snoozed: false });
    await page.locator(".reminder-banner").waitFor();
    assert.equal(await page.evaluate(() => window.__sounds.length), expected, JSON.stringify(overrides));
    await page.close();
  }
});

test("voice command starts with its sound; quick capture during it cancels the recording", async () => {
  const page = await openWith();
  await waitListening(page);
  await page.keyboard.press("Control+Shift+R");
  await page.locator(".recording-panel").waitFor();
  assert.deepEqual(await page.evaluate(() => window.__sounds), ["kesa_record_start.wav"]);
  // Escape does not close a recording.
  await page.keyboard.press("Escape");
  assert.equal(await page.locator(".recording-panel").count(), 1);
  await emit(page, "kesa:open-quick-capture", null);
  await page.getByPlaceholder(/Например/).waitFor();
  assert.equal((await calls(page, "cancel_recording")).length, 1);
  await page.close();
});

test("interface sounds stay silent when switched off", async () => {
  const page = await openWith({ soundsEnabled: false });
  await waitListening(page);
  await page.getByRole("button", { name: "Голосовая команда" }).click();
  await page.locator(".recording-panel").waitFor();
  assert.deepEqual(await page.evaluate(() => window.__sounds), []);
  await page.close();
});

test("Ctrl+N creates a note and opens Notes; library events raise no error", async () => {
  const page = await openWith();
  await waitListening(page);
  await page.keyboard.press("Control+n");
  await page.waitForFunction(() => document.querySelector("main h1")?.textContent === "Заметки");
  assert.deepEqual(await calls(page, "create_note"), [{ title: "", folderId: null }]);
  await emit(page, "kesa:library-changed", { changedNotes: ["n1"], eventsChanged: true });
  await page.keyboard.press("Control+Shift+N");
  assert.equal((await calls(page, "create_note")).length, 1);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test("every tab change starts the new screen at its top, also after the last one was scrolled down", async () => {
  const commands = Array.from({ length: 30 }, (_, i) => ({
    id: "c" + i, noteId: "cn" + i, mode: "text", capturedAt: "", zone: "UTC", locale: "en", transcript: "note number " + i, generation: 1,
    cancelled: false, state: "applied", proposalJson: null, error: null, updatedAt: Date.now(), receiptJson: null, audioPath: null, displayChanges: [],
  }));
  for (const size of [{ width: 1220, height: 820 }, { width: 820, height: 580 }]) {
    const page = await suite.browser.context.newPage();
    await page.setViewportSize(size);
    await page.addInitScript(libraryBridgeScript({ settings: { uiLanguage: "en" }, data: { commands } }));
    await page.goto(suite.server.url + "/");
    await page.locator("aside.sidebar").waitFor();
    const seen = [];
    let from = "Today";
    for (const to of ["Settings", "Today", "Settings", "Calendar", "Settings", "History", "Settings", "Notes", "Settings"]) {
      // Down to the end of the screen shown now.
      const left = await page.locator("main.main-pane").evaluate((main) => {
        main.scrollTop = main.scrollHeight;
        return main.scrollTop;
      });
      await page.locator(".sidebar .nav-item", { hasText: to }).click();
      await page.locator(`main.main-pane[data-screen="${{ Today: "today", Calendar: "calendar", Notes: "notes", History: "commands", Settings: "settings" }[to]}"]`).waitFor();
      const top = await page.locator("main.main-pane").evaluate((main) => ({
        scrollTop: main.scrollTop,
        screenTop: Math.round(main.firstElementChild.getBoundingClientRect().top - main.getBoundingClientRect().top),
      }));
      seen.push(`${from} (left at ${left}) → ${to}: scrolled ${top.scrollTop}, screen starts ${top.screenTop >= 0 ? "in view" : "above the pane"}`);
      from = to;
    }
    assert.deepEqual(seen, seen.map((line) => line.replace(/scrolled \d+, screen starts .*$/, "scrolled 0, screen starts in view")), `${size.width}×${size.height}`);
    await page.close();
  }
});
