// The notes screen and the note editor against the in-page fake library.
import { test } from "node:test";
import assert from "node:assert/strict";
import { SOUND_COUNTER, launchBrowser, useBrowserAndServer } from "./harness.mjs";
import { libraryBridgeScript } from "./library-bridge.mjs";

const suite = useBrowserAndServer();

const FOLDERS = [
  { id: "f-bd", name: "Дни рождения", systemKind: "BIRTHDAYS" },
  { id: "f-home", name: "Дом" },
  { id: "f-work", name: "Работа" },
];
const NOTES = [
  { id: "n1", title: "Первая", body: "один", folderId: "f-home", pinned: true, updatedAt: 3000 },
  { id: "n2", title: "Вторая", body: "два", folderId: "f-home", pinned: true, updatedAt: 2000 },
  { id: "n3", title: "Третья", body: "три", folderId: "f-work", updatedAt: 1000 },
];

async function openNotes(options = {}) {
  const page = await suite.browser.context.newPage();
  await page.addInitScript(SOUND_COUNTER);
  await page.addInitScript(libraryBridgeScript({ data: { folders: FOLDERS, notes: NOTES, ...options.data }, settings: options.settings, extra: options.extra }));
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(suite.server.url + "/");
  await page.locator("aside.sidebar").waitFor();
  await page.keyboard.press("Control+3");
  await page.locator(".notes-layout").waitFor();
  page.errors = errors;
  return page;
}

const named = (page, c) => page.evaluate((c) => window.__lib.named(c), c);
const rowTitles = (page) => page.locator(".note-list-title").allInnerTexts();
const chip = (page, name) => page.locator(".notes-views .chip", { hasText: name });

test("the first note is chosen and opened; a search asks once per keystroke and shows only the latest answer", async () => {
  const page = await openNotes();
  await page.locator(".note-title-input").waitFor();
  assert.equal(await page.locator(".note-title-input").inputValue(), "Первая");
  assert.deepEqual(await rowTitles(page), ["Первая", "Вторая", "Третья"]);
  const before = (await named(page, "list_notes")).length;
  await page.evaluate(() => window.__lib.hold("list_notes"));
  await page.getByPlaceholder("Поиск по заметкам и записям…").pressSequentially("тр");
  await page.waitForFunction(() => window.__lib.held("list_notes") === 2);
  const sent = (await named(page, "list_notes")).slice(before);
  assert.deepEqual(sent.map((a) => a.query), ["т", "тр"]);
  // The newer answer first, then the stale one: the stale one is dropped.
  await page.evaluate(() => window.__lib.release("list_notes", 1));
  await page.waitForFunction(() => document.querySelectorAll(".note-list-item").length === 1);
  await page.evaluate(() => window.__lib.release("list_notes", 0));
  await page.evaluate(() => window.__lib.release("list_notes"));
  await page.evaluate(() => new Promise((r) => setTimeout(r, 100)));
  assert.deepEqual(await rowTitles(page), ["Третья"]);
  // Spaces only: listed like an empty search, the clear button stays.
  await page.getByPlaceholder("Поиск по заметкам и записям…").fill("   ");
  await page.waitForFunction(() => document.querySelectorAll(".note-list-item").length === 3);
  assert.equal((await named(page, "list_notes")).at(-1).query, null);
  await page.locator(".search-field .icon-btn").click();
  assert.equal(await page.locator(".search-field .icon-btn").count(), 0);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test("the selection survives a folder change; Pin/Unpin follows the visible rows; the move menu skips the birthdays folder", async () => {
  const page = await openNotes();
  await page.locator(".note-list-item").first().waitFor();
  const tick = (title) => page.locator(".note-list-item", { hasText: title }).getByRole("button", { name: "Выбрать заметку" }).click();
  await tick("Первая");
  await tick("Вторая");
  assert.equal(await page.locator(".batch-count").innerText(), "Выбрано: 2");
  await page.locator(".batch-bar").getByRole("button", { name: "Открепить" }).waitFor();
  await chip(page, "Работа").click();
  await page.waitForFunction(() => document.querySelectorAll(".note-list-item").length === 1);
  assert.equal(await page.locator(".batch-count").innerText(), "Выбрано: 2");
  await page.locator(".batch-bar").getByRole("button", { name: "Закрепить" }).waitFor();
  await tick("Третья");
  await page.locator(".batch-bar").getByRole("button", { name: "В папку" }).click();
  assert.deepEqual(await page.locator(".move-menu .chip").allInnerTexts(), ["Без папки", "Дом", "Работа"]);
  assert.equal(await chip(page, "Дни рождения").count(), 0);
  await page.locator(".move-menu .chip", { hasText: "Без папки" }).click();
  await page.locator(".batch-bar").waitFor({ state: "detached" });
  assert.deepEqual(await named(page, "batch_notes"), [{ ids: ["n1", "n2", "n3"], action: "MOVE", folderId: null }]);
  // A failed batch keeps the selection and shows the mapped error.
  await chip(page, "Все").click();
  await tick("Первая");
  await page.evaluate(() => window.__lib.fail("batch_notes", "database is locked"));
  await page.locator(".batch-bar").getByRole("button", { name: "В корзину" }).click();
  await page.locator(".notes-list-pane .inline-msg.error").waitFor();
  assert.equal(await page.locator(".batch-count").innerText(), "Выбрано: 1");
  await page.close();
});

test("the trash view chooses its first note and shows the trash panel; restore brings it back", async () => {
  const page = await openNotes({ data: { notes: [...NOTES, { id: "n9", title: "Старая", body: "строка 1\nстрока 2", deletedAt: 5 }] } });
  await page.locator(".note-title-input").waitFor();
  await page.getByRole("button", { name: "Выбрать заметку" }).first().click();
  await chip(page, "Корзина").click();
  await page.locator(".note-trash-panel").waitFor();
  assert.equal(await page.locator(".batch-bar").count(), 0);
  assert.equal(await page.locator(".note-trash-body").innerText(), "строка 1\nстрока 2");
  await page.locator(".note-trash-panel").getByRole("button", { name: "Восстановить" }).click();
  await page.locator(".note-title-input").waitFor();
  assert.equal(await page.locator(".note-title-input").inputValue(), "Старая");
  assert.equal(await chip(page, "Все").getAttribute("class"), "chip active");
  // An empty trash chooses nothing.
  await chip(page, "Корзина").click();
  await page.locator(".notes-list-empty", { hasText: "Корзина пуста" }).waitFor();
  await page.locator(".notes-empty").waitFor();
  await page.close();
});

test("until the list answers the screen says it is loading, not that there are no notes; the empty texts follow an empty answer", async () => {
  const page = await openNotes({ extra: `window.__lib.hold("list_notes"); window.__lib.hold("get_note");` });
  await page.locator(".notes-scroll").waitFor();
  const saysEmpty = () => page.locator(".notes-layout").getByText(/Заметок пока нет|Корзина пуста/).count();
  assert.equal(await saysEmpty(), 0, "the screen says there are no notes before the list has answered");
  const loading = page.locator(".notes-list-empty", { hasText: "Загружаем заметки…" });
  await loading.waitFor();
  // The list has answered, the first note's own answer has not: the editor pane waits blank.
  await page.evaluate(() => window.__lib.release("list_notes"));
  await page.locator(".note-list-item").first().waitFor();
  await page.locator(".notes-editor-pane .notes-empty[aria-busy=true]").waitFor();
  assert.equal(await saysEmpty(), 0);
  await page.evaluate(() => window.__lib.release("get_note"));
  await page.locator(".note-title-input").waitFor();
  // From the empty trash back to all notes: the trash's answer does not speak for all notes.
  await chip(page, "Корзина").click();
  await page.locator(".notes-list-empty", { hasText: "Корзина пуста" }).waitFor();
  await page.evaluate(() => window.__lib.hold("list_notes"));
  await chip(page, "Все").click();
  await loading.waitFor();
  assert.equal(await saysEmpty(), 0);
  await page.evaluate(() => window.__lib.release("list_notes"));
  await page.locator(".note-list-item").first().waitFor();
  assert.deepEqual(page.errors, []);
  await page.close();
  // An empty library says so once its answer is in, in both panes.
  const empty = await openNotes({ data: { notes: [] } });
  await empty.locator(".notes-list-empty", { hasText: "Заметок пока нет" }).waitFor();
  await empty.locator(".notes-editor-pane .notes-empty", { hasText: "Заметок пока нет" }).waitFor();
  await empty.close();
});

test("with 51 folders the chips keep to a few rows, the first note stays in view, and the last chips are reached by scrolling them", async () => {
  const folders = [FOLDERS[0], ...Array.from({ length: 51 }, (_, i) => ({ id: `f${i + 1}`, name: `Папка номер ${i + 1}` }))];
  const page = await openNotes({ data: { folders, notes: NOTES.map((n) => ({ ...n, folderId: "f51" })) } });
  const seen = [];
  for (const size of [{ width: 820, height: 580 }, { width: 1220, height: 820 }]) {
    await page.setViewportSize(size);
    const row = await page.locator(".note-list-item").first().boundingBox();
    seen.push(`${size.width}×${size.height}: ${row.y + row.height <= size.height ? "first note in view" : `first note at ${Math.round(row.y)}`}`);
  }
  assert.deepEqual(seen, ["820×580: first note in view", "1220×820: first note in view"]);
  await chip(page, "Папка номер 51").click();
  assert.equal(await chip(page, "Папка номер 51").getAttribute("class"), "chip active");
  await page.waitForFunction(() => window.__lib.named("list_notes").at(-1)?.folderId === "f51");
  await page.locator(".folder-row-name", { hasText: "Папка номер 51" }).waitFor();
  await chip(page, "Корзина").click();
  assert.equal(await chip(page, "Корзина").getAttribute("class"), "chip active");
  assert.deepEqual(page.errors, []);
  await page.close();
});

test("the selected folder's row keeps its name readable and its buttons inside the pane, narrow and wide, in both languages", async () => {
  const seen = [];
  for (const lang of ["ru", "en"]) {
    const page = await openNotes({ settings: { uiLanguage: lang } });
    await chip(page, "Работа").click();
    for (const size of [{ width: 820, height: 580 }, { width: 1220, height: 820 }]) {
      await page.setViewportSize(size);
      const row = await page.locator(".folder-row").evaluate((row) => {
        const pane = row.closest(".notes-list-pane");
        const right = pane.getBoundingClientRect().right - parseFloat(getComputedStyle(pane).paddingRight);
        const name = row.querySelector(".folder-row-name");
        const out = [...row.querySelectorAll("button")].filter((b) => b.getBoundingClientRect().right > right + 1).map((b) => b.textContent);
        return { name: name.getBoundingClientRect().width >= Math.min(name.scrollWidth, 60) - 1, out };
      });
      seen.push(`${lang} ${size.width}×${size.height}: ${row.name ? "name shown" : "name squeezed"}, ${row.out.length ? `${row.out.join(", ")} past the pane` : "buttons inside"}`);
    }
    await page.close();
  }
  assert.deepEqual(seen, seen.map((line) => line.replace(/: .*$/, ": name shown, buttons inside")));
});

test("folders: create selects the new folder, a new note lands in it, deleting it returns to all notes, a refused delete shows the error", async () => {
  const page = await openNotes();
  await page.getByRole("button", { name: "Новая папка" }).click();
  const field = page.getByPlaceholder("Название папки");
  await field.fill("  Поездки  ");
  await field.press("Enter");
  await page.locator(".folder-row-name", { hasText: "Поездки" }).waitFor();
  assert.deepEqual(await named(page, "create_folder"), [{ name: "Поездки" }]);
  await page.locator(".notes-list-pane .page-header").getByRole("button", { name: "Новая заметка" }).click();
  await page.locator(".note-list-item").first().waitFor();
  const created = await named(page, "create_note");
  assert.equal(created.length, 1);
  assert.match(created[0].folderId, /^f-/);
  await page.locator(".folder-row").getByRole("button", { name: "Удалить" }).click();
  await page.locator(".folder-row").waitFor({ state: "detached" });
  assert.equal(await chip(page, "Все").getAttribute("class"), "chip active");
  await chip(page, "Работа").click();
  await page.evaluate(() => window.__lib.fail("delete_folder", "Folder is used by calendar events"));
  await page.locator(".folder-row").getByRole("button", { name: "Удалить" }).click();
  await page.locator(".inline-msg.error", { hasText: "Folder is used by calendar events" }).waitFor();
  assert.equal(await page.locator(".folder-row-name").innerText(), "Работа");
  await page.close();
});

test("without folder chips the move menu and the editor still offer the folders", async () => {
  const page = await openNotes({ settings: { showNoteFolders: false } });
  await page.locator(".note-title-input").waitFor();
  assert.deepEqual(await page.locator(".notes-views .chip").allInnerTexts(), ["Все", "Корзина"]);
  assert.deepEqual(await page.locator(".note-folder-select option").allInnerTexts(), ["Без папки", "Дом", "Работа"]);
  await page.close();
});

test("typing five characters 100 ms apart sends one save 260 ms after the last", async () => {
  // The page's clock is driven by the test, so the timing does not depend on the machine's load.
  // A clock is installed for a whole browser context, so this test has a browser of its own:
  // in the shared one every later page would start with its timers paused.
  const own = await launchBrowser();
  try {
    const page = await own.context.newPage();
    await page.clock.install();
    await page.addInitScript(libraryBridgeScript({ data: { folders: FOLDERS, notes: NOTES } }));
    await page.goto(suite.server.url + "/");
    await page.locator("aside.sidebar").waitFor();
    await page.keyboard.press("Control+3");
    const field = page.locator(".block-textarea").first();
    await field.click();
    await page.keyboard.press("End");
    await page.clock.pauseAt(Date.now() + 5000);
    const saves = () => named(page, "save_note");
    for (const ch of "abcde") {
      await page.keyboard.type(ch);
      await page.clock.runFor(100);
    }
    assert.equal((await saves()).length, 0);
    await page.clock.runFor(159);
    assert.equal((await saves()).length, 0);
    await page.clock.runFor(2);
    await page.waitForFunction(() => window.__lib.named("save_note").length === 1);
    await page.clock.runFor(1000);
    const sent = await saves();
    assert.equal(sent.length, 1);
    assert.equal(sent[0].document.blocks[0].text, "одинabcde");
    assert.deepEqual(Object.keys(sent[0].document.blocks[0]), ["id", "text", "bold", "italic", "checklist", "checked", "style"]);
    assert.equal(sent[0].document.version, 1);
    await page.close();
  } finally {
    await own.close();
  }
});

test("pinning while a typed change waits saves both at once, with no second save", async () => {
  const page = await openNotes();
  await page.locator(".note-title-input").waitFor();
  // Both in one turn, so the typed change is surely still waiting for its timer.
  await page.evaluate(() => {
    const input = document.querySelector(".note-title-input");
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(input, "Новое имя");
    input.dispatchEvent(new Event("input", { bubbles: true }));
    document.querySelector(".note-editor-toolbar button[aria-label='Открепить']").click();
  });
  await page.evaluate(() => new Promise((r) => setTimeout(r, 500)));
  const saves = await named(page, "save_note");
  assert.equal(saves.length, 1);
  assert.equal(saves[0].title, "Новое имя");
  assert.equal(saves[0].pinned, false);
  await page.close();
});

test("Enter splits a block and Backspace merges it back; numbering and markers follow the styles", async () => {
  const page = await openNotes();
  const first = page.locator(".block-textarea").first();
  await first.click();
  await page.keyboard.press("End");
  await page.keyboard.press("ArrowLeft");
  // Keys typed right after Enter land in the new block.
  await page.keyboard.press("Enter");
  await page.keyboard.type("Z");
  await page.waitForFunction(() => document.querySelectorAll(".block-textarea").length === 2);
  assert.deepEqual(await page.locator(".block-textarea").evaluateAll((els) => els.map((e) => e.value)), ["оди", "Zн"]);
  await page.keyboard.press("Delete");
  assert.equal(await page.locator(".block-textarea").nth(1).inputValue(), "Z");
  await page.keyboard.press("Backspace");
  // The new block is active: the numbered button acts on it.
  await page.getByRole("button", { name: "Нумерованный список" }).click();
  assert.deepEqual(await page.locator(".block-marker").allInnerTexts(), ["1."]);
  await page.locator(".block-textarea").nth(1).focus();
  await page.keyboard.press("Home");
  await page.keyboard.press("Backspace");
  await page.keyboard.type("Y");
  await page.waitForFunction(() => document.querySelectorAll(".block-textarea").length === 1);
  assert.equal(await first.inputValue(), "одиY");
  await page.waitForFunction(() => window.__lib.named("save_note").length >= 1);
  await page.close();
});

test("checklist items toggle and save at once; a checked item is struck through", async () => {
  const page = await openNotes();
  await page.getByRole("button", { name: "Список дел" }).click();
  const check = page.getByRole("button", { name: "Toggle item" });
  await check.click();
  await page.waitForFunction(() => window.__lib.named("save_note").length === 2);
  const [first, second] = await named(page, "save_note");
  assert.equal(first.document.blocks[0].checklist, true);
  assert.equal(second.document.blocks[0].checked, true);
  assert.match(await page.locator(".block-textarea").first().getAttribute("class"), /\bchecked\b/);
  await page.close();
});

test("leaving the note with an edit waiting saves it at once; leaving while a memo records cancels it", async () => {
  const page = await openNotes();
  await page.locator(".note-title-input").fill("Ушёл");
  await page.locator(".note-list-item", { hasText: "Третья" }).click();
  await page.waitForFunction(() => window.__lib.named("save_note").length === 1);
  assert.equal((await named(page, "save_note"))[0].title, "Ушёл");
  await page.waitForFunction(() => document.querySelector(".note-title-input").value === "Третья");
  await page.getByRole("button", { name: "Голосовая заметка" }).click();
  await page.getByRole("button", { name: "Остановить запись" }).waitFor();
  await page.keyboard.press("Control+1");
  await page.waitForFunction(() => window.__lib.named("cancel_recording").length === 1);
  assert.deepEqual(await named(page, "stop_memo_recording"), []);
  await page.close();
});

test("a memo records after the active block; only a memo limit event stops it; a failure shows the mapped error", async () => {
  const page = await openNotes({ data: { notes: [{ id: "n1", title: "Мемо", body: "", document: { version: 1, blocks: [
    { id: "a", text: "1", bold: false, italic: false, checklist: false, checked: false, style: "paragraph" },
    { id: "b", text: "2", bold: false, italic: false, checklist: false, checked: false, style: "paragraph" },
    { id: "c", text: "3", bold: false, italic: false, checklist: false, checked: false, style: "paragraph" },
  ] } }] } });
  await page.locator(".block-textarea").nth(2).click();
  await page.getByRole("button", { name: "Голосовая заметка" }).click();
  await page.getByRole("button", { name: "Остановить запись" }).waitFor();
  await page.waitForFunction(() => window.__lib.listening().includes("kesa:recording-limit-reached"));
  await page.evaluate(() => window.__lib.emit("kesa:recording-limit-reached", { kind: "command" }));
  await page.evaluate(() => new Promise((r) => setTimeout(r, 100)));
  assert.deepEqual(await named(page, "stop_memo_recording"), []);
  await page.evaluate(() => window.__lib.emit("kesa:recording-limit-reached", { kind: "memo" }));
  await page.locator(".audio-memo-card").waitFor();
  assert.deepEqual(await named(page, "stop_memo_recording"), [{ noteId: "n1", afterBlockId: "c" }]);
  // Shown after the third block's row, with its pending transcript text.
  assert.equal(await page.locator(".note-block-row + .audio-memo-card").count(), 1);
  assert.equal(await page.evaluate(() => document.querySelector(".audio-memo-card").previousElementSibling.querySelector("textarea").value), "3");
  assert.match(await page.locator(".audio-memo-card").innerText(), /Расшифровка появится после обработки/);
  const sounds = await page.evaluate(() => window.__sounds);
  assert.deepEqual(sounds.filter((s) => s.startsWith("kesa_record")), ["kesa_record_start.wav", "kesa_record_finish.wav"]);
  await page.evaluate(() => window.__lib.fail("start_recording", "Recording already in progress"));
  await page.getByRole("button", { name: "Голосовая заметка" }).click();
  await page.locator(".note-editor-canvas .inline-msg.error", { hasText: "Recording already in progress" }).waitFor();
  assert.equal(await page.getByRole("button", { name: "Остановить запись" }).count(), 0);
  await page.close();
});

// A plain paragraph block of a stored note.
const block = (id, text) => ({ id, text, bold: false, italic: false, checklist: false, checked: false, style: "paragraph" });

test("after the autosave of a typed block, a memo is recorded after that block, not the first", async () => {
  const page = await openNotes({ data: { notes: [{ id: "n1", title: "Мемо", body: "1\n2\n3", document: { version: 1, blocks: [block("a", "1"), block("b", "2"), block("c", "3")] } }] } });
  await page.locator(".block-textarea").nth(2).click();
  await page.keyboard.press("End");
  await page.keyboard.type("4");
  // The list shows the saved text once the editor has taken over the save's answer.
  await page.locator(".note-list-item", { hasText: "34" }).waitFor();
  await page.getByRole("button", { name: "Голосовая заметка" }).click();
  await page.getByRole("button", { name: "Остановить запись" }).click();
  await page.locator(".audio-memo-card").waitFor();
  assert.deepEqual(await named(page, "stop_memo_recording"), [{ noteId: "n1", afterBlockId: "c" }]);
  const card = await page.locator(".audio-memo-card").boundingBox();
  const third = await page.locator(".block-textarea").nth(2).boundingBox();
  assert.ok(card.y >= third.y + third.height, `memo at ${card.y}, third block ends at ${third.y + third.height}`);
  await page.close();
});

// A note whose second block is 300 lines long (and a memo after it), the editor scrolled to its end.
const LONG = Array.from({ length: 300 }, (_, i) => `line ${i + 1}`).join("\n");
async function openLongNote() {
  const memo = { id: "m1", noteId: "n1", audioPath: "audio/m1.wav", afterBlockId: null, durationMs: 4000, waveform: "[]", state: "READY", revision: 1, updatedAt: 0, deletedAt: null, transcript: "", audioSha256: null, audioAvailable: true };
  const page = await openNotes({ data: { notes: [{ id: "n1", title: "Длинная", body: "начало", updatedAt: 1000, attachments: [memo], document: { version: 1, blocks: [block("a", "начало"), block("b", LONG)] } }] } });
  await page.setViewportSize({ width: 1220, height: 820 });
  await page.locator(".audio-memo-card").waitFor();
  await page.locator(".notes-editor-pane").evaluate((el) => { el.scrollTop = el.scrollHeight; });
  return page;
}

// Where an element stands against the visible part of the editor pane.
const inPane = (locator, edge) =>
  locator.evaluate((el, edge) => {
    const box = el.getBoundingClientRect();
    const view = el.closest(".notes-editor-pane").getBoundingClientRect();
    const [from, to] = edge === "bottom" ? [box.bottom, box.bottom] : [box.top, box.bottom];
    return from >= view.top - 1 && to <= view.bottom + 1 ? "in view" : `at ${Math.round(box.top)}..${Math.round(box.bottom)}, pane ${Math.round(view.top)}..${Math.round(view.bottom)}`;
  }, edge);

test("typing at the end of a long block keeps it in view through the autosave", async () => {
  const page = await openLongNote();
  const field = page.locator(".block-textarea").nth(1);
  const box = await field.boundingBox();
  await page.mouse.click(box.x + 200, box.y + box.height - 12);
  await page.keyboard.press("Control+End");
  const stamp = await page.locator(".note-updated").innerText();
  await page.keyboard.type(" end");
  // The editor takes over the saved note (its time changes), which fits every field anew. On a
  // busy machine the keys may go out in more than one save; the last holds them all.
  await page.waitForFunction((old) => document.querySelector(".note-updated").textContent !== old, stamp);
  await page.waitForFunction((text) => window.__lib.named("save_note").at(-1)?.document.blocks[1].text === text, LONG + " end");
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  assert.equal((await named(page, "save_note")).at(-1).document.blocks[1].text, LONG + " end");
  assert.equal(await inPane(field, "bottom"), "in view");
  assert.deepEqual(page.errors, []);
  await page.close();
});

test("a refused save or a failed memo at the end of a long note shows its message in view", async () => {
  const cases = [
    {
      name: "refused save",
      act: async (page) => {
        await page.evaluate(() => window.__lib.fail("save_note", "Note body exceeds limit"));
        const field = page.locator(".block-textarea").nth(1);
        const box = await field.boundingBox();
        await page.mouse.click(box.x + 200, box.y + box.height - 12);
        await page.keyboard.press("Control+End");
        await page.keyboard.type("x");
      },
      text: "Заметка превышает максимально допустимый размер.",
    },
    {
      name: "memo that cannot be read",
      act: async (page) => {
        await page.evaluate(() => window.__lib.fail("read_audio_data_url", "audio file is no longer available"));
        await page.locator(".audio-memo-card").getByRole("button", { name: "Воспроизвести" }).click();
      },
      text: "Исходная голосовая запись больше недоступна.",
    },
  ];
  const seen = [];
  for (const c of cases) {
    const page = await openLongNote();
    await c.act(page);
    const alert = page.locator(".note-editor [role=alert]", { hasText: c.text });
    await alert.waitFor();
    seen.push(`${c.name}: ${await inPane(alert)}`);
    assert.deepEqual(page.errors, []);
    await page.close();
  }
  assert.deepEqual(seen, seen.map((line) => line.replace(/: .*$/, ": in view")));
});

// Counts the reads of a block field's height (each one lays the page out), by field id.
const FIELD_READS = `(() => {
  window.__measured = [];
  const height = Object.getOwnPropertyDescriptor(Element.prototype, "scrollHeight");
  Object.defineProperty(HTMLTextAreaElement.prototype, "scrollHeight", {
    configurable: true,
    get() {
      if (this.id) window.__measured.push(this.id);
      return height.get.call(this);
    },
  });
})();`;

test("in a long note only the field typed in is measured, and every field's height still follows its text", async () => {
  const wide = "слово ".repeat(60).trim();
  const blocks = Array.from({ length: 300 }, (_, i) => block(`s${i}`, i === 0 ? wide : `строка ${i + 1}`));
  const page = await openNotes({ data: { notes: [{ id: "n1", title: "Длинная", body: "строка", updatedAt: 1000, document: { version: 1, blocks } }] } });
  await page.addInitScript(FIELD_READS);
  await page.reload();
  await page.locator("aside.sidebar").waitFor();
  await page.keyboard.press("Control+3");
  await page.setViewportSize({ width: 1220, height: 820 });
  await page.waitForFunction(() => document.querySelectorAll(".block-textarea").length === 300);
  const fieldOf = (i) => page.locator(".block-textarea").nth(i);
  const heightOf = (i) => fieldOf(i).evaluate((el) => el.getBoundingClientRect().height);
  const frames = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const measured = async () => {
    await frames();
    const ids = await page.evaluate(() => [...new Set(window.__measured.splice(0))]);
    return ids.length > 3 ? `${ids.length} fields` : ids.join(" ");
  };
  const last = fieldOf(299);
  await last.click();
  await page.keyboard.press("Control+End");
  const oneLine = await heightOf(299);
  await measured();

  const seen = [];
  const stamp = await page.locator(".note-updated").innerText();
  await page.keyboard.type("abc");
  // Through the autosave and the take-over of its answer.
  await page.waitForFunction((old) => document.querySelector(".note-updated").textContent !== old, stamp);
  seen.push(`typed: ${await measured()}`);
  await page.keyboard.press("Shift+Enter");
  await page.keyboard.type("x");
  await page.keyboard.press("Shift+Enter");
  await page.keyboard.type("y");
  seen.push(`two lines more: ${await measured()}, ${Math.round((await heightOf(299)) - oneLine) > 40 ? "taller" : "not taller"}`);
  for (let i = 0; i < 4; i++) await page.keyboard.press("Backspace");
  seen.push(`lines deleted: ${await measured()}, ${Math.abs((await heightOf(299)) - oneLine) < 1 ? "one line" : `${await heightOf(299)} px`}`);
  await page.getByRole("button", { name: "Заголовок", exact: true }).click();
  seen.push(`heading: ${await measured()}, ${(await heightOf(299)) > oneLine + 1 ? "taller" : "not taller"}`);
  const wideBefore = await heightOf(0);
  await page.setViewportSize({ width: 820, height: 820 });
  await page.waitForFunction((h) => document.querySelector(".block-textarea").getBoundingClientRect().height > h + 1, wideBefore);
  const fits = await page.evaluate(() =>
    [...document.querySelectorAll(".block-textarea")].every((el) => el.scrollHeight <= el.clientHeight),
  );
  seen.push(`narrower: ${fits ? "every field fits its text" : "a field cuts its text"}`);
  assert.deepEqual(seen, [
    "typed: blk-s299",
    "two lines more: blk-s299, taller",
    "lines deleted: blk-s299, one line",
    "heading: blk-s299, taller",
    "narrower: every field fits its text",
  ]);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test("a note shown in place of one scrolled to its end opens at its top, whether a search or a click chose it", async () => {
  const lines = (word) => Array.from({ length: 200 }, (_, i) => block(`${word}-${i}`, `${word} ${i + 1}`));
  const notes = [
    { id: "n1", title: "Первая длинная", body: "первая", updatedAt: 2000, document: { version: 1, blocks: lines("первая") } },
    { id: "n2", title: "Вторая длинная", body: "вторая", updatedAt: 1000, document: { version: 1, blocks: lines("вторая") } },
  ];
  const cases = [
    { name: "a search that drops the note", choose: (page) => page.getByPlaceholder("Поиск по заметкам и записям…").fill("вторая") },
    { name: "a click on another note", choose: (page) => page.locator(".note-list-item", { hasText: "Вторая длинная" }).click() },
  ];
  const seen = [];
  for (const c of cases) {
    const page = await openNotes({ data: { notes } });
    await page.setViewportSize({ width: 1220, height: 820 });
    await page.waitForFunction(() => document.querySelectorAll(".block-textarea").length === 200);
    const pane = page.locator(".notes-editor-pane");
    await pane.evaluate((el) => { el.scrollTop = el.scrollHeight; });
    assert.ok((await pane.evaluate((el) => el.scrollTop)) > 1000, c.name);
    await c.choose(page);
    await page.waitForFunction(() => document.querySelector(".note-title-input")?.value === "Вторая длинная");
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    seen.push(`${c.name}: scrollTop ${await pane.evaluate((el) => el.scrollTop)}, title ${await inPane(page.locator(".note-title-input"))}`);
    assert.deepEqual(page.errors, []);
    await page.close();
  }
  assert.deepEqual(seen, cases.map((c) => `${c.name}: scrollTop 0, title in view`));
});

test("beside the note that a refused save left unsaved, the narrow window keeps the note list in reach", async () => {
  const seen = [];
  for (const size of [{ width: 820, height: 580 }, { width: 1220, height: 820 }]) {
    const page = await openNotes({ data: { folders: [...FOLDERS, { id: "f-long", name: "Ремонт летнего домика и сада до осени" }] } });
    await page.setViewportSize(size);
    await page.evaluate(() => window.__lib.fail("save_note", "Note body exceeds limit"));
    await page.locator(".note-title-input").fill("Слишком длинная");
    await page.locator(".note-editor [role=alert]").waitFor();
    await page.locator(".note-list-item", { hasText: "Вторая" }).click();
    await page.locator(".notes-list-pane [role=alert]", { hasText: "не сохранены" }).waitFor();
    // The way back to the unsaved note: its row, brought into view as the user would scroll to it.
    const row = page.locator(".note-list-item").first();
    await row.scrollIntoViewIfNeeded();
    const reach = await row.evaluate((el) => {
      const box = el.getBoundingClientRect();
      const hit = document.elementFromPoint(box.left + box.width / 2, box.top + Math.min(box.height, 40) / 2);
      return el.contains(hit) && box.height > 0 ? "reachable" : `covered by ${hit?.className || hit?.tagName} (row ${Math.round(box.height)} px high)`;
    });
    seen.push(`${size.width}×${size.height}: ${reach}`);
    if (reach === "reachable") {
      await row.click();
      await page.waitForFunction(() => document.querySelector(".note-title-input").value === "Слишком длинная");
    }
    assert.deepEqual(page.errors, []);
    await page.close();
  }
  assert.deepEqual(seen, seen.map((line) => line.replace(/: .*$/, ": reachable")));
});

test("memo cards: a memo not on this computer cannot play, a 0 ms memo shows 0:00, play loads the data URL once", async () => {
  const att = (id, over) => ({ id, noteId: "n1", audioPath: `audio/${id}.wav`, afterBlockId: null, durationMs: 0, waveform: "[]", state: "READY", revision: 1, updatedAt: 0, deletedAt: null, transcript: "привет", audioSha256: null, audioAvailable: true, ...over });
  const page = await openNotes({ data: { notes: [{ id: "n1", title: "Аудио", body: "x", attachments: [att("m1"), att("m2", { audioAvailable: false, durationMs: 65000 })] }] } });
  const cards = page.locator(".audio-memo-card");
  await cards.nth(1).waitFor();
  assert.equal(await cards.nth(0).locator(".memo-times").innerText(), "0:00");
  assert.equal(await cards.nth(1).locator(".memo-times").innerText(), "1:05");
  assert.ok(await cards.nth(1).getByRole("button", { name: "Воспроизвести" }).isDisabled());
  assert.match(await cards.nth(1).innerText(), /Аудио загружается с сервера…/);
  await cards.nth(0).getByRole("button", { name: "Воспроизвести" }).click();
  await cards.nth(0).locator(".memo-times", { hasText: "/" }).waitFor();
  assert.deepEqual(await named(page, "read_audio_data_url"), [{ relativePath: "audio/m1.wav" }]);
  await cards.nth(0).getByRole("button", { name: "Удалить" }).click();
  await page.waitForFunction(() => document.querySelectorAll(".audio-memo-card").length === 1);
  assert.deepEqual(await named(page, "delete_attachment"), [{ attachmentId: "m1" }]);
  await page.close();
});

test("Ctrl+N on another page opens the new note even below pinned notes; a failed create shows the error", async () => {
  const page = await openNotes();
  await page.keyboard.press("Control+1");
  await page.keyboard.press("Control+n");
  await page.locator(".notes-layout").waitFor();
  await page.waitForFunction(() => document.querySelector(".note-list-item.active")?.dataset.noteId?.startsWith("n-new"));
  assert.equal(await page.locator(".note-title-input").inputValue(), "");
  assert.equal(await page.locator(".block-textarea").getAttribute("placeholder"), "Начните писать…");
  await page.evaluate(() => window.__lib.fail("create_note", "create_note is not available in this build"));
  await page.locator(".notes-list-pane .page-header").getByRole("button", { name: "Новая заметка" }).click();
  await page.locator(".notes-list-pane .inline-msg.error", { hasText: "create_note is not available in this build" }).waitFor();
  await page.close();
});

test("a long list draws only the rows in view and scrolls to its last note", async () => {
  const many = Array.from({ length: 20000 }, (_, i) => ({
    id: `m${String(i).padStart(5, "0")}`,
    title: `Note ${i}`,
    body: i % 3 ? `body ${i}` : "",
    updatedAt: 100000 - i,
  }));
  const page = await openNotes({ data: { folders: FOLDERS, notes: many } });
  await page.locator(".note-list-item").first().waitFor();
  const drawn = await page.locator(".note-list-item").count();
  assert.ok(drawn > 5 && drawn < 200, `drew ${drawn} rows`);
  assert.equal((await rowTitles(page))[0], "Note 0");
  // Scrolling to the end reaches the last note; the row estimate settles as rows are measured.
  for (let i = 0; i < 5; i++) {
    await page.locator(".notes-scroll").evaluate((el) => (el.scrollTop = el.scrollHeight));
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  }
  await page.locator(".note-list-item", { hasText: "Note 19999" }).click();
  await page.waitForFunction(() => document.querySelector(".note-list-item.active")?.dataset.noteId === "m19999");
  assert.ok((await page.locator(".note-list-item").count()) < 200);
  assert.deepEqual(page.errors, []);
  await page.close();
});
