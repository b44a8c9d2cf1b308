// The history page against the in-page fake library.
import { test } from "node:test";
import assert from "node:assert/strict";
import { useBrowserAndServer } from "./harness.mjs";
import { libraryBridgeScript } from "./library-bridge.mjs";

const suite = useBrowserAndServer();
const record = (over) => ({
  id: "c", noteId: "n", mode: "text", capturedAt: "", zone: "UTC", locale: "en", transcript: "", generation: 1, cancelled: false, state: "applied",
  proposalJson: null, error: null, updatedAt: Date.now(), receiptJson: null, audioPath: null, displayChanges: [], ...over,
});
const receipt = JSON.stringify({ commandId: "u", generation: 3, changes: [{ table: "note", id: "n1", before: null, afterRevision: 2 }], eventIds: [], noteIds: ["n1"], undone: false });

test("rows offer their actions; Retry reads Processing while the other rows stay usable; Open hands the result to the dialog; Undo conflict warns", async () => {
  const page = await suite.browser.context.newPage();
  await page.addInitScript(libraryBridgeScript({
    settings: { uiLanguage: "en" },
    data: {
      commands: [
        record({ id: "r", state: "failed", transcript: "call mom", error: "transport error: timed out" }),
        record({ id: "q", state: "needs_review", transcript: "clean up" }),
        record({ id: "u", state: "applied", transcript: "", receiptJson: receipt, displayChanges: [{ table: "note", id: "n1", action: "create", title: "Shopping" }] }),
      ],
    },
    extra: `
      window.__lib.hold("retry_command");
      window.__lib.answers.retry_command = () => { throw "Command audio file is no longer available"; };
      window.__lib.answers.resume_command = (a) => ({ commandId: a.commandId, generation: 1, transcript: "clean up", outcome: { needsReview: {} }, proposal: { actions: [] }, displayChanges: [], resolvedTargets: {} });
      window.__lib.answers.undo_command = () => false;`,
  }));
  await page.goto(suite.server.url + "/");
  await page.locator(".nav-item", { hasText: "History" }).click();
  const row = (id) => page.locator(`.history-row[data-command-id="${id}"]`);
  await row("r").waitFor();
  assert.deepEqual(await row("r").locator(".history-foot button").allInnerTexts(), ["Retry"]);
  assert.deepEqual(await row("q").locator(".history-foot button").allInnerTexts(), ["Open", "Cancel"]);
  assert.equal(await row("u").locator(".history-title").innerText(), "Voice command");
  assert.match(await row("r").locator(".inline-msg.error").innerText(), /Could not reach the Kesa server/);
  await row("r").getByRole("button", { name: "Retry" }).click();
  await row("r").getByRole("button", { name: "Processing…" }).waitFor();
  assert.ok(await row("r").getByRole("button", { name: "Processing…" }).isDisabled());
  await row("u").getByRole("button", { name: "Undo" }).click();
  await page.locator(".history-screen > .inline-msg.warning", { hasText: "Cannot undo: item was modified elsewhere" }).waitFor();
  await page.evaluate(() => window.__lib.release("retry_command"));
  await page.locator(".history-screen > .inline-msg.warning", { hasText: "Original voice recording is no longer available." }).waitFor();
  await row("q").getByRole("button", { name: "Open" }).click();
  await page.locator(".command-panel").getByRole("heading", { name: "Review changes" }).waitFor();
  await page.close();
});
