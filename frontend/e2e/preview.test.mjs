// The built page in a plain browser (no bridge): preview mode.
import { test } from "node:test";
import assert from "node:assert/strict";
import { useBrowserAndServer } from "./harness.mjs";

const suite = useBrowserAndServer();

async function openPage(path = "/") {
  const page = await suite.browser.context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(suite.server.url + path);
  await page.locator("aside.sidebar").waitFor();
  return { page, errors };
}

test("starts in the main frame on Today, in Russian and the light theme", async () => {
  const { page, errors } = await openPage();
  assert.equal(await page.locator(".nav-item.active").innerText(), "Сегодня\nCtrl+1");
  assert.equal(await page.locator("main h1").innerText(), "Сегодня");
  assert.equal(await page.evaluate(() => document.documentElement.lang), "ru");
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), "light");
  assert.equal(await page.evaluate(() => getComputedStyle(document.body).backgroundColor), "rgb(241, 245, 242)");
  assert.equal(await page.locator(".sync-pill").innerText(), "Синхронизировано");
  assert.equal(await page.locator(".sync-dot").getAttribute("class"), "sync-dot synced");
  assert.equal(await page.title(), "Kesa");
  assert.deepEqual(errors, []);
  await page.close();
});

test("a path that names no file still gets the page", async () => {
  const { page } = await openPage("/calendar/some/where");
  assert.equal(await page.locator("main h1").innerText(), "Сегодня");
  await page.close();
});

test("navigates by mouse and by Ctrl+1/2/3", async () => {
  const { page } = await openPage();
  const title = () => page.locator("main h1").innerText();
  await page.getByRole("button", { name: "Календарь" }).click();
  assert.equal(await title(), "Календарь");
  await page.getByRole("button", { name: "История" }).click();
  assert.equal(await title(), "История");
  await page.getByRole("button", { name: "Настройки" }).click();
  assert.equal(await title(), "Настройки");
  for (const [key, name] of [["3", "Заметки"], ["1", "Сегодня"], ["2", "Календарь"]]) {
    await page.keyboard.press(`Control+${key}`);
    assert.equal(await title(), name);
    assert.match(await page.locator(".nav-item.active").innerText(), new RegExp(name));
  }
  await page.close();
});

test("Ctrl+K opens the command dialog, Escape closes it, shortcuts wait meanwhile", async () => {
  const { page } = await openPage();
  await page.keyboard.press("Control+k");
  const field = page.getByPlaceholder(/Например/);
  await field.waitFor();
  await page.waitForFunction(() => document.activeElement?.tagName === "INPUT");
  await page.keyboard.press("Control+2");
  assert.equal(await page.locator("main h1").innerText(), "Сегодня");
  await page.keyboard.press("Escape");
  await field.waitFor({ state: "detached" });
  await page.keyboard.press("Control+Shift+K");
  await field.waitFor();
  await page.getByRole("button", { name: "Отмена" }).click();
  await field.waitFor({ state: "detached" });
  await page.close();
});

test("a voice command without the desktop shell ends in the error panel", async () => {
  const { page } = await openPage();
  await page.getByRole("button", { name: "Голосовая команда" }).click();
  await page.locator(".modal-panel [role=alert]").waitFor();
  await page.getByRole("button", { name: "Закрыть", exact: true }).last().click();
  await page.locator(".scrim").waitFor({ state: "detached" });
  await page.close();
});

test("the two typefaces load for Latin and Cyrillic text", async () => {
  const page = await suite.browser.context.newPage();
  const fontResponses = [];
  page.on("response", (r) => {
    if (r.url().includes("/fonts/")) fontResponses.push([new URL(r.url()).pathname, r.status()]);
  });
  await page.goto(suite.server.url + "/");
  await page.locator("aside.sidebar").waitFor();
  const result = await page.evaluate(async () => {
    await document.fonts.ready;
    const faces = [];
    for (const spec of ['500 20px "Unbounded"', '400 15px "Onest"']) {
      const loaded = await document.fonts.load(spec, "Kesa Заметки…«»");
      faces.push(...loaded.map((f) => `${f.family}:${f.status}`));
    }
    return {
      faces,
      brand: getComputedStyle(document.querySelector(".brand-name")).fontFamily,
      body: getComputedStyle(document.body).fontFamily,
    };
  });
  assert.ok(result.faces.includes("Unbounded:loaded"), JSON.stringify(result));
  assert.ok(result.faces.includes("Onest:loaded"), JSON.stringify(result));
  assert.match(result.brand, /^"?Unbounded"?/);
  assert.match(result.body, /^"?Onest"?/);
  const paths = fontResponses.map(([p]) => p).sort();
  for (const p of ["/fonts/onest-cyrillic.woff2", "/fonts/onest-latin.woff2", "/fonts/unbounded-cyrillic.woff2", "/fonts/unbounded-latin.woff2"]) {
    assert.ok(paths.includes(p), `${p} requested: ${paths}`);
  }
  assert.ok(fontResponses.every(([, s]) => s === 200));
  await page.close();
});

test("the five sounds are PCM WAV with the canonical header", async () => {
  const { page } = await openPage();
  const files = await page.evaluate(async () => {
    const names = ["kesa_record_start", "kesa_record_finish", "kesa_record_cancel", "kesa_applied", "kesa_reminder"];
    const out = [];
    for (const n of names) {
      const buf = new DataView(await (await fetch(`/sounds/${n}.wav`)).arrayBuffer());
      const tag = (o) => String.fromCharCode(buf.getUint8(o), buf.getUint8(o + 1), buf.getUint8(o + 2), buf.getUint8(o + 3));
      out.push([n, tag(0), tag(8), buf.getUint16(20, true), buf.getUint16(22, true), buf.getUint32(24, true), buf.getUint16(34, true), buf.getUint32(40, true) + 44 === buf.byteLength, buf.byteLength]);
    }
    return out;
  });
  assert.deepEqual(files, [
    ["kesa_record_start", "RIFF", "WAVE", 1, 1, 22050, 16, true, 6438],
    ["kesa_record_finish", "RIFF", "WAVE", 1, 1, 22050, 16, true, 7760],
    ["kesa_record_cancel", "RIFF", "WAVE", 1, 1, 22050, 16, true, 7098],
    ["kesa_applied", "RIFF", "WAVE", 1, 1, 22050, 16, true, 19448],
    ["kesa_reminder", "RIFF", "WAVE", 1, 1, 44100, 16, true, 77660],
  ]);
  await page.close();
});
