// Sync as the user meets it: the real page against the real core (test host) and the fake
// server as the account's server. Signing in turns the pill from "Local only" through
// "Syncing…" to "Synced", and a note that another device pushes shows up without a reload, also
// in the note editor that has it open. Needs KESA_TEST_HOST and KESA_FAKE_SERVER.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { generateKeyPairSync, sign } from "node:crypto";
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
  // The page comes from the program's embedded asset table unless a folder is named.
  const assets = process.env.KESA_HOST_ASSETS ? ["--assets", process.env.KESA_HOST_ASSETS] : [];
  [host, started] = startListening(HOST, ["--data-dir", join(dataDir, "data"), "--port", "0", ...assets], "test host", env);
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
  await pushFromPhone(id, 0, phoneNote(id, "Written on the phone", "hello from the phone"), { revision: 1 });
  await page.getByText("Written on the phone").first().waitFor({ timeout: 20_000 });
  assert.deepEqual(errors, []);
  await page.close();
});

// A plain note as another device's client sends it.
function phoneNote(id, title, body) {
  return {
    id,
    title,
    folderId: null,
    sourceNoteId: null,
    linkedDate: null,
    pinned: false,
    durationMs: 0,
    kind: "NOTE",
    body,
    originalTranscript: "",
    editedTranscript: null,
    waveform: "[]",
    documentJson: null,
  };
}

async function invoke(name, args = {}) {
  return post(`${base}/invoke/${name}`, args);
}

async function ensureSignedIn() {
  const settings = await invoke("get_settings");
  if (settings.accountEmail !== EMAIL) await invoke("account_signin", { url: server, email: EMAIL, password: PASSWORD });
}

// Polls until `probe` answers something other than undefined; a bounded wait, so a regression
// fails with what was last seen instead of hanging.
async function eventually(what, probe, timeoutMs = 30_000) {
  const end = Date.now() + timeoutMs;
  let last;
  for (;;) {
    last = await probe();
    if (last.ok) return last.value;
    if (Date.now() > end) assert.fail(`${what}; last seen: ${JSON.stringify(last.value)}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

async function serverNote(id) {
  const r = await fetch(`${server}/__fake/sync/items?email=${encodeURIComponent(EMAIL)}`);
  assert.ok(r.ok);
  const items = (await r.json()).filter((i) => i.entityType === "note" && i.entityId === id);
  return items.at(-1) ?? null;
}

const doc = (blocks) => ({
  version: 1,
  blocks: blocks.map(([id, text]) => ({ id, text, bold: false, italic: false, checklist: false, checked: false, style: "paragraph" })),
});

async function setSyncEnabled(on) {
  const settings = await invoke("get_settings");
  await invoke("save_settings", { settings: { ...settings, syncEnabled: on } });
}

// A note saved here `saves` times while sync is paused, so that its local revision stands above
// the server's, then synced: the server holds its text and nothing is pending.
async function syncedNote(title, blocks, saves) {
  await setSyncEnabled(false);
  await eventually("sync pauses", async () => {
    const status = await invoke("get_sync_status");
    return { ok: status.phase === "paused", value: status };
  });
  const note = await invoke("create_note", { title, folderId: null });
  let saved;
  for (let i = 0; i < saves; i++) saved = await invoke("save_note", { id: note.id, title, folderId: null, pinned: false, document: doc(blocks) });
  await setSyncEnabled(true);
  const body = blocks.map(([, text]) => text).join("\n");
  const { item } = await eventually("the server gets the note", async () => {
    const item = await serverNote(note.id);
    const status = await invoke("get_sync_status");
    return { ok: item?.payload?.body === body && status.phase === "synced" && status.pendingCount === 0, value: { item, status } };
  });
  return { id: note.id, localRevision: saved.revision, serverRevision: item.revision };
}

// Another device of the account, speaking the server's own protocol: signed in with a key of
// its own, it reads the change feed and pushes each edit on the revision it last saw. When the
// server refuses that (this device pushed in between), it takes the server's version that comes
// with the refusal, makes the same edit on it and pushes again, as a phone merges before it
// pushes again; so it never writes over what it has not seen.
function phoneDevice() {
  const { privateKey, publicKey } = generateKeyPairSync("ec", { namedCurve: "prime256v1" });
  const spki = publicKey.export({ type: "spki", format: "der" }).toString("base64");
  const signed = (nonce) => sign("sha256", Buffer.from(nonce, "utf8"), privateKey).toString("base64");
  let token = null;
  let cursor = 0;
  const notes = new Map();

  async function signIn() {
    const proof = await post(`${server}/v1/accounts/proof`, { publicKey: spki });
    const { deviceId } = await post(`${server}/v1/accounts/signin`, {
      email: EMAIL,
      password: PASSWORD,
      deviceName: "Phone",
      platform: "android",
      proofTicket: proof.proofTicket,
      signature: signed(proof.nonce),
    });
    const challenge = await post(`${server}/v1/auth/challenge`, { deviceId });
    ({ accessToken: token } = await post(`${server}/v1/auth/token`, { deviceId, challengeId: challenge.challengeId, signature: signed(challenge.nonce) }));
  }

  async function call(method, path, body) {
    if (!token) await signIn();
    const r = await fetch(`${server}${path}`, {
      method,
      headers: { authorization: `Bearer ${token}`, ...(body ? { "content-type": "application/json" } : {}) },
      body: body ? JSON.stringify(body) : undefined,
    });
    const text = await r.text();
    assert.ok(r.ok, `phone: ${method} ${path}: ${r.status} ${text}`);
    return JSON.parse(text);
  }

  async function pull() {
    for (;;) {
      const page = await call("GET", `/v1/sync/changes?since=${cursor}&limit=500`);
      for (const item of page.items) if (item.entityType === "note") notes.set(item.entityId, item);
      cursor = page.cursor;
      if (!page.hasMore) return;
    }
  }

  return {
    // Pulls, then pushes `edit` (the note's payload to the edited payload) of the latest version.
    async edit(id, edit) {
      await pull();
      for (let attempt = 0; ; attempt++) {
        const current = notes.get(id);
        assert.ok(current, `phone: the note ${id} is not on the server`);
        assert.ok(attempt < 50, `phone: the server refused ${attempt} pushes of the note`);
        const item = {
          entityType: "note",
          entityId: id,
          baseRevision: current.revision,
          revision: current.revision + 1,
          updatedAt: Date.now(),
          deletedAt: current.deletedAt ?? null,
          payload: edit(current.payload),
        };
        const answer = await call("POST", "/v1/sync/push", { items: [item] });
        const accepted = answer.accepted.find((a) => a.entityId === id);
        if (accepted) {
          notes.set(id, { ...item, revision: accepted.revision });
          return;
        }
        const conflict = answer.conflicts.find((c) => c.serverItem?.entityId === id);
        assert.ok(conflict, `phone: the push was neither accepted nor refused: ${JSON.stringify(answer)}`);
        notes.set(id, conflict.serverItem);
      }
    },
  };
}

let phoneOnce;
const phone = () => (phoneOnce ??= phoneDevice());

// A payload whose document is `d`, with the body that goes with it.
const withDocument = (payload, d) => ({ ...payload, body: d.blocks.map((b) => b.text).join("\n"), documentJson: JSON.stringify(d) });

// Another device of the account edits the note: the server's latest version with new blocks.
async function editOnPhone(id, blocks) {
  await phone().edit(id, (payload) => withDocument(payload, doc(blocks)));
}

// A note change another device of the account made, written into the server's store on the
// given base revision (refused on any other); the server numbers it.
async function pushFromPhone(id, baseRevision, payload, extra = {}) {
  await post(`${server}/__fake/sync/items`, {
    email: EMAIL,
    originDeviceId: "phone",
    item: { entityType: "note", entityId: id, baseRevision, updatedAt: Date.now(), deletedAt: null, payload, ...extra },
  });
}

async function openInEditor(id) {
  const page = await browser.context.newPage();
  await page.addInitScript(HTTP_BRIDGE);
  page.errors = [];
  page.on("pageerror", (e) => page.errors.push(String(e)));
  await page.goto(base + "/");
  await page.getByRole("button", { name: /^Notes/ }).click();
  await page.locator(`.note-list-item[data-note-id="${id}"]`).click();
  return page;
}

const field = (page, blockId) => page.locator(`[id="blk-${blockId}"]`);

async function shows(page, expected) {
  const seen = async () => {
    const out = {};
    for (const id of Object.keys(expected)) out[id] = await field(page, id).inputValue({ timeout: 1000 }).catch(() => null);
    return out;
  };
  return eventually(`the editor shows ${JSON.stringify(expected)}`, async () => {
    const value = await seen();
    return { ok: JSON.stringify(value) === JSON.stringify(expected), value };
  });
}

async function storedEverywhere(id, body) {
  await eventually(`the note reads ${JSON.stringify(body)} here and on the server`, async () => {
    const here = await invoke("get_note", { id });
    const there = await serverNote(id);
    const status = await invoke("get_sync_status");
    return {
      ok: here.body === body && there?.payload?.body === body && status.pendingCount === 0,
      value: { here: here.body, there: there?.payload?.body, pending: status.pendingCount },
    };
  });
}

test("a note open in the editor shows another device's edit although its local revision stays, and a keystroke afterwards keeps it", { skip }, async () => {
  await ensureSignedIn();
  const note = await syncedNote("Shopping", [["shop-a", "milk"]], 5);
  // The case that hid the edit: the replace keeps the larger local revision.
  assert.ok(note.localRevision > note.serverRevision + 1, JSON.stringify(note));
  const page = await openInEditor(note.id);
  await shows(page, { "shop-a": "milk" });

  await editOnPhone(note.id, [["shop-a", "bread"]]);
  await shows(page, { "shop-a": "bread" });

  await field(page, "shop-a").click();
  await page.keyboard.press("End");
  await page.keyboard.type(" and eggs");
  await storedEverywhere(note.id, "bread and eggs");
  await shows(page, { "shop-a": "bread and eggs" });
  assert.deepEqual(page.errors, []);
  await page.close();
});

test("another device's edit arriving while a block is being typed in fills in the other blocks; the typed block keeps the typing", { skip }, async () => {
  await ensureSignedIn();
  const note = await syncedNote("Fruit", [["fruit-a", "apples"], ["fruit-b", "pears"]], 4);
  const page = await openInEditor(note.id);
  await shows(page, { "fruit-a": "apples", "fruit-b": "pears" });

  // The editor's saves are held, so the typing stays unsaved while the other version arrives
  // (the first one held is already on its way with the values from before).
  const held = [];
  let holding = true;
  await page.route("**/invoke/save_note", (route) => (holding ? held.push(route) : route.continue()));
  await field(page, "fruit-b").click();
  await page.keyboard.press("End");
  await page.keyboard.type(" and plums");
  await eventually("a save is on its way", async () => ({ ok: held.length >= 1, value: held.length }));

  await editOnPhone(note.id, [["fruit-a", "oranges"], ["fruit-b", "pears"]]);
  await eventually("the pulled edit is stored", async () => {
    const here = await invoke("get_note", { id: note.id });
    return { ok: here.body === "oranges\npears", value: here.body };
  });
  await shows(page, { "fruit-a": "oranges", "fruit-b": "pears and plums" });
  // Nothing more goes out while that save is on its way: a save sent now could only guess what
  // the first one stored. The typing is in the first one, and the arrived block is the store's.
  assert.equal(held.length, 1);
  // Released one after the other, each answered before the next goes.
  holding = false;
  for (const route of held) {
    await route.continue();
    await route.request().response();
  }
  await storedEverywhere(note.id, "oranges\npears and plums");
  await shows(page, { "fruit-a": "oranges", "fruit-b": "pears and plums" });

  await field(page, "fruit-a").click();
  await page.keyboard.press("End");
  await page.keyboard.type("!");
  await storedEverywhere(note.id, "oranges!\npears and plums");
  await shows(page, { "fruit-a": "oranges!", "fruit-b": "pears and plums" });
  assert.deepEqual(page.errors, []);
  await page.close();
});

test("a save on its way when another device's edit is pulled keeps that edit, in the core and in the editor", { skip }, async () => {
  await ensureSignedIn();
  const note = await syncedNote("Race", [["race-a", "alpha"], ["race-b", "beta"]], 1);
  const page = await openInEditor(note.id);
  await shows(page, { "race-a": "alpha", "race-b": "beta" });

  // The page's saves and note reads are held, so that the typing's save leaves before the pull
  // and reaches the core only after it, and the editor hears of the pull only afterwards.
  const saves = [];
  const reads = [];
  let holding = true;
  await page.route("**/invoke/save_note", (route) => (holding ? saves.push(route) : route.continue()));
  await page.route("**/invoke/get_note", (route) => (holding ? reads.push(route) : route.continue()));
  await field(page, "race-a").click();
  await page.keyboard.press("End");
  await page.keyboard.type(" one");
  // On a busy machine the keys may go out in more than one save: the first is held, and the rest
  // follows once it is answered.
  await eventually("the typing's save is on its way", async () => {
    const blocks = saves.map((r) => JSON.parse(r.request().postData()).document.blocks.map((b) => b.text));
    return { ok: blocks.length > 0 && "alpha one".startsWith(blocks[0][0]) && blocks[0][0] !== "alpha", value: blocks };
  });

  await editOnPhone(note.id, [["race-a", "alpha"], ["race-b", "beta from the phone"]]);
  await eventually("the pulled edit is stored", async () => {
    const here = await invoke("get_note", { id: note.id });
    return { ok: here.body === "alpha\nbeta from the phone", value: here.body };
  });
  // The saves run now, after the pull, one after the other; then the held reads.
  holding = false;
  for (const route of saves) {
    await route.continue();
    await route.request().response();
  }
  for (const route of reads) await route.continue();

  await storedEverywhere(note.id, "alpha one\nbeta from the phone");
  await shows(page, { "race-a": "alpha one", "race-b": "beta from the phone" });
  // Each side typed in its own block: nothing conflicts.
  const list = await invoke("list_notes", { folderId: null, query: null, trash: false });
  assert.deepEqual(list.filter((n) => n.title.startsWith("Race")).map((n) => n.title), ["Race"]);
  assert.deepEqual(page.errors, []);
  await page.close();
});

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

const blockFields = (page) => page.locator(".note-editor .block-textarea");
const blockTexts = (page) => blockFields(page).evaluateAll((fields) => fields.map((f) => f.value));

async function typeAtEnd(page, index, words) {
  await blockFields(page).nth(index).click();
  await page.keyboard.press("End");
  for (const word of words) {
    await page.keyboard.type(word);
    await afterQuietTime(page);
  }
}

// The page's saves and note reads held in one line in the order they are sent, let go one at a
// time by the test, as a core that takes its time over each call.
async function holdNoteCalls(page) {
  const held = [];
  let holding = true;
  for (const name of ["save_note", "get_note"]) {
    await page.route(`**/invoke/${name}`, (route) => (holding ? held.push(route) : route.continue()));
  }
  return {
    held,
    async next() {
      const route = held.shift();
      await route.continue();
      await route.request().response();
    },
    open() {
      holding = false;
    },
  };
}

// The latest version of every note the server holds, by id.
async function serverNotes() {
  const r = await fetch(`${server}/__fake/sync/items?email=${encodeURIComponent(EMAIL)}`);
  assert.ok(r.ok);
  const latest = new Map();
  for (const item of await r.json()) if (item.entityType === "note") latest.set(item.entityId, item);
  return latest;
}

// The note and its conflict copies, here and on the server: title and body of each.
async function noteAndCopies(id, title) {
  const list = await invoke("list_notes", { folderId: null, query: null, trash: false });
  const here = [];
  for (const row of list.filter((n) => n.title.startsWith(title))) {
    const note = await invoke("get_note", { id: row.id });
    here.push({ id: row.id, title: note.title, body: note.body });
  }
  const there = [...(await serverNotes()).values()]
    .filter((i) => i.deletedAt == null && (i.entityId === id || String(i.payload?.title ?? "").startsWith(title)))
    .map((i) => ({ id: i.entityId, title: i.payload.title, body: i.payload.body }));
  return { here, there };
}

// The phone appends a word to one block of its latest version of the note.
async function phoneAppends(id, index, word) {
  await phone().edit(id, (payload) => {
    const d = JSON.parse(payload.documentJson);
    d.blocks[index].text += ` ${word}`;
    return withDocument(payload, d);
  });
}

// The phone's word has reached this device: in the note or in a copy of it.
async function pulledHere(id, title, word) {
  await eventually(`the phone's "${word}" reaches this device`, async () => {
    const { here } = await noteAndCopies(id, title);
    return { ok: here.some((n) => n.body.includes(word)), value: here };
  });
}

test("a block typed in while the title's save waits at the core keeps the word another device added to it meanwhile, here and on the server", { skip }, async () => {
  await ensureSignedIn();
  const title = "Lost word";
  const note = await syncedNote(title, [["lost-1", "alpha"], ["lost-2", "beta"], ["lost-3", "gamma"]], 1);
  const page = await openInEditor(note.id);
  await shows(page, { "lost-1": "alpha", "lost-2": "beta", "lost-3": "gamma" });

  const core = await holdNoteCalls(page);
  const isSave = (route) => route.request().url().endsWith("/invoke/save_note");
  await page.locator(".note-title-input").click();
  await page.keyboard.press("End");
  await page.keyboard.type(" renamed");
  await eventually("the title's save is on its way", async () => ({ ok: core.held.some(isSave), value: core.held.length }));
  // The phone adds a word to the third block, and this device pulls it into the stored note
  // before the title's save reaches the core.
  await phoneAppends(note.id, 2, "phoneword");
  await eventually("the pulled word is stored", async () => {
    const here = await invoke("get_note", { id: note.id });
    return { ok: here.body.includes("phoneword"), value: here.body };
  });
  await typeAtEnd(page, 2, [" typed"]);
  assert.equal(core.held.filter(isSave).length, 1, "a second save went out while the first was on its way");

  // The core answers one call after the other.
  for (let answered = 0; core.held.length > 0; answered++) {
    assert.ok(answered < 20, "the page was still sending after 20 answers");
    await core.next();
    await afterQuietTime(page);
  }
  core.open();
  while (core.held.length > 0) await core.next();

  await eventually("the devices agree", async () => {
    const here = await invoke("get_note", { id: note.id });
    const there = await serverNote(note.id);
    const status = await invoke("get_sync_status");
    return { ok: status.pendingCount === 0 && status.phase === "synced" && there?.payload?.body === here.body, value: { here: here.body, there: there?.payload?.body, status } };
  });
  const { here, there } = await noteAndCopies(note.id, title);
  for (const word of ["phoneword", "typed", "renamed"]) {
    assert.ok(here.some((n) => `${n.title}\n${n.body}`.includes(word)), `"${word}" is lost here: ${JSON.stringify(here)}`);
    assert.ok(there.some((n) => `${n.title}\n${n.body}`.includes(word)), `"${word}" is lost on the server: ${JSON.stringify(there)}`);
  }
  const key = (list) => JSON.stringify(list.map((n) => [n.id, n.title, n.body]).sort());
  assert.equal(key(here), key(there), "this device and the server hold different notes");
  assert.deepEqual(page.errors, []);
  await page.close();
});

// Each pass is a test of its own, so that the file's entries can share them out.
const TWO_DEVICE_PASSES = [
  { name: "default window", uiLanguage: "en", viewport: { width: 1220, height: 820 } },
  { name: "smallest window", uiLanguage: "en", viewport: { width: 820, height: 580 } },
  { name: "Russian interface", uiLanguage: "ru", viewport: { width: 1220, height: 820 } },
];
for (const [i, pass] of TWO_DEVICE_PASSES.entries()) {
  test(`two devices typing in one note while this core answers slowly: no word is lost, the saves stop, and both devices end with the same note (${pass.name})`, { skip }, async () => {
    await ensureSignedIn();
    try {
      await invoke("save_settings", { settings: { ...(await invoke("get_settings")), uiLanguage: pass.uiLanguage } });
      const title = `Two devices ${i}`;
      const a = await syncedNote(title, [[`two${i}-1`, "alpha"], [`two${i}-2`, "beta"], [`two${i}-3`, "gamma"]], 1);
      const b = await syncedNote(`Other ${i}`, [[`other${i}-1`, "bananas"]], 1);
      const page = await browser.context.newPage();
      await page.setViewportSize(pass.viewport);
      await page.addInitScript(HTTP_BRIDGE);
      await page.addInitScript(COUNT_SAVES);
      page.errors = [];
      page.on("pageerror", (e) => page.errors.push(String(e)));
      await page.goto(base + "/");
      await page.locator("aside.sidebar").waitFor();
      await page.keyboard.press("Control+3");
      const row = (id) => page.locator(`.note-list-item[data-note-id="${id}"]`);
      await row(a.id).click();
      await page.waitForFunction((t) => document.querySelector(".note-title-input")?.value === t, title);

      const core = await holdNoteCalls(page);
      const typed = [];
      const phone = [];
      const type = async (index, words) => {
        typed.push(...words.map((w) => w.trim()));
        await typeAtEnd(page, index, words);
      };
      const fromPhone = async (word) => {
        phone.push(word);
        await phoneAppends(a.id, 2, word);
        await pulledHere(a.id, title, word);
      };

      await type(0, [" one1", " one2", " one3"]);
      await fromPhone(`ph${i}a`);
      // Away to the other note and back before it shows: its read waits behind A's calls.
      await row(b.id).click();
      await page.locator(`.note-list-item.active[data-note-id="${b.id}"]`).waitFor();
      await row(a.id).click();
      await page.locator(`.note-list-item.active[data-note-id="${a.id}"]`).waitFor();
      await type(1, [" two1", " two2"]);
      await fromPhone(`ph${i}b`);

      // The core answers one call after the other; the phone goes on between the answers.
      const phoneAfter = new Map([[1, `ph${i}c`], [3, `ph${i}d`], [5, `ph${i}e`]]);
      for (let answered = 0; ; answered++) {
        await afterQuietTime(page);
        if (core.held.length === 0 && answered > 5) break;
        assert.ok(answered < 40, `${pass.name}: the page was still sending after 40 answers`);
        if (core.held.length > 0) await core.next();
        if (phoneAfter.has(answered)) await fromPhone(phoneAfter.get(answered));
      }
      core.open();
      // A call the page sent just before the holding stopped is let go too.
      while (core.held.length > 0) await core.next();

      // Everything settles: nothing pending, the server and the core hold the same note.
      await eventually(`${pass.name}: the devices agree`, async () => {
        const here = await invoke("get_note", { id: a.id });
        const there = await serverNote(a.id);
        const status = await invoke("get_sync_status");
        const shown = await blockTexts(page);
        const stored = here.document.blocks.map((x) => x.text);
        return {
          ok: status.pendingCount === 0 && status.phase === "synced" && there.payload.body === here.body && JSON.stringify(shown) === JSON.stringify(stored),
          value: { shown, stored, there: there.payload.body, status },
        };
      });
      const sent = await page.evaluate(() => window.__saves);
      await afterQuietTime(page);
      await afterQuietTime(page);
      assert.equal(await page.evaluate(() => window.__saves), sent, `${pass.name}: a save was sent after the answers were in`);

      const { here, there } = await noteAndCopies(a.id, title);
      // Both changed the note between syncs, so the pull may keep one side's text in a conflict
      // copy; a word in neither the note nor a copy is lost.
      for (const [who, words] of [["typed", typed], ["the phone's", phone]]) {
        for (const word of words) {
          assert.ok(here.some((n) => n.body.includes(word)), `${pass.name}: ${who} "${word}" is lost here: ${JSON.stringify(here)}`);
          assert.ok(there.some((n) => n.body.includes(word)), `${pass.name}: ${who} "${word}" is lost on the server: ${JSON.stringify(there)}`);
        }
      }
      const key = (list) => JSON.stringify(list.map((n) => [n.id, n.title, n.body]).sort());
      assert.equal(key(here), key(there), `${pass.name}: the devices hold different notes`);
      assert.deepEqual(page.errors, [], pass.name);
      await page.close();
    } finally {
      await invoke("save_settings", { settings: { ...(await invoke("get_settings")), uiLanguage: "en" } });
    }
  });
}

// A note the server refuses for good (it takes ids of at most 200 characters) stays on this
// device, and Settings says which and why in the interface's language, although its title holds
// a word that other failures are recognised by. It runs last: the note it leaves kept here
// stays pending, which the tests that wait for nothing pending would see.
test("Settings names a note the server refuses, by its title, in English and in Russian", { skip }, async () => {
  await ensureSignedIn();
  const id = "0193".padEnd(201, "a");
  const title = "Audio notes";
  await pushFromPhone(id, 0, phoneNote(id, title, "from the phone"));
  await eventually("the phone's note is pulled", async () => {
    const here = await invoke("get_note", { id }).catch((e) => ({ error: String(e) }));
    return { ok: here?.title === title, value: here };
  });
  // Edited here, it is pushed, and refused.
  await invoke("save_note", { id, title, folderId: null, pinned: false, document: doc([["kept-1", "edited here"]]) });
  await invoke("trigger_sync");
  const status = await eventually("the note is kept on this device", async () => {
    const status = await invoke("get_sync_status");
    return { ok: status.phase === "synced" && /kept on this device/.test(status.error ?? ""), value: status };
  });
  assert.equal(status.error, `Note "${title}" is kept on this device: the server refused it (server returned 422: invalid_item: entityId)`);

  const page = await browser.context.newPage();
  await page.addInitScript(HTTP_BRIDGE);
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  const shown = [
    ["en", "Settings", `Note "${title}" is kept on this device: the server refused it (server returned 422: invalid_item: entityId).`],
    ["ru", "Настройки", `Заметка «${title}» сохранена только на этом устройстве: сервер отклонил изменение (ответ сервера 422: invalid_item: entityId).`],
  ];
  try {
    for (const [uiLanguage, nav, text] of shown) {
      await invoke("save_settings", { settings: { ...(await invoke("get_settings")), uiLanguage } });
      await page.goto(base + "/");
      await page.locator(".nav-item", { hasText: nav }).click();
      const line = page.locator(".account-row .error-text");
      await line.waitFor();
      assert.equal(await line.innerText(), text, uiLanguage);
    }
  } finally {
    await invoke("save_settings", { settings: { ...(await invoke("get_settings")), uiLanguage: "en" } });
  }
  assert.deepEqual(errors, []);
  await page.close();
});

// A server may answer a refused push with a text of any length. What is kept and shown of it is
// cut to 300 characters, so Settings draws at once: the error line appears, holds the cut text
// and no more, and is laid out a few lines tall. Runs after the test above, whose note stays
// kept (Sync now offers it again with the new one).
test("Settings draws at once after a push refused with a 200,000-character text", { skip }, async () => {
  await ensureSignedIn();
  const detail = "x".repeat(200_000);
  await post(`${server}/__fake/script`, { method: "POST", path: "/v1/sync/push", status: 400, body: { detail }, times: -1 });
  const page = await browser.context.newPage();
  await page.addInitScript(HTTP_BRIDGE);
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  try {
    await invoke("create_note", { title: "Long answer", folderId: null });
    await invoke("trigger_sync");
    const status = await eventually("the note is kept on this device", async () => {
      const status = await invoke("get_sync_status");
      return { ok: status.phase === "synced" && /kept on this device/.test(status.error ?? ""), value: status };
    });
    const cut = `(server returned 400: ${"x".repeat(300)}…)`;
    assert.ok(status.error.endsWith(cut), status.error.slice(0, 200));
    assert.ok(status.error.length < 500, `${status.error.length} characters`);

    await page.goto(base + "/");
    await page.locator(".nav-item", { hasText: "Settings" }).click();
    const line = page.locator(".account-row .error-text");
    await line.waitFor();
    const shown = await line.innerText();
    assert.ok(shown.includes(cut), shown.slice(0, 200));
    assert.ok(shown.length < 500, `${shown.length} characters shown`);
    const height = await line.evaluate((e) => e.getBoundingClientRect().height);
    assert.ok(height < 400, `the error line is ${height} px tall`);
  } finally {
    await fetch(`${server}/__fake/scripts`, { method: "DELETE" });
  }
  assert.deepEqual(errors, []);
  await page.close();
});
