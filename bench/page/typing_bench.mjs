// Typing in the note editor: the real page in headless Chromium (1220×820) against the real core
// through the test host. Three notes of 20, 300 and 600 blocks are open side by side, one page
// each, and typed in at their end in interleaved rounds, so that a busy machine slows all three
// alike. Each sample is one keystroke until the frame after it has been drawn: from the key
// event's time stamp to a task queued by the next animation frame.
//
//   KESA_TEST_HOST=<kesa_test_host> node bench/page/typing_bench.mjs [--rounds N] [--keys K]
//
// KESA_HOST_ASSETS=<folder> serves a page built into that folder instead of the host's embedded
// one; KESA_CHROMIUM names another Chromium than /usr/bin/chromium. Prints each size's median
// and `ratio`, the 600-block median over the 20-block one (aim at most 2).
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { launchBrowser, listeningOrigin } from "../../frontend/e2e/harness.mjs";
import { HTTP_BRIDGE } from "../../frontend/e2e/http-bridge.mjs";

const SIZES = [20, 300, 600];
const options = { rounds: 8, keys: 10 };
const argv = process.argv.slice(2);
for (let i = 0; i < argv.length; i++) {
  const name = argv[i].replace(/^--/, "");
  if (!(name in options) || !/^\d+$/.test(argv[i + 1] ?? "") || Number(argv[i + 1]) < 1) {
    console.error("usage: typing_bench.mjs [--rounds N] [--keys K]");
    process.exit(2);
  }
  options[name] = Number(argv[++i]);
}
const HOST = process.env.KESA_TEST_HOST;
if (!HOST) {
  console.error("KESA_TEST_HOST must name the kesa_test_host program");
  process.exit(2);
}

// Measures each keystroke in the page, and counts the commands on their way (the bridge's
// fetches), so that a round starts only once the previous one's autosave has settled.
const PROBE = `(() => {
  const samples = [];
  const waiting = [];
  let inFlight = 0;
  const fetch0 = window.fetch.bind(window);
  window.fetch = (...a) => {
    inFlight += 1;
    return fetch0(...a).finally(() => { inFlight -= 1; });
  };
  document.addEventListener("keydown", (e) => {
    const start = e.timeStamp;
    requestAnimationFrame(() => setTimeout(() => {
      samples.push(performance.now() - start);
      while (waiting.length && waiting[0].count <= samples.length) waiting.shift().resolve();
    }, 0));
  }, true);
  window.__typing = {
    samples,
    until: (count) => new Promise((resolve) => {
      if (samples.length >= count) resolve();
      else waiting.push({ count, resolve });
    }),
    inFlight: () => inFlight,
  };
})();`;

const WORDS = "note block line text typed keeps every field height scroll frame render measure list editor page core store".split(" ");
function blockText(i) {
  // Lines of 3 to 14 words; every seventh one runs over two lines of the field.
  const count = i % 7 === 6 ? 18 : 3 + ((i * 5) % 12);
  const words = Array.from({ length: count }, (_, k) => WORDS[(i * 3 + k * 7) % WORDS.length]);
  return `${i + 1}. ${words.join(" ")}`;
}

let host;
let dataDir;
let browser;

async function cleanUp() {
  await browser?.close().catch(() => {});
  if (host && host.exitCode === null) {
    host.removeAllListeners("exit");
    host.kill("SIGTERM");
  }
  if (dataDir) rmSync(dataDir, { recursive: true, force: true });
}
process.on("SIGINT", () => cleanUp().then(() => process.exit(130)));

async function main() {
  dataDir = mkdtempSync(join(tmpdir(), "kesa-typing-bench-"));
  const assets = process.env.KESA_HOST_ASSETS ? ["--assets", process.env.KESA_HOST_ASSETS] : [];
  host = spawn(HOST, ["--data-dir", dataDir, "--port", "0", ...assets], { stdio: ["ignore", "pipe", "inherit"] });
  const base = await listeningOrigin(host, "test host");
  const invoke = async (name, args = {}) => {
    const r = await fetch(`${base}/invoke/${name}`, { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(args) });
    const body = await r.json();
    if (r.status !== 200) throw new Error(`${name}: ${JSON.stringify(body)}`);
    return body;
  };

  const settings = await invoke("get_settings");
  await invoke("save_settings", { settings: { ...settings, uiLanguage: "en", setupCompleted: true } });
  const notes = [];
  for (const size of SIZES) {
    const title = `Typing ${size}`;
    const created = await invoke("create_note", { title, folderId: null });
    const blocks = Array.from({ length: size }, (_, i) => ({
      id: `b${size}-${i}`,
      text: blockText(i),
      bold: false,
      italic: false,
      checklist: i % 9 === 4,
      checked: false,
      style: i % 25 === 0 ? "heading" : "paragraph",
    }));
    await invoke("save_note", { id: created.id, title, folderId: null, pinned: false, document: { version: 1, blocks } });
    notes.push({ size, id: created.id, title, samples: [] });
  }

  browser = await launchBrowser();
  for (const note of notes) {
    const page = await browser.context.newPage();
    await page.setViewportSize({ width: 1220, height: 820 });
    await page.addInitScript(HTTP_BRIDGE);
    await page.addInitScript(PROBE);
    await page.goto(base + "/");
    await page.locator("aside.sidebar").waitFor();
    await page.keyboard.press("Control+3");
    await page.locator(".note-list-item", { hasText: note.title }).click();
    await page.waitForFunction((n) => document.querySelectorAll(".block-textarea").length === n, note.size, { timeout: 120_000 });
    const last = page.locator(".block-textarea").last();
    await last.scrollIntoViewIfNeeded();
    await last.click();
    await page.keyboard.press("Control+End");
    // The keys of the setup are not samples.
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0))));
    await page.evaluate(() => window.__typing.samples.splice(0));
    note.page = page;
  }

  const LETTERS = "abcdefghijklmnopqrstuvwxyz";
  for (let round = 0; round < options.rounds; round++) {
    for (let k = 0; k < notes.length; k++) {
      const note = notes[(round + k) % notes.length];
      const page = note.page;
      await page.bringToFront();
      const typed = [];
      for (let key = 0; key < options.keys; key++) {
        const letter = LETTERS[(round * options.keys + key) % LETTERS.length];
        typed.push(letter);
        const before = await page.evaluate(() => window.__typing.samples.length);
        await page.keyboard.press(letter);
        await page.evaluate((n) => window.__typing.until(n), before + 1);
      }
      // The round's autosave reaches the store and the editor takes it over before the next.
      const shown = await page.locator(".block-textarea").last().inputValue();
      if (!shown.endsWith(typed.join(""))) throw new Error(`the ${note.size}-block note shows "${shown.slice(-40)}" after typing "${typed.join("")}"`);
      for (let i = 0; ; i++) {
        const stored = await invoke("get_note", { id: note.id });
        if (stored.document.blocks.at(-1).text === shown) break;
        if (i > 1200) throw new Error(`the typed text never reached the store in the ${note.size}-block note`);
        await new Promise((r) => setTimeout(r, 100));
      }
      await page.waitForFunction(() => window.__typing.inFlight() === 0, null, { timeout: 120_000 });
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    }
  }
  for (const note of notes) note.samples = await note.page.evaluate(() => window.__typing.samples.slice());

  const median = (values) => {
    const s = values.slice().sort((a, b) => a - b);
    return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
  };
  const p90 = (values) => values.slice().sort((a, b) => a - b)[Math.min(values.length - 1, Math.floor(values.length * 0.9))];
  console.log(`keystroke to next frame, ${options.rounds} rounds of ${options.keys} keys (ms):`);
  console.log("  blocks   median      p90");
  for (const note of notes) console.log(`  ${String(note.size).padStart(6)} ${median(note.samples).toFixed(1).padStart(8)} ${p90(note.samples).toFixed(1).padStart(8)}`);
  const ratio = median(notes.at(-1).samples) / median(notes[0].samples);
  console.log(`ratio (600 ÷ 20 blocks): ${ratio.toFixed(2)}   (aim: at most 2)`);
}

main().then(
  () => cleanUp(),
  async (e) => {
    console.error(e);
    await cleanUp();
    process.exit(1);
  },
);
