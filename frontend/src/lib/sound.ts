// The five interface sounds and the one way to play them.

export const SOUND_FILES = {
  recordStart: "/sounds/kesa_record_start.wav",
  recordFinish: "/sounds/kesa_record_finish.wav",
  recordCancel: "/sounds/kesa_record_cancel.wav",
  applied: "/sounds/kesa_applied.wav",
  reminder: "/sounds/kesa_reminder.wav",
} as const;

export type SoundKey = keyof typeof SOUND_FILES;

const cache = new Map<SoundKey, HTMLAudioElement>();

// Callers pass the setting that mutes the sound (true while no settings are loaded). A refused
// or failed playback is ignored; starting a playing sound again restarts it.
export function playSound(key: SoundKey, enabled = true): void {
  if (!enabled || typeof Audio === "undefined") return;
  try {
    let audio = cache.get(key);
    if (!audio) {
      audio = new Audio(SOUND_FILES[key]);
      audio.preload = "auto";
      cache.set(key, audio);
    }
    audio.currentTime = 0;
    const started = audio.play();
    if (started && typeof started.catch === "function") started.catch(() => {});
  } catch {
    // no playback available
  }
}
