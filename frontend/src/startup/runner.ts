// One start-up run: it brings the Core to readiness and hands the window to its dashboard, every
// step bounded by one run deadline and cancellable. The watchers that keep trying after a run has
// ended are in watchers.ts.

import type { StartupRecoveryReason } from '../bridge/desktop-api';
import type { CommandResult, DesktopSnapshot } from '../bridge/types';
import { isDashboardSessionUrl } from '../snapshot/validation';

export const RUN_DEADLINE_MS = 150_000;
export const INITIAL_PROBE_BUDGET_MS = 50_000;
export const INITIAL_PROBE_INTERVAL_MS = 1_000;
export const REPAIR_BUDGET_MS = 160_000;
export const POST_REPAIR_PROBE_DELAY_MS = 250;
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

/** What a step gives: the run's outcome, or nothing when the run goes on to its next step. */
type StepResult = Promise<StartupOutcome | undefined>;

/** The state of one run that its steps share: the deadline, the last snapshot seen, the probe note. */
class StartupRun {
  readonly startedAt = Date.now();
  deadline = this.startedAt + RUN_DEADLINE_MS;
  lastSnapshot: DesktopSnapshot | undefined;
  /** The latest probe note; only the missing-session recovery uses it. */
  probeNote: string | undefined;

  constructor(readonly options: RunStartupOptions) {}

  timeLeft(): number {
    return Math.max(0, this.deadline - Date.now());
  }

  report(stage: StartupStage, title: string, detail: string, percent: number): void {
    this.options.onProgress({ stage, title, detail, percent, startedAt: this.startedAt });
  }

  recovery(
    reason: StartupRecoveryReason,
    message: string,
    snapshot: DesktopSnapshot | undefined = this.lastSnapshot,
  ): StartupOutcome {
    return { kind: 'recovery', reason, message, snapshot };
  }

  /**
   * One call bounded by the step's budget and the time left: no time left gives timed-out without
   * making the call, and a call that throws at once has failed.
   */
  bounded<T>(call: () => Promise<T>, stepBudgetMs: number): Promise<BoundedResult<T>> {
    const budget = Math.min(this.timeLeft(), stepBudgetMs);
    if (budget <= 0) return Promise.resolve({ kind: 'timed-out' });
    let pending: Promise<T>;
    try {
      pending = call();
    } catch {
      return Promise.resolve({ kind: 'failed' });
    }
    return raceWithBudget(pending, this.options.signal, budget);
  }

  /** Cancelled, timed out or nothing, checked before and between steps. */
  interrupted(): StartupOutcome | undefined {
    if (this.options.signal.aborted) return CANCELLED;
    if (this.timeLeft() === 0) return this.recovery('timed-out', TOO_LONG_TO_START);
    return undefined;
  }

  /** Sleeps for the time (at most the time left), then checks as interrupted() does. */
  async pause(ms: number): Promise<StartupOutcome | undefined> {
    await cancellableSleep(Math.min(ms, this.timeLeft()), this.options.signal);
    return this.interrupted();
  }
}

/**
 * Brings the Core to readiness and hands the window to its dashboard: probes until the Core has
 * settled, repairs from the built-in copy when that brought no dashboard session, probes once more,
 * and ends in a recovery when still no session came. Never rejects.
 */
export async function runStartup(options: RunStartupOptions): Promise<StartupOutcome> {
  const run = new StartupRun(options);
  return (
    (await probeUntilSettled(run)) ??
    (await repairFromBuiltInCopy(run)) ??
    (await probeAfterRepair(run)) ??
    endWithoutSession(run)
  );
}

/** Initial probes, once a second, until the snapshot is no longer "checking" or a probe fails. */
async function probeUntilSettled(run: StartupRun): StepResult {
  for (let first = true; ; first = false) {
    const stop = run.interrupted() ?? (first ? undefined : await run.pause(INITIAL_PROBE_INTERVAL_MS));
    if (stop) return stop;
    const checkingMessage = run.lastSnapshot?.status === 'checking' ? nonEmpty(run.lastSnapshot.message) : undefined;
    run.report('checking', STARTING_TITLE, checkingMessage ?? STARTING_DETAIL, 12);
    const probe = await run.bounded(run.options.refresh, INITIAL_PROBE_BUDGET_MS);
    switch (probe.kind) {
      case 'cancelled':
        return CANCELLED;
      case 'failed':
        run.probeNote = FAILED_PROBE_NOTE;
        return undefined;
      case 'timed-out':
        run.probeNote = SLOW_PROBE_NOTE;
        return undefined;
      case 'value':
        run.lastSnapshot = probe.value;
        if (probe.value.status !== 'checking') return handOff(run, probe.value);
    }
  }
}

/** Repairs from the built-in copy; the repair may run past the first deadline. */
async function repairFromBuiltInCopy(run: StartupRun): StepResult {
  const stop = run.interrupted();
  if (stop) return stop;
  run.deadline = Math.max(run.deadline, Date.now() + REPAIR_BUDGET_MS);
  run.report('repairing', REPAIRING_TITLE, REPAIRING_DETAIL, 48);
  const repaired = await run.bounded(run.options.repair, REPAIR_BUDGET_MS);
  switch (repaired.kind) {
    case 'cancelled':
      return CANCELLED;
    case 'failed':
      return run.recovery('repair-failed', REPAIR_FAILED);
    case 'timed-out':
      return run.recovery('timed-out', TOO_LONG_TO_FINISH_SETUP);
    case 'value': {
      const { ok, message, snapshot } = repaired.value;
      if (!ok) return run.recovery('repair-failed', nonEmpty(message) ?? REPAIR_FAILED, snapshot ?? run.lastSnapshot);
      run.report('verifying', VERIFYING_TITLE, VERIFYING_DETAIL, 72);
      if (!snapshot) return undefined;
      run.lastSnapshot = snapshot;
      return handOff(run, snapshot);
    }
  }
}

/** One probe, a quarter of a second after the repair. */
async function probeAfterRepair(run: StartupRun): StepResult {
  const stop = run.interrupted() ?? (await run.pause(POST_REPAIR_PROBE_DELAY_MS));
  if (stop) return stop;
  run.report('verifying', VERIFYING_TITLE, VERIFYING_DETAIL, 82);
  const probe = await run.bounded(run.options.refresh, Number.POSITIVE_INFINITY);
  switch (probe.kind) {
    case 'cancelled':
      return CANCELLED;
    case 'timed-out':
      run.probeNote = SLOW_PROBE_NOTE;
      return run.recovery('timed-out', TOO_LONG_TO_START);
    case 'failed':
      run.probeNote = FAILED_PROBE_NOTE;
      return undefined;
    case 'value':
      run.lastSnapshot = probe.value;
      return handOff(run, probe.value);
  }
}

/** No step found a dashboard session. */
function endWithoutSession(run: StartupRun): StartupOutcome {
  if (run.timeLeft() === 0) return run.recovery('timed-out', TOO_LONG_TO_OPEN);
  return run.recovery('missing-session', run.probeNote ?? nonEmpty(run.lastSnapshot?.message) ?? MISSING_SESSION);
}

/** Hands the window to the snapshot's session URL; gives nothing when the snapshot carries none. */
async function handOff(run: StartupRun, snapshot: DesktopSnapshot): StepResult {
  const url: unknown = snapshot.dashboardSessionUrl;
  if (typeof url !== 'string' || url === '') return undefined;
  if (!isDashboardSessionUrl(url)) return run.recovery('invalid-session', INVALID_SESSION, snapshot);
  run.report('opening', OPENING_TITLE, OPENING_DETAIL, 92);
  const { navigate } = run.options;
  const answer = await run.bounded(() => navigate(url), Number.POSITIVE_INFINITY);
  switch (answer.kind) {
    case 'cancelled':
      return CANCELLED;
    case 'timed-out':
      return run.recovery('timed-out', READY_BUT_NOT_IN_TIME, snapshot);
    case 'failed':
      return run.recovery('navigation-failed', NAVIGATION_FAILED, snapshot);
    case 'value':
      if (!answer.value.ok) {
        return run.recovery('navigation-failed', nonEmpty(answer.value.message) ?? NAVIGATION_FAILED, snapshot);
      }
      run.report('complete', OPENING_TITLE, OPENING_DETAIL, 100);
      return NAVIGATED;
  }
}
