// How a command result reads: its outcome, the proposal's rows, the change rows and the level
// meter's bars.

import type { Texts } from "../i18n/texts";
import type { CommandResult, DisplayChange } from "../lib/types";

export type Outcome =
  | { kind: "applied"; changes: { table: string; id: string }[] }
  | { kind: "needsReview" }
  | { kind: "needsClarification"; question: string; options: string[] }
  | { kind: "noAction" }
  | { kind: "rejected"; reason: string }
  | { kind: "unknown" };

const isObj = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const str = (v: unknown) => (typeof v === "string" ? v : "");

export function readOutcome(outcome: unknown): Outcome {
  if (outcome === "noAction") return { kind: "noAction" };
  if (!isObj(outcome)) return { kind: "unknown" };
  if ("applied" in outcome) {
    const receipt = outcome.applied;
    const changes = isObj(receipt) && Array.isArray(receipt.changes) ? receipt.changes : [];
    return { kind: "applied", changes: changes.filter(isObj).map((c) => ({ table: str(c.table), id: str(c.id) })) };
  }
  if ("needsReview" in outcome) return { kind: "needsReview" };
  if ("needsClarification" in outcome) {
    const c = isObj(outcome.needsClarification) ? outcome.needsClarification : {};
    return { kind: "needsClarification", question: str(c.question), options: Array.isArray(c.options) ? c.options.filter((o): o is string => typeof o === "string") : [] };
  }
  if ("rejected" in outcome) {
    const r = outcome.rejected;
    return { kind: "rejected", reason: isObj(r) ? str(r.reason) : str(r) };
  }
  return { kind: "unknown" };
}

export const isApplied = (r: CommandResult) => readOutcome(r.outcome).kind === "applied";

const ACTION_LABELS: Record<string, [string, string]> = {
  create_event: ["Add event", "Новое событие"],
  update_event: ["Update event", "Изменить событие"],
  delete_event: ["Delete event", "Удалить событие"],
  create_birthday: ["Add birthday", "День рождения"],
  create_note: ["Create note", "Новая заметка"],
  append_note: ["Add to note", "Дополнить заметку"],
  update_note: ["Update note", "Изменить заметку"],
  delete_note: ["Delete note", "Удалить заметку"],
  create_folder: ["Create folder", "Новая папка"],
  assign_folder: ["Move to folder", "Переместить в папку"],
};
export function proposalActionLabel(type: string, lang: string): string {
  const pair = Object.prototype.hasOwnProperty.call(ACTION_LABELS, type) ? ACTION_LABELS[type] : null;
  return pair ? pair[lang === "en" ? 0 : 1] : type;
}

export interface ProposalRow {
  label: string;
  danger: boolean;
  text: string;
}
const firstNonEmpty = (...values: string[]) => values.find((v) => v !== "") ?? "";

export function proposalRows(result: CommandResult, lang: string): ProposalRow[] {
  const proposal = result.proposal;
  const actions = isObj(proposal) && Array.isArray(proposal.actions) ? proposal.actions.filter(isObj) : [];
  const targets = isObj(result.resolvedTargets) ? result.resolvedTargets : {};
  const target = (id: string) => (id !== "" && Object.prototype.hasOwnProperty.call(targets, id) ? str(targets[id]) : "");
  return actions.map((a) => {
    const type = str(a.type);
    const targetId = firstNonEmpty(str(a.targetId), str(a.eventId), str(a.noteId));
    let text = firstNonEmpty(str(a.title), str(a.name), target(targetId), str(a.body));
    const folder = target(str(a.folderId));
    if (type === "assign_folder" && folder !== "") text += ` → ${folder}`;
    return { label: proposalActionLabel(type, lang), danger: type === "delete_event" || type === "delete_note", text };
  });
}

export function changeRows(result: CommandResult, receiptChanges: { table: string; id: string }[], t: Texts) {
  const list: (DisplayChange | { table: string; id: string; action?: string; title?: string | null })[] =
    result.displayChanges && result.displayChanges.length > 0 ? result.displayChanges : receiptChanges;
  return list.map((c) => ({
    kind: c.table === "event" ? t.addEvent : c.table === "folder" ? t.foldersLabel : t.navNotes,
    text: firstNonEmpty(str(c.title), str(c.action), str(c.id)),
  }));
}

export const METER_BARS = 36;
export function barHeights(levels: (number | null)[]): number[] {
  const n = levels.length;
  return Array.from({ length: METER_BARS }, (_, i) => {
    const v = n === 0 ? null : levels[Math.max(0, n - METER_BARS + i)];
    const value = typeof v === "number" && Number.isFinite(v) ? v : 0.08;
    return Math.min(52, Math.max(4, Math.round(value * 52)));
  });
}
