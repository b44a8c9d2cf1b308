import { describe, expect, it } from "vitest";
import { barHeights, changeRows, proposalRows, readOutcome } from "../src/screens/commandLogic";
import { textsFor } from "../src/i18n/texts";
import type { CommandResult } from "../src/lib/types";

const result = (over: Partial<CommandResult>): CommandResult => ({
  commandId: "c", generation: 1, transcript: "", outcome: "noAction", proposal: null, displayChanges: [], resolvedTargets: {}, ...over,
});

describe("readOutcome", () => {
  it.each<[unknown, string]>([
    ["noAction", "noAction"],
    [{ applied: { changes: [{ table: "note", id: "n1" }] } }, "applied"],
    [{ needsReview: { reason: "x" } }, "needsReview"],
    [{ needsClarification: { question: "Когда?", options: ["Утром"] } }, "needsClarification"],
    [{ rejected: { reason: "no" } }, "rejected"],
    [null, "unknown"],
    ["applied", "unknown"],
  ])("%j", (outcome, kind) => expect(readOutcome(outcome).kind).toBe(kind));
});

describe("rows", () => {
  it("proposal rows take title, name, resolved target or body; a folder move shows its folder", () => {
    const rows = proposalRows(
      result({
        proposal: { actions: [{ type: "delete_note", noteId: "n1" }, { type: "assign_folder", targetId: "n2", folderId: "f1" }, { type: "custom_thing", body: "b" }] },
        resolvedTargets: { n1: "Покупки", n2: "Идеи", f1: "Дом" },
      }),
      "en",
    );
    expect(rows).toEqual([
      { label: "Delete note", danger: true, text: "Покупки" },
      { label: "Move to folder", danger: false, text: "Идеи → Дом" },
      { label: "custom_thing", danger: false, text: "b" },
    ]);
  });
  it("an applied result without display changes lists the receipt's changes by id", () => {
    const t = textsFor("en");
    expect(changeRows(result({}), [{ table: "event", id: "e1" }, { table: "note", id: "n1" }], t)).toEqual([
      { kind: "Event", text: "e1" },
      { kind: "Notes", text: "n1" },
    ]);
    expect(changeRows(result({ displayChanges: [{ table: "folder", id: "f", action: "create", title: null }] }), [], t)).toEqual([{ kind: "Folders", text: "create" }]);
  });
});

describe("barHeights", () => {
  it.each<[(number | null)[], number[]]>([
    [[], Array(36).fill(4)],
    [[1], Array(36).fill(52)],
    [[0.5, null], [...Array(35).fill(26), 4]],
  ])("%j", (levels, want) => expect(barHeights(levels)).toEqual(want));
  it("with ten values the bars before them show the first kept value", () => {
    const levels = [0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1, 0.1];
    const bars = barHeights(levels);
    expect(bars.slice(0, 27)).toEqual(Array(27).fill(10));
    expect(bars.slice(26)).toEqual([10, 16, 21, 26, 31, 36, 42, 47, 52, 5]);
  });
});
