// The Notes screen with 100,000 notes beside one with 100, in the same run: the real page in
// headless Chromium (1220×820) against the real core, one test host per library, in interleaved
// rounds so that a busy machine slows both alike. Each round opens the page afresh on Today and,
// once it is quiet, times:
//   first row   the Notes shortcut (Ctrl+3) until the frame after the first row of the list is drawn;
//   open note   a click on the list's second row until the frame after its editor shows its title;
//   save        a key typed in that note until the core has answered the save that carries it;
//   last row    a jump to the end of the list until the frame after its last row is drawn;
//   search      a word found in nearly every note (92 % of the large library, the same word in the
//               small one) put in the search field until the frame after the search's first row;
//   search few  the same for a word found in a few thousand notes (about 3 % of the large library).
// Each round starts both hosts afresh and first times, on the new core, the Notes shortcut until
// the frame after the list's first row (fresh row); the steps above then run on that core in a
// new page. After the rounds, 20,000 notes of the large library and 20 of the
// small one go to the trash in one batch each, and further rounds time a click on the Trash chip
// until the frame after the trash's first row (trash row); the notes are restored at the end.
//
//   KESA_TEST_HOST=<kesa_test_host> node bench/page/notes_list_bench.mjs [--rounds N]
//
// The libraries are made by the notes_library program built beside the host
// (build/bench/bench/page/notes_library, or KESA_NOTES_LIBRARY); with KESA_BENCH_HOMES=<folder>
// they are kept there for the next run. KESA_HOST_ASSETS=<folder> serves a page built into that
// folder; KESA_CHROMIUM names another Chromium. Prints each step's median for both libraries and
// `ratio`, the large library's over the small one's (aim at most 1.5).
import { spawn, spawnSync } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { launchBrowser, listeningOrigin } from "../../frontend/e2e/harness.mjs";
import { HTTP_BRIDGE } from "../../frontend/e2e/http-bridge.mjs";

const options = { rounds: 5 };
const argv = process.argv.slice(2);
for (let i = 0; i < argv.length; i++) {
  const name = argv[i].replace(/^--/, "");
  if (!(name in options) || !/^\d+$/.test(argv[i + 1] ?? "") || Number(argv[i + 1]) < 1) {
    console.error("usage: notes_list_bench.mjs [--rounds N]");
    process.exit(2);
  }
  options[name] = Number(argv[++i]);
}
const HOST = process.env.KESA_TEST_HOST;
if (!HOST) {
  console.error("KESA_TEST_HOST must name the kesa_test_host program");
  process.exit(2);
}
const MAKER = process.env.KESA_NOTES_LIBRARY || resolve(dirname(HOST), "../../bench/page/notes_library");
if (!existsSync(MAKER)) {
  console.error(`${MAKER} is missing: build the notes_library target, or name it in KESA_NOTES_LIBRARY`);
  process.exit(2);
}
const LIBRARIES = [
  { name: "large", notes: 100_000 },
  { name: "small", notes: 100 },
];
const STEPS = ["fresh row", "first row", "open note", "save", "last row", "search", "search few", "trash row"];
const TRASHED = { large: 20_000, small: 20 };

// Key and pointer times, the commands on their way, the answers of saves, and the frame after a
// condition holds, all in the page's own clock.
const PROBE = `(() => {
  let inFlight = 0;
  const saved = [];
  const fetch0 = window.fetch.bind(window);
  window.fetch = (...a) => {
    inFlight += 1;
    const save = String(a[0]).endsWith("/invoke/save_note");
    return fetch0(...a).then((r) => { if (save) saved.push(performance.now()); return r; }).finally(() => { inFlight -= 1; });
  };
  const marks = { key: 0, pointer: 0, input: 0 };
  document.addEventListener("input", (e) => { marks.input = e.timeStamp; }, true);
  document.addEventListener("keydown", (e) => { marks.key = e.timeStamp; }, true);
  document.addEventListener("pointerdown", (e) => { marks.pointer = e.timeStamp; }, true);
  const nextFrame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(() => r(performance.now()), 0)));
  window.__bench = {
    marks,
    saved,
    inFlight: () => inFlight,
    // The frame after done() first holds, checked at every frame.
    async frameWhen(done) {
      for (;;) {
        if (done()) return nextFrame();
        await new Promise((r) => requestAnimationFrame(r));
      }
    },
  };
})();`;

let browser;
const hosts = [];
const temps = [];

async function cleanUp() {
  await browser?.close().catch(() => {});
  for (const host of hosts) {
    if (host.exitCode === null) {
      host.removeAllListeners("exit");
      host.kill("SIGTERM");
    }
  }
  for (const dir of temps) rmSync(dir, { recursive: true, force: true });
}
process.on("SIGINT", () => cleanUp().then(() => process.exit(130)));

// Waits until the page has sent nothing for 300 ms.
async function quiet(page) {
  await page.evaluate(async () => {
    let calm = 0;
    while (calm < 6) {
      await new Promise((r) => setTimeout(r, 50));
      calm = window.__bench.inFlight() === 0 ? calm + 1 : 0;
    }
  });
}

async function main() {
  const keep = process.env.KESA_BENCH_HOMES;
  const homes = keep || mkdtempSync(join(tmpdir(), "kesa-notes-bench-"));
  if (!keep) temps.push(homes);
  const assets = process.env.KESA_HOST_ASSETS ? ["--assets", process.env.KESA_HOST_ASSETS] : [];
  for (const lib of LIBRARIES) {
    lib.data = join(homes, `notes-${lib.notes}`);
    const made = spawnSync(MAKER, [lib.data, String(lib.notes)], { stdio: ["ignore", "pipe", "inherit"], encoding: "utf8" });
    if (made.status !== 0) throw new Error(`notes_library failed for ${lib.notes} notes`);
    lib.common = JSON.parse(made.stdout);
    lib.env = { ...process.env, XDG_CONFIG_HOME: join(homes, `config-${lib.notes}`) };
    delete lib.env.DBUS_SESSION_BUS_ADDRESS;
    lib.samples = Object.fromEntries(STEPS.map((s) => [s, []]));
  }
  // A host started afresh, the one before it ended first (it holds the library).
  const start = async (lib) => {
    if (lib.host) {
      const ended = new Promise((r) => lib.host.once("exit", r));
      lib.host.kill("SIGTERM");
      await ended;
      hosts.splice(hosts.indexOf(lib.host), 1);
    }
    lib.host = spawn(HOST, ["--data-dir", lib.data, "--port", "0", ...assets], { stdio: ["ignore", "pipe", "inherit"], env: lib.env });
    hosts.push(lib.host);
    lib.base = await listeningOrigin(lib.host, "test host");
  };
  const open = async (lib) => {
    const page = await browser.context.newPage();
    await page.setViewportSize({ width: 1220, height: 820 });
    await page.addInitScript(HTTP_BRIDGE);
    await page.addInitScript(PROBE);
    await page.goto(lib.base + "/");
    await page.locator("aside.sidebar").waitFor();
    await quiet(page);
    return page;
  };
  const firstRow = (page) =>
    page.evaluate(async () => (await window.__bench.frameWhen(() => document.querySelector(".note-list-item"))) - window.__bench.marks.key);
  // A word put in the search field, until the frame after the search's first row, which replaces
  // the list on show.
  const search = async (page, word) => {
    await page.evaluate(() => (window.__bench.before = document.querySelector(".notes-scroll")));
    await page.getByPlaceholder("Search notes and recordings…").fill(word);
    return page.evaluate(async () => {
      const end = await window.__bench.frameWhen(() => {
        const list = document.querySelector(".notes-scroll");
        return list !== window.__bench.before && list?.querySelector(".note-list-item");
      });
      return end - window.__bench.marks.input;
    });
  };
  const invoke = async (lib, name, args = {}) => {
    const r = await fetch(`${lib.base}/invoke/${name}`, { method: "POST", headers: { "content-type": "application/json" }, body: JSON.stringify(args) });
    const body = await r.json();
    if (r.status !== 200) throw new Error(`${name}: ${JSON.stringify(body)}`);
    return body;
  };

  browser = await launchBrowser();
  browser.context.setDefaultTimeout(600_000);
  const LETTERS = "abcdefghijklmnopqrstuvwxyz";
  for (let round = 0; round < options.rounds; round++) {
    for (let k = 0; k < LIBRARIES.length; k++) {
      const lib = LIBRARIES[(round + k) % LIBRARIES.length];
      const took = (step, ms) => lib.samples[step].push(ms);
      await start(lib);
      const fresh = await open(lib);
      await fresh.keyboard.press("Control+3");
      took("fresh row", await firstRow(fresh));
      await quiet(fresh);
      await fresh.close();

      const page = await open(lib);
      await page.keyboard.press("Control+3");
      took("first row", await firstRow(page));
      await quiet(page);

      const second = page.locator(".note-list-item").nth(1);
      const title = await second.locator(".note-list-title").innerText();
      await second.click();
      took(
        "open note",
        await page.evaluate(async (t) => (await window.__bench.frameWhen(() => document.querySelector(".note-title-input")?.value === t)) - window.__bench.marks.pointer, title),
      );
      await quiet(page);

      await page.locator(".block-textarea").first().click();
      await page.keyboard.press("End");
      await quiet(page);
      const savesBefore = await page.evaluate(() => window.__bench.saved.length);
      await page.keyboard.press(LETTERS[round % LETTERS.length]);
      took(
        "save",
        await page.evaluate(async (n) => {
          await window.__bench.frameWhen(() => window.__bench.saved.length > n);
          return window.__bench.saved[n] - window.__bench.marks.key;
        }, savesBefore),
      );
      await quiet(page);

      const view = await invoke(lib, "list_notes", { folderId: null, query: null, trash: false, offset: lib.notes - 1, limit: 1, withCount: true });
      const lastId = view.items[0].id;
      took(
        "last row",
        await page.locator(".notes-scroll").evaluate(async (el, id) => {
          const start = performance.now();
          el.scrollTop = el.scrollHeight;
          const end = await window.__bench.frameWhen(() => {
            const row = el.querySelector(`.note-list-item[data-note-id="${id}"]`);
            if (!row) return false;
            const r = row.getBoundingClientRect();
            const v = el.getBoundingClientRect();
            return r.top >= v.top - 1 && r.bottom <= v.bottom + 1;
          });
          return end - start;
        }, lastId),
      );
      await quiet(page);

      // The list of the search replaces the list on show, which was scrolled to its end.
      took("search", await search(page, LIBRARIES[0].common.word));
      await quiet(page);
      await page.getByPlaceholder("Search notes and recordings…").fill("");
      await quiet(page);
      took("search few", await search(page, LIBRARIES[0].common.few));
      await quiet(page);
      await page.close();
    }
  }

  // A large trash made by one batch, as a user empties a folder of thousands at once.
  for (const lib of LIBRARIES) {
    const view = await invoke(lib, "list_notes", { folderId: null, query: null, trash: false, limit: TRASHED[lib.name] });
    lib.trashed = view.map((n) => n.id);
    await invoke(lib, "batch_notes", { ids: lib.trashed, action: "DELETE", folderId: null });
  }
  try {
    for (let round = 0; round < options.rounds; round++) {
      for (let k = 0; k < LIBRARIES.length; k++) {
        const lib = LIBRARIES[(round + k) % LIBRARIES.length];
        const page = await open(lib);
        await page.keyboard.press("Control+3");
        await page.evaluate(() => window.__bench.frameWhen(() => document.querySelector(".note-list-item")));
        await quiet(page);
        await page.evaluate(() => (window.__bench.before = document.querySelector(".note-list-item")));
        await page.locator(".notes-views .chip", { hasText: "Trash" }).click();
        lib.samples["trash row"].push(
          await page.evaluate(async () => {
            const end = await window.__bench.frameWhen(() => {
              const row = document.querySelector(".note-list-item");
              return row && row !== window.__bench.before;
            });
            return end - window.__bench.marks.pointer;
          }),
        );
        await quiet(page);
        await page.close();
      }
    }
  } finally {
    for (const lib of LIBRARIES) await invoke(lib, "batch_notes", { ids: lib.trashed, action: "RESTORE", folderId: null });
  }

  const median = (values) => {
    const s = values.slice().sort((a, b) => a - b);
    return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
  };
  const [large, small] = LIBRARIES;
  console.log(
    `Notes screen, ${options.rounds} rounds, median ms (100,000 notes / 100 notes); the search for "${large.common.word}" finds ${(large.common.share * 100).toFixed(0)} % of the large library, "${large.common.few}" ${(large.common.fewShare * 100).toFixed(1)} %; the trash holds ${TRASHED.large} / ${TRASHED.small}:`,
  );
  console.log("  step           large      small   ratio");
  for (const step of STEPS) {
    const l = median(large.samples[step]);
    const s = median(small.samples[step]);
    console.log(`  ${step.padEnd(10)} ${l.toFixed(1).padStart(9)} ${s.toFixed(1).padStart(10)} ${(l / s).toFixed(2).padStart(7)}`);
  }
  console.log("  (aim: each ratio at most 1.5)");
}

main().then(
  () => cleanUp(),
  async (e) => {
    console.error(e);
    await cleanUp();
    process.exit(1);
  },
);
