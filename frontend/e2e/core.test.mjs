// The real page against the real native core: the test host serves the embedded assets and the
// dispatcher on loopback, the shim above carries commands and events. Needs KESA_TEST_HOST.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { launchBrowser } from "./harness.mjs";
import { HTTP_BRIDGE } from "./http-bridge.mjs";

const HOST = process.env.KESA_TEST_HOST;
const skip = HOST ? false : "KESA_TEST_HOST is not set";

let host;
let base;
let dataDir;
let browser;

function startHost() {
  dataDir = mkdtempSync(join(tmpdir(), "kesa-host-"));
  // The page comes from the program's embedded asset table unless a folder is named.
  const assets = process.env.KESA_HOST_ASSETS ? ["--assets", process.env.KESA_HOST_ASSETS] : [];
  host = spawn(HOST, ["--data-dir", dataDir, "--port", "0", ...assets], { stdio: ["ignore", "pipe", "inherit"] });
  return new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error("test host did not start: " + out)), 30_000);
    host.on("error", (e) => reject(e));
    host.on("exit", (code) => reject(new Error(`test host exited with ${code}: ${out}`)));
    host.stdout.on("data", (chunk) => {
      out += chunk;
      const m = out.match(/listening on (http:\/\/127\.0\.0\.1:\d+)/);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
  });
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
