import { textsFor } from "../i18n/texts";
import type { CalendarOccurrence } from "../lib/types";
import { ScreenFrame } from "./ScreenFrame";

export interface TodayScreenProps {
  lang: string;
  refreshTick: number;
  onAddEvent: (date: string, birthday: boolean) => void;
  onEditOccurrence: (occurrence: CalendarOccurrence) => void;
  onOpenNote: (id: string) => void;
  onNewNote: () => void;
}

export function TodayScreen({ lang }: TodayScreenProps) {
  return <ScreenFrame title={textsFor(lang).navToday} />;
}
