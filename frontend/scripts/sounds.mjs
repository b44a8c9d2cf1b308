// The five interface sounds as sums of decaying sine partials, rendered to 16-bit mono PCM WAV
// with the canonical 44-byte header. Rendering is deterministic: the same bytes on every build.

const DB = (db) => Math.pow(10, db / 20);

// A partial: frequency (Hz), start and end (s), amplitude, and an envelope kind.
// "pluck": near-instant attack, fast exponential decay; "blip": short attack and release
// around a flat middle; "bell": soft attack, smooth exponential decay to the end.
function envelope(kind, t, len, tau) {
  if (t < 0 || t >= len) return 0;
  const attack = kind === "blip" ? 0.006 : kind === "bell" ? 0.004 : 0.002;
  const release = kind === "blip" ? 0.012 : 0.008;
  let a = Math.min(1, t / attack) * Math.min(1, (len - t) / release);
  if (kind !== "blip") a *= Math.exp(-t / tau);
  return a;
}

export const SOUNDS = [
  {
    key: "recordStart",
    file: "kesa_record_start.wav",
    rate: 22050,
    samples: 3197, // 0.145 s
    peakDb: -1.7,
    partials: [
      { hz: 784, at: 0, len: 0.07, amp: 1, kind: "pluck", tau: 0.022 },
      { hz: 1175, at: 0.045, len: 0.08, amp: 1, kind: "pluck", tau: 0.022 },
    ],
  },
  {
    key: "recordFinish",
    file: "kesa_record_finish.wav",
    rate: 22050,
    samples: 3858, // 0.175 s
    peakDb: -1.7,
    partials: [
      { hz: 1175, at: 0, len: 0.08, amp: 1, kind: "pluck", tau: 0.025 },
      { hz: 784, at: 0.045, len: 0.11, amp: 1, kind: "pluck", tau: 0.03 },
    ],
  },
  {
    key: "recordCancel",
    file: "kesa_record_cancel.wav",
    rate: 22050,
    samples: 3527, // 0.160 s
    peakDb: -1.7,
    partials: [
      { hz: 330, at: 0, len: 0.05, amp: 1, kind: "blip" },
      { hz: 660, at: 0, len: 0.05, amp: 0.5, kind: "blip" },
      { hz: 330, at: 0.08, len: 0.05, amp: 1, kind: "blip" },
      { hz: 660, at: 0.08, len: 0.05, amp: 0.5, kind: "blip" },
    ],
  },
  {
    key: "applied",
    file: "kesa_applied.wav",
    rate: 22050,
    samples: 9702, // 0.440 s
    peakDb: -1.7,
    partials: [
      { hz: 880, at: 0, len: 0.42, amp: 1, kind: "bell", tau: 0.11 },
      { hz: 1320, at: 0, len: 0.42, amp: DB(-8), kind: "bell", tau: 0.09 },
    ],
  },
  {
    key: "reminder",
    file: "kesa_reminder.wav",
    rate: 44100,
    samples: 38808, // 0.880 s
    peakDb: -1.1,
    partials: [
      { hz: 698.5, at: 0.01, len: 0.87, amp: 1, kind: "bell", tau: 0.3 },
      { hz: 1046.5, at: 0.16, len: 0.72, amp: 0.9, kind: "bell", tau: 0.26 },
    ],
  },
];

export function renderSamples(sound) {
  const out = new Float64Array(sound.samples);
  for (const p of sound.partials) {
    for (let i = 0; i < out.length; i++) {
      const t = i / sound.rate - p.at;
      const e = envelope(p.kind, t, p.len, p.tau ?? 1);
      if (e !== 0) out[i] += p.amp * e * Math.sin(2 * Math.PI * p.hz * t);
    }
  }
  let peak = 0;
  for (const v of out) peak = Math.max(peak, Math.abs(v));
  const gain = peak > 0 ? DB(sound.peakDb) / peak : 0;
  const pcm = new Int16Array(out.length);
  for (let i = 0; i < out.length; i++) pcm[i] = Math.round(out[i] * gain * 32767);
  return pcm;
}

export function renderWav(sound) {
  const pcm = renderSamples(sound);
  const dataBytes = pcm.length * 2;
  const buf = Buffer.alloc(44 + dataBytes);
  buf.write("RIFF", 0, "ascii");
  buf.writeUInt32LE(36 + dataBytes, 4);
  buf.write("WAVE", 8, "ascii");
  buf.write("fmt ", 12, "ascii");
  buf.writeUInt32LE(16, 16);
  buf.writeUInt16LE(1, 20); // PCM
  buf.writeUInt16LE(1, 22); // mono
  buf.writeUInt32LE(sound.rate, 24);
  buf.writeUInt32LE(sound.rate * 2, 28);
  buf.writeUInt16LE(2, 32);
  buf.writeUInt16LE(16, 34);
  buf.write("data", 36, "ascii");
  buf.writeUInt32LE(dataBytes, 40);
  for (let i = 0; i < pcm.length; i++) buf.writeInt16LE(pcm[i], 44 + i * 2);
  return buf;
}
