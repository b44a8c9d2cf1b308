// Layout: on every screen, in both languages and both themes, at the window's default size and at
// its minimum, no visible text is cut by its box and nothing overflows the window sideways. Texts
// the design shortens on purpose (one line with an ellipsis, or a line clamp) may be cut along
// that direction only, and a list title keeps at least half of its line; everything else must fit or be
// reachable by scrolling, and a box the page scrolled by itself shows no text half cut at its top.
// No text runs past the side of the box that draws it (a long link in a card), a field's hint fits
// it or ends in an ellipsis, and a dialog's close button stands on its heading's row.
import { test } from "node:test";
import assert from "node:assert/strict";
import { useBrowserAndServer } from "./harness.mjs";
import { libraryBridgeScript } from "./library-bridge.mjs";

const suite = useBrowserAndServer();

const SIZES = [
  { width: 1220, height: 820 },
  { width: 820, height: 580 },
];
const LANGUAGES = ["en", "ru"];
const THEMES = ["light", "dark"];
// Each language and theme is one pass; KESA_LAYOUT_PASS ("en-light", "ru-dark", …) runs one
// alone, so that the passes can run side by side, each in a browser of its own.
const PASSES = LANGUAGES.flatMap((lang) => THEMES.map((theme) => ({ lang, theme })));
const ONLY = process.env.KESA_LAYOUT_PASS;
const CHOSEN = ONLY ? PASSES.filter(({ lang, theme }) => `${lang}-${theme}` === ONLY) : PASSES;
if (CHOSEN.length === 0) throw new Error(`KESA_LAYOUT_PASS=${ONLY} names no pass`);

const pad = (n) => String(n).padStart(2, "0");
const now = new Date();
const key = (d) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
const today = key(now);

function event(over) {
  return {
    id: "e1", title: "Planning", date: today, time: null, zone: null, durationMinutes: 60, rrule: null, kind: "EVENT",
    personKey: null, folderId: null, sourceNoteId: null, birthYear: null, reminderMinutes: 15, additionalReminders: [],
    revision: 1, updatedAt: 0, deletedAt: null, exceptions: [], location: null, notes: null, colorTone: null, ...over,
  };
}
function occurrence(ev) {
  return {
    event: ev, date: ev.date, displayTime: ev.time, originalDate: ev.date, parentId: null, parentRevision: null, parentRrule: null,
    parentDate: null, displayTitle: ev.title, age: null, spanDayIndex: 1, spanTotalDays: 1,
    displayDurationMinutes: ev.time ? ev.durationMinutes : null,
  };
}

// A small library that gives every screen something to show: a one-hour event with a long place,
// an all-day event, a birthday, pinned notes in folders, a note with a checklist and a history.
const DATA = {
  folders: [{ id: "f1", name: "Work" }, { id: "f2", name: "Home and garden" }, { id: "f3", name: "Renovation of the summer house" }],
  notes: [
    { id: "n1", title: "Weekly review", body: "Look back at the week and plan the next one", folderId: "f1", pinned: true },
    { id: "n2", title: "Shopping list for the weekend", body: "Milk, bread, apples", folderId: "f2", pinned: true },
    { id: "n3", title: "", body: "An untitled thought", folderId: null, pinned: false },
    { id: "n4", title: "https://example.com/s/" + "Q2hlY2tMaXN0".repeat(8), body: "Read later: https://example.com/s/" + "aHR0cHM6Ly9leGFtcGxl".repeat(12),
      folderId: null, pinned: false, deletedAt: Date.now() },
  ],
  occurrences: [
    occurrence(event({ id: "e1", title: "Team meeting about the quarterly plan", time: "10:00", zone: "Europe/Berlin", location: "Main office, meeting room on the third floor" })),
    occurrence(event({ id: "e2", title: "Conference", location: "Berlin" })),
    occurrence(event({ id: "e3", title: "Anna", kind: "BIRTHDAY", birthYear: 1990 })),
    occurrence(event({ id: "e4", title: "Call", time: "13:30", zone: "Europe/Berlin", durationMinutes: 30 })),
  ],
  commands: [
    { id: "c1", noteId: "cn1", mode: "text", capturedAt: "", zone: "UTC", locale: "en", transcript: "add a note about the trip", generation: 1,
      cancelled: false, state: "applied", proposalJson: null, error: null, updatedAt: Date.now(), receiptJson: null, audioPath: null,
      displayChanges: [{ table: "note", id: "n1", action: "create", title: "Trip" }] },
    { id: "c2", noteId: "cn2", mode: "voice", capturedAt: "", zone: "UTC", locale: "en", transcript: "", generation: 1, cancelled: false,
      state: "failed", proposalJson: null, error: "transport error: timed out", updatedAt: Date.now(), receiptJson: null, audioPath: "audio/c2.wav",
      displayChanges: [] },
  ],
  devices: [
    { deviceId: "dev-1", name: "Linux PC", platform: "linux", createdAt: Math.floor(Date.now() / 1000), revokedAt: null },
    { deviceId: "dev-2", name: "Pixel 8", platform: "android", createdAt: Math.floor(Date.now() / 1000) - 86400 * 40, revokedAt: null },
  ],
};

// Texts the design shortens with an ellipsis: what the user wrote (titles, previews, names,
// places, notes, the server address) and the sync pill's phase. Interface labels never are.
const SHORTENED = [".sync-pill-text", ".note-list-title", ".note-list-preview", ".one-line", ".cal-block-title", ".cal-block-loc", ".cal-pill", ".folder-row-name", ".server-btn"].join(",");
// Shortened titles that share their line with other texts keep at least half of it.
const HALF_LINE = ".note-list-title";

// Runs in the page: every visible element with text of its own whose text its box cuts, text that
// lies before the start of its scroll container (which no scrolling reaches), and whether the
// document is wider than the window.
const MEASURE = ([shortened, halfLine]) => {
  const problems = [];
  const name = (el) => {
    const cls = typeof el.className === "string" && el.className.trim() ? "." + el.className.trim().split(/\s+/).join(".") : "";
    return el.tagName.toLowerCase() + cls;
  };
  const scrolls = (s) => /(auto|scroll)/.test(s.overflowX + s.overflowY);
  const paints = (s) => s.backgroundColor !== "rgba(0, 0, 0, 0)" || ["Top", "Right", "Bottom", "Left"].some((side) => s[`border${side}Style`] !== "none" && parseFloat(s[`border${side}Width`]) > 0);
  for (const el of document.body.querySelectorAll("*")) {
    const own = [...el.childNodes].filter((n) => n.nodeType === 3).map((n) => n.textContent).join("").trim();
    if (!own) continue;
    if (!el.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true })) continue;
    const s = getComputedStyle(el);
    const rect = el.getBoundingClientRect();
    // Texts kept for screen readers only sit in a one-pixel box.
    if (rect.width <= 2 || rect.height <= 2) continue;
    const text = own.slice(0, 40);
    if (s.display !== "inline" && !scrolls(s) && !["INPUT", "TEXTAREA", "SELECT"].includes(el.tagName)) {
      const ellipsis = s.textOverflow === "ellipsis" && s.whiteSpace === "nowrap" && el.closest(shortened);
      const clamp = s.webkitLineClamp && s.webkitLineClamp !== "none";
      if (el.scrollWidth > el.clientWidth + 1 && !ellipsis) problems.push(`${name(el)} "${text}" is cut sideways (${el.scrollWidth} > ${el.clientWidth})`);
      // A list row's title that gets only a sliver of its line shows next to nothing.
      const line = el.parentElement.clientWidth;
      if (el.matches(halfLine) && el.scrollWidth > el.clientWidth + 1 && rect.width < line / 2) problems.push(`${name(el)} "${text}" is cut to ${Math.round(rect.width)} of its line's ${line} px`);
      if (el.scrollHeight > el.clientHeight + 1 && !clamp) problems.push(`${name(el)} "${text}" is cut vertically (${el.scrollHeight} > ${el.clientHeight})`);
    }
    let scroller = null;
    let spill = null;
    for (let a = el.parentElement; a && a !== document.body; a = a.parentElement) {
      const as = getComputedStyle(a);
      const box = a.getBoundingClientRect();
      // A box that draws itself (a card, a field, a chip) holds its text: a long unbroken word
      // that runs past its side shows over whatever lies beside it.
      if (!spill && paints(as) && rect.top >= box.top - 1 && rect.bottom <= box.bottom + 1 && (rect.right > box.right + 1 || rect.left < box.left - 1)) {
        spill = a;
        problems.push(`${name(el)} "${text}" runs past the side of ${name(a)} (${Math.round(rect.left)}..${Math.round(rect.right)} beyond ${Math.round(box.left)}..${Math.round(box.right)})`);
      }
      if (as.overflowX === "visible" && as.overflowY === "visible") continue;
      if (scrolls(as)) {
        scroller = a;
        // Scrolling reaches everything after the container's start, nothing before it; what lies
        // beyond its end is clipped by it alone.
        if (rect.top - box.top + a.scrollTop < -1 || rect.left - box.left + a.scrollLeft < -1) {
          problems.push(`${name(el)} "${text}" lies before the start of ${name(a)}`);
        }
        // Where the page scrolled a box by itself, the first line the user sees is whole.
        const visibleTop = box.top + a.clientTop;
        if (a.scrollTop > 0 && rect.top < visibleTop - 1 && rect.bottom > visibleTop + 1) {
          problems.push(`${name(el)} "${text}" is cut by the top of ${name(a)} (scrolled by ${Math.round(a.scrollTop)})`);
        }
        break;
      }
      const inside = rect.left >= box.left - 1 && rect.right <= box.right + 1 && rect.top >= box.top - 1 && rect.bottom <= box.bottom + 1;
      const apart = rect.right <= box.left || rect.left >= box.right || rect.bottom <= box.top || rect.top >= box.bottom;
      // Partly outside a clipping box is cut; wholly outside is not shown at all.
      if (!inside && !apart) {
        problems.push(`${name(el)} "${text}" is cut by ${name(a)}`);
        break;
      }
      if (apart) break;
    }
    // What a scrolling box holds is judged against that box: scrolled up out of sight (the day
    // and week open at the present hour) it is still reachable.
    if (!scroller && (rect.top + window.scrollY < -1 || rect.left + window.scrollX < -1)) problems.push(`${name(el)} "${text}" lies before the page's start`);
  }
  // A time or date field is as wide as its content needs; the same field at its own width must fit.
  for (const input of document.querySelectorAll('input[type="time"], input[type="date"]')) {
    if (!input.checkVisibility()) continue;
    const probe = input.cloneNode();
    probe.style.width = "auto";
    probe.style.position = "absolute";
    input.parentElement.appendChild(probe);
    const needed = probe.getBoundingClientRect().width;
    probe.remove();
    if (needed > input.getBoundingClientRect().width + 1) problems.push(`input[type=${input.type}] "${input.value}" is cut (${Math.round(needed)} > ${Math.round(input.getBoundingClientRect().width)})`);
  }
  // A field's hint is an interface text: it fits between the field's paddings (and whatever the
  // field draws inside them), or the field shortens it with an ellipsis. The engines draw no
  // ellipsis in the field that has the focus, so that one's hint must fit whole. A copy of the
  // field holding the hint as its value, at the same width, shows whether it fits.
  for (const input of document.querySelectorAll("input[placeholder]")) {
    if (!input.placeholder || input.value !== "" || !input.checkVisibility()) continue;
    const probe = input.cloneNode();
    probe.removeAttribute("id");
    probe.value = input.placeholder;
    Object.assign(probe.style, { position: "absolute", visibility: "hidden", width: `${input.getBoundingClientRect().width}px` });
    input.parentElement.appendChild(probe);
    const over = probe.scrollWidth - probe.clientWidth;
    probe.remove();
    const focused = input === document.activeElement;
    if (over > 1 && (focused || getComputedStyle(input).textOverflow !== "ellipsis")) {
      problems.push(`input "${input.placeholder.slice(0, 40)}": its hint is cut by the field's padding (${over} px too wide${focused ? ", in the focused field" : ""})`);
    }
  }
  // A dialog's close button stands on its heading's first row, at its end.
  for (const dialog of document.querySelectorAll('[role="dialog"]')) {
    if (!dialog.checkVisibility()) continue;
    const heading = dialog.querySelector("h1, h2, h3");
    const close = heading && [...heading.parentElement.children].find((c) => c !== heading && c.matches("button"));
    if (!close) continue;
    const h = heading.getBoundingClientRect();
    const b = close.getBoundingClientRect();
    const line = parseFloat(getComputedStyle(heading).lineHeight) || h.height;
    if (b.bottom <= h.top || b.top >= h.top + line || b.left < h.right - 1) {
      problems.push(`${name(dialog)}: the close button of "${heading.textContent.slice(0, 40)}" is not on its heading's row (button at ${Math.round(b.left)},${Math.round(b.top)}; heading ${Math.round(h.left)}..${Math.round(h.right)}, ${Math.round(h.top)}..${Math.round(h.bottom)})`);
    }
  }
  const root = document.documentElement;
  if (root.scrollWidth > window.innerWidth + 1) problems.push(`the page is wider than the window (${root.scrollWidth} > ${window.innerWidth})`);
  return problems;
};

// The note toolbar: the folder list, the pin and the trash button (its last three controls) keep
// to one row, and at the default size the whole toolbar is one row.
const NOTE_TOOLBAR = () => {
  const controls = [...document.querySelector(".note-editor-toolbar").querySelectorAll("button, select")];
  const middle = (el) => {
    const r = el.getBoundingClientRect();
    return r.top + r.height / 2;
  };
  const spread = (list) => Math.max(...list.map(middle)) - Math.min(...list.map(middle));
  const problems = [];
  if (spread(controls.slice(-3)) > 2) problems.push("the note toolbar's folder list, pin and trash button are split over rows");
  if (window.innerWidth >= 1220 && spread(controls) > 8) problems.push("the note toolbar takes more than one row");
  return problems;
};

// Fields side by side in one row of a form (the event's time beside its duration) stand level:
// their labels at one height, the fields at one top and one height.
const FIELD_ROWS = () => {
  const problems = [];
  const spread = (list, of) => Math.max(...list.map(of)) - Math.min(...list.map(of));
  for (const row of document.querySelectorAll(".editor-line")) {
    const labels = [...row.querySelectorAll(":scope > .editor-field > .editor-label")].map((l) => l.getBoundingClientRect());
    const fields = [...row.querySelectorAll(":scope > .editor-field > :is(input, select)")].map((f) => f.getBoundingClientRect());
    if (fields.length < 2) continue;
    const what = [...row.querySelectorAll(":scope > .editor-field > .editor-label")].map((l) => l.textContent).join(" / ");
    if (spread(labels, (r) => r.top) > 1) problems.push(`the labels ${what} stand ${spread(labels, (r) => r.top).toFixed(1)} px apart in height`);
    if (spread(fields, (r) => r.top) > 1 || spread(fields, (r) => r.height) > 1) {
      problems.push(`the fields of ${what} differ by ${spread(fields, (r) => r.top).toFixed(1)} px in top and ${spread(fields, (r) => r.height).toFixed(1)} px in height`);
    }
  }
  return problems;
};

// Week and day open scrolled to the working morning; the clock stands at 10:30, so they open at
// 08:00.
const MORNING = new Date(now.getFullYear(), now.getMonth(), now.getDate(), 10, 30);

// Long note titles for the sentence that names a note: one of many words, and a pasted link
// (as the library's own link note has) with no place to break.
const KEPT_TITLES = [
  { name: "a long title", title: "Renovation of the summer house: roof, windows, the old stove, the garden fence and the shed by the gate" },
  { name: "a link as its title", title: DATA.notes.find((n) => n.id === "n4").title },
];

const SCREENS = [
  { name: "today", open: async (page) => { await page.keyboard.press("Control+1"); await page.locator(".today-screen").waitFor(); } },
  { name: "calendar month", open: async (page) => { await page.keyboard.press("Control+2"); await page.locator(".cal-day-cell .cal-pill").first().waitFor(); } },
  ...["w", "d", "a"].map((k) => ({
    name: `calendar ${{ w: "week", d: "day", a: "agenda" }[k]}`,
    clock: MORNING,
    open: async (page) => {
      await page.keyboard.press("Control+2");
      await page.locator(".calendar-screen").waitFor();
      await page.keyboard.press(k);
      // Drawn, and week and day scrolled to the morning.
      await page.waitForFunction((v) => (v === "a" ? !!document.querySelector(".cal-agenda-scroll") : document.querySelectorAll(".cal-col-head").length === (v === "w" ? 7 : 1) && document.querySelector(".cal-grid-scroll").scrollTop > 0), k);
    },
  })),
  { name: "event editor", extra: FIELD_ROWS, open: async (page) => { await page.keyboard.press("Control+2"); await page.locator(".calendar-screen").waitFor(); await page.locator(".cal-pill", { hasText: "Team meeting" }).first().click(); await page.locator("form.event-editor").waitFor(); } },
  { name: "notes", extra: NOTE_TOOLBAR, open: async (page) => { await page.keyboard.press("Control+3"); await page.locator(".note-list-item").first().click(); await page.locator(".note-editor").waitFor(); } },
  // The trash chip is pressed where it stands: scrolling the chips to it is the check's doing, not the page's.
  {
    name: "notes trash",
    open: async (page) => {
      await page.keyboard.press("Control+3");
      await page.locator(".notes-views .chip", { hasText: /^(Trash|Корзина)$/ }).dispatchEvent("click");
      await page.locator(".note-trash-panel").waitFor();
    },
  },
  // A note whose load fails says so in the editor pane, with the library's own sentence for the failure.
  {
    name: "notes, a note that could not be opened",
    bridge: `window.__lib.fail("get_note", "disk I/O error");`,
    open: async (page) => { await page.keyboard.press("Control+3"); await page.locator(".notes-empty .inline-msg.error").waitFor(); },
  },
  { name: "history", open: async (page) => { await page.locator(".sidebar .nav-item").nth(3).click(); await page.locator(".history-row").first().waitFor(); } },
  { name: "settings", open: async (page) => { await page.locator(".sidebar .nav-item").nth(4).click(); await page.locator(".settings-wrap .settings-row").first().waitFor(); } },
  // The account row names the note that sync keeps on this device, a long title and all.
  ...KEPT_TITLES.map(({ name, title }) => ({
    name: `settings, a note with ${name} kept on this device`,
    bridge: `window.__lib.answers.get_sync_status = () => ({ phase: "synced", lastSyncedAt: Date.now(), pendingCount: 1, activeOrigin: null,
      error: ${JSON.stringify(`Note "${title}" is kept on this device: the server refused it (server returned 422: invalid_item: entityId)`)} });`,
    open: async (page) => { await page.locator(".sidebar .nav-item").nth(4).click(); await page.locator(".account-row .error-text").waitFor(); },
  })),
  {
    name: "backup dialog",
    open: async (page) => {
      await page.locator(".sidebar .nav-item").nth(4).click();
      await page.locator(".settings-wrap .settings-row").first().waitFor();
      await page.getByRole("button", { name: /^(Export|Создать)$/ }).click();
      await page.locator('form.modal-panel[role="dialog"]').waitFor();
      // Pressing the button scrolled the screen beneath to it; the check judges the screen as the page leaves it.
      await page.locator("main.main-pane").evaluate((main) => { main.scrollTop = 0; });
    },
  },
  // Judged as the user meets it: with the focus in its field, which it takes a moment after opening.
  {
    name: "command dialog",
    open: async (page) => {
      await page.keyboard.press("Control+k");
      await page.waitForFunction(() => document.activeElement?.matches(".command-panel input"));
    },
  },
];

async function check(settings, open, label, { clock, extra, bridge } = {}) {
  const problems = [];
  for (const size of SIZES) {
    const page = await suite.browser.context.newPage();
    await page.setViewportSize(size);
    if (clock) await page.clock.setFixedTime(clock);
    await page.addInitScript(libraryBridgeScript({ settings, data: DATA, extra: bridge }));
    await page.goto(suite.server.url + "/");
    await open(page);
    await page.evaluate(() => document.fonts.ready);
    // What the screen does after its first frame (fitting fields, scrolling into view) is done.
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const found = await page.evaluate(MEASURE, [SHORTENED, HALF_LINE]);
    if (extra) found.push(...(await page.evaluate(extra)));
    for (const p of found) problems.push(`${label} at ${size.width}×${size.height}: ${p}`);
    await page.close();
  }
  return problems;
}

// One test per screen, so that a pass can be split across runs side by side (its names differ).
const ONBOARDING = { name: "onboarding", onboarding: true, open: async (page) => { await page.locator(".onboarding-page").waitFor(); } };
for (const { lang, theme } of CHOSEN) {
  for (const screen of [ONBOARDING, ...SCREENS]) {
    test(`no text is cut and nothing overflows sideways: ${screen.name} (${lang}, ${theme})`, async () => {
      const settings = { uiLanguage: lang, theme };
      const problems = screen.onboarding
        ? await check({ ...settings, setupCompleted: false, deviceId: "", accountId: "", accountEmail: "" }, screen.open, screen.name)
        : await check(settings, async (page) => {
            await page.locator("aside.sidebar").waitFor();
            await screen.open(page);
          }, screen.name, screen);
      assert.deepEqual(problems, []);
    });
  }
}
