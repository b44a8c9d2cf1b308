// The onboarding and account steps against the in-page fake library.
import { test } from "node:test";
import assert from "node:assert/strict";
import { useBrowserAndServer } from "./harness.mjs";
import { libraryBridgeScript } from "./library-bridge.mjs";

const suite = useBrowserAndServer();

async function openOnboarding(settings = {}, extra = "") {
  const page = await suite.browser.context.newPage();
  await page.addInitScript(libraryBridgeScript({ settings: { setupCompleted: false, deviceId: "", accountEmail: "", ...settings }, extra }));
  await page.goto(suite.server.url + "/");
  await page.locator(".onboarding-card").waitFor();
  return page;
}
const named = (page, c) => page.evaluate((c) => window.__lib.named(c), c);
const SIGNED_IN = `(a) => Object.assign(window.__lib.settings, { deviceId: "dev-9", accountEmail: a.email, setupCompleted: true })`;

test("sign-up: 11 characters call nothing, 12 go on to the code step; the code field keeps six digits; a failed verify keeps the info", async () => {
  const page = await openOnboarding({}, `window.__lib.answers.account_signup = () => "ticket-1"; window.__lib.fail("account_signup_verify", "server returned 400: invalid_code");`);
  await page.getByRole("button", { name: "Создать аккаунт" }).click();
  await page.getByLabel("Электронная почта").fill("me@example.com");
  const password = page.getByLabel("Пароль (от 12 символов)");
  await password.fill("12345678901");
  await page.getByRole("button", { name: "Продолжить", exact: true }).click();
  await page.locator(".inline-msg.error", { hasText: "Пароль должен содержать не менее 12 символов." }).waitFor();
  assert.deepEqual(await named(page, "account_signup"), []);
  await password.fill("123456789012");
  await page.getByRole("button", { name: "Продолжить", exact: true }).click();
  const code = page.getByLabel("Код из письма (6 цифр)");
  await code.waitFor();
  assert.equal((await named(page, "account_signup"))[0].password, "123456789012");
  await code.pressSequentially("1a2 3-45678");
  assert.equal(await code.inputValue(), "123456");
  await page.getByRole("button", { name: "Подтвердить" }).click();
  await page.locator(".inline-msg.error", { hasText: "Код неверный или истёк" }).waitFor();
  await page.locator(".inline-msg.info", { hasText: "Мы отправили 6-значный код на вашу почту." }).waitFor();
  assert.deepEqual(await named(page, "account_signup_verify"), [{ url: "https://server.kesa.invalid", registrationTicket: "ticket-1", code: "123456" }]);
  await page.close();
});

// The screen's own check answers a short or empty new password, in the interface language; the
// browser's bubble (in the system's language) never stops the submit first.
// Each step is a test of its own, so that the file's entries can share them out.
const PASSWORD_LANGS = {
  ru: {
    start: "Создать аккаунт", signIn: "У меня уже есть аккаунт", forgot: "Забыли пароль?", email: "Электронная почта", password: "Пароль (от 12 символов)",
    go: "Продолжить", request: "Отправить код сброса", code: "Код из письма (6 цифр)", newPassword: "Новый пароль (от 12 символов)", confirm: "Сохранить новый пароль",
    short: "Пароль должен содержать не менее 12 символов.", shortNew: "Новый пароль должен содержать не менее 12 символов.",
  },
  en: {
    start: "Create account", signIn: "I already have an account", forgot: "Forgot password?", email: "Email address", password: "Password (at least 12 characters)",
    go: "Continue", request: "Send reset code", code: "6-digit email code", newPassword: "New password (at least 12 characters)", confirm: "Set new password",
    short: "Password must be at least 12 characters.", shortNew: "New password must be at least 12 characters.",
  },
};
const PASSWORD_STEPS = {
  "sign-up": async (page, l, typed) => {
    await page.getByRole("button", { name: l.start }).click();
    await page.getByLabel(l.email).fill("me@example.com");
    await page.getByLabel(l.password).fill(typed);
    await page.getByRole("button", { name: l.go, exact: true }).click();
    return { text: l.short, command: "account_signup" };
  },
  reset: async (page, l, typed) => {
    await page.getByRole("button", { name: l.signIn }).click();
    await page.getByRole("button", { name: l.forgot }).click();
    await page.getByLabel(l.email).fill("me@example.com");
    await page.getByRole("button", { name: l.request }).click();
    await page.getByLabel(l.code).fill("654321");
    await page.getByLabel(l.newPassword).fill(typed);
    await page.getByRole("button", { name: l.confirm }).click();
    return { text: l.shortNew, command: "account_reset_confirm" };
  },
};
for (const [step, run] of Object.entries(PASSWORD_STEPS)) {
  test(`a short or empty new password gets the screen's own sentence in both languages, at ${step}`, async () => {
    for (const [lang, l] of Object.entries(PASSWORD_LANGS)) {
      // Six emoji are twelve UTF-16 units but six characters, as the server counts them.
      for (const typed of ["", "12345678901", "😀😀😀😀😀😀"]) {
        const what = `${lang} ${step} "${typed}"`;
        const page = await openOnboarding({ uiLanguage: lang }, `window.__lib.answers.account_reset_request = () => "reset-1";`);
        const { text, command } = await run(page, l, typed);
        const error = page.locator(".onboarding-card .inline-msg.error");
        await error.waitFor();
        assert.equal(await error.innerText(), text, what);
        assert.deepEqual(await named(page, command), [], what);
        await page.close();
      }
    }
  });
}

test("a password reset signs in at once with the new password; a failed automatic sign-in stays in the reset step", async () => {
  const page = await openOnboarding({}, `window.__lib.answers.account_reset_request = () => "reset-1"; window.__lib.answers.account_reset_confirm = () => true; window.__lib.fail("account_signin", "server returned 401: invalid_credentials");`);
  await page.getByRole("button", { name: "У меня уже есть аккаунт" }).click();
  await page.getByRole("button", { name: "Забыли пароль?" }).click();
  await page.getByLabel("Электронная почта").fill(" me@example.com ");
  await page.getByRole("button", { name: "Отправить код сброса" }).click();
  await page.getByLabel("Код из письма (6 цифр)").fill("654321");
  await page.getByLabel("Новый пароль (от 12 символов)").fill("a-new-password!");
  await page.getByRole("button", { name: "Сохранить новый пароль" }).click();
  await page.locator(".inline-msg.error", { hasText: "Неверная почта или пароль." }).waitFor();
  assert.deepEqual(await named(page, "account_reset_confirm"), [{ url: "https://server.kesa.invalid", resetTicket: "reset-1", code: "654321", newPassword: "a-new-password!" }]);
  assert.deepEqual(await named(page, "account_signin"), [{ url: "https://server.kesa.invalid", email: "me@example.com", password: "a-new-password!" }]);
  await page.evaluate((answer) => {
    window.__lib.heal("account_signin");
    window.__lib.answers.account_signin = eval(answer);
  }, SIGNED_IN);
  await page.getByRole("button", { name: "Сохранить новый пароль" }).click();
  await page.locator("aside.sidebar").waitFor();
  await page.waitForFunction(() => window.__lib.named("trigger_sync").length === 1);
  await page.close();
});

test("continue offline with an emptied server field stores the default server URL", async () => {
  const page = await openOnboarding({ serverUrl: "https://old.example" });
  await page.getByRole("button", { name: "У меня уже есть аккаунт" }).click();
  await page.getByRole("button", { name: "Сервер Kesa: https://old.example" }).click();
  await page.getByLabel("Сервер Kesa").fill("  ");
  await page.getByRole("button", { name: "Отмена" }).click();
  await page.getByRole("button", { name: "Продолжить без аккаунта" }).click();
  await page.locator("aside.sidebar").waitFor();
  const [saved] = await named(page, "save_settings");
  assert.equal(saved.settings.serverUrl, "https://server.kesa.invalid");
  assert.equal(saved.settings.setupCompleted, true);
  await page.close();
});

test("switching to EN in the sign-up step keeps the step and the typed fields", async () => {
  const page = await openOnboarding();
  await page.getByRole("button", { name: "Создать аккаунт" }).click();
  await page.getByLabel("Электронная почта").fill("typed@example.com");
  await page.getByRole("button", { name: "EN", exact: true }).click();
  await page.getByLabel("Email address").waitFor();
  assert.equal(await page.getByLabel("Email address").inputValue(), "typed@example.com");
  await page.getByRole("button", { name: "Continue", exact: true }).waitFor();
  const [saved] = await named(page, "save_settings");
  assert.equal(saved.settings.speechLanguage, "en");
  await page.getByRole("button", { name: "EN", exact: true }).click();
  assert.equal((await named(page, "save_settings")).length, 1);
  await page.close();
});

test("resend in the verify step sends the registration ticket with reset false", async () => {
  const page = await openOnboarding({}, `window.__lib.answers.account_signup = () => "t-7"; window.__lib.answers.account_resend = () => true;`);
  await page.getByRole("button", { name: "Создать аккаунт" }).click();
  await page.getByLabel("Электронная почта").fill("me@example.com");
  await page.getByLabel("Пароль (от 12 символов)").fill("123456789012");
  await page.getByRole("button", { name: "Продолжить", exact: true }).click();
  await page.getByRole("button", { name: "Отправить код ещё раз" }).click();
  await page.locator(".inline-msg.info", { hasText: "Новый код отправлен на почту." }).waitFor();
  assert.deepEqual(await named(page, "account_resend"), [{ url: "https://server.kesa.invalid", ticket: "t-7", reset: false }]);
  await page.close();
});

test("an error that appears after the submit at the bottom of the step is in view, at both window sizes and in both languages", async () => {
  const texts = {
    en: { start: "Create account", email: "Email address", password: "Password (at least 12 characters)", go: "Continue", verify: "Verify", code: "6-digit email code", taken: "An account with this email already exists.", wrong: "Verification code is invalid or expired." },
    ru: { start: "Создать аккаунт", email: "Электронная почта", password: "Пароль (от 12 символов)", go: "Продолжить", verify: "Подтвердить", taken: "Аккаунт с этой почтой уже существует.", wrong: "Код неверный или истёк.", code: "Код из письма (6 цифр)" },
  };
  // What the user sees of an element: wholly inside the window and not covered by anything.
  const visibility = (el) => {
    const r = el.getBoundingClientRect();
    if (r.top < 0 || r.left < 0 || r.bottom > window.innerHeight || r.right > window.innerWidth) return `outside the window (top ${Math.round(r.top)})`;
    for (const [x, y] of [[r.left + 4, r.top + 4], [r.right - 4, r.bottom - 4], [(r.left + r.right) / 2, (r.top + r.bottom) / 2]]) {
      const hit = document.elementFromPoint(x, y);
      if (!hit || !el.contains(hit)) return `covered by ${hit ? hit.className || hit.tagName : "nothing"}`;
    }
    return "in view";
  };
  const seen = [];
  for (const size of [{ width: 1220, height: 820 }, { width: 820, height: 580 }]) {
    for (const lang of ["en", "ru"]) {
      const t = texts[lang];
      const page = await suite.browser.context.newPage();
      await page.setViewportSize(size);
      await page.addInitScript(libraryBridgeScript({
        settings: { setupCompleted: false, deviceId: "", accountEmail: "", uiLanguage: lang },
        extra: `let tries = 0; window.__lib.answers.account_signup = () => { if (++tries === 1) throw "server returned 409: email_taken"; return "ticket-1"; };
          window.__lib.fail("account_signup_verify", "server returned 400: invalid_code");`,
      }));
      await page.goto(suite.server.url + "/");
      await page.getByRole("button", { name: t.start }).click();
      await page.getByLabel(t.email).fill("me@example.com");
      await page.getByLabel(t.password).fill("123456789012");
      await page.getByRole("button", { name: t.go, exact: true }).click();
      const taken = page.locator(".inline-msg.error", { hasText: t.taken });
      await taken.waitFor();
      seen.push(`${size.width}×${size.height} ${lang} taken address: ${await taken.evaluate(visibility)}`);
      await page.getByRole("button", { name: t.go, exact: true }).click();
      await page.getByLabel(t.code).fill("123456");
      await page.getByRole("button", { name: t.verify }).click();
      const wrong = page.locator(".inline-msg.error", { hasText: t.wrong });
      await wrong.waitFor();
      seen.push(`${size.width}×${size.height} ${lang} wrong code: ${await wrong.evaluate(visibility)}`);
      await page.close();
    }
  }
  assert.deepEqual(seen, seen.map((line) => line.replace(/: [^:]*$/, ": in view")));
});
