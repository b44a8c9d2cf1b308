// Sync as the user meets it: the real page against the real core (test host) and the fake
// server as the account's server. Signing in turns the pill from "Local only" through
// "Syncing…" to "Synced", and a note that another device pushes shows up without a reload.
// Needs KESA_TEST_HOST and KESA_FAKE_SERVER.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { launchBrowser, listeningOrigin } from "./harness.mjs";
import { HTTP_BRIDGE } from "./http-bridge.mjs";

const HOST = process.env.KESA_TEST_HOST;
const FAKE = process.env.KESA_FAKE_SERVER;
const skip = HOST && FAKE ? false : "KESA_TEST_HOST or KESA_FAKE_SERVER is not set";
const EMAIL = "pill@example.com";
const PASSWORD = "a long password 1";

let host;
let fake;
let base;
let server;
let dataDir;
let browser;

function startListening(program, args, name, env = process.env) {
  const child = spawn(program, args, { stdio: ["ignore", "pipe", "inherit"], env });
  return [child, listeningOrigin(child, name)];
}

function stop(child) {
  if (child && child.exitCode === null) {
    child.removeAllListeners("exit");
    child.kill("SIGTERM");
  }
}

async function post(url, body) {
  const r = await fetch(url, { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(body) });
  const text = await r.text();
  assert.ok(r.ok, `${url}: ${r.status} ${text}`);
  return text ? JSON.parse(text) : null;
}

before(async () => {
  if (skip) return;
  let started;
  [fake, started] = startListening(FAKE, ["--port", "0"], "fake server");
  server = await started;
  await post(`${server}/__fake/accounts`, { email: EMAIL, password: PASSWORD });
  dataDir = mkdtempSync(join(tmpdir(), "kesa-sync-host-"));
  // The device key's wrapping key goes to the test's folder, never to the session's keyring.
  const env = { ...process.env, XDG_CONFIG_HOME: join(dataDir, "config") };
  delete env.DBUS_SESSION_BUS_ADDRESS;
  [host, started] = startListening(HOST, ["--data-dir", join(dataDir, "data"), "--port", "0"], "test host", env);
  base = await started;
  const settings = await post(`${base}/invoke/get_settings`, {});
  await post(`${base}/invoke/save_settings`, { settings: { ...settings, serverUrl: server, setupCompleted: true, uiLanguage: "en" } });
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  stop(host);
  stop(fake);
  if (dataDir) rmSync(dataDir, { recursive: true, force: true });
});

test("signing in turns the pill from Local only through Syncing to Synced; another device's note appears without a reload", { skip }, async () => {
  const page = await browser.context.newPage();
  await page.addInitScript(HTTP_BRIDGE);
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(base + "/");
  const pill = page.locator(".sync-pill-text");
  await assert.doesNotReject(pill.filter({ hasText: "Local only" }).waitFor());

  // Every text the pill shows from here on, however briefly (the onboarding replaces the frame
  // meanwhile, so the whole page is watched).
  await page.evaluate(() => {
    window.__pillTexts = [];
    const record = () => {
      const text = document.querySelector(".sync-pill-text")?.textContent;
      if (text && window.__pillTexts.at(-1) !== text) window.__pillTexts.push(text);
    };
    new MutationObserver(record).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
  // The first pulls are held a moment (the sign-in's own run and the loop's pass after the onboarding closes), so that "Syncing…" stays long enough to be seen.
  await post(`${server}/__fake/script`, { method: "GET", path: "/v1/sync/changes", delayMs: 1500, passThrough: true, times: 4 });

  await page.locator(".sync-pill").click();
  await page.getByRole("button", { name: "I already have an account" }).click();
  await page.getByLabel("Email address").fill(EMAIL);
  await page.getByLabel("Password").fill(PASSWORD);
  await page.getByRole("button", { name: "Sign in" }).last().click();
  // Signed in and idle already reads "Synced" before the first run starts, so the wait is for
  // a "Synced" that follows a "Syncing…".
  await page
    .waitForFunction(
      () => {
        const texts = window.__pillTexts;
        const syncing = texts.indexOf("Syncing…");
        return syncing >= 0 && texts.lastIndexOf("Synced") > syncing;
      },
      null,
      { timeout: 20_000 },
    )
    .catch(() => {});
  const seen = await page.evaluate(() => window.__pillTexts);
  const syncing = seen.indexOf("Syncing…");
  assert.ok(syncing >= 0, `pill texts: ${JSON.stringify(seen)}`);
  assert.ok(seen.lastIndexOf("Synced") > syncing, `pill texts: ${JSON.stringify(seen)}`);

  // Another device of the account pushes a note; the sync loop's long poll brings it.
  await page.getByRole("button", { name: /^Notes/ }).click();
  const id = "01930000-0000-7000-8000-00000000beef";
  await post(`${server}/__fake/sync/items`, {
    email: EMAIL,
    originDeviceId: "phone",
    item: {
      entityType: "note",
      entityId: id,
      baseRevision: 0,
      revision: 1,
      updatedAt: Date.now(),
      deletedAt: null,
      payload: {
        id,
        title: "Written on the phone",
        folderId: null,
        sourceNoteId: null,
        linkedDate: null,
        pinned: false,
        durationMs: 0,
        kind: "NOTE",
        body: "hello from the phone",
        originalTranscript: "",
        editedTranscript: null,
        waveform: "[]",
        documentJson: null,
      },
    },
  });
  await page.getByText("Written on the phone").first().waitFor({ timeout: 20_000 });
  assert.deepEqual(errors, []);
  await page.close();
});
