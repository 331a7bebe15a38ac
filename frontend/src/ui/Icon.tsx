// The icon set, drawn as strokes on a 24-unit grid in the text colour of the parent.

import type { JSX, SVGAttributes } from 'preact';

const GEAR =
  'M19.4 15a1.7 1.7 0 0 0 .3 1.9l.1.1-2.8 2.8-.1-.1a1.7 1.7 0 0 0-1.9-.3 1.7 1.7 0 0 0-1 1.6v.2h-4V21a1.7 1.7 0 0 0-1-1.6 1.7 1.7 0 0 0-1.9.3l-.1.1L4.2 17l.1-.1a1.7 1.7 0 0 0 .3-1.9A1.7 1.7 0 0 0 3 14H2.8v-4H3a1.7 1.7 0 0 0 1.6-1 1.7 1.7 0 0 0-.3-1.9L4.2 7 7 4.2l.1.1a1.7 1.7 0 0 0 1.9.3A1.7 1.7 0 0 0 10 3V2.8h4V3a1.7 1.7 0 0 0 1 1.6 1.7 1.7 0 0 0 1.9-.3l.1-.1L19.8 7l-.1.1a1.7 1.7 0 0 0-.3 1.9 1.7 1.7 0 0 0 1.6 1h.2v4H21a1.7 1.7 0 0 0-1.6 1Z';

const paths = (...ds: string[]) => ds.map((d) => <path key={d} d={d} />);

const DRAWINGS: Record<string, () => JSX.Element[]> = {
  home: () => paths('M3 11.5 12 4l9 7.5', 'M5.5 10.5V20h13v-9.5', 'M9.5 20v-6h5v6'),
  apps: () =>
    [
      [3, 3],
      [14, 3],
      [3, 14],
      [14, 14],
    ].map(([x, y]) => <rect key={`${x},${y}`} x={x} y={y} width="7" height="7" rx="1.5" />),
  inbox: () => paths('M4 5h16v14H4z', 'M4 14h4l2 3h4l2-3h4'),
  evidence: () => paths('M7 3h8l4 4v14H7z', 'M15 3v5h5', 'm10 14 2 2 4-4'),
  settings: () => [<circle key="hub" cx="12" cy="12" r="3" />, <path key="gear" d={GEAR} />],
  diagnostics: () => paths('M4 19V5', 'M4 15h4l2-7 4 10 2-5h4'),
  refresh: () => paths('M20 6v5h-5', 'M4 18v-5h5', 'M18.5 9A7 7 0 0 0 6 7l-2 4', 'M5.5 15A7 7 0 0 0 18 17l2-4'),
  external: () => paths('M14 4h6v6', 'm20 4-9 9', 'M18 13v7H4V6h7'),
  shield: () => paths('M12 3 20 6v5c0 5-3.4 8.7-8 10-4.6-1.3-8-5-8-10V6z', 'm9 12 2 2 4-4'),
  check: () => paths('m5 12 4 4L19 6'),
  warning: () => paths('M12 3 2.8 20h18.4z', 'M12 9v4', 'M12 17h.01'),
  cloud: () => paths('M7 18h10a4 4 0 0 0 .5-8 6 6 0 0 0-11.4-1A4.5 4.5 0 0 0 7 18Z'),
};

export type IconName = keyof typeof DRAWINGS;

export function Icon({ name, ...rest }: { name: string } & SVGAttributes<SVGSVGElement>) {
  const draw = Object.prototype.hasOwnProperty.call(DRAWINGS, name) ? DRAWINGS[name] : undefined;
  return (
    <svg
      width="1em"
      height="1em"
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      stroke-width="1.8"
      stroke-linecap="round"
      stroke-linejoin="round"
      aria-hidden="true"
      {...rest}
    >
      {draw?.()}
    </svg>
  );
}
