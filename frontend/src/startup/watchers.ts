// What keeps trying once a start-up run has ended: the watcher after a hand-off that left the page
// shown, the watcher while the recovery screen shows, the wait for a dashboard address behind the
// screens' open buttons, and the guard that joins hand-off calls to one address.

import type { CommandResult, DesktopSnapshot } from '../bridge/types';
import { isDashboardSessionUrl } from '../snapshot/validation';
import { cancellableSleep, raceWithBudget } from './runner';

export const AFTER_NAVIGATION_ATTEMPTS = 12;
export const AFTER_NAVIGATION_INTERVAL_MS = 800;
export const AFTER_NAVIGATION_CALL_BUDGET_MS = 4_000;
export const RECOVERY_WATCH_INTERVAL_MS = 5_000;
export const RECOVERY_WATCH_CALL_BUDGET_MS = 10_000;
export const READY_WAIT_ATTEMPTS = 150;
export const READY_WAIT_INTERVAL_MS = 1_000;

function sleep(ms: number): Promise<void> {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

/** Starts a call; a call that throws at once is a failed call. */
function startCall<T>(call: () => Promise<T>): Promise<T> {
  try {
    return Promise.resolve(call());
  } catch (error) {
    return Promise.reject(error);
  }
}

function sessionUrlOf(snapshot: unknown): string | undefined {
  if (typeof snapshot !== 'object' || snapshot === null) return undefined;
  const url = (snapshot as { dashboardSessionUrl?: unknown }).dashboardSessionUrl;
  return isDashboardSessionUrl(url) ? url : undefined;
}

export interface WatcherOptions {
  refresh: () => Promise<DesktopSnapshot>;
  navigate: (url: string) => Promise<CommandResult>;
  signal: AbortSignal;
}

/** One watcher attempt: a bounded refresh, then a bounded navigation when it brought a session URL. */
async function attemptHandOff(
  { refresh, navigate, signal }: WatcherOptions,
  budgetMs: number,
): Promise<'cancelled' | 'navigated' | 'not-navigated'> {
  const probe = await raceWithBudget(startCall(refresh), signal, budgetMs);
  if (probe.kind === 'cancelled') return 'cancelled';
  const url = probe.kind === 'value' ? sessionUrlOf(probe.value) : undefined;
  if (url === undefined || signal.aborted) return 'not-navigated';
  const answer = await raceWithBudget(startCall(() => navigate(url)), signal, budgetMs);
  if (answer.kind === 'cancelled') return 'cancelled';
  return answer.kind === 'value' && answer.value.ok ? 'navigated' : 'not-navigated';
}

/** After a reported hand-off that left the page shown: re-sends the navigation a few times. */
export async function watchAfterNavigation(options: WatcherOptions): Promise<'exhausted' | 'cancelled'> {
  const { signal } = options;
  for (let attempt = 1; attempt <= AFTER_NAVIGATION_ATTEMPTS; attempt++) {
    if (signal.aborted) return 'cancelled';
    // A navigation answered ok goes on too: the page is still shown, so it did not take.
    if ((await attemptHandOff(options, AFTER_NAVIGATION_CALL_BUDGET_MS)) === 'cancelled') return 'cancelled';
    if (attempt < AFTER_NAVIGATION_ATTEMPTS) await cancellableSleep(AFTER_NAVIGATION_INTERVAL_MS, signal);
  }
  return signal.aborted ? 'cancelled' : 'exhausted';
}

/** While the recovery screen shows: keeps probing and navigates once a session URL appears. */
export async function watchDuringRecovery(options: WatcherOptions): Promise<'navigated' | 'cancelled'> {
  const { signal } = options;
  for (;;) {
    if (signal.aborted) return 'cancelled';
    const attempt = await attemptHandOff(options, RECOVERY_WATCH_CALL_BUDGET_MS);
    if (attempt !== 'not-navigated') return attempt;
    await cancellableSleep(RECOVERY_WATCH_INTERVAL_MS, signal);
  }
}

/**
 * One hand-off call per address at a time: asking for an address whose call has not answered yet
 * joins that call instead of sending a second one. A watcher whose bounded call gave up would
 * otherwise stack a new request behind the one the desktop is still answering.
 */
export function joinSameNavigation(
  navigate: (url: string) => Promise<CommandResult>,
): (url: string) => Promise<CommandResult> {
  const running = new Map<string, Promise<CommandResult>>();
  return (url) => {
    const joined = running.get(url);
    if (joined) return joined;
    const call = startCall(() => navigate(url));
    running.set(url, call);
    const forget = () => {
      if (running.get(url) === call) running.delete(url);
    };
    call.then(forget, forget);
    return call;
  };
}

export type DashboardUrlWait = { kind: 'ready'; url: string } | { kind: 'missing' };

/** Waits for a snapshot with a session URL; cannot be cancelled. */
export async function waitForDashboardUrl(
  refresh: () => Promise<DesktopSnapshot>,
  intervalMs: number = READY_WAIT_INTERVAL_MS,
  attempts: number = READY_WAIT_ATTEMPTS,
): Promise<DashboardUrlWait> {
  for (let attempt = 1; attempt <= attempts; attempt++) {
    try {
      const url = sessionUrlOf(await refresh());
      if (url !== undefined) return { kind: 'ready', url };
    } catch {
      // A failed refresh counts as an attempt without a URL.
    }
    if (attempt < attempts) await sleep(intervalMs);
  }
  return { kind: 'missing' };
}
