// The settings screen against the in-page fake library.
import { test } from "node:test";
import assert from "node:assert/strict";
import { useBrowserAndServer } from "./harness.mjs";
import { libraryBridgeScript } from "./library-bridge.mjs";

const suite = useBrowserAndServer();

async function openSettings({ settings = {}, data = {}, extra = "" } = {}) {
  const page = await suite.browser.context.newPage();
  await page.addInitScript(libraryBridgeScript({ settings, data, extra }));
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(suite.server.url + "/");
  await page.locator("aside.sidebar").waitFor();
  await page.locator(".nav-item", { hasText: settings.uiLanguage === "en" ? "Settings" : "Настройки" }).click();
  await page.locator(".settings-wrap").waitFor();
  page.errors = errors;
  return page;
}
const named = (page, c) => page.evaluate((c) => window.__lib.named(c), c);
const lastSaved = async (page) => (await named(page, "save_settings")).at(-1)?.settings;

test("backup: short passphrases are refused before any file dialog; a cancelled dialog keeps the form; success closes it", async () => {
  const page = await openSettings({ extra: "window.__lib.savePath = null;" });
  await page.getByRole("button", { name: "Создать", exact: true }).click();
  const field = page.getByPlaceholder("Парольная фраза (от 10 символов)");
  await field.fill("123456789");
  await page.getByRole("dialog").getByRole("button", { name: "Сохранить" }).click();
  await page.getByRole("dialog").locator(".inline-msg.error", { hasText: "не менее 10 символов" }).waitFor();
  assert.equal(await page.evaluate(() => window.__lib.lastSaveDialog ?? null), null);
  await field.fill("1234567890");
  assert.equal(await page.getByRole("dialog").locator(".inline-msg.error").count(), 0);
  await page.getByRole("dialog").getByRole("button", { name: "Сохранить" }).click();
  await page.waitForFunction(() => window.__lib.lastSaveDialog);
  assert.deepEqual(await page.evaluate(() => window.__lib.lastSaveDialog), { defaultPath: "kesa-backup.kesa", filters: [{ name: "Kesa Backup", extensions: ["kesa"] }] });
  await page.getByRole("dialog").getByRole("button", { name: "Сохранить" }).waitFor();
  assert.equal(await field.inputValue(), "1234567890");
  assert.deepEqual(await named(page, "export_encrypted_backup"), []);
  await page.evaluate(() => {
    window.__lib.savePath = "/tmp/x.kesa";
    window.__lib.answers.export_encrypted_backup = () => 12;
  });
  await page.getByRole("dialog").getByRole("button", { name: "Сохранить" }).click();
  await page.getByRole("dialog").waitFor({ state: "detached" });
  await page.locator(".settings-result.success", { hasText: "Зашифрованная резервная копия сохранена." }).waitFor();
  assert.deepEqual(await named(page, "export_encrypted_backup"), [{ path: "/tmp/x.kesa", passphrase: "1234567890" }]);
  await page.close();
});

// The dialog's own check answers a short or empty passphrase in the interface language; the
// browser's bubble (in the system's language) never stops the submit first.
// Each dialog is a test of its own, so that the file's entries can share them out.
const PASSPHRASE_LANGS = {
  ru: { open: { export: "Создать", restore: "Восстановить" }, submit: { export: "Сохранить", restore: "Восстановить" }, text: "Парольная фраза должна содержать не менее 10 символов." },
  en: { open: { export: "Export", restore: "Restore" }, submit: { export: "Save", restore: "Restore" }, text: "Passphrase must be at least 10 characters." },
};
for (const kind of ["export", "restore"]) {
  test(`backup: a short or empty passphrase gets the ${kind} dialog's own sentence in both languages`, async () => {
    for (const [lang, l] of Object.entries(PASSPHRASE_LANGS)) {
      // Five emoji are ten UTF-16 units but five characters, as the core counts them.
      for (const typed of ["", "123456789", "😀😀😀😀😀"]) {
        const what = `${lang} ${kind} "${typed}"`;
        // Files are picked at once, so a passphrase let through would reach the command.
        const page = await openSettings({ settings: { uiLanguage: lang }, extra: `window.__lib.savePath = "/tmp/x.kesa"; window.__lib.openPath = "/tmp/b.kesa";` });
        await page.getByRole("button", { name: l.open[kind], exact: true }).click();
        const dialog = page.getByRole("dialog");
        await dialog.locator("input[type=password]").fill(typed);
        await dialog.getByRole("button", { name: l.submit[kind], exact: true }).click();
        const error = dialog.locator(".inline-msg.error");
        await error.waitFor();
        assert.equal(await error.innerText(), l.text, what);
        assert.equal(await page.evaluate(() => window.__lib.lastSaveDialog ?? null), null, what);
        assert.deepEqual(await named(page, kind === "export" ? "export_encrypted_backup" : "restore_encrypted_backup"), [], what);
        await page.close();
      }
    }
  });
}

test("restore into a non-empty library shows the sentence inside the dialog and keeps it open", async () => {
  const page = await openSettings({
    settings: { uiLanguage: "en" },
    extra: `window.__lib.openPath = "/tmp/b.kesa"; window.__lib.fail("restore_encrypted_backup", "restore requires an empty library");`,
  });
  await page.getByRole("button", { name: "Restore", exact: true }).click();
  await page.getByPlaceholder("Passphrase (at least 10 characters)").fill("correct horse");
  await page.getByRole("dialog").getByRole("button", { name: "Restore" }).click();
  await page.getByRole("dialog").locator(".inline-msg.error", { hasText: "Restore requires an empty library." }).waitFor();
  assert.equal(await page.locator(".settings-result").count(), 0);
  await page.evaluate(() => {
    window.__lib.heal("restore_encrypted_backup");
    window.__lib.answers.restore_encrypted_backup = () => 7;
  });
  await page.getByRole("dialog").getByRole("button", { name: "Restore" }).click();
  await page.locator(".settings-result.success", { hasText: "Restored 7 items from backup." }).waitFor();
  await page.close();
});

test("the birthday time stores 540 when emptied and 1439 for 23:59; the interface language leaves the speech language alone", async () => {
  const page = await openSettings();
  const time = page.getByLabel("Время напоминания о днях рождения");
  assert.equal(await time.inputValue(), "09:00");
  await time.fill("23:59");
  await page.waitForFunction(() => window.__lib.named("save_settings").length === 1);
  assert.equal((await lastSaved(page)).birthdayReminderMinutes, 1439);
  await time.evaluate((el) => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(el, "");
    el.dispatchEvent(new Event("input", { bubbles: true }));
  });
  await page.waitForFunction(() => window.__lib.named("save_settings").length === 2);
  assert.equal((await lastSaved(page)).birthdayReminderMinutes, 540);
  await page.getByLabel("Язык интерфейса").selectOption("en");
  await page.locator(".page-title", { hasText: "Settings" }).waitFor();
  const saved = await lastSaved(page);
  assert.equal(saved.uiLanguage, "en");
  assert.equal(saved.speechLanguage, "ru");
  await page.close();
});

test("two quick switches both survive: the second save carries the first change", async () => {
  const page = await openSettings({ extra: `window.__lib.hold("save_settings");` });
  await page.getByLabel("Звуки интерфейса").click();
  await page.getByLabel("Звук напоминаний").click();
  await page.waitForFunction(() => window.__lib.held("save_settings") === 2);
  const [, second] = await named(page, "save_settings");
  assert.equal(second.settings.soundsEnabled, false);
  assert.equal(second.settings.reminderSoundsEnabled, false);
  await page.evaluate(() => window.__lib.release("save_settings"));
  await page.close();
});

test("devices: this computer has no revoke, revoked devices are hidden, a failed list offers retry", async () => {
  const now = Math.floor(Date.now() / 1000);
  const page = await openSettings({
    data: {
      devices: [
        { deviceId: "dev-1", name: "Desk", platform: "linux", createdAt: now, revokedAt: null },
        { deviceId: "p1", name: "", platform: "android", createdAt: now, revokedAt: null },
        { deviceId: "old", name: "Old", platform: "linux", createdAt: now, revokedAt: now },
      ],
    },
  });
  await page.locator(".device-row").nth(1).waitFor();
  assert.deepEqual(await page.locator(".device-name").allInnerTexts(), ["Desk (Этот компьютер)", "Android"]);
  assert.equal(await page.locator(".device-row").nth(0).getByRole("button").count(), 0);
  assert.match(await page.locator(".device-row").nth(1).locator(".settings-sub").innerText(), /^ANDROID · /);
  await page.evaluate(() => { window.__lib.answers.account_revoke_device = () => []; });
  await page.locator(".device-row").nth(1).getByRole("button", { name: "Отключить" }).click();
  await page.getByText("Подключённых устройств не найдено.").waitFor();
  assert.deepEqual(await named(page, "account_revoke_device"), [{ deviceId: "p1" }]);
  await page.close();

  const failing = await openSettings({ extra: `window.__lib.fail("account_devices", "transport error: offline");` });
  await failing.getByText("Не удалось загрузить список устройств. Проверьте подключение.").waitFor();
  await failing.evaluate(() => window.__lib.heal("account_devices"));
  await failing.getByRole("button", { name: "Повторить" }).click();
  await failing.getByText("Подключённых устройств не найдено.").waitFor();
  await failing.close();
});

test("sync off disables the sync button; key replacement shows only when the server wants a new sign-in", async () => {
  const page = await openSettings({
    settings: { syncEnabled: false },
    extra: `window.__lib.answers.get_sync_status = () => ({ phase: "auth_required", lastSyncedAt: null, pendingCount: 0, activeOrigin: null, error: "server returned 401: not_signed_in" });
      window.__lib.answers.account_replace_key = () => true;`,
  });
  assert.ok(await page.getByRole("button", { name: "Синхронизировать", exact: true }).isDisabled());
  assert.equal(await page.getByText("Синхронизация на этом компьютере приостановлена.").count(), 1);
  await page.locator(".account-row .error-text", { hasText: "Войдите в аккаунт Kesa" }).waitFor();
  await page.getByRole("button", { name: "Сбросить ключ устройства" }).click();
  await page.getByRole("button", { name: "Продолжить без аккаунта" }).waitFor();
  await page.close();
  const synced = await openSettings();
  assert.equal(await synced.getByRole("button", { name: "Сбросить ключ устройства" }).count(), 0);
  assert.ok(await synced.getByRole("button", { name: "Синхронизировать", exact: true }).isEnabled());
  await synced.close();
});

test("the server address is stored only after a check that answered; a failed check clears the success text", async () => {
  const page = await openSettings({
    extra: `window.__lib.answers.check_server_health = (a) => ({ origin: a.url, latencyMs: 9, ready: false, asr: false, llm: false, sync: false });`,
  });
  const field = page.getByLabel("Сервер Kesa");
  await field.fill("  https://mine.example  ");
  await page.getByRole("button", { name: "Проверить", exact: true }).first().click();
  await page.getByText("Подключено через https://mine.example (9 мс). Голос, команды и синхронизация работают.").waitFor();
  assert.deepEqual(await named(page, "check_server_health"), [{ url: "https://mine.example" }]);
  await page.waitForFunction(() => window.__lib.named("save_settings").length === 1);
  assert.equal((await lastSaved(page)).serverUrl, "https://mine.example");
  await page.evaluate(() => window.__lib.fail("check_server_health", "transport error: connection refused"));
  await field.fill("https://other.example");
  await page.getByRole("button", { name: "Проверить", exact: true }).first().click();
  await page.locator(".settings-result.error", { hasText: "Не удалось связаться с сервером Kesa" }).waitFor();
  assert.equal(await page.getByText(/Подключено через/).count(), 0);
  assert.equal((await named(page, "save_settings")).length, 1);
  await page.close();
});

test("the microphone test stops by itself after 6 seconds; leaving the tab during a test cancels it", async () => {
  const page = await openSettings({
    extra: `window.__lib.answers.stop_mic_test = () => ({ path: "tests/t.wav", durationMs: 6000, waveform: [], quiet: true });`,
  });
  await page.getByRole("button", { name: "Записать тест" }).click();
  await page.getByRole("button", { name: "Остановить запись" }).waitFor();
  await page.getByText("0:06 · Звук слишком тихий").waitFor({ timeout: 15_000 });
  assert.deepEqual(await named(page, "read_audio_data_url"), [{ relativePath: "tests/t.wav" }]);
  assert.equal(await page.locator(".mic-result audio").count(), 1);
  await page.getByRole("button", { name: "Записать тест" }).click();
  await page.getByRole("button", { name: "Остановить запись" }).waitFor();
  await page.keyboard.press("Control+1");
  await page.waitForFunction(() => window.__lib.named("cancel_recording").length === 1);
  assert.equal((await named(page, "stop_mic_test")).length, 1);
  await page.close();
});

test("a command this build lacks is reported through the mapped error; exports report their counts", async () => {
  const page = await openSettings({ extra: `window.__lib.savePath = "/tmp/n.zip"; window.__lib.answers.export_calendar_ics = () => 3;` });
  await page.getByRole("button", { name: "ZIP" }).click();
  await page.locator(".settings-result.error", { hasText: "export_notes_zip is not available in this build" }).waitFor();
  await page.getByRole("button", { name: "ICS" }).click();
  await page.locator(".settings-result.success", { hasText: "Экспортировано событий: 3." }).waitFor();
  await page.getByRole("button", { name: "Проверить обновления" }).click();
  await page.getByText("Установлена последняя версия.").waitFor();
  assert.deepEqual(page.errors, []);
  await page.close();
});

// Where each control of the screen stands in the window.
const controlPlaces = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll(".settings-wrap button, .settings-wrap input, .settings-wrap select")]
      .filter((el) => !el.closest(".scrim"))
      .map((el) => {
        const r = el.getBoundingClientRect();
        return `${el.textContent || el.getAttribute("aria-label") || el.type} at ${Math.round(r.left)},${Math.round(r.top)}`;
      }),
  );

test("the outcome of a data button shows in its own row, and neither the screen nor any control moves", async () => {
  const cases = [
    { name: "failed ZIP", button: ["ZIP", "ZIP"], press: async (page) => page.getByRole("button", { name: "ZIP" }).click(), text: ["disk full", "disk full"] },
    { name: "ICS", button: ["ICS", "ICS"], press: async (page) => page.getByRole("button", { name: "ICS" }).click(), text: ["Exported 3 calendar events.", "Экспортировано событий: 3."] },
    {
      name: "encrypted backup",
      button: ["Export", "Создать"],
      press: async (page, en) => {
        await page.getByRole("button", { name: en ? "Export" : "Создать", exact: true }).click();
        await page.getByRole("dialog").locator("input").fill("correct horse");
        await page.getByRole("dialog").getByRole("button", { name: en ? "Save" : "Сохранить" }).click();
      },
      text: ["Encrypted backup saved.", "Зашифрованная резервная копия сохранена."],
    },
    {
      name: "restore",
      button: ["Restore", "Восстановить"],
      press: async (page, en) => {
        await page.getByRole("button", { name: en ? "Restore" : "Восстановить", exact: true }).click();
        await page.getByRole("dialog").locator("input").fill("correct horse");
        await page.getByRole("dialog").getByRole("button", { name: en ? "Restore" : "Восстановить" }).click();
      },
      text: ["Restored 7 items from backup.", "Восстановлено записей: 7."],
    },
  ];
  const seen = [];
  for (const lang of ["en", "ru"]) {
    const en = lang === "en";
    for (const size of [{ width: 1220, height: 820 }, { width: 820, height: 580 }]) {
      // One page for all four: each outcome takes the place of the one before.
      const page = await suite.browser.context.newPage();
      await page.setViewportSize(size);
      await page.addInitScript(libraryBridgeScript({
        settings: { uiLanguage: lang },
        extra: `window.__lib.savePath = "/tmp/x"; window.__lib.openPath = "/tmp/b.kesa"; window.__lib.fail("export_notes_zip", "disk full");
          window.__lib.answers.export_calendar_ics = () => 3; window.__lib.answers.export_encrypted_backup = () => null;
          window.__lib.answers.restore_encrypted_backup = () => 7;`,
      }));
      await page.goto(suite.server.url + "/");
      await page.locator(".sidebar .nav-item").nth(4).click();
      await page.locator(".settings-wrap .settings-row").first().waitFor();
      const main = page.locator("main.main-pane");
      await main.evaluate((el) => { el.scrollTop = el.scrollHeight; });
      for (const c of cases) {
        const scrolled = await main.evaluate((el) => el.scrollTop);
        const places = await controlPlaces(page);
        await c.press(page, en);
        const text = c.text[en ? 0 : 1];
        const message = page.locator(".settings-wrap").getByText(text, { exact: true });
        await message.waitFor();
        const problems = [];
        const buttons = await message.evaluate((el) => [...(el.closest(".settings-row")?.querySelectorAll("button") ?? [])].map((b) => b.textContent));
        if (!buttons.includes(c.button[en ? 0 : 1])) problems.push(buttons.length ? `in the row of ${buttons.join(", ")}` : "in no row");
        const where = await message.evaluate((el) => {
          const box = el.getBoundingClientRect();
          const pane = el.closest("main").getBoundingClientRect();
          return box.top >= pane.top - 1 && box.bottom <= pane.bottom + 1;
        });
        if (!where) problems.push("out of view");
        if ((await main.evaluate((el) => el.scrollTop)) !== scrolled) problems.push("the screen scrolled");
        const moved = (await controlPlaces(page)).filter((p, i) => p !== places[i]);
        if (moved.length > 0) problems.push(`moved: ${moved.join("; ")}`);
        seen.push(`${lang} ${size.width}×${size.height} ${c.name}: ${problems.join(", ") || "beside its button"}`);
      }
      await page.close();
    }
  }
  assert.deepEqual(seen, seen.map((line) => line.replace(/: .*$/, ": beside its button")));
});

// The pixels of an element's box as the browser drew them: its screenshot decoded in the page.
async function drawnPixels(page, locator, clip) {
  await locator.scrollIntoViewIfNeeded();
  const box = await locator.boundingBox();
  const png = await page.screenshot({ clip: { x: box.x + clip.x(box), y: box.y + 4, width: clip.width, height: box.height - 8 } });
  return page.evaluate(async (src) => {
    const img = new Image();
    img.src = src;
    await img.decode();
    const canvas = Object.assign(document.createElement("canvas"), { width: img.width, height: img.height });
    const ctx = canvas.getContext("2d");
    ctx.drawImage(img, 0, 0);
    return Array.from(ctx.getImageData(0, 0, img.width, img.height).data);
  }, "data:image/png;base64," + png.toString("base64"));
}

// Pixels of the arrow area far from the box's own colour (its top left pixel).
function inkIn(rgba) {
  const [r0, g0, b0] = rgba;
  let ink = 0;
  for (let i = 0; i < rgba.length; i += 4) if (Math.abs(rgba[i] - r0) + Math.abs(rgba[i + 1] - g0) + Math.abs(rgba[i + 2] - b0) > 60) ink++;
  return ink;
}

test("a select keeps its arrow while it has the focus, after a choice too, in both themes", async () => {
  const seen = [];
  for (const theme of ["light", "dark"]) {
    const page = await openSettings({ settings: { uiLanguage: "en", theme } });
    const select = page.getByLabel("Interface language");
    // The arrow stands 15 to 25 px from the right edge.
    const arrow = async (of) => ((inkIn(await drawnPixels(page, of, { x: (box) => box.width - 30, width: 22 })) > 0 ? "arrow" : "no arrow"));
    await page.mouse.move(0, 0);
    seen.push(`${theme} resting: ${await arrow(select)}`);
    await select.focus();
    seen.push(`${theme} focused: ${await arrow(select)}`);
    await select.selectOption("ru");
    const chosen = page.getByLabel("Язык интерфейса");
    assert.ok(await chosen.evaluate((el) => el === document.activeElement));
    seen.push(`${theme} after a choice: ${await arrow(chosen)}`);
    assert.deepEqual(page.errors, []);
    await page.close();
  }
  assert.deepEqual(seen, seen.map((line) => line.replace(/: .*$/, ": arrow")));
});
