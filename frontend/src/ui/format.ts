// Texts of the start-up screens that follow from numbers and words.

import type { StartupStage } from '../startup/runner';

/** Milliseconds as a clock text: whole minutes, a colon, two-digit seconds (75 minutes read 75:00). */
export function formatElapsed(ms: number): string {
  const seconds = Math.max(0, Math.floor(ms / 1000));
  const minutes = Math.floor(seconds / 60);
  return `${minutes}:${String(seconds % 60).padStart(2, '0')}`;
}

/** The short label under the progress bar. */
export function stageLabel(stage: StartupStage | string): string {
  switch (stage) {
    case 'opening':
    case 'complete':
      return 'Opening your dashboard';
    case 'repairing':
      return 'Using the built-in copy';
    case 'verifying':
      return 'Almost ready';
    default:
      return 'Getting ready';
  }
}

/** Progress as a whole percent from 0 to 100. */
export function clampPercent(percent: number): number {
  if (!Number.isFinite(percent)) return 0;
  return Math.round(Math.min(100, Math.max(0, percent)));
}

/** Elapsed time in seconds with one decimal, as "Time spent" shows it. */
export function formatSecondsSpent(ms: number): string {
  return `${(Math.max(0, ms) / 1000).toFixed(1)} seconds`;
}

/** A runtime status word for reading: every underscore becomes a blank. */
export function readableStatus(status: string): string {
  return status.split('_').join(' ');
}
