import { describe, expect, it } from "vitest";
import { commandStateLabel, historyRow } from "../src/screens/historyLogic";
import type { CommandRecord } from "../src/lib/types";

const rec = (over: Partial<CommandRecord>): CommandRecord => ({
  id: "c", noteId: "n", mode: "text", capturedAt: "", zone: "UTC", locale: "ru", transcript: "", generation: 1, cancelled: false,
  state: "applied", proposalJson: null, error: null, updatedAt: 0, receiptJson: null, audioPath: null, displayChanges: [], ...over,
});
const receipt = (undone: boolean) => JSON.stringify({ commandId: "c", generation: 1, changes: [{ table: "note", id: "n1", before: null, afterRevision: 2 }], eventIds: [], noteIds: ["n1"], undone });
const buttons = (r: CommandRecord) => {
  const row = historyRow(r);
  return ["open", "retry", "cancel", "undo"].filter((k) => row[k as "open"]);
};

describe("historyRow buttons", () => {
  it.each<[string, Partial<CommandRecord>, string[]]>([
    ["cancelled review", { state: "needs_review", cancelled: true }, []],
    ["open review", { state: "NEEDS_REVIEW" }, ["open", "cancel"]],
    ["failed typed", { state: "failed", transcript: "buy milk" }, ["retry"]],
    ["failed voice without audio", { state: "failed", transcript: "  " }, []],
    ["waiting voice with audio", { state: "waiting_connection", audioPath: "commands/a.wav" }, ["retry", "cancel"]],
    ["processing", { state: "processing" }, ["cancel"]],
    ["applied", { state: "applied", receiptJson: receipt(false) }, ["undo"]],
    ["undone", { state: "completed", receiptJson: receipt(true) }, []],
    ["unreadable receipt", { receiptJson: "{nope", displayChanges: [{ table: "note", id: "n", action: "create", title: "T" }] }, []],
  ])("%s", (_, over, want) => expect(buttons(rec(over))).toEqual(want));
  it("changes come from the receipt by id with the update action when display changes are empty", () => {
    expect(historyRow(rec({ receiptJson: receipt(false) })).changes).toEqual([{ table: "note", id: "n1", action: "update", title: "n1" }]);
  });
});

describe("commandStateLabel", () => {
  it.each<[string, string, string]>([
    [" needs_answer ", "Waiting for reply", "Ждёт уточнения"],
    ["UPLOADING", "Processing", "Обрабатывается"],
    ["weird", "weird", "weird"],
  ])("%s", (state, e, r) => {
    expect(commandStateLabel(state, "en")).toBe(e);
    expect(commandStateLabel(state, "ru")).toBe(r);
  });
});
