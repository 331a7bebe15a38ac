// Brings the Core to readiness and hands the window to its dashboard, every step bounded by one run
// deadline and cancellable; plus the watchers that keep trying after a run has ended.

import type { StartupRecoveryReason } from '../bridge/desktop-api';
import type { CommandResult, DesktopSnapshot } from '../bridge/types';
import { isDashboardSessionUrl } from '../snapshot/validation';

export const RUN_DEADLINE_MS = 150_000;
export const INITIAL_PROBE_BUDGET_MS = 50_000;
export const INITIAL_PROBE_INTERVAL_MS = 1_000;
export const REPAIR_BUDGET_MS = 160_000;
export const POST_REPAIR_PROBE_DELAY_MS = 250;
export const AFTER_NAVIGATION_ATTEMPTS = 12;
export const AFTER_NAVIGATION_INTERVAL_MS = 800;
export const AFTER_NAVIGATION_CALL_BUDGET_MS = 4_000;
export const RECOVERY_WATCH_INTERVAL_MS = 5_000;
export const RECOVERY_WATCH_CALL_BUDGET_MS = 10_000;
export const READY_WAIT_ATTEMPTS = 150;
export const READY_WAIT_INTERVAL_MS = 1_000;
export const RETRY_COOLDOWN_MS = 30_000;
export const REPORTED_ELAPSED_MAX_MS = 120_000;
export const CLOCK_TICK_MS = 250;

const STARTING_TITLE = 'Starting Orvel Tavren';
const STARTING_DETAIL = 'Getting everything ready on this computer.';
const REPAIRING_TITLE = 'Using the built-in copy';
const REPAIRING_DETAIL = 'Everything needed is already on this computer.';
const VERIFYING_TITLE = 'Almost ready';
const VERIFYING_DETAIL = 'Making sure your dashboard can open in this window.';
const OPENING_TITLE = 'Opening Orvel Tavren';
const OPENING_DETAIL = 'Taking you to your dashboard.';

const TOO_LONG_TO_START = 'Orvel Tavren took too long to start. Nothing was sent over the internet.';
const READY_BUT_NOT_IN_TIME = 'Orvel Tavren was ready, but this window did not open the dashboard in time.';
const TOO_LONG_TO_FINISH_SETUP = 'Orvel Tavren took too long to finish setup. Nothing was sent over the internet.';
const TOO_LONG_TO_OPEN = 'Orvel Tavren took too long to open the dashboard. Nothing was sent over the internet.';
const INVALID_SESSION = 'Orvel Tavren could not open the dashboard in this window. Nothing was sent over the internet.';
const NAVIGATION_FAILED = 'This window could not open the Orvel Tavren dashboard.';
const REPAIR_FAILED = 'Orvel Tavren could not finish setup on this computer.';
const MISSING_SESSION = 'Orvel Tavren started, but the dashboard did not open in this window.';
const FAILED_PROBE_NOTE = 'Orvel Tavren did not respond on this computer.';
const SLOW_PROBE_NOTE = 'Orvel Tavren did not finish starting on this computer.';

export type StartupStage = 'checking' | 'repairing' | 'verifying' | 'opening' | 'complete';

export interface StartupProgress {
  stage: StartupStage;
  title: string;
  detail: string;
  percent: number;
  startedAt: number;
}

export type StartupOutcome =
  | { kind: 'navigated' }
  | { kind: 'cancelled' }
  | { kind: 'recovery'; reason: StartupRecoveryReason; message: string; snapshot: DesktopSnapshot | undefined };

export type RecoveryOutcome = Extract<StartupOutcome, { kind: 'recovery' }>;

export type BoundedResult<T> =
  | { kind: 'value'; value: T }
  | { kind: 'failed' }
  | { kind: 'timed-out' }
  | { kind: 'cancelled' };

/** The progress report that the frame sets when a run starts. */
export function runStartProgress(startedAt: number): StartupProgress {
  return { stage: 'checking', title: STARTING_TITLE, detail: STARTING_DETAIL, percent: 8, startedAt };
}

/** Settles with the first of: the call's answer, its failure, the budget, the signal. */
export function raceWithBudget<T>(pending: Promise<T>, signal: AbortSignal, budgetMs: number): Promise<BoundedResult<T>> {
  if (signal.aborted) return Promise.resolve({ kind: 'cancelled' });
  return new Promise((resolve) => {
    let settled = false;
    const finish = (result: BoundedResult<T>) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      signal.removeEventListener('abort', onAbort);
      resolve(result);
    };
    const onAbort = () => finish({ kind: 'cancelled' });
    const timer = setTimeout(() => finish({ kind: 'timed-out' }), Math.max(0, budgetMs));
    signal.addEventListener('abort', onAbort);
    pending.then(
      (value) => finish({ kind: 'value', value }),
      () => finish({ kind: 'failed' }),
    );
  });
}

/** Ends after the time or when the signal fires, whichever comes first. */
export function cancellableSleep(ms: number, signal: AbortSignal): Promise<void> {
  if (signal.aborted) return Promise.resolve();
  return new Promise((resolve) => {
    const done = () => {
      clearTimeout(timer);
      signal.removeEventListener('abort', done);
      resolve();
    };
    const timer = setTimeout(done, Math.max(0, ms));
    signal.addEventListener('abort', done);
  });
}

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

function nonEmpty(text: unknown): string | undefined {
  return typeof text === 'string' && text !== '' ? text : undefined;
}

export interface RunStartupOptions {
  signal: AbortSignal;
  refresh: () => Promise<DesktopSnapshot>;
  repair: () => Promise<CommandResult>;
  navigate: (url: string) => Promise<CommandResult>;
  onProgress: (progress: StartupProgress) => void;
}

const CANCELLED: StartupOutcome = { kind: 'cancelled' };
const NAVIGATED: StartupOutcome = { kind: 'navigated' };

export async function runStartup(options: RunStartupOptions): Promise<StartupOutcome> {
  const { signal, refresh, repair, navigate, onProgress } = options;
  const startedAt = Date.now();
  let deadline = startedAt + RUN_DEADLINE_MS;
  let lastSnapshot: DesktopSnapshot | undefined;
  let probeNote: string | undefined;

  const timeLeft = () => Math.max(0, deadline - Date.now());
  const report = (stage: StartupStage, title: string, detail: string, percent: number) =>
    onProgress({ stage, title, detail, percent, startedAt });
  const recovery = (
    reason: StartupRecoveryReason,
    message: string,
    snapshot: DesktopSnapshot | undefined = lastSnapshot,
  ): StartupOutcome => ({ kind: 'recovery', reason, message, snapshot });
  const bounded = <T>(call: () => Promise<T>, stepBudgetMs: number): Promise<BoundedResult<T>> => {
    const budget = Math.min(timeLeft(), stepBudgetMs);
    if (budget <= 0) return Promise.resolve({ kind: 'timed-out' });
    let pending: Promise<T>;
    try {
      pending = call();
    } catch {
      return Promise.resolve({ kind: 'failed' });
    }
    return raceWithBudget(pending, signal, budget);
  };
  /** Cancelled, timed out or nothing, checked before and between steps. */
  const interrupted = (): StartupOutcome | undefined => {
    if (signal.aborted) return CANCELLED;
    if (timeLeft() === 0) return recovery('timed-out', TOO_LONG_TO_START);
    return undefined;
  };

  /** Gives the outcome when the snapshot carries a session URL, else nothing. */
  const handOff = async (snapshot: DesktopSnapshot): Promise<StartupOutcome | undefined> => {
    const url: unknown = snapshot.dashboardSessionUrl;
    if (typeof url !== 'string' || url === '') return undefined;
    if (!isDashboardSessionUrl(url)) return recovery('invalid-session', INVALID_SESSION, snapshot);
    report('opening', OPENING_TITLE, OPENING_DETAIL, 92);
    const answer = await bounded(() => navigate(url), Number.POSITIVE_INFINITY);
    switch (answer.kind) {
      case 'cancelled':
        return CANCELLED;
      case 'timed-out':
        return recovery('timed-out', READY_BUT_NOT_IN_TIME, snapshot);
      case 'failed':
        return recovery('navigation-failed', NAVIGATION_FAILED, snapshot);
      case 'value':
        if (!answer.value.ok) {
          return recovery('navigation-failed', nonEmpty(answer.value.message) ?? NAVIGATION_FAILED, snapshot);
        }
        report('complete', OPENING_TITLE, OPENING_DETAIL, 100);
        return NAVIGATED;
    }
  };

  // Initial probes, until the snapshot is no longer "checking".
  for (let first = true; ; first = false) {
    const stop = interrupted();
    if (stop) return stop;
    if (!first) {
      await cancellableSleep(Math.min(INITIAL_PROBE_INTERVAL_MS, timeLeft()), signal);
      const stopAfterSleep = interrupted();
      if (stopAfterSleep) return stopAfterSleep;
    }
    const checkingMessage =
      lastSnapshot?.status === 'checking' ? nonEmpty(lastSnapshot.message) : undefined;
    report('checking', STARTING_TITLE, checkingMessage ?? STARTING_DETAIL, 12);
    const probe = await bounded(refresh, INITIAL_PROBE_BUDGET_MS);
    if (probe.kind === 'cancelled') return CANCELLED;
    if (probe.kind === 'failed') {
      probeNote = FAILED_PROBE_NOTE;
      break;
    }
    if (probe.kind === 'timed-out') {
      probeNote = SLOW_PROBE_NOTE;
      break;
    }
    lastSnapshot = probe.value;
    if (lastSnapshot.status === 'checking') continue;
    const outcome = await handOff(lastSnapshot);
    if (outcome) return outcome;
    break;
  }

  // Repair from the built-in copy.
  const stopBeforeRepair = interrupted();
  if (stopBeforeRepair) return stopBeforeRepair;
  deadline = Math.max(deadline, Date.now() + REPAIR_BUDGET_MS);
  report('repairing', REPAIRING_TITLE, REPAIRING_DETAIL, 48);
  const repaired = await bounded(repair, REPAIR_BUDGET_MS);
  if (repaired.kind === 'cancelled') return CANCELLED;
  if (repaired.kind === 'failed') return recovery('repair-failed', REPAIR_FAILED);
  if (repaired.kind === 'timed-out') return recovery('timed-out', TOO_LONG_TO_FINISH_SETUP);
  if (!repaired.value.ok) {
    return recovery(
      'repair-failed',
      nonEmpty(repaired.value.message) ?? REPAIR_FAILED,
      repaired.value.snapshot ?? lastSnapshot,
    );
  }
  report('verifying', VERIFYING_TITLE, VERIFYING_DETAIL, 72);
  if (repaired.value.snapshot) {
    lastSnapshot = repaired.value.snapshot;
    const outcome = await handOff(lastSnapshot);
    if (outcome) return outcome;
  }

  // One probe after the repair.
  const stopBeforeProbe = interrupted();
  if (stopBeforeProbe) return stopBeforeProbe;
  await cancellableSleep(Math.min(POST_REPAIR_PROBE_DELAY_MS, timeLeft()), signal);
  const stopAfterDelay = interrupted();
  if (stopAfterDelay) return stopAfterDelay;
  report('verifying', VERIFYING_TITLE, VERIFYING_DETAIL, 82);
  const probe = await bounded(refresh, Number.POSITIVE_INFINITY);
  if (probe.kind === 'cancelled') return CANCELLED;
  if (probe.kind === 'timed-out') {
    probeNote = SLOW_PROBE_NOTE;
    return recovery('timed-out', TOO_LONG_TO_START);
  }
  if (probe.kind === 'failed') {
    probeNote = FAILED_PROBE_NOTE;
  } else {
    lastSnapshot = probe.value;
    const outcome = await handOff(lastSnapshot);
    if (outcome) return outcome;
  }

  if (timeLeft() === 0) return recovery('timed-out', TOO_LONG_TO_OPEN);
  return recovery('missing-session', probeNote ?? nonEmpty(lastSnapshot?.message) ?? MISSING_SESSION);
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
