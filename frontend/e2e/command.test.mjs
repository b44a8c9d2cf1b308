// The command dialog against the in-page fake library.
import { test } from "node:test";
import assert from "node:assert/strict";
import { SOUND_COUNTER, useBrowserAndServer } from "./harness.mjs";
import { libraryBridgeScript } from "./library-bridge.mjs";

const suite = useBrowserAndServer();

async function open(extra = "") {
  const page = await suite.browser.context.newPage();
  await page.addInitScript(SOUND_COUNTER);
  await page.addInitScript(libraryBridgeScript({ settings: { uiLanguage: "en" }, extra }));
  await page.goto(suite.server.url + "/");
  await page.locator("aside.sidebar").waitFor();
  return page;
}
const named = (page, c) => page.evaluate((c) => window.__lib.named(c), c);
const listCalls = (page) => page.evaluate(() => window.__lib.calls.filter((c) => c.command === "expand_calendar_range").length);
const dialog = (page) => page.locator(".command-panel");

test("spaces keep Run disabled; an applied text command plays its sound, refreshes and undoes; a conflict shows the warning", async () => {
  const page = await open(`
    window.__lib.answers.submit_text_command = (a) => ({ commandId: "c1", generation: 2, transcript: a.text, outcome: { applied: { changes: [{ table: "event", id: "e9" }] } }, proposal: null, displayChanges: [], resolvedTargets: {} });
    window.__lib.undoAnswers = [false, true];
    window.__lib.answers.undo_command = () => window.__lib.undoAnswers.shift();`);
  await page.keyboard.press("Control+k");
  const field = page.getByPlaceholder(/Dentist tomorrow/);
  await field.fill("   ");
  assert.ok(await dialog(page).getByRole("button", { name: "Run" }).isDisabled());
  await field.press("Enter");
  assert.deepEqual(await named(page, "submit_text_command"), []);
  const before = await listCalls(page);
  await field.fill("  dentist at 3 ");
  await field.press("Enter");
  await dialog(page).getByRole("heading", { name: "Done" }).waitFor();
  assert.deepEqual(await named(page, "submit_text_command"), [{ text: "dentist at 3" }]);
  assert.equal(await dialog(page).locator(".result-transcript").innerText(), "«dentist at 3»");
  assert.deepEqual(await dialog(page).locator(".result-changes .agenda-row").allInnerTexts(), ["Event\ne9"]);
  assert.ok((await page.evaluate(() => window.__sounds)).includes("kesa_applied.wav"));
  await page.waitForFunction((n) => window.__lib.calls.filter((c) => c.command === "expand_calendar_range").length > n, before);
  await dialog(page).getByRole("button", { name: "Undo" }).click();
  await dialog(page).getByText("Cannot undo: item was modified elsewhere").waitFor();
  await dialog(page).getByRole("button", { name: "Undo" }).click();
  await dialog(page).getByRole("heading", { name: "Undone" }).waitFor();
  assert.equal(await dialog(page).getByRole("button", { name: "Undo" }).count(), 0);
  assert.deepEqual(await named(page, "undo_command"), [{ commandId: "c1", generation: 2 }, { commandId: "c1", generation: 2 }]);
  await page.close();
});

test("a review lists the proposal's actions and applies; a question is answered by an option", async () => {
  const page = await open(`
    let n = 0;
    window.__lib.answers.submit_text_command = () => (++n === 1
      ? { commandId: "c2", generation: 1, transcript: "t", outcome: { needsReview: { reason: "r" } }, proposal: { actions: [{ type: "delete_note", noteId: "n1" }, { type: "assign_folder", targetId: "n2", folderId: "f1" }] }, displayChanges: [], resolvedTargets: { n1: "Shopping", n2: "Ideas", f1: "Home" } }
      : { commandId: "c3", generation: 1, transcript: "t", outcome: { needsClarification: { question: "When?", options: ["Morning", "Evening"] } }, proposal: null, displayChanges: [], resolvedTargets: {} });
    window.__lib.answers.apply_reviewed_command = () => ({ commandId: "c2", generation: 1, transcript: "t", outcome: "noAction", proposal: null, displayChanges: [], resolvedTargets: {} });
    window.__lib.answers.answer_command = () => ({ commandId: "c3", generation: 1, transcript: "t", outcome: { rejected: { reason: "Sign in to process voice commands" } }, proposal: null, displayChanges: [], resolvedTargets: {} });`);
  await page.keyboard.press("Control+k");
  await page.getByPlaceholder(/Dentist tomorrow/).fill("tidy up");
  await page.getByPlaceholder(/Dentist tomorrow/).press("Enter");
  await dialog(page).getByRole("heading", { name: "Review changes" }).waitFor();
  assert.deepEqual(await dialog(page).locator(".review-actions .agenda-row").allInnerTexts(), ["Delete note\nShopping", "Move to folder\nIdeas → Home"]);
  await dialog(page).getByRole("button", { name: "Apply" }).click();
  await dialog(page).getByText("No library changes were made").waitFor();
  assert.deepEqual(await named(page, "apply_reviewed_command"), [{ commandId: "c2" }]);
  await dialog(page).getByRole("button", { name: "Close" }).last().click();
  await page.keyboard.press("Control+k");
  await page.getByPlaceholder(/Dentist tomorrow/).fill("remind me");
  await page.getByPlaceholder(/Dentist tomorrow/).press("Enter");
  await dialog(page).getByText("When?").waitFor();
  await dialog(page).getByRole("button", { name: "Evening" }).click();
  await dialog(page).getByText("Sign in to your Kesa account to use this feature.").waitFor();
  assert.deepEqual(await named(page, "answer_command"), [{ commandId: "c3", answer: "Evening" }]);
  await page.close();
});

// A colour token as computed on the page, for comparing with an element's colour.
const tokenColour = (page, token) =>
  page.evaluate((token) => {
    const probe = document.createElement("span");
    probe.style.color = `var(${token})`;
    document.body.appendChild(probe);
    const colour = getComputedStyle(probe).color;
    probe.remove();
    return colour;
  }, token);

test("the review panel shows the delete labels in the error colour and the others in the secondary colour, in both themes", async () => {
  for (const theme of ["light", "dark"]) {
    const page = await suite.browser.context.newPage();
    await page.addInitScript(libraryBridgeScript({
      settings: { uiLanguage: "en", theme },
      extra: `window.__lib.answers.submit_text_command = () => ({ commandId: "c2", generation: 1, transcript: "t", outcome: { needsReview: { reason: "r" } },
        proposal: { actions: [{ type: "delete_note", noteId: "n1" }, { type: "delete_event", eventId: "e1" }, { type: "create_note", title: "Ideas" }] },
        displayChanges: [], resolvedTargets: { n1: "Shopping", e1: "Dentist" } });`,
    }));
    await page.goto(suite.server.url + "/");
    await page.locator("aside.sidebar").waitFor();
    await page.keyboard.press("Control+k");
    await page.getByPlaceholder(/Dentist tomorrow/).fill("tidy up");
    await page.getByPlaceholder(/Dentist tomorrow/).press("Enter");
    await dialog(page).getByRole("heading", { name: "Review changes" }).waitFor();
    const colourOf = (text) => dialog(page).getByText(text, { exact: true }).evaluate((el) => getComputedStyle(el).color);
    const error = await tokenColour(page, "--error");
    const secondary = await tokenColour(page, "--text-secondary");
    assert.notEqual(error, secondary);
    assert.deepEqual(
      { deleteNote: await colourOf("Delete note"), deleteEvent: await colourOf("Delete event"), create: await colourOf("Create note") },
      { deleteNote: error, deleteEvent: error, create: secondary },
      theme,
    );
    await page.close();
  }
});

test("the recording overlay: level bars, only a command limit event stops it, a failed stop still refreshes", async () => {
  const page = await open(`window.__lib.fail("stop_command_recording", "No speech recognized");`);
  await page.getByRole("button", { name: "Voice command" }).click();
  await page.locator(".recording-panel").waitFor();
  await page.waitForFunction(() => window.__lib.listening().filter((e) => e.startsWith("kesa:recording")).length === 2);
  const heights = () => page.locator(".waveform-bar").evaluateAll((bars) => bars.map((b) => b.style.height));
  assert.deepEqual(await heights(), Array(36).fill("4px"));
  await page.evaluate(() => {
    window.__lib.emit("kesa:recording-level", { level: 0.5, elapsedMs: 33 });
    window.__lib.emit("kesa:recording-level", { level: 1, elapsedMs: 66 });
  });
  await page.waitForFunction(() => document.querySelectorAll(".waveform-bar")[35].style.height === "52px");
  assert.equal((await heights())[0], "26px");
  await page.evaluate(() => window.__lib.emit("kesa:recording-limit-reached", { kind: "memo" }));
  await page.evaluate(() => new Promise((r) => setTimeout(r, 100)));
  assert.deepEqual(await named(page, "stop_command_recording"), []);
  const before = await listCalls(page);
  await page.evaluate(() => window.__lib.emit("kesa:recording-limit-reached", { kind: "command" }));
  await dialog(page).getByText("No speech recognized. Try speaking closer to the microphone.").waitFor();
  await page.waitForFunction((n) => window.__lib.calls.filter((c) => c.command === "expand_calendar_range").length > n, before);
  assert.equal(await page.evaluate(() => window.__lib.listening().filter((e) => e.startsWith("kesa:recording")).length), 0);
  const sounds = await page.evaluate(() => window.__sounds);
  assert.deepEqual(sounds.filter((s) => s.startsWith("kesa_record")), ["kesa_record_start.wav", "kesa_record_finish.wav"]);
  await page.close();
});

test("Escape during processing closes the dialog, and the result appears when the command ends", async () => {
  const page = await open(`
    window.__lib.answers.submit_text_command = () => ({ commandId: "c5", generation: 1, transcript: "late", outcome: "noAction", proposal: null, displayChanges: [], resolvedTargets: {} });
    window.__lib.hold("submit_text_command");`);
  await page.keyboard.press("Control+k");
  await page.getByPlaceholder(/Dentist tomorrow/).fill("slow one");
  await page.getByPlaceholder(/Dentist tomorrow/).press("Enter");
  await dialog(page).getByText("Processing…").waitFor();
  await page.keyboard.press("Escape");
  await page.locator(".scrim").waitFor({ state: "detached" });
  await page.evaluate(() => window.__lib.release("submit_text_command"));
  await dialog(page).getByText("No library changes were made").waitFor();
  await page.close();
});
