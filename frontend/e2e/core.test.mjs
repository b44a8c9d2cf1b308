// The real page against the real native core: the test host serves the embedded assets and the
// dispatcher on loopback, the shim above carries commands and events. Needs KESA_TEST_HOST.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { launchBrowser, listeningOrigin } from "./harness.mjs";
import { HTTP_BRIDGE } from "./http-bridge.mjs";

const HOST = process.env.KESA_TEST_HOST;
const skip = HOST ? false : "KESA_TEST_HOST is not set";
const FAKE_SERVER = process.env.KESA_FAKE_SERVER;
const skipServer = skip || (FAKE_SERVER ? false : "KESA_FAKE_SERVER is not set");

let host;
let fake;
let base;
let dataDir;
let browser;

function startHost() {
  dataDir = mkdtempSync(join(tmpdir(), "kesa-host-"));
  // The device key's wrapping key goes to the test's folder, never to the session's keyring or
  // the user's configuration.
  const env = { ...process.env, XDG_CONFIG_HOME: join(dataDir, "config") };
  delete env.DBUS_SESSION_BUS_ADDRESS;
  // The page comes from the program's embedded asset table unless a folder is named.
  const assets = process.env.KESA_HOST_ASSETS ? ["--assets", process.env.KESA_HOST_ASSETS] : [];
  host = spawn(HOST, ["--data-dir", join(dataDir, "data"), "--port", "0", ...assets], { stdio: ["ignore", "pipe", "inherit"], env });
  return listeningOrigin(host, "test host");
}

async function invoke(name, args = {}) {
  const r = await fetch(`${base}/invoke/${name}`, { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(args) });
  const body = await r.json();
  assert.equal(r.status, 200, `${name}: ${JSON.stringify(body)}`);
  return body;
}

async function emit(event, payload) {
  const r = await fetch(`${base}/emit/${event}`, { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(payload) });
  assert.ok(r.ok, `emit ${event}: ${r.status}`);
}

before(async () => {
  if (skip) return;
  base = await startHost();
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  if (fake && fake.exitCode === null) fake.kill("SIGTERM");
  if (host && host.exitCode === null) {
    host.removeAllListeners("exit");
    host.kill("SIGTERM");
  }
  if (dataDir) rmSync(dataDir, { recursive: true, force: true });
});

// The links the page hands to the system's opener, kept in window.__opened.
const OPENED_URLS = `(() => {
  window.__opened = [];
  window.__KESA__.openUrl = async (url) => { window.__opened.push(url); };
})();`;

// `prepare(page)` runs before the page loads (routes, init scripts).
async function openPage(prepare) {
  const page = await browser.context.newPage();
  await page.addInitScript(HTTP_BRIDGE);
  await page.addInitScript(OPENED_URLS);
  if (prepare) await prepare(page);
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(base + "/");
  page.errors = errors;
  return page;
}

test("a first start on an empty data folder shows the onboarding; continuing offline is stored", { skip }, async () => {
  const page = await openPage();
  await page.getByRole("button", { name: "Продолжить без аккаунта" }).click();
  await page.locator("aside.sidebar").waitFor();
  const stored = await invoke("get_settings");
  assert.equal(stored.setupCompleted, true);
  assert.ok(stored.serverUrl.startsWith("https://"), stored.serverUrl);
  await page.close();
});

test("the page starts from the stored settings and shows them", { skip }, async () => {
  const stored = await invoke("get_settings");
  await invoke("save_settings", { settings: { ...stored, uiLanguage: "en", theme: "dark", setupCompleted: true } });
  const page = await openPage();
  await page.locator("aside.sidebar").waitFor();
  assert.equal(await page.locator("main h1").innerText(), "Today");
  assert.equal(await page.evaluate(() => document.documentElement.lang), "en");
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "dark");
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), "rgb(9, 24, 26)");
  // Signed out on this computer: local only.
  assert.equal(await page.locator(".sync-pill").innerText(), "Local only");
  await page.keyboard.press("Control+2");
  assert.equal(await page.locator("main h1").innerText(), "Calendar");
  assert.deepEqual(page.errors, []);
  await page.close();
});

test("native events sent by the host reach the page", { skip }, async () => {
  const stored = await invoke("get_settings");
  await invoke("save_settings", { settings: { ...stored, uiLanguage: "en", setupCompleted: true } });
  const page = await openPage();
  await page.locator("aside.sidebar").waitFor();
  await page.waitForFunction(() => window.__shim.listening().length === 5);
  await emit("kesa:reminder-fired", { eventId: "e1", title: "Dentist", date: "2026-03-10", time: "15:00", kind: "EVENT", snoozed: false });
  const banner = page.locator(".reminder-banner");
  await banner.waitFor();
  assert.match(await banner.innerText(), /Dentist/);
  await banner.getByRole("button", { name: "Close" }).click();
  await banner.waitFor({ state: "detached" });
  await emit("kesa:settings-changed", { ...stored, uiLanguage: "ru" });
  await page.getByRole("button", { name: "Календарь" }).waitFor();
  await page.close();
});

test("the host serves the fonts the style sheet names", { skip }, async () => {
  // Set up on its own: the file's tests run in shards, so the first start may have been elsewhere.
  const page = await openMain();
  const loaded = await page.evaluate(async () => {
    const faces = [...(await document.fonts.load('500 20px "Unbounded"', "Kesa")), ...(await document.fonts.load('15px "Onest"', "Заметки"))];
    return faces.map((f) => `${f.family}:${f.status}`);
  });
  assert.ok(loaded.includes("Unbounded:loaded") && loaded.includes("Onest:loaded"), loaded.join());
  await page.close();
});

async function openMain(uiLanguage = "en", prepare) {
  const stored = await invoke("get_settings");
  await invoke("save_settings", { settings: { ...stored, uiLanguage, setupCompleted: true } });
  const page = await openPage(prepare);
  await page.locator("aside.sidebar").waitFor();
  return page;
}

test("notes against the core: a new note is typed, saved, found by search and moved to a new folder", { skip }, async () => {
  const page = await openMain();
  await page.keyboard.press("Control+3");
  await page.locator(".notes-list-pane .page-header").getByRole("button", { name: "New note" }).click();
  await page.locator(".note-title-input").fill("Core shopping");
  const block = page.locator(".block-textarea").first();
  await block.click();
  await block.pressSequentially("milk");
  await page.keyboard.press("Enter");
  await page.keyboard.type("bread");
  await page.waitForFunction(() => document.querySelectorAll(".block-textarea").length === 2);
  // The autosave reaches the store: the note reads back with both blocks.
  let stored;
  for (let i = 0; i < 50; i++) {
    const list = await invoke("list_notes", { folderId: null, query: null, trash: false });
    const item = list.find((n) => n.title === "Core shopping");
    if (item) {
      stored = await invoke("get_note", { id: item.id });
      if (stored.document.blocks.map((b) => b.text).join("|") === "milk|bread") break;
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.deepEqual(stored.document.blocks.map((b) => b.text), ["milk", "bread"]);
  await page.getByPlaceholder("Search notes and recordings…").fill("bread");
  await page.locator(".note-list-item", { hasText: "Core shopping" }).waitFor();
  await page.getByPlaceholder("Search notes and recordings…").fill("");
  await page.getByRole("button", { name: "New folder" }).click();
  await page.getByPlaceholder("Folder name").fill("Errands");
  await page.getByPlaceholder("Folder name").press("Enter");
  await page.locator(".folder-row-name", { hasText: "Errands" }).waitFor();
  await page.locator(".notes-views .chip", { hasText: "All" }).click();
  await page.locator(".note-list-item", { hasText: "Core shopping" }).getByRole("button", { name: "Select note" }).click();
  await page.locator(".batch-bar").getByRole("button", { name: "Move", exact: true }).click();
  await page.locator(".move-menu .chip", { hasText: "Errands" }).click();
  await page.locator(".batch-bar").waitFor({ state: "detached" });
  const folders = await invoke("list_folders");
  const errands = folders.find((f) => f.name === "Errands");
  const inFolder = await invoke("list_notes", { folderId: errands.id, query: null, trash: false });
  assert.deepEqual(inFolder.map((n) => n.title), ["Core shopping"]);
  assert.deepEqual(page.errors, []);
  await page.close();
});

// A note of the given blocks in the store, as the page would save it.
async function storedNote(title, blocks) {
  const created = await invoke("create_note", { title, folderId: null });
  const document = {
    version: 1,
    blocks: blocks.map((b, i) => ({ id: `${title}-${i}`, text: "", bold: false, italic: false, checklist: false, checked: false, style: "paragraph", ...b })),
  };
  return invoke("save_note", { id: created.id, title, folderId: null, pinned: false, document });
}

async function untilStored(id, done) {
  let note;
  for (let i = 0; i < 100; i++) {
    note = await invoke("get_note", { id });
    if (done(note)) return note;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.fail(`the store never reached the expected note: ${JSON.stringify(note.document.blocks.map((b) => b.text.slice(0, 40)))}`);
}

test("notes against the core: after the autosave of a typed block, formatting acts on that block", { skip }, async () => {
  const note = await storedNote("Core formatting", [{ text: "first", checklist: true }, { text: "second" }, { text: "third" }]);
  const page = await openMain();
  await page.keyboard.press("Control+3");
  await page.locator(".note-list-item", { hasText: "Core formatting" }).click();
  const fields = page.locator("textarea");
  await fields.nth(2).click();
  await page.keyboard.press("End");
  await page.keyboard.type(" line");
  await untilStored(note.id, (n) => n.document.blocks[2].text === "third line");
  // The list shows the saved text once the editor has taken over the save's answer.
  await page.locator(".note-list-item", { hasText: "third line" }).waitFor();
  await page.getByRole("button", { name: "Bullet list" }).click();
  const stored = await untilStored(note.id, (n) => n.document.blocks.some((b) => b.style === "bullet"));
  assert.deepEqual(
    stored.document.blocks.map((b) => [b.text, b.style, b.checklist]),
    [["first", "paragraph", true], ["second", "paragraph", false], ["third line", "bullet", false]],
  );
  // On screen: the bullet sits beside the typed block, the first keeps its check button.
  const bullet = await page.locator(".note-editor-canvas").getByText("•", { exact: true }).boundingBox();
  const third = await fields.nth(2).boundingBox();
  assert.ok(Math.abs(bullet.y + bullet.height / 2 - (third.y + third.height / 2)) < third.height / 2, `bullet at ${bullet.y}, field at ${third.y}`);
  const check = await page.getByRole("button", { name: "Toggle item" }).boundingBox();
  const first = await fields.nth(0).boundingBox();
  assert.ok(Math.abs(check.y + check.height / 2 - (first.y + first.height / 2)) < first.height / 2, `check at ${check.y}, field at ${first.y}`);
  assert.deepEqual(page.errors, []);
  await page.close();
});

// The program's default window size and the smallest it allows.
const WINDOW_SIZES = [{ width: 1220, height: 820 }, { width: 820, height: 580 }];

// Each toolbar button, where it is on the toolbar, and what it changed in the stored note.
const toolbarChip = (i) => (page) => page.locator(".note-editor-toolbar .chip").nth(i);
const TOOLBAR_BUTTONS = [
  ["H", toolbarChip(0), (n, b) => b.style === "heading"],
  ["☑", toolbarChip(1), (n, b) => b.checklist],
  ["•", toolbarChip(2), (n, b) => b.style === "bullet"],
  ["1.", toolbarChip(3), (n, b) => b.style === "numbered"],
  ["B", toolbarChip(4), (n, b) => b.bold],
  ["I", toolbarChip(5), (n, b) => b.italic],
  ["pin", (page) => page.locator(".note-toolbar-end .icon-btn").first(), (n) => n.pinned],
];

// Each language and window size is a test of its own, so that the file's entries can share them
// out; so are the passes of the tests below.
for (const lang of ["en", "ru"]) {
  for (const size of WINDOW_SIZES) {
    test(`notes against the core: after each toolbar button the caret is back where it was in its block, and the next keys go there (${lang}, ${size.width}×${size.height})`, { skip }, async () => {
      const seen = [];
      const title = `Core caret ${lang} ${size.width}`;
      const note = await storedNote(title, TOOLBAR_BUTTONS.map(() => ({ text: "word" })));
      const page = await openMain(lang);
      await page.setViewportSize(size);
      await page.keyboard.press("Control+3");
      await page.locator(`.note-list-item[data-note-id="${note.id}"]`).click();
      await page.waitForFunction((t) => document.querySelector(".note-title-input")?.value === t, title);
      const fields = page.locator(".note-editor .block-textarea");
      for (const [i, [label, button]] of TOOLBAR_BUTTONS.entries()) {
        // The caret after the second letter of the block.
        await fields.nth(i).click();
        await page.keyboard.press("Home");
        await page.keyboard.press("ArrowRight");
        await page.keyboard.press("ArrowRight");
        if (label !== "pin") assert.equal(await button(page).innerText(), label);
        await button(page).click();
        await page.keyboard.type("X");
        const where = await fields.nth(i).evaluate((el) => `${el.value}, caret ${el.selectionStart}, ${document.activeElement === el ? "in the block" : "elsewhere"}`);
        seen.push(`${lang} ${size.width}×${size.height} ${label}: ${where}`);
      }
      // The store has every key and every button's change.
      const stored = await untilStored(note.id, (n) => n.document.blocks.every((b) => b.text === "woXrd"));
      for (const [i, [label, , has]] of TOOLBAR_BUTTONS.entries()) assert.ok(has(stored, stored.document.blocks[i]), `${lang} ${size.width}: ${label} ${JSON.stringify(stored.document.blocks[i])}`);
      assert.deepEqual(page.errors, []);
      await page.close();
      assert.deepEqual(seen, seen.map((line) => line.replace(/: .*$/, ": woXrd, caret 3, in the block")));
    });
  }
}

// Where each control of the settings screen stands in the window.
const settingsControls = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll(".settings-wrap button, .settings-wrap input, .settings-wrap select")]
      .filter((el) => !el.closest(".scrim"))
      .map((el) => {
        const r = el.getBoundingClientRect();
        return `${el.textContent || el.getAttribute("aria-label") || el.type} at ${Math.round(r.left)},${Math.round(r.top)}`;
      }),
  );

let exportRun = 0;
for (const lang of ["en", "ru"]) {
  const en = lang === "en";
  for (const size of WINDOW_SIZES) {
    test(`settings against the core: an export's or a backup's outcome shows beside its button, the screen stays, and the next click lands on the next button (${lang}, ${size.width}×${size.height})`, { skip }, async () => {
      await invoke("upsert_event", {
        input: { existingId: null, title: "Core export event", date: "2026-05-04", time: null, zone: null, durationMinutes: 1440, rrule: null,
          birthday: false, birthYear: null, reminders: [], location: null, notes: null, colorTone: null },
      });
      const notes = (await invoke("list_notes", { folderId: null, query: null, trash: false })).length;
      const seen = [];
      const stored = await invoke("get_settings");
      await invoke("save_settings", { settings: { ...stored, launchOnStartup: true, processingConsent: true } });
      const out = join(dataDir, `exports-${exportRun++}`);
      const page = await openMain(lang, (p) =>
        p.addInitScript((dir) => {
          let n = 0;
          window.__KESA__.dialog.save = async (options) => `${dir}-${n++}-${options.defaultPath}`;
        }, out),
      );
      await page.setViewportSize(size);
      await page.locator(".nav-item", { hasText: en ? "Settings" : "Настройки" }).click();
      await page.locator(".settings-wrap .settings-row").first().waitFor();
      const main = page.locator("main.main-pane");
      await main.evaluate((el) => { el.scrollTop = el.scrollHeight; });
      const section = page.getByRole("region", { name: en ? "Backups and export" : "Резервные копии и экспорт" });
      const zip = section.getByRole("button", { name: "ZIP" });
      const ics = section.getByRole("button", { name: "ICS" });
      // The user aims at each button where it stands before the first click.
      const centre = async (button) => {
        const box = await button.boundingBox();
        return [box.x + box.width / 2, box.y + box.height / 2];
      };
      const [zipAt, icsAt] = [await centre(zip), await centre(ics)];
      const check = async (name, text, button, before) => {
        const message = page.locator(".settings-wrap").getByText(text, { exact: true });
        await message.waitFor();
        const problems = [];
        const row = await message.evaluate((el) => [...(el.closest(".settings-row")?.querySelectorAll("button") ?? [])].map((b) => b.textContent));
        if (!row.includes(button)) problems.push(row.length ? `in the row of ${row.join(", ")}` : "in no row");
        if ((await main.evaluate((el) => el.scrollTop)) !== before.scrolled) problems.push("the screen scrolled");
        const moved = (await settingsControls(page)).filter((p, i) => p !== before.places[i]);
        if (moved.length > 0) problems.push(`moved: ${moved.join("; ")}`);
        seen.push(`${lang} ${size.width}×${size.height} ${name}: ${problems.join(", ") || "beside its button"}`);
      };
      const state = async () => ({ scrolled: await main.evaluate((el) => el.scrollTop), places: await settingsControls(page) });

      let before = await state();
      await page.mouse.click(...zipAt);
      await check("ZIP", en ? `Exported ${notes} notes.` : `Экспортировано заметок: ${notes}.`, "ZIP", before);
      // The next click, where the next button was, is that button's.
      before = await state();
      await page.mouse.click(...icsAt);
      await check("ICS", en ? /^Exported \d+ calendar events\.$/ : /^Экспортировано событий: \d+\.$/, "ICS", before);

      before = await state();
      await section.getByRole("button", { name: en ? "Export" : "Создать", exact: true }).click();
      await page.getByRole("dialog").locator("input").fill("correct horse battery");
      await page.getByRole("dialog").getByRole("button", { name: en ? "Save" : "Сохранить" }).click();
      await page.getByRole("dialog").waitFor({ state: "detached" });
      await check("backup", en ? "Encrypted backup saved." : "Зашифрованная резервная копия сохранена.", en ? "Export" : "Создать", before);

      const after = await invoke("get_settings");
      assert.equal(after.launchOnStartup, true, `${lang} ${size.width}: start at login`);
      assert.equal(after.processingConsent, true, `${lang} ${size.width}: processing consent`);
      assert.deepEqual(page.errors, []);
      await page.close();
      assert.deepEqual(seen, seen.map((line) => line.replace(/: .*$/, ": beside its button")));
    });
  }
}

test("notes against the core: keys typed after choosing another note, before it has come, never reach the note still on show", { skip }, async () => {
  const a = await storedNote("Core switch A", [{ text: "apples" }]);
  const b = await storedNote("Core switch B", [{ text: "bananas" }]);
  const page = await openMain();
  const sentForA = [];
  page.on("request", (r) => {
    if (r.url().endsWith("/invoke/save_note") && JSON.parse(r.postData()).id === a.id) sentForA.push(JSON.parse(r.postData()));
  });
  // B's note is held back, so that it is certainly still on its way while the keys are typed.
  const held = [];
  let holding = true;
  await page.route("**/invoke/get_note", (route) => (holding && JSON.parse(route.request().postData()).id === b.id ? held.push(route) : route.continue()));
  await page.keyboard.press("Control+3");
  await page.locator(`.note-list-item[data-note-id="${a.id}"]`).click();
  await page.waitForFunction(() => document.querySelector(".note-title-input")?.value === "Core switch A");
  const block = page.locator(".block-textarea").first();
  await block.click();
  await page.keyboard.press("End");
  // Typing still waiting for its autosave when B is chosen: leaving A saves it.
  await page.keyboard.type(" pending");

  await page.locator(`.note-list-item[data-note-id="${b.id}"]`).click();
  for (let i = 0; i < 200 && held.length === 0; i++) await new Promise((r) => setTimeout(r, 50));
  assert.ok(held.length > 0, "B's get_note was never asked");
  await page.locator(`.note-list-item.active[data-note-id="${b.id}"]`).waitFor();
  // A is still on show: the user clicks into its text and types what is meant for B.
  const box = await block.boundingBox();
  await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
  await page.keyboard.type("typed for B");
  assert.equal(await page.locator(".note-title-input").inputValue(), "Core switch A");
  assert.equal(await block.inputValue(), "apples pending");
  await untilStored(a.id, (n) => n.document.blocks[0].text === "apples pending");

  holding = false;
  for (const route of held) await route.continue();
  await page.waitForFunction(() => document.querySelector(".note-title-input")?.value === "Core switch B");
  await page.locator(".block-textarea").first().click();
  await page.keyboard.press("End");
  await page.keyboard.type("!");
  await untilStored(b.id, (n) => n.document.blocks[0].text === "bananas!");
  // By now every save A's editor would send is out: none carried the keys meant for B.
  assert.equal((await invoke("get_note", { id: a.id })).document.blocks[0].text, "apples pending");
  assert.deepEqual(sentForA.filter((s) => JSON.stringify(s).includes("typed")), []);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test("notes against the core: a save the store refuses is shown, and the edit survives leaving the note and coming back", { skip }, async () => {
  const languages = [
    { lang: "en", size: "Note exceeds the maximum supported size.", left: (title) => `Changes to “${title}” are not saved: Note exceeds the maximum supported size. They are kept in the note until you fix them.` },
    { lang: "ru", size: "Заметка превышает максимально допустимый размер.", left: (title) => `Изменения в заметке «${title}» не сохранены: Заметка превышает максимально допустимый размер. Они остаются в заметке, пока вы их не исправите.` },
  ];
  for (const { lang, size, left } of languages) {
    const title = `Core limit ${lang}`;
    const big = await storedNote(title, [{ text: "short" }]);
    await storedNote(`Core other ${lang}`, [{ text: "other" }]);
    const page = await openMain(lang);
    await page.keyboard.press("Control+3");
    await page.locator(".note-list-item", { hasText: title }).click();
    // The first note of the list opens by itself; until the clicked one has come, the editor
    // shows that one, and the text would go there.
    await page.waitForFunction((t) => document.querySelector(".note-title-input")?.value === t, title);
    const field = page.locator("textarea").first();
    const tooLong = "x".repeat(50001);
    await field.fill(tooLong);
    const editorAlert = page.locator(".note-editor [role=alert]");
    // A field of 50,001 characters is laid out afresh at each step: on a busy machine the
    // refusal has taken over 20 s to show.
    const slow = { timeout: 60_000 };
    await editorAlert.waitFor(slow);
    assert.equal(await editorAlert.innerText(), size, lang);
    const box = await editorAlert.boundingBox();
    assert.ok(box.y >= 0 && box.y + box.height <= page.viewportSize().height, `alert at ${box.y}`);
    assert.equal((await invoke("get_note", { id: big.id })).document.blocks[0].text, "short");

    // Leaving sends the edit once more; refused again, the notes screen says so.
    await page.locator(".note-list-item", { hasText: `Core other ${lang}` }).click();
    const listAlert = page.locator(".notes-list-pane [role=alert]");
    await listAlert.waitFor(slow);
    assert.equal(await listAlert.innerText(), left(title), lang);

    await page.locator(".note-list-item", { hasText: title }).click();
    await page.locator(".note-editor [role=alert]").waitFor(slow);
    assert.equal(await page.locator(".note-editor [role=alert]").innerText(), size, lang);
    assert.equal((await page.locator("textarea").first().inputValue()).length, 50001, lang);

    // Within the limit it saves, and the message goes.
    await page.locator("textarea").first().press("End");
    await page.keyboard.press("Backspace");
    await untilStored(big.id, (n) => n.document.blocks[0].text.length === 50000);
    await page.locator(".note-editor [role=alert]").waitFor({ state: "detached", ...slow });
    await listAlert.waitFor({ state: "detached", ...slow });
    assert.deepEqual(page.errors, []);
    await page.close();
  }
});

test("settings against the core: a plain http server address is refused as not https", { skip }, async () => {
  for (const [lang, text] of [
    ["en", "The server address must start with https://."],
    ["ru", "Адрес сервера должен начинаться с https://."],
  ]) {
    const page = await openMain(lang);
    await page.locator(".nav-item", { hasText: lang === "en" ? "Settings" : "Настройки" }).click();
    const section = page.getByRole("region", { name: lang === "en" ? "Processing server" : "Сервер и обработка команд" });
    await section.getByLabel(lang === "en" ? "Kesa server" : "Сервер Kesa").fill("http://example.com");
    await section.getByRole("button", { name: lang === "en" ? "Check" : "Проверить", exact: true }).click();
    const message = page.locator(".settings-result.error");
    await message.waitFor();
    assert.equal(await message.innerText(), text, lang);
    assert.notEqual((await invoke("get_settings")).serverUrl, "http://example.com");
    await page.close();
  }
});

test("settings against the core: a switch is stored; a typed command while signed out asks to sign in", { skip }, async () => {
  const page = await openMain();
  await page.locator(".nav-item", { hasText: "Settings" }).click();
  const folders = page.getByLabel("Show note folders");
  const before = (await invoke("get_settings")).showNoteFolders;
  await folders.click();
  for (let i = 0; i < 50 && (await invoke("get_settings")).showNoteFolders === before; i++) await new Promise((r) => setTimeout(r, 100));
  assert.equal((await invoke("get_settings")).showNoteFolders, !before);
  await page.getByRole("button", { name: "Command…" }).click();
  await page.getByPlaceholder(/Dentist tomorrow/).fill("buy milk");
  await page.getByPlaceholder(/Dentist tomorrow/).press("Enter");
  await page.locator(".command-panel [role=alert]").waitFor();
  assert.equal(await page.locator(".command-panel [role=alert]").innerText(), "Sign in to your Kesa account to use this feature.");
  await page.close();
});

test("calendar against the core: an event made in the editor shows in the month grid and the agenda", { skip }, async () => {
  const page = await openMain();
  await page.keyboard.press("Control+2");
  await page.locator(".cal-toolbar").getByRole("button", { name: "Event", exact: true }).click();
  const editor = page.locator("form.event-editor");
  await editor.getByLabel("Title").fill("Core dentist");
  await editor.getByLabel("All day").uncheck();
  await editor.locator("input[type=time]").fill("15:30");
  await editor.getByRole("button", { name: "Save" }).click();
  const failed = editor.locator(".inline-msg.error");
  await Promise.race([editor.waitFor({ state: "detached" }), failed.waitFor()]);
  assert.equal(await failed.count(), 0, await failed.count() ? await failed.innerText() : "");
  await page.locator(".cal-pill", { hasText: "Core dentist" }).waitFor();
  await page.keyboard.press("a");
  await page.locator(".cal-agenda-scroll .agenda-row", { hasText: "Core dentist" }).waitFor();
  assert.deepEqual(page.errors, []);
  await page.close();
});

// The project's fake server as a program on loopback; its origin.
function startFakeServer() {
  fake = spawn(FAKE_SERVER, ["--port", "0"], { stdio: ["ignore", "pipe", "inherit"] });
  return listeningOrigin(fake, "fake server");
}

async function control(origin, method, path, body) {
  const r = await fetch(origin + path, { method, headers: { "content-type": "application/json" }, body: body === undefined ? undefined : JSON.stringify(body) });
  const text = await r.text();
  assert.ok(r.ok, `${method} ${path}: ${r.status} ${text}`);
  return r.status === 204 ? null : JSON.parse(text);
}

// The fake server, started once, with this computer signed in and consenting to processing.
let signedInServer = null;
async function signIn() {
  if (signedInServer) return signedInServer;
  const server = await startFakeServer();
  await control(server, "POST", "/__fake/accounts", { email: "core@example.com", password: "password-123456" });
  await invoke("account_signin", { url: server, email: "core@example.com", password: "password-123456" });
  const signedIn = await invoke("get_settings");
  assert.ok(signedIn.deviceId.length > 0);
  await invoke("save_settings", { settings: { ...signedIn, processingConsent: true } });
  signedInServer = server;
  return server;
}

test("a typed command through the server creates a note and an event, shows them, lists them in the history, and undo removes both", { skip: skipServer }, async () => {
  const server = await signIn();
  await control(server, "POST", "/__fake/command-jobs", {
    steps: [{ state: "queued" }, { state: "running" }, { state: "completed" }],
    result: {
      transcript: "",
      proposal: {
        status: "ready",
        actions: [
          { type: "create_note", title: "Core groceries", body: "oat milk" },
          { type: "create_event", title: "Core hygienist", date: "2031-05-06", time: "15:00" },
        ],
      },
    },
  });

  const page = await openMain();
  await page.keyboard.press("Control+k");
  const field = page.getByPlaceholder(/Dentist tomorrow/);
  await field.fill("  groceries and the dentist ");
  await field.press("Enter");
  const dialog = page.locator(".command-panel");
  await dialog.getByRole("heading", { name: "Done" }).waitFor({ timeout: 30_000 });
  assert.equal(await dialog.locator(".result-transcript").innerText(), "«groceries and the dentist»");
  assert.deepEqual(await dialog.locator(".result-changes .agenda-row").allInnerTexts(), ["Notes\nCore groceries", "Event\nCore hygienist"]);
  const jobs = await control(server, "GET", "/__fake/command-jobs");
  assert.equal(jobs.length, 1);
  assert.equal(jobs[0].polls, 2);
  assert.deepEqual(jobs[0].acks, [1]);
  assert.equal(JSON.parse(jobs[0].metadata).transcript, "groceries and the dentist");
  await dialog.locator("button.btn", { hasText: "Close" }).click();

  assert.ok((await invoke("list_notes", { folderId: null, query: null, trash: false })).some((n) => n.title === "Core groceries"));
  const dentist = async () => (await invoke("search_events", { query: "Core hygienist" })).filter((e) => (e.event ?? e).title === "Core hygienist").length;
  assert.equal(await dentist(), 1);

  await page.locator(".nav-item", { hasText: "History" }).click();
  const row = page.locator(".history-row", { hasText: "groceries and the dentist" });
  await row.waitFor();
  assert.deepEqual(await row.locator(".history-change-text").allInnerTexts(), ["Core groceries", "Core hygienist"]);
  assert.equal(await row.locator(".history-state").innerText(), "Completed");
  await row.getByRole("button", { name: "Undo" }).click();
  await row.locator(".history-state", { hasText: "Undone" }).waitFor();
  assert.equal(await row.getByRole("button", { name: "Undo" }).count(), 0);
  assert.ok(!(await invoke("list_notes", { folderId: null, query: null, trash: false })).some((n) => n.title === "Core groceries"));
  assert.equal(await dentist(), 0);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test("history against the core: a review refused on applying, and a typed command that fails, show their new state at once", { skip: skipServer }, async () => {
  const server = await signIn();
  // Applying creates a note past the body limit: the store of proposals refuses it.
  await control(server, "POST", "/__fake/command-jobs", {
    steps: [{ state: "completed" }],
    result: { transcript: "", proposal: { status: "ready", requiresReview: true, actions: [{ type: "create_note", title: "Core huge", body: "y".repeat(50001) }] } },
  });
  const held = await invoke("submit_text_command", { text: "a huge note" });
  assert.ok("needsReview" in held.outcome, JSON.stringify(held.outcome));

  const page = await openMain();
  await page.locator(".nav-item", { hasText: "History" }).click();
  const row = page.locator("article", { hasText: "a huge note" });
  await row.getByText("Needs review", { exact: true }).waitFor();
  await row.getByRole("button", { name: "Open" }).click();
  const dialog = page.getByRole("dialog");
  await dialog.getByRole("button", { name: "Apply" }).click();
  await dialog.getByText("Note exceeds the maximum supported size.", { exact: true }).waitFor();
  await dialog.getByRole("button", { name: "Close" }).first().click();
  await dialog.waitFor({ state: "detached" });
  await row.getByText("Failed", { exact: true }).waitFor();
  assert.equal(await row.getByText("Needs review", { exact: true }).count(), 0);
  assert.equal(await row.getByRole("button", { name: "Open" }).count(), 0);

  // A typed command whose job request the server fails: its row appears without leaving the tab.
  await control(server, "POST", "/__fake/command-jobs", { steps: [{ status: 500, detail: "boom" }] });
  await page.keyboard.press("Control+k");
  await page.getByPlaceholder(/Dentist tomorrow/).fill("a failing command");
  await page.getByPlaceholder(/Dentist tomorrow/).press("Enter");
  await dialog.locator("[role=alert]").waitFor();
  await dialog.getByRole("button", { name: "Close" }).first().click();
  await page.locator("article", { hasText: "a failing command" }).waitFor();
  assert.deepEqual(page.errors, []);
  await page.close();
});

test("settings against the core: the update check reads the answering server's Linux manifest and opens only its own download", { skip: skipServer }, async () => {
  const server = await signIn();
  const stored = await invoke("get_settings");
  await invoke("save_settings", { settings: { ...stored, serverUrl: server } });
  await control(server, "PUT", "/__fake/manifest?platform=windows", { versionName: "0.9.7", installerPath: "/downloads/setup-0.9.7.exe" });
  await control(server, "PUT", "/__fake/manifest?platform=linux", { versionName: "0.9.5", installerPath: "/downloads/kesa-0.9.5-x86_64.tar.gz" });
  const page = await openMain();
  await page.locator(".nav-item", { hasText: "Settings" }).click();
  await page.getByRole("button", { name: "Check for updates" }).click();
  await page.getByText("New version 0.9.5 is available.", { exact: true }).waitFor();
  await page.getByRole("button", { name: "Download update" }).click();
  await page.waitForFunction(() => window.__opened.length === 1);
  assert.deepEqual(await page.evaluate(() => window.__opened), [`${server}/downloads/kesa-0.9.5-x86_64.tar.gz`]);

  // A server with a Windows build only has no update for this computer.
  await control(server, "PUT", "/__fake/manifest?platform=linux", null);
  await page.getByRole("button", { name: "Check for updates" }).click();
  await page.getByText("You are running the latest version.", { exact: true }).waitFor();
  assert.equal(await page.getByRole("button", { name: "Download update" }).count(), 0);
  assert.equal(await page.locator(".settings-result.error").count(), 0);
  assert.deepEqual(page.errors, []);
  await page.close();
});

// Today's date as the page reads it (the browser runs on this machine's clock and zone).
const todayKey = () => {
  const d = new Date();
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
};

// Two all-day events today and a pinned note, once for the Today tests.
let todayLibrary;
async function ensureTodayLibrary() {
  if (todayLibrary) return todayLibrary;
  const event = (title) => ({
    existingId: null, title, date: todayKey(), time: null, zone: null, durationMinutes: 1440, rrule: null, birthday: false,
    birthYear: null, reminders: [], location: null, notes: null, colorTone: null,
  });
  for (const title of ["Core review", "Core planning"]) await invoke("upsert_event", { input: event(title) });
  const created = await invoke("create_note", { title: "Core pinned plan", folderId: null });
  const document = { version: 1, blocks: [{ id: "pin-0", text: "keep at hand", bold: false, italic: false, checklist: false, checked: false, style: "paragraph" }] };
  await invoke("save_note", { id: created.id, title: "Core pinned plan", folderId: null, pinned: true, document });
  todayLibrary = { events: ["Core review", "Core planning"], pinned: "Core pinned plan" };
  return todayLibrary;
}

// Records every text of the given list that the Today page shows at any moment, in the order seen.
const claimsWatcher = (texts) => `(() => {
  const texts = ${JSON.stringify(texts)};
  window.__claims = [];
  const look = () => {
    const screen = document.querySelector(".today-screen");
    if (!screen) return;
    const shown = screen.textContent;
    for (const t of texts) if (shown.includes(t) && !window.__claims.includes(t)) window.__claims.push(t);
  };
  new MutationObserver(look).observe(document, { childList: true, subtree: true, characterData: true });
})();`;

// A command of the page held back: its requests in the order they arrive (`arrived` settles
// with the first) until `release()` lets them and any later ones go.
async function holdCommand(page, name) {
  const held = [];
  let holding = true;
  let arrived;
  held.arrived = new Promise((resolve) => (arrived = resolve));
  held.release = async () => {
    holding = false;
    for (const route of held) await route.continue();
  };
  await page.route(`**/invoke/${name}`, (route) => {
    if (!holding) return route.continue();
    held.push(route);
    arrived();
  });
  return held;
}

test("Today against the core: each card says it is loading until its own answer, and the events do not wait for the note list", { skip }, async () => {
  const lib = await ensureTodayLibrary();
  const empties = ["Nothing scheduled today. Tell Kesa or add an event.", "Clear schedule today.", "No birthdays in the next 7 days.", "Pin important checklists or notes to keep them here."];
  let calendar, notes;
  const page = await openMain("en", async (p) => {
    await p.addInitScript(claimsWatcher(empties));
    calendar = await holdCommand(p, "expand_calendar_range");
    notes = await holdCommand(p, "list_notes");
  });
  await calendar.arrived;
  await notes.arrived;
  const screen = page.locator(".today-screen");
  for (const text of ["Loading today's events…", "Loading birthdays…", "Loading pinned notes…"]) await screen.getByText(text).waitFor();
  assert.deepEqual(await page.evaluate(() => window.__claims), []);
  // Only the first notes of the list are asked for, not the whole library.
  assert.equal(JSON.parse(notes[0].request().postData()).limit, 6);

  await calendar.release();
  for (const title of lib.events) await screen.locator(".today-list .agenda-title", { hasText: title }).waitFor();
  await screen.getByText("No birthdays in the next 7 days.").waitFor();
  await screen.getByText("Loading pinned notes…").waitFor();
  assert.match(await screen.locator(".today-summary").innerText(), /^\d+ events today\.$/);

  await notes.release();
  await screen.locator(".today-pinned .note-list-item", { hasText: lib.pinned }).waitFor();
  assert.equal(await screen.locator(".today-loading").count(), 0);
  assert.deepEqual(await page.evaluate(() => window.__claims), ["No birthdays in the next 7 days."]);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test("Today against the core: a failed load says so in the interface language and claims nothing empty; the other answer still shows", { skip }, async () => {
  const lib = await ensureTodayLibrary();
  const cases = [
    {
      lang: "en",
      failing: "list_notes",
      failedTexts: ["Pinned notes could not be loaded."],
      never: ["Pin important checklists or notes to keep them here.", "Nothing scheduled today. Tell Kesa or add an event.", "Clear schedule today."],
      shown: async (screen) => {
        for (const title of lib.events) await screen.locator(".today-list .agenda-title", { hasText: title }).waitFor();
      },
    },
    {
      lang: "ru",
      failing: "expand_calendar_range",
      failedTexts: ["Не удалось загрузить события на сегодня.", "Не удалось загрузить дни рождения."],
      never: ["На сегодня ничего не запланировано. Скажите Kesa или добавьте событие.", "Свободный день, ничего срочного.", "В ближайшие 7 дней дней рождения нет."],
      shown: (screen) => screen.locator(".today-pinned .note-list-item", { hasText: lib.pinned }).waitFor(),
    },
  ];
  for (const c of cases) {
    const page = await openMain(c.lang, async (p) => {
      await p.addInitScript(claimsWatcher(c.never));
      await p.route(`**/invoke/${c.failing}`, (route) =>
        route.fulfill({ status: 400, contentType: "application/json", body: JSON.stringify("database is locked") }),
      );
    });
    const screen = page.locator(".today-screen");
    await c.shown(screen);
    for (const text of c.failedTexts) await screen.locator("[role=alert]", { hasText: text }).waitFor();
    assert.equal(await screen.locator(".today-loading").count(), 0, c.failing);
    assert.deepEqual(await page.evaluate(() => window.__claims), [], c.failing);
    assert.deepEqual(page.errors, []);
    await page.close();
  }
});

// How many list_notes of the Notes screen (windows with the view's count) have answered the page;
// and each window asked for, with whether a row of the list was drawn when it was sent.
const LIST_WATCH = `(() => {
  window.__listed = 0;
  window.__asked = [];
  const invoke = window.__KESA__.invoke;
  window.__KESA__.invoke = async (command, args) => {
    if (command === "list_notes" && args?.withCount === true)
      window.__asked.push({ offset: args.offset, limit: args.limit, drawn: document.querySelector(".note-list-item") !== null });
    try {
      return await invoke(command, args);
    } finally {
      if (command === "list_notes" && args?.withCount === true) window.__listed += 1;
    }
  };
})();`;

// Scrolls the note list (to its top, half a view further down or up, or to its end) and waits until
// the list has drawn itself where it now stands: the rows drawn cover the view and stay put
// for a frame. The list redraws a frame or more after a scroll, later on a busy machine, and the
// rows drawn before it are not the ones of the new place. Says whether the list is at its top and
// at its end.
async function scrollList(page, where) {
  return page.locator(".notes-scroll").evaluate(async (el, where) => {
    if (where === "top") el.scrollTop = 0;
    else if (where === "end") el.scrollTop = el.scrollHeight;
    else if (where === "up") el.scrollTop -= el.clientHeight / 2;
    else el.scrollTop += el.clientHeight / 2;
    const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    const look = () => {
      const inner = el.firstElementChild;
      const rows = [...el.querySelectorAll(".note-list-item")];
      if (!inner || rows.length === 0) return null;
      const view = el.getBoundingClientRect();
      const style = getComputedStyle(inner);
      const top = rows[0].getBoundingClientRect().top;
      const bottom = rows.at(-1).getBoundingClientRect().bottom;
      if (style.paddingTop !== "0px" && top > view.top + 1) return null;
      if (style.paddingBottom !== "0px" && bottom < view.bottom - 1) return null;
      return JSON.stringify([el.scrollTop, rows.map((r) => [r.dataset.noteId, Math.round(r.getBoundingClientRect().top)])]);
    };
    let before = null;
    for (let looks = 0; ; looks++) {
      if (looks === 1000) throw new Error("the note list did not settle where it was scrolled");
      await frame();
      const now = look();
      if (now !== null && now === before) break;
      before = now;
    }
    return { atTop: el.scrollTop <= 0, atEnd: el.scrollTop + el.clientHeight >= el.scrollHeight - 1 };
  }, where);
}

// Scrolls the note list from its top, or from its end for a row near it, until the note's row is
// drawn.
async function scrollToNote(page, id, from = "top") {
  const row = page.locator(`.note-list-item[data-note-id="${id}"]`);
  const [step, edge] = from === "top" ? ["down", "atEnd"] : ["up", "atTop"];
  let at = await scrollList(page, from);
  while ((await row.count()) === 0) {
    assert.ok(!at[edge], `the note ${id} is not in the list`);
    at = await scrollList(page, step);
  }
  await row.scrollIntoViewIfNeeded();
  return row;
}

// The id of the last row drawn once the list is scrolled to its end.
async function lastRowId(page) {
  // Rows drawn on the way may make the list longer than it was reckoned.
  while (!(await scrollList(page, "end")).atEnd);
  return page.locator(".note-list-item").last().getAttribute("data-note-id");
}

// The rows of the list a window holds, as the list_notes of the Notes screen asks for them.
const isWindow = (args) => args.withCount === true;

test("notes against the core: the list asks only for the windows around the rows on show, with the view's count; a newer view wins, the chosen note stays, a reload asks again for the windows on show", { skip }, async () => {
  const stored = await invoke("get_settings");
  await invoke("save_settings", { settings: { ...stored, showNoteFolders: true } });
  const folder = await invoke("create_folder", { name: "Core many" });
  for (let i = 0; i < 230; i++) await invoke("create_note", { title: `Core many ${String(i).padStart(3, "0")}`, folderId: folder.id });
  const all = await invoke("list_notes", { folderId: null, query: null, trash: false });
  const inFolder = await invoke("list_notes", { folderId: folder.id, query: null, trash: false });
  const oldest = inFolder.at(-1);
  assert.equal(oldest.title, "Core many 000");
  assert.ok(all.length > 200, "all notes run past two windows");

  const sent = [];
  const page = await openMain("en", async (p) => {
    await p.addInitScript(LIST_WATCH);
    p.on("request", (r) => r.url().endsWith("/invoke/list_notes") && sent.push(JSON.parse(r.postData())));
  });
  const row = (id) => page.locator(`.note-list-item[data-note-id="${id}"]`);
  const editorTitle = () => page.locator(".note-title-input").inputValue();
  const windows = () => sent.filter(isWindow);
  // The screen never asks for a whole view, and no window is larger than a few screens.
  const onlyWindows = (from, what) => {
    const asked = sent.slice(from).filter((a) => a.limit !== 6);
    assert.ok(asked.length > 0, what);
    for (const a of asked) assert.ok(isWindow(a) && a.limit <= 300 && Number.isInteger(a.offset), `${what}: ${JSON.stringify(a)}`);
  };

  await page.keyboard.press("Control+3");
  await page.locator(`.note-list-item.active[data-note-id="${all[0].id}"]`).waitFor();
  onlyWindows(0, "the first rows");
  // The first ask is the first window alone, which covers any screen: a longer one would read
  // rows nobody sees before the first is drawn.
  assert.equal(windows()[0].offset, 0);
  assert.equal(windows()[0].limit, 100, JSON.stringify(windows()[0]));
  // The end of all notes is reached by scrolling: the list is as long as the view's count, and
  // the rows there come in a window of their own, asked for right after the first rows, so that
  // a jump to the end finds them at hand; only once those rows are drawn, so that on a freshly
  // started core, which reads the far end's rows cold, the first rows do not wait for it.
  await page.waitForFunction((n) => window.__listed >= n, 2);
  assert.ok(windows().some((a) => a.offset > 0 && a.offset + a.limit >= all.length), JSON.stringify(windows()));
  const farEnd = await page.evaluate((n) => window.__asked.filter((a) => a.offset > 0 && a.offset + a.limit >= n), all.length);
  assert.ok(farEnd.length > 0 && farEnd.every((a) => a.drawn), JSON.stringify(farEnd));
  let before = sent.length;
  assert.equal(await lastRowId(page), all.at(-1).id);
  onlyWindows(0, "the end of all notes");

  // A note far down, chosen in all notes, stays chosen while the folder's first rows show
  // without it. Only the notes the file made before it lie below it, so it is sought from the end.
  await (await scrollToNote(page, oldest.id, "end")).click();
  await page.waitForFunction(() => document.querySelector(".note-title-input")?.value === "Core many 000");
  await page.locator(".notes-views .chip", { hasText: "Core many" }).click();
  await row(inFolder[0].id).waitFor();
  assert.equal(await page.locator(".note-list-item.active").count(), 0);
  assert.equal(await editorTitle(), "Core many 000");

  // A search sent while the folder's list is held: the older answer, let go after the search's
  // own, is dropped.
  const queue = await queueCommands(page, ["list_notes"], (name, args) => isWindow(args));
  await emit("kesa:library-changed", { changedNotes: [], eventsChanged: false });
  while (queue.held.length === 0) await new Promise((r) => setTimeout(r, 20));
  await page.getByPlaceholder("Search notes and recordings…").fill("many 00");
  while (queue.held.length < 2) await new Promise((r) => setTimeout(r, 20));
  queue.open();
  const [stale, fresh] = queue.held.splice(0);
  await fresh.continue();
  await page.waitForFunction(() => document.querySelectorAll(".note-list-item").length === 10);
  await stale.continue();
  await stale.request().response();
  await afterQuietTime(page);
  assert.equal(await page.locator(".note-list-item").count(), 10);
  await row(oldest.id).waitFor();
  assert.equal(await page.locator(".note-list-item.active").getAttribute("data-note-id"), oldest.id);

  // The whole folder again: scrolled to its end, the chosen note is its last row.
  await page.locator(".search-field .icon-btn").click();
  await row(inFolder[0].id).waitFor();
  assert.equal(await lastRowId(page), oldest.id);
  assert.equal(await page.locator(".note-list-item.active").getAttribute("data-note-id"), oldest.id);

  // A reload of the list on show asks for the windows on show only, with the view's count: the
  // list stays as long and where it is scrolled.
  // The list may ask for more than one window at a time: a step waits until it has asked anew
  // and every ask has its answer, so that an answer still on its way is not taken for the next.
  const askedSoFar = () => page.evaluate(() => window.__asked.length);
  const settled = (asked) => page.waitForFunction((n) => window.__asked.length > n && window.__listed === window.__asked.length, asked);
  before = sent.length;
  const answered = await askedSoFar();
  const scrolled = await page.locator(".notes-scroll").evaluate((el) => el.scrollTop);
  await emit("kesa:library-changed", { changedNotes: [], eventsChanged: false });
  await settled(answered);
  onlyWindows(before, "the reload");
  assert.ok(sent.slice(before).every((a) => a.offset > 0), "the reload asks for the rows on show, not the first ones");
  assert.equal(await row(oldest.id).count(), 1);
  assert.equal(await page.locator(".notes-scroll").evaluate((el) => el.scrollTop), scrolled);
  // Typing in the note saves it, and the list that follows is again a window.
  before = sent.length;
  const saved = await askedSoFar();
  await page.locator(".note-title-input").press("End");
  await page.keyboard.type("!");
  await settled(saved);
  onlyWindows(before, "the reload after a save");
  // Changed last, the note now heads the folder, still chosen.
  await scrollList(page, "top");
  await page.locator(`.note-list-item.active[data-note-id="${oldest.id}"] .note-list-title`, { hasText: "Core many 000!" }).waitFor();
  onlyWindows(before, "the reload after a save");
  assert.equal(await editorTitle(), "Core many 000!");
  assert.deepEqual(page.errors, []);
  await page.close();
});

// Whether the note's row is drawn within the list's view, the list at its top.
const onShowAtTop = (page, id) =>
  page.locator(".notes-scroll").evaluate((el, id) => {
    const row = el.querySelector(`.note-list-item[data-note-id="${id}"]`);
    if (!row) return false;
    const r = row.getBoundingClientRect();
    const v = el.getBoundingClientRect();
    return el.scrollTop === 0 && r.top >= v.top && r.bottom <= v.bottom;
  }, id);

test("notes against the core: a newly chosen view starts at its top, however far the one before was scrolled", { skip }, async () => {
  const stored = await invoke("get_settings");
  await invoke("save_settings", { settings: { ...stored, showNoteFolders: true } });
  const folder = await invoke("create_folder", { name: "Core top" });
  for (let i = 0; i < 40; i++) await invoke("create_note", { title: `Core top ${i}`, folderId: folder.id });
  let all = await invoke("list_notes", { folderId: null, query: null, trash: false });
  for (let i = all.length; i < 250; i++) await invoke("create_note", { title: `Core window ${i}`, folderId: null });
  all = await invoke("list_notes", { folderId: null, query: null, trash: false });
  const inFolder = await invoke("list_notes", { folderId: folder.id, query: null, trash: false });
  const page = await openMain("en");
  await page.keyboard.press("Control+3");
  await page.locator(`.note-list-item[data-note-id="${all[0].id}"]`).waitFor();
  assert.equal(await lastRowId(page), all.at(-1).id);
  await page.locator(".notes-views .chip", { hasText: "Core top" }).click();
  await page.waitForFunction((id) => document.querySelector(`.note-list-item[data-note-id="${id}"]`), inFolder[0].id);
  assert.ok(await onShowAtTop(page, inFolder[0].id), "the folder's first row is on show at the top of the list");
  // So does a search typed while the folder is scrolled to its end.
  assert.equal(await lastRowId(page), inFolder.at(-1).id);
  await page.getByPlaceholder("Search notes and recordings…").fill("Core top");
  await page.waitForFunction(() => document.querySelectorAll(".note-list-item").length > 0 && document.querySelector(".notes-scroll").scrollTop === 0);
  const first = await page.locator(".note-list-item").first().getAttribute("data-note-id");
  assert.equal(first, inFolder[0].id);
  assert.ok(await onShowAtTop(page, first));
  assert.deepEqual(page.errors, []);
  await page.close();
});

// The page's timers of two seconds and more (the list's retry after a refused window) wait until
// the test lets them run, so that what the page does before its retry is certain however slow
// the machine: `__heldTimers()` counts them, `__releaseTimers()` runs them.
const HELD_TIMERS = `(() => {
  const set = window.setTimeout.bind(window);
  const clear = window.clearTimeout.bind(window);
  const held = new Map();
  let id = -1;
  window.__heldTimers = () => held.size;
  window.__releaseTimers = () => {
    const due = [...held.values()];
    held.clear();
    for (const run of due) run();
  };
  window.setTimeout = (run, ms, ...args) => {
    if (!(ms >= 2000) || typeof run !== "function") return set(run, ms, ...args);
    held.set(--id, () => run(...args));
    return id;
  };
  window.clearTimeout = (timer) => {
    if (!held.delete(timer)) clear(timer);
  };
})();`;

// A window of the list that the core refuses is reported on the screen, with its rows shown as
// not there yet, and asked for again by the retry: by itself after a while, or at once by a
// click; scrolling meanwhile does not ask the busy core again.
test("notes against the core: a refused window of the list says so, shows its rows as missing and is asked again", { skip }, async () => {
  let all = await invoke("list_notes", { folderId: null, query: null, trash: false });
  for (let i = all.length; i < 250; i++) await invoke("create_note", { title: `Core window ${i}`, folderId: null });
  all = await invoke("list_notes", { folderId: null, query: null, trash: false });
  for (const [lang, said, again, by] of [
    ["en", "Some notes could not be loaded. The library is busy with another operation. Try again in a moment.", "Try again", "itself"],
    ["ru", "Не удалось загрузить часть заметок. Библиотека занята другой операцией. Попробуйте ещё раз через несколько секунд.", "Повторить", "click"],
  ]) {
    // The asks that reach the list's last rows, each held until the test answers it.
    const asked = [];
    let wake = () => {};
    const nextAsk = async () => {
      while (asked.length === 0) await new Promise((resolve) => (wake = resolve));
      return asked.shift();
    };
    let sent = 0;
    const page = await openMain(lang, async (p) => {
      await p.addInitScript(HELD_TIMERS);
      await p.route("**/invoke/list_notes", (route) => {
        const args = JSON.parse(route.request().postData());
        if (!isWindow(args) || args.offset + args.limit < all.length) return route.continue();
        sent += 1;
        asked.push(route);
        wake();
      });
    });
    await page.keyboard.press("Control+3");
    await page.locator(`.note-list-item[data-note-id="${all[0].id}"]`).waitFor();
    const scroll = page.locator(".notes-scroll");
    await scroll.evaluate((el) => (el.scrollTop = el.scrollHeight));
    // The far end's window, whether the page asked for it by itself or for the scroll, is
    // refused once the scrolled list shows its rows as missing.
    const refused = await nextAsk();
    await page.locator(".notes-scroll .note-list-pending").first().waitFor();
    await refused.fulfill({ status: 400, contentType: "application/json", body: JSON.stringify("database is locked") });
    const alert = page.locator(".notes-list-pane [role=alert]");
    await alert.waitFor();
    assert.equal(await alert.locator("span").innerText(), said, lang);
    // The rows of the refused window are not drawn as if the list ended before them.
    assert.ok((await page.locator(".notes-scroll .note-list-pending").count()) > 0, lang);
    assert.equal(await page.locator(`.note-list-item[data-note-id="${all.at(-1).id}"]`).count(), 0, lang);
    // Moving the list while the failure is on show asks nothing: the retry does.
    await scroll.evaluate((el) => (el.scrollTop -= 300));
    await afterQuietTime(page);
    await scroll.evaluate((el) => (el.scrollTop = el.scrollHeight));
    await afterQuietTime(page);
    assert.equal(sent, 1, `${lang}: a scroll asked the refused window again before its retry`);
    await page.waitForFunction(() => window.__heldTimers() > 0);
    await page.evaluate(() => window.__releaseTimers());
    const retried = await nextAsk();
    if (by === "itself") {
      await retried.continue();
    } else {
      // The try on its way stays held: the click asks at once.
      await alert.getByRole("button", { name: again }).click();
      await (await nextAsk()).continue();
    }
    await page.locator(`.note-list-item[data-note-id="${all.at(-1).id}"]`).waitFor();
    await alert.waitFor({ state: "detached" });
    assert.equal(await page.locator(".notes-scroll .note-list-pending").count(), 0, lang);
    assert.deepEqual(page.errors, [], lang);
    await page.close();
  }
});

// A refused window that is no longer near the rows on show when its retry comes has nothing left
// to ask for: the failure goes, rather than staying on show with no try to come.
test("notes against the core: a refused window scrolled away from before its retry leaves no failure on show", { skip }, async () => {
  let all = await invoke("list_notes", { folderId: null, query: null, trash: false });
  for (let i = all.length; i < 450; i++) await invoke("create_note", { title: `Core window ${i}`, folderId: null });
  all = await invoke("list_notes", { folderId: null, query: null, trash: false });
  const lastWindow = Math.floor((all.length - 1) / 100) * 100;
  let refused = 0;
  const page = await openMain("en", async (p) => {
    await p.addInitScript(HELD_TIMERS);
    await p.route("**/invoke/list_notes", (route) => {
      const args = JSON.parse(route.request().postData());
      // The windows between the first and the last are refused.
      if (!isWindow(args) || args.offset === 0 || args.offset >= lastWindow) return route.continue();
      refused += 1;
      return route.fulfill({ status: 400, contentType: "application/json", body: JSON.stringify("database is locked") });
    });
  });
  await page.keyboard.press("Control+3");
  await page.locator(`.note-list-item[data-note-id="${all[0].id}"]`).waitFor();
  const scroll = page.locator(".notes-scroll");
  await scroll.evaluate((el) => (el.scrollTop = el.scrollHeight / 2));
  const alert = page.locator(".notes-list-pane [role=alert]");
  await alert.waitFor();
  assert.ok(refused > 0);
  await scroll.evaluate((el) => (el.scrollTop = 0));
  await page.locator(`.note-list-item[data-note-id="${all[0].id}"]`).waitFor();
  await page.waitForFunction(() => window.__heldTimers() > 0);
  await page.evaluate(() => window.__releaseTimers());
  await alert.waitFor({ state: "detached" });
  assert.deepEqual(page.errors, []);
  await page.close();
});

// Commands of the page held in one line in the order they are sent, released one at a time by
// the test, as a busy core answers them: `next()` lets the first held one go and waits for its
// answer (or answers it with `error` instead); `drain()` does so until none is held, also with
// those sent meanwhile; `open()` stops holding. `match(name, args)` picks the requests held.
async function queueCommands(page, names, match = () => true) {
  const held = [];
  let holding = true;
  for (const name of names) {
    await page.route(`**/invoke/${name}`, (route) => {
      if (holding && match(name, JSON.parse(route.request().postData()))) held.push(route);
      else route.continue();
    });
  }
  const q = {
    held,
    async next(error) {
      const route = held.shift();
      if (error !== undefined) {
        await route.fulfill({ status: 400, contentType: "application/json", body: JSON.stringify(error) });
        return;
      }
      await route.continue();
      await route.request().response();
    },
    // Answers the held calls one by one, each after the page has had its quiet time with the
    // answer before (as a core that takes a while per call), also those the answers bring; fails
    // when the page is still sending after `most` answers.
    async drain(most = 40) {
      for (let answered = 0; ; answered++) {
        await afterQuietTime(page);
        if (held.length === 0) return;
        assert.ok(answered < most, `the page was still sending after ${most} answers: ${held.map((r) => r.request().url().split("/").at(-1)).join(", ")}`);
        await q.next();
      }
    },
    // Lets the first held call of `name` go before those sent earlier, once it is sent, and waits
    // for its answer.
    async release(name) {
      const find = () => held.findIndex((r) => r.request().url().endsWith(`/invoke/${name}`));
      for (let n = 0; find() < 0; n++) {
        assert.ok(n < 1000, `no ${name} was sent`);
        await new Promise((r) => setTimeout(r, 20));
      }
      const i = find();
      const [route] = held.splice(i, 1);
      await route.continue();
      await route.request().response();
    },
    open() {
      holding = false;
    },
  };
  return q;
}

// The page counts the saves it sends, at the moment it sends them.
const COUNT_SAVES = `(() => {
  window.__saves = 0;
  const send = window.fetch.bind(window);
  window.fetch = (url, init) => {
    if (String(url).endsWith("/invoke/save_note")) window.__saves += 1;
    return send(url, init);
  };
})();`;

// Lets the page's timers run that an edit or an answer set before now: the editor's save after
// its quiet time (260 ms) is due before this one.
const afterQuietTime = (page) => page.evaluate(() => new Promise((r) => setTimeout(r, 600)));

const blockTexts = (page) => page.locator(".note-editor .block-textarea").evaluateAll((fields) => fields.map((f) => f.value));

async function showsBlocks(page, texts) {
  await page.waitForFunction(
    (want) => JSON.stringify([...document.querySelectorAll(".note-editor .block-textarea")].map((f) => f.value)) === JSON.stringify(want),
    texts,
  );
}

async function typeAtEnd(page, index, words) {
  await page.locator(".note-editor .block-textarea").nth(index).click();
  await page.keyboard.press("End");
  for (const word of words) {
    await page.keyboard.type(word);
    await afterQuietTime(page);
  }
}

const copiesOf = async (title) => (await invoke("list_notes", { folderId: null, query: null, trash: false })).filter((n) => n.title.startsWith(title)).map((n) => n.title);

// Another connection holds the library's write lock until released: the core's writes wait
// its busy time-out and are then refused "database is locked".
async function holdLibrary() {
  const r = await fetch(`${base}/__library/hold`, { method: "POST" });
  assert.equal(r.status, 204, `hold: ${await r.text()}`);
  return async () => {
    const released = await fetch(`${base}/__library/release`, { method: "POST" });
    assert.equal(released.status, 204, `release: ${await released.text()}`);
  };
}

// The main page with the stored note open in the editor.
async function openStoredNote(note) {
  const page = await openMain();
  await page.keyboard.press("Control+3");
  await page.locator(`.note-list-item[data-note-id="${note.id}"]`).click();
  await page.waitForFunction((t) => document.querySelector(".note-title-input")?.value === t, note.title);
  return page;
}

test("notes against the core: a save refused while another connection holds the library lands by itself once it is free, and its message goes", { skip }, async () => {
  const note = await storedNote("Core locked", [{ text: "alpha" }]);
  const page = await openStoredNote(note);
  const release = await holdLibrary();
  let released = false;
  try {
    await typeAtEnd(page, 0, [" w1", " w2"]);
    // The core waits its busy time-out (10 s) before it refuses.
    const alert = page.locator(".note-editor [role=alert]");
    await alert.waitFor({ timeout: 60_000 });
    assert.equal(await alert.innerText(), "The library is busy with another operation. Try again in a moment.");
    assert.equal((await invoke("get_note", { id: note.id })).document.blocks[0].text, "alpha");
    await release();
    released = true;
    // No key: the refused save is sent again by itself.
    await untilStored(note.id, (n) => n.document.blocks[0].text === "alpha w1 w2");
    await alert.waitFor({ state: "detached", timeout: 60_000 });
    assert.deepEqual(await blockTexts(page), ["alpha w1 w2"]);
  } finally {
    if (!released) await release();
  }
  assert.deepEqual(page.errors, []);
  await page.close();
});

test("notes against the core: what was typed right before the page went away is stored", { skip }, async () => {
  const note = await storedNote("Core left page", [{ text: "alpha" }]);
  const page = await openStoredNote(note);
  await page.locator(".note-editor .block-textarea").first().click();
  await page.keyboard.press("End");
  await page.keyboard.type(" last words");
  // Gone before the editor's quiet time is over: reloaded at once.
  await page.goto(base + "/");
  await untilStored(note.id, (n) => n.document.blocks[0].text === "alpha last words");
  assert.deepEqual(page.errors, []);
  await page.close();
});

const LEAVE_WAYS = [
  {
    // B's read waits behind A's saves, so A stays on show until it is chosen again.
    name: "to another note not yet shown",
    async leaveAndComeBack(page, core, a, b) {
      await page.locator(`.note-list-item[data-note-id="${b.id}"]`).click();
      await page.locator(`.note-list-item.active[data-note-id="${b.id}"]`).waitFor();
      await page.locator(`.note-list-item[data-note-id="${a.id}"]`).click();
      await page.locator(`.note-list-item.active[data-note-id="${a.id}"]`).waitFor();
    },
  },
  {
    // A's editor goes; the new one reads A before the saves have their answers.
    name: "to Today and back",
    async leaveAndComeBack(page, core, a) {
      await page.locator(".nav-item", { hasText: "Today" }).click();
      await page.locator(".today-screen").waitFor();
      await page.locator(".nav-item", { hasText: "Notes" }).click();
      await page.locator(`.note-list-item[data-note-id="${a.id}"]`).click();
      await page.locator(`.note-list-item.active[data-note-id="${a.id}"]`).waitFor();
      for (;;) {
        await core.release("get_note");
        const title = await page.locator(".note-title-input").inputValue().catch(() => null);
        if (title === a.title) break;
      }
    },
  },
];
for (const [i, way] of LEAVE_WAYS.entries()) {
  test(`notes against the core: leaving a note and coming back while its saves wait keeps every typed word, and no save follows the answers (${way.name})`, { skip }, async () => {
    const a = await storedNote(`Core queue A${i}`, [{ text: "alpha" }, { text: "beta" }]);
    const b = await storedNote(`Core queue B${i}`, [{ text: "bananas" }]);
    const page = await openMain("en", (p) => p.addInitScript(COUNT_SAVES));
    await page.keyboard.press("Control+3");
    await page.locator(`.note-list-item[data-note-id="${a.id}"]`).click();
    await page.waitForFunction((t) => document.querySelector(".note-title-input")?.value === t, a.title);
    // From here the core answers one call after the other, each when the test lets it.
    const core = await queueCommands(page, ["save_note", "get_note"]);
    await typeAtEnd(page, 0, [" one1", " one2", " one3", " one4", " one5"]);
    assert.ok(core.held.length >= 1);
    await way.leaveAndComeBack(page, core, a, b);
    await typeAtEnd(page, 1, [" two1", " two2"]);

    const want = ["alpha one1 one2 one3 one4 one5", "beta two1 two2"];
    await core.drain();
    core.open();
    await untilStored(a.id, (n) => JSON.stringify(n.document.blocks.map((x) => x.text)) === JSON.stringify(want)).catch((e) => assert.fail(`${way.name}: ${e.message}`));
    await showsBlocks(page, want);
    const sent = await page.evaluate(() => window.__saves);
    await afterQuietTime(page);
    assert.equal(await page.evaluate(() => window.__saves), sent, `${way.name}: a save was sent after the answers were in`);
    assert.deepEqual((await invoke("get_note", { id: a.id })).document.blocks.map((x) => x.text), want, way.name);
    assert.deepEqual(await blockTexts(page), want, way.name);
    assert.deepEqual(await copiesOf(a.title), [a.title], way.name);
    assert.deepEqual(page.errors, [], way.name);
    await page.close();
  });
}

// Another device's edit of one block, as the sync stores it, and the event that tells the page.
async function editElsewhere(id, index, text) {
  const note = await invoke("get_note", { id });
  const blocks = note.document.blocks.map((b, i) => (i === index ? { ...b, text } : b));
  await invoke("save_note", { id, title: note.title, folderId: note.folderId, pinned: note.pinned, document: { version: 1, blocks } });
  await emit("kesa:library-changed", { changedNotes: [id], eventsChanged: false });
}

// The user types in the first block of ["alpha", "beta"]; while that save waits, another
// device's "beta from the phone" is stored and its read reaches the editor.
async function phoneEditArrivesDuringSave({ page, core, note }) {
  await typeAtEnd(page, 0, [" one"]);
  await editElsewhere(note.id, 1, "beta from the phone");
  await core.release("get_note");
  await showsBlocks(page, ["alpha one", "beta from the phone"]);
}

const BASE_CASES = [
  {
    name: "another device's block arrives while the first save waits, and the user types on in that block",
    blocks: ["alpha", "beta"],
    async steps({ page, core, note }) {
      await phoneEditArrivesDuringSave({ page, core, note });
      await typeAtEnd(page, 1, ["!"]);
    },
    want: ["alpha one", "beta from the phone!"],
  },
  {
    name: "the first save is refused after the next edit was made: the line it added stays",
    blocks: ["Monday"],
    async steps({ page, core }) {
      await typeAtEnd(page, 0, []);
      await page.keyboard.press("Enter");
      await page.keyboard.type("a new line typed under the lock");
      await afterQuietTime(page);
      await typeAtEnd(page, 0, [", rainy"]);
      await core.next("database is locked");
    },
    want: ["Monday, rainy", "a new line typed under the lock"],
  },
  {
    name: "typing after coming back to a note left with an unsaved edit, before its read has come",
    blocks: ["apples"],
    async steps({ page, note, other }) {
      await typeAtEnd(page, 0, []);
      await page.keyboard.type(" pending");
      await page.locator(`.note-list-item[data-note-id="${other.id}"]`).click();
      await page.locator(`.note-list-item.active[data-note-id="${other.id}"]`).waitFor();
      await page.locator(`.note-list-item[data-note-id="${note.id}"]`).click();
      await page.locator(`.note-list-item.active[data-note-id="${note.id}"]`).waitFor();
      await typeAtEnd(page, 0, [" more"]);
    },
    want: ["apples pending more"],
  },
  {
    name: "a block put back to its old text after another device's version arrived",
    blocks: ["alpha", "beta"],
    async steps({ page, core, note }) {
      await phoneEditArrivesDuringSave({ page, core, note });
      await page.locator(".note-editor .block-textarea").nth(1).fill("beta");
      await afterQuietTime(page);
    },
    want: ["alpha one", "beta"],
  },
];
for (const [i, c] of BASE_CASES.entries()) {
  test(`notes against the core: what each save is built on keeps every line and edit, with no conflict copy, when versions arrive or a save is refused (${c.name})`, { skip }, async () => {
    const title = `Core base ${i}`;
    const note = await storedNote(title, c.blocks.map((text) => ({ text })));
    const other = await storedNote(`Core other base ${i}`, [{ text: "other" }]);
    const page = await openMain();
    await page.keyboard.press("Control+3");
    await page.locator(`.note-list-item[data-note-id="${note.id}"]`).click();
    await page.waitForFunction((t) => document.querySelector(".note-title-input")?.value === t, title);
    const core = await queueCommands(page, ["save_note", "get_note"]);
    await c.steps({ page, core, note, other });
    await core.drain();
    core.open();
    await untilStored(note.id, (n) => JSON.stringify(n.document.blocks.map((b) => b.text)) === JSON.stringify(c.want)).catch((e) => assert.fail(`${c.name}: ${e.message}`));
    await showsBlocks(page, c.want);
    assert.deepEqual(await copiesOf(title), [title], c.name);
    assert.deepEqual(page.errors, [], c.name);
    await page.close();
  });
}

// The three ways of making a note, from a page just opened on Today.
const NEW_NOTE_WAYS = [
  ["the New note button of the notes page", async (page) => {
    await page.keyboard.press("Control+3");
    await page.locator(".notes-list-pane .page-header").getByRole("button", { name: "New note" }).click();
  }],
  ["Ctrl+N on Today", (page) => page.keyboard.press("Control+n")],
  ["the New note button of Today", (page) => page.locator(".today-pinned-head").getByRole("button", { name: "New note" }).click()],
];

test("notes against the core: what is typed right after making a new note is its title, whichever way it was made", { skip }, async () => {
  for (const [i, [way, make]] of NEW_NOTE_WAYS.entries()) {
    const title = `Core typed title ${i} for Sunday`;
    const before = (await invoke("list_notes", { folderId: null, query: null, trash: false })).length;
    const page = await openMain();
    await make(page);
    // Typed once the new note is on show: its empty title holds the focus (another note's title
    // may be on show before it, as on the notes page).
    await page.waitForFunction(() => {
      const focused = document.activeElement;
      return focused?.classList.contains("note-title-input") && focused.value === "";
    });
    await page.keyboard.type(title);
    assert.equal(await page.locator(".note-title-input").inputValue(), title, way);
    const list = await untilListed(title);
    assert.equal(list.length, before + 1, `${way}: one new note, no more`);
    assert.deepEqual(page.errors, [], way);
    await page.close();
  }
});

// The core is slow to make the note: its call is held while the user types on. The keys typed
// before the title shows are the title's start, and none of them (a Space on a button that kept
// the focus, another Ctrl+N) makes a second note.
test("notes against the core: keys typed while a new note is being made go into its title, whichever way it was made", { skip }, async () => {
  for (const [i, [way, make]] of NEW_NOTE_WAYS.entries()) {
    const [early, late] = [`Held make ${i} typed early`, ` and late`];
    const before = (await invoke("list_notes", { folderId: null, query: null, trash: false })).length;
    const page = await openMain();
    const core = await queueCommands(page, ["create_note"]);
    await make(page);
    for (let n = 0; core.held.length === 0; n++) {
      assert.ok(n < 1000, `${way}: no create_note was sent`);
      await new Promise((r) => setTimeout(r, 20));
    }
    await page.keyboard.type(early);
    await page.keyboard.press("Control+n");
    await page.keyboard.press("Enter");
    await page.keyboard.press("Space");
    await page.keyboard.press("Backspace");
    assert.equal(core.held.length, 1, `${way}: one note is being made, not one per key`);
    core.open();
    await core.next();
    await page.keyboard.type(late);
    const title = early + late;
    await page.waitForFunction((t) => document.querySelector(".note-title-input")?.value === t, title);
    const list = await untilListed(title);
    assert.equal(list.length, before + 1, `${way}: one new note, no more`);
    assert.deepEqual(page.errors, [], way);
    await page.close();
  }
});

async function untilListed(title) {
  for (let i = 0; i < 100; i++) {
    const list = await invoke("list_notes", { folderId: null, query: null, trash: false });
    if (list.some((n) => n.title === title)) return list;
    await new Promise((r) => setTimeout(r, 100));
  }
  assert.fail(`no note was stored with the title ${title}`);
}

test("notes against the core: a note whose read fails says so in the pane, and a click on it tries again", { skip }, async () => {
  for (const [lang, said] of [
    ["en", "This note could not be opened. The library is busy with another operation. Try again in a moment."],
    ["ru", "Не удалось открыть заметку. Библиотека занята другой операцией. Попробуйте ещё раз через несколько секунд."],
  ]) {
    const shown = await storedNote(`Core readable ${lang}`, [{ text: "fine" }]);
    const failing = await storedNote(`Core unreadable ${lang}`, [{ text: "there after all" }]);
    let refuse = true;
    let refused = 0;
    const page = await openMain(lang, (p) =>
      p.route("**/invoke/get_note", (route) => {
        if (!refuse || JSON.parse(route.request().postData()).id !== failing.id) return route.continue();
        refused += 1;
        return route.fulfill({ status: 400, contentType: "application/json", body: JSON.stringify("database is locked") });
      }),
    );
    await page.keyboard.press("Control+3");
    await page.locator(`.note-list-item[data-note-id="${shown.id}"]`).click();
    await page.waitForFunction((t) => document.querySelector(".note-title-input")?.value === t, shown.title);
    await page.locator(`.note-list-item[data-note-id="${failing.id}"]`).click();
    const alert = page.locator(".notes-editor-pane [role=alert]");
    await alert.waitFor();
    assert.equal(await alert.innerText(), said, lang);
    // The note before is no longer on show to be typed into.
    assert.equal(await page.locator(".note-editor").count(), 0, lang);

    refuse = false;
    await page.locator(`.note-list-item[data-note-id="${failing.id}"]`).click();
    await page.waitForFunction((t) => document.querySelector(".note-title-input")?.value === t, failing.title);
    assert.equal(await page.locator(".block-textarea").first().inputValue(), "there after all", lang);
    assert.equal(await alert.count(), 0, lang);

    // A reload of the note on show that fails leaves it on show, to be typed in.
    refuse = true;
    const before = refused;
    await emit("kesa:library-changed", { changedNotes: [failing.id], eventsChanged: false });
    for (let n = 0; refused === before; n++) {
      assert.ok(n < 500, "the note was never read again");
      await new Promise((r) => setTimeout(r, 20));
    }
    await afterQuietTime(page);
    assert.equal(await alert.count(), 0, lang);
    assert.equal(await page.locator(".note-title-input").inputValue(), failing.title, lang);
    assert.deepEqual(page.errors, [], lang);
    await page.close();
  }
});
