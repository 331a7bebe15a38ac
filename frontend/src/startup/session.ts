// The application frame's bookkeeping of start-up runs: when a run is wanted, the current run and its
// signal, the clock, the outcome, the watchers after it, and the one record of each recovery.

import { ChangeSource } from '../base/change-source';
import type { StartupRecoveryReason } from '../bridge/desktop-api';
import type { CommandResult, DesktopSnapshot } from '../bridge/types';
import {
  CLOCK_TICK_MS,
  REPORTED_ELAPSED_MAX_MS,
  RETRY_COOLDOWN_MS,
  runStartProgress,
  runStartup,
  type RecoveryOutcome,
  type StartupOutcome,
  type StartupProgress,
} from './runner';
import { watchAfterNavigation, watchDuringRecovery } from './watchers';

export interface StartupSessionDependencies {
  refresh: () => Promise<DesktopSnapshot>;
  repair: () => Promise<CommandResult>;
  navigate: (url: string) => Promise<CommandResult>;
  recordOutcome: (reason: StartupRecoveryReason, elapsedMs: number, status: string) => Promise<void>;
  /** The snapshot state's current snapshot. */
  currentSnapshot: () => DesktopSnapshot;
  /** Called when a run starts: the page clears its busy marks and its notice. */
  onRunStart: () => void;
}

export interface StartupView {
  progress: StartupProgress;
  clock: number;
  outcome: StartupOutcome | null;
  manualOpen: boolean;
  lastRetryAt: number | null;
}

export class StartupSession extends ChangeSource {
  private runNumber = 0;
  private runController: AbortController | null = null;
  private startTimer: ReturnType<typeof setTimeout> | null = null;
  private watcherController: AbortController | null = null;
  private clockTimer: ReturnType<typeof setInterval> | null = null;
  private wanted = false;
  private state: StartupView;

  constructor(private readonly deps: StartupSessionDependencies) {
    super();
    const now = Date.now();
    this.state = { progress: runStartProgress(now), clock: now, outcome: null, manualOpen: false, lastRetryAt: null };
  }

  get view(): StartupView {
    return this.state;
  }

  /** The recovery that the run (or its last attempt) ended in, while that is the outcome. */
  get recovery(): RecoveryOutcome | undefined {
    const outcome = this.state.outcome;
    return outcome?.kind === 'recovery' ? outcome : undefined;
  }

  /** Milliseconds since the current run started, by the frame's clock. */
  get elapsedMs(): number {
    return Math.max(0, this.state.clock - this.state.progress.startedAt);
  }

  /** "Try again" is offered when there was no retry yet or the last one is past the cooldown. */
  get retryOffered(): boolean {
    return this.state.lastRetryAt === null || this.state.clock - this.state.lastRetryAt >= RETRY_COOLDOWN_MS;
  }

  /**
   * Re-evaluated whenever a precondition changes: starts a run when they come to hold; when they
   * stop holding, cancels the run and stops the outcome's watcher. A watcher that went on while
   * settings or diagnostics show would hand the window back to the dashboard the user just left.
   */
  setWanted(wanted: boolean): void {
    if (wanted === this.wanted) return;
    this.wanted = wanted;
    if (wanted) {
      this.startRun();
    } else {
      this.cancelRun();
      this.stopWatcher();
    }
  }

  retry(): void {
    this.update({ lastRetryAt: Date.now() });
    this.startRun();
  }

  /** Ends everything: the run, the watchers and the clock. */
  dispose(): void {
    this.cancelRun();
    this.stopWatcher();
    this.stopClock();
    this.dropListeners();
  }

  private startRun(): void {
    this.cancelRun();
    this.runNumber += 1;
    const run = this.runNumber;
    const controller = new AbortController();
    this.runController = controller;
    const now = Date.now();
    this.stopWatcher();
    this.update({ progress: runStartProgress(now), clock: now, outcome: null, manualOpen: false });
    this.deps.onRunStart();
    this.startClock();
    const isCurrent = () => !controller.signal.aborted && run === this.runNumber;
    this.startTimer = setTimeout(() => {
      this.startTimer = null;
      void runStartup({
        signal: controller.signal,
        refresh: this.deps.refresh,
        repair: this.deps.repair,
        navigate: this.deps.navigate,
        onProgress: (progress) => {
          if (isCurrent()) this.update({ progress });
        },
      }).then((outcome) => {
        if (outcome.kind !== 'cancelled' && isCurrent()) this.applyOutcome(outcome);
      });
    }, 0);
  }

  private cancelRun(): void {
    if (this.startTimer !== null) {
      clearTimeout(this.startTimer);
      this.startTimer = null;
    }
    this.runController?.abort();
    this.runController = null;
  }

  private applyOutcome(outcome: StartupOutcome): void {
    this.update({ outcome, clock: Date.now() });
    const signal = this.newWatcherSignal();
    if (outcome.kind === 'navigated') this.watchAfterNavigation(signal);
    else if (outcome.kind === 'recovery') {
      this.recordRecovery(outcome);
      this.watchDuringRecovery(outcome, signal);
    }
  }

  private recordRecovery(outcome: RecoveryOutcome): void {
    const elapsed = Math.min(Math.floor(this.elapsedMs), REPORTED_ELAPSED_MAX_MS);
    const status = (outcome.snapshot ?? this.deps.currentSnapshot()).status;
    let recording: Promise<void>;
    try {
      recording = this.deps.recordOutcome(outcome.reason, elapsed, status);
    } catch {
      return;
    }
    recording.catch(() => undefined);
  }

  private watchAfterNavigation(signal: AbortSignal): void {
    void watchAfterNavigation({ refresh: this.deps.refresh, navigate: this.deps.navigate, signal }).then((result) => {
      if (result === 'exhausted' && !signal.aborted) {
        this.update({ manualOpen: true, clock: Date.now() });
        this.stopClock();
      }
    });
  }

  private watchDuringRecovery(outcome: StartupOutcome, signal: AbortSignal): void {
    void watchDuringRecovery({ refresh: this.deps.refresh, navigate: this.deps.navigate, signal }).then((result) => {
      if (result === 'navigated' && !signal.aborted && this.state.outcome === outcome) {
        const navigated: StartupOutcome = { kind: 'navigated' };
        this.update({ outcome: navigated });
        this.watchAfterNavigation(this.newWatcherSignal());
      }
    });
  }

  private newWatcherSignal(): AbortSignal {
    this.stopWatcher();
    this.watcherController = new AbortController();
    return this.watcherController.signal;
  }

  private stopWatcher(): void {
    this.watcherController?.abort();
    this.watcherController = null;
  }

  private startClock(): void {
    if (this.clockTimer !== null) return;
    this.clockTimer = setInterval(() => {
      if (!this.state.manualOpen) this.update({ clock: Date.now() });
    }, CLOCK_TICK_MS);
  }

  private stopClock(): void {
    if (this.clockTimer !== null) clearInterval(this.clockTimer);
    this.clockTimer = null;
  }

  private update(patch: Partial<StartupView>): void {
    this.state = { ...this.state, ...patch };
    this.changed();
  }
}
