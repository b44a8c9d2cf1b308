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
  // The page comes from the program's embedded asset table unless a folder is named.
  const assets = process.env.KESA_HOST_ASSETS ? ["--assets", process.env.KESA_HOST_ASSETS] : [];
  host = spawn(HOST, ["--data-dir", dataDir, "--port", "0", ...assets], { stdio: ["ignore", "pipe", "inherit"] });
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

async function openPage() {
  const page = await browser.context.newPage();
  await page.addInitScript(HTTP_BRIDGE);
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
  const page = await openPage();
  await page.locator("aside.sidebar").waitFor();
  const loaded = await page.evaluate(async () => {
    const faces = [...(await document.fonts.load('500 20px "Unbounded"', "Kesa")), ...(await document.fonts.load('15px "Onest"', "Заметки"))];
    return faces.map((f) => `${f.family}:${f.status}`);
  });
  assert.ok(loaded.includes("Unbounded:loaded") && loaded.includes("Onest:loaded"), loaded.join());
  await page.close();
});

async function openMain() {
  const stored = await invoke("get_settings");
  await invoke("save_settings", { settings: { ...stored, uiLanguage: "en", setupCompleted: true } });
  const page = await openPage();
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

test("settings against the core: a switch is stored; a typed command the build lacks ends in the error panel", { skip }, async () => {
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
  assert.ok((await page.locator(".command-panel [role=alert]").innerText()).length > 0);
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

test("a typed command through the server creates a note and an event, shows them, lists them in the history, and undo removes both", { skip: skipServer }, async () => {
  const server = await startFakeServer();
  await control(server, "POST", "/__fake/accounts", { email: "core@example.com", password: "password-123456" });
  await invoke("account_signin", { url: server, email: "core@example.com", password: "password-123456" });
  const signedIn = await invoke("get_settings");
  assert.ok(signedIn.deviceId.length > 0);
  await invoke("save_settings", { settings: { ...signedIn, processingConsent: true } });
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
