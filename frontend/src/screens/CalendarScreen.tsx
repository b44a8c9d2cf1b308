import { textsFor } from "../i18n/texts";
import type { CalendarOccurrence } from "../lib/types";
import { ScreenFrame } from "./ScreenFrame";

export interface CalendarScreenProps {
  lang: string;
  refreshTick: number;
  initialDate: string | null;
  onAddEvent: (date: string, birthday: boolean, time?: string | null) => void;
  onEditOccurrence: (occurrence: CalendarOccurrence) => void;
  onLibraryMutated: () => void;
}

export function CalendarScreen({ lang }: CalendarScreenProps) {
  return <ScreenFrame title={textsFor(lang).navCalendar} />;
}
