import { textsFor } from "../i18n/texts";
import type { CommandResult } from "../lib/types";
import { ScreenFrame } from "./ScreenFrame";

export interface HistoryScreenProps {
  lang: string;
  refreshTick: number;
  onLibraryMutated: () => void;
  onResumeCommand: (result: CommandResult) => void;
}

export function HistoryScreen({ lang }: HistoryScreenProps) {
  return <ScreenFrame title={textsFor(lang).navCommands} />;
}
