// The small landscape whose sun follows the clock (a moon and stars at night).

import { sunPosition } from "../screens/todayLogic";

const STARS: [number, number, number, number][] = [
  [110, 24, 1.8, 0.85],
  [195, 18, 1.4, 0.7],
  [290, 32, 1.6, 0.8],
  [385, 19, 1.8, 0.75],
  [545, 40, 1.5, 0.75],
];

export function DayArc({ now, height = 96 }: { now: Date; height?: number }) {
  const sun = sunPosition(now.getHours() * 60 + now.getMinutes());
  return (
    <svg className="day-arc" viewBox="0 0 600 110" preserveAspectRatio="xMidYMax slice" width="100%" height={height} aria-hidden="true" focusable="false">
      {sun ? (
        <circle className="day-arc-sun" cx={sun.x} cy={sun.y} r={13} fill="var(--art-light)" />
      ) : (
        <g className="day-arc-night">
          <circle cx={485} cy={30} r={12} fill="var(--art-moon)" />
          <circle cx={491} cy={26} r={11} fill="var(--field)" />
          {STARS.map(([x, y, r, o]) => (
            <circle key={x} cx={x} cy={y} r={r} fill="var(--art-moon)" opacity={o} />
          ))}
        </g>
      )}
      <path fill="var(--art-far)" d="M0 78 C110 42, 220 46, 330 70 C430 90, 510 54, 600 66 L600 110 L0 110 Z" />
      <path fill="var(--art-mid)" d="M0 86 C140 62, 260 88, 390 66 C485 50, 545 70, 600 78 L600 110 L0 110 Z" />
      <path fill="var(--art-near)" d="M0 96 C150 78, 310 100, 460 82 C525 75, 565 86, 600 92 L600 110 L0 110 Z" />
    </svg>
  );
}
