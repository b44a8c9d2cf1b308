import { textsFor } from "../i18n/texts";
import { ScreenFrame } from "./ScreenFrame";

export interface NotesScreenProps {
  lang: string;
  showFolders: boolean;
  soundsEnabled: boolean;
  refreshTick: number;
  requestedNoteId: string | null;
  onConsumedRequestedNote: () => void;
  onLibraryMutated: () => void;
}

export function NotesScreen({ lang }: NotesScreenProps) {
  return <ScreenFrame title={textsFor(lang).navNotes} />;
}
