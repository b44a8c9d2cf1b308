import { textsFor } from "../i18n/texts";
import type { LocalSettings, SyncStatus } from "../lib/types";
import { ScreenFrame } from "./ScreenFrame";

export interface SettingsScreenProps {
  settings: LocalSettings;
  syncStatus: SyncStatus;
  onSettingsChanged: (settings: LocalSettings) => void;
  onSyncNow: () => void;
  onOpenAuth: () => void;
  onLibraryMutated: () => void;
}

export function SettingsScreen({ settings }: SettingsScreenProps) {
  return <ScreenFrame title={textsFor(settings.uiLanguage).navSettings} />;
}
