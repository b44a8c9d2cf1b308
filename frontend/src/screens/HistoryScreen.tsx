// The history page: recent commands with their state, changes and error, and the actions each
// row's state allows.

import { useEffect, useRef, useState } from "react";
import { CheckIcon } from "../components/icons";
import { formatTimeOrDate } from "../i18n/format";
import { textsFor } from "../i18n/texts";
import { api } from "../lib/api";
import { friendlyError } from "../lib/errors";
import type { CommandRecord, CommandResult } from "../lib/types";
import { commandStateLabel, historyRow } from "./historyLogic";

export interface HistoryScreenProps {
  lang: string;
  refreshTick: number;
  onLibraryMutated: () => void;
  onResumeCommand: (result: CommandResult) => void;
}

export function HistoryScreen({ lang, refreshTick, onLibraryMutated, onResumeCommand }: HistoryScreenProps) {
  const t = textsFor(lang);
  const en = lang === "en";
  const [records, setRecords] = useState<CommandRecord[]>([]);
  const [message, setMessage] = useState<string | null>(null);
  const [running, setRunning] = useState<string | null>(null);
  const alive = useRef(true);
  const seq = useRef(0);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);
  useEffect(() => {
    const mine = ++seq.current;
    api.listCommands().then(
      (list) => mine === seq.current && alive.current && setRecords(list),
      () => {},
    );
  }, [refreshTick]);

  const act = async (id: string, action: () => Promise<void>) => {
    setMessage(null);
    setRunning(id);
    try {
      await action();
    } catch (e) {
      if (alive.current) setMessage(friendlyError(e, lang));
    } finally {
      if (alive.current) setRunning((r) => (r === id ? null : r));
    }
  };

  return (
    <div className="settings-wrap history-screen">
      <header className="page-header">
        <h1 className="page-title">{t.navCommands}</h1>
      </header>
      {message && (
        <div className="inline-msg warning" role="alert">
          {message}
        </div>
      )}
      {records.length === 0 ? (
        <div className="card history-empty">{t.historyEmpty}</div>
      ) : (
        records.map((r) => {
          const row = historyRow(r);
          const busy = running === r.id;
          const undone = row.receipt?.undone === true;
          return (
            <article key={r.id} className="card history-row" data-command-id={r.id}>
              <div className="history-head">
                <span className="history-title">{r.transcript || (en ? "Voice command" : "Голосовая команда")}</span>
                <span className="history-time tnum">{formatTimeOrDate(r.updatedAt, lang)}</span>
              </div>
              {row.changes.length > 0 && (
                <ul className="history-changes">
                  {row.changes.map((c, i) => (
                    <li key={i} className={undone ? "undone" : undefined}>
                      <span className="history-badge">
                        <CheckIcon size={10} />
                      </span>
                      <span className="history-change-text">{c.title || c.action}</span>
                    </li>
                  ))}
                </ul>
              )}
              {r.error && <div className="inline-msg error">{friendlyError(r.error, lang)}</div>}
              <div className="history-foot">
                <span className="history-state">{undone ? t.undone : commandStateLabel(r.state, lang)}</span>
                <span className="toolbar-spacer" />
                {row.open && (
                  <button
                    type="button"
                    className="btn btn-primary btn-small"
                    disabled={busy}
                    onClick={() => act(r.id, async () => onResumeCommand(await api.resumeCommand(r.id)))}
                  >
                    {t.resume}
                  </button>
                )}
                {row.retry && (
                  <button
                    type="button"
                    className="btn btn-tonal btn-small"
                    disabled={busy}
                    onClick={() =>
                      act(r.id, async () => {
                        let result: CommandResult;
                        try {
                          result = await api.retryCommand(r.id);
                        } catch (e) {
                          onLibraryMutated();
                          throw e;
                        }
                        onLibraryMutated();
                        onResumeCommand(result);
                      })
                    }
                  >
                    {busy ? t.processing : t.retry}
                  </button>
                )}
                {row.cancel && (
                  <button
                    type="button"
                    className="btn btn-ghost btn-small"
                    disabled={busy}
                    onClick={() =>
                      act(r.id, async () => {
                        await api.cancelCommand(r.id);
                        onLibraryMutated();
                      })
                    }
                  >
                    {t.cancel}
                  </button>
                )}
                {row.undo && (
                  <button
                    type="button"
                    className="btn btn-ghost btn-small"
                    disabled={busy}
                    onClick={() =>
                      act(r.id, async () => {
                        if (await api.undoCommand(r.id, r.generation)) onLibraryMutated();
                        else if (alive.current) setMessage(t.undoConflict);
                      })
                    }
                  >
                    {t.undo}
                  </button>
                )}
              </div>
            </article>
          );
        })
      )}
    </div>
  );
}
