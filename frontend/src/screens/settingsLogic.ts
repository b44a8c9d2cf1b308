// Pure parts of the settings screen.

import type { AccountDevice } from "../lib/types";

const pad2 = (n: number) => String(n).padStart(2, "0");
const clampDay = (m: number) => Math.min(1439, Math.max(0, m));

// Minutes from midnight as "HH:MM" (rounded and kept within the day).
export function minutesToTimeText(minutes: number): string {
  const m = clampDay(Math.round(Number.isFinite(minutes) ? minutes : 0));
  return `${pad2(Math.floor(m / 60))}:${pad2(m % 60)}`;
}

// "HH:MM" back to minutes; an emptied or unreadable field gives 540 (09:00).
export function timeTextToMinutes(text: string): number {
  const [h, m] = String(text ?? "").split(":");
  const hours = h === undefined || h.trim() === "" ? NaN : Number(h);
  const mins = m === undefined || m.trim() === "" ? NaN : Number(m);
  if (!Number.isFinite(hours) || !Number.isFinite(mins)) return 540;
  return clampDay(hours * 60 + mins);
}

// The name a device row shows.
export function deviceLabel(device: AccountDevice, thisDeviceId: string, thisComputer: string): string {
  const android = device.platform.toLowerCase() === "android";
  const name = device.name || (android ? "Android" : "Linux PC");
  return device.deviceId === thisDeviceId ? `${name} (${thisComputer})` : name;
}

export const isAndroid = (device: AccountDevice) => device.platform.toLowerCase() === "android";
