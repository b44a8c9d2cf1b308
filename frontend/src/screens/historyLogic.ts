// The history rows' decisions: receipt, shown changes, state label and the offered buttons.

import type { CommandRecord } from "../lib/types";

export interface ShownChange {
  table: string;
  id: string;
  action: string;
  title: string;
}
export interface HistoryRow {
  receipt: { undone: boolean } | null;
  changes: ShownChange[];
  state: string;
  open: boolean;
  retry: boolean;
  cancel: boolean;
  undo: boolean;
}

const isObj = (v: unknown): v is Record<string, unknown> => typeof v === "object" && v !== null && !Array.isArray(v);
const str = (v: unknown) => (typeof v === "string" ? v : "");

function readReceipt(json: string | null): Record<string, unknown> | null {
  if (!json) return null;
  try {
    const v = JSON.parse(json) as unknown;
    return isObj(v) ? v : null;
  } catch {
    return null;
  }
}

export function historyRow(record: CommandRecord): HistoryRow {
  const receipt = readReceipt(record.receiptJson);
  const source: Record<string, unknown>[] =
    record.displayChanges && record.displayChanges.length > 0
      ? (record.displayChanges as unknown as Record<string, unknown>[])
      : receipt && Array.isArray(receipt.changes)
        ? receipt.changes.filter(isObj)
        : [];
  const changes = source.map((c) => {
    const action = str(c.action) || "update";
    return { table: str(c.table), id: str(c.id), action, title: str(c.title) || str(c.action) || str(c.id) };
  });
  const state = String(record.state ?? "").toLowerCase();
  const live = !record.cancelled;
  const waiting = ["needs_review", "needs_answer", "needs_clarification"].includes(state);
  const undone = receipt ? receipt.undone === true : false;
  return {
    receipt: receipt ? { undone } : null,
    changes,
    state,
    open: live && waiting,
    retry: live && (state === "waiting_connection" || state === "failed") && (!!record.audioPath || record.transcript.trim() !== ""),
    cancel: live && (waiting || state === "waiting_connection" || state === "processing"),
    undo: receipt !== null && !undone && changes.length > 0,
  };
}

const LABELS: Record<string, [string, string]> = {
  APPLIED: ["Applied", "Выполнено"],
  COMPLETED: ["Completed", "Выполнено"],
  NEEDS_REVIEW: ["Needs review", "Ждёт подтверждения"],
  NEEDS_ANSWER: ["Waiting for reply", "Ждёт уточнения"],
  NEEDS_CLARIFICATION: ["Waiting for reply", "Ждёт уточнения"],
  PROCESSING: ["Processing", "Обрабатывается"],
  QUEUED: ["Processing", "Обрабатывается"],
  RUNNING: ["Processing", "Обрабатывается"],
  UPLOADING: ["Processing", "Обрабатывается"],
  WAITING_CONNECTION: ["Waiting for connection", "Ждёт подключения"],
  NO_ACTION: ["No changes", "Без изменений"],
  CANCELLED: ["Cancelled", "Отменено"],
  FAILED: ["Failed", "Ошибка"],
};
export function commandStateLabel(state: string, lang: string): string {
  const key = String(state ?? "").trim().toUpperCase();
  return Object.prototype.hasOwnProperty.call(LABELS, key) ? LABELS[key][lang === "en" ? 0 : 1] : state;
}
