// The page-wide state that the application frame owns: the snapshot state, the three followers, the
// start-up session, and the busy marks of the frame's own actions.

import type { DesktopApi } from '../bridge/desktop-api';
import { mapErrorText } from '../bridge/errors';
import {
  Follower,
  ShellViewFollower,
  createSelfUpdateFollower,
  createUpdateSessionFollower,
  isUpdateSessionVisible,
} from '../bridge/followers';
import type { Transport } from '../bridge/transport';
import type { CommandResult, DesktopUpdateStatus, ShellView, UpdateSessionState } from '../bridge/types';
import { SnapshotState } from '../snapshot/store';
import { READY_WAIT_ATTEMPTS, READY_WAIT_INTERVAL_MS, joinSameNavigation, waitForDashboardUrl } from '../startup/runner';
import { StartupSession } from '../startup/session';

const NOT_READY_TO_OPEN = 'Orvel Tavren is not ready to open yet. Try Open dashboard again in a moment.';
const OPEN_FAILED_FALLBACK = 'This window could not open Orvel Tavren.';

export type BusyMark = 'browser' | 'log';

export class AppModel {
  readonly snapshotState: SnapshotState;
  readonly shellView: ShellViewFollower;
  readonly updateSession: Follower<UpdateSessionState>;
  readonly selfUpdate: Follower<DesktopUpdateStatus>;
  readonly startup: StartupSession;
  private readonly marks: Record<BusyMark, number | null> = { browser: null, log: null };
  private markCounter = 0;
  private readonly listeners = new Set<() => void>();
  private readonly teardown: Array<() => void> = [];
  private readonly navigateToDashboard: (url: string) => Promise<CommandResult>;

  constructor(readonly api: DesktopApi, transport: Transport) {
    this.navigateToDashboard = joinSameNavigation((url) => api.navigateToDashboard(url));
    const listen: Transport['listen'] = (event, handler, missed) => transport.listen(event, handler, missed);
    this.snapshotState = new SnapshotState({
      fetchSnapshot: () => api.getSnapshot(),
      repairRuntime: () => api.repairCoreRuntime(),
    });
    this.shellView = new ShellViewFollower(listen, api);
    this.updateSession = createUpdateSessionFollower(api, listen);
    this.selfUpdate = createSelfUpdateFollower(api, listen);
    this.startup = new StartupSession({
      refresh: () => this.snapshotState.refresh(),
      repair: () => this.snapshotState.repairRuntime(),
      navigate: this.navigateToDashboard,
      recordOutcome: (reason, elapsedMs, status) => api.recordStartupOutcome(reason, elapsedMs, status),
      currentSnapshot: () => this.snapshotState.snapshot,
      onRunStart: () => {
        this.marks.browser = null;
        this.marks.log = null;
        this.snapshotState.setNotice(null);
      },
    });
    for (const source of [this.snapshotState, this.shellView, this.updateSession, this.selfUpdate, this.startup]) {
      this.teardown.push(source.subscribe(() => this.changed()));
    }
    for (const follower of [this.shellView, this.updateSession]) {
      this.teardown.push(follower.subscribe(() => this.evaluateRunWanted()));
    }
  }

  /** Subscribes the followers; a run starts as soon as its preconditions hold. */
  start(): void {
    this.shellView.start();
    this.updateSession.start();
    this.selfUpdate.start();
  }

  dispose(): void {
    for (const stop of this.teardown.splice(0)) stop();
    this.startup.dispose();
    this.shellView.stop();
    this.updateSession.stop();
    this.selfUpdate.stop();
  }

  get updateSessionVisible(): boolean {
    return isUpdateSessionVisible(this.updateSession.value);
  }

  isBusy(mark: BusyMark): boolean {
    return this.marks[mark] !== null;
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  showView(view: ShellView): void {
    this.shellView.show(view);
  }

  closeNotice(): void {
    this.snapshotState.setNotice(null);
  }

  tryAgain(): void {
    this.startup.retry();
  }

  /** "Show local log" on the recovery screen. */
  showLocalLog(): Promise<void> {
    return this.withMark('log', async () => {
      await this.snapshotState.completeAction(() => this.api.revealDiagnosticLog(), { refreshAfter: false });
    });
  }

  /** "Open dashboard in browser" on the recovery screen. */
  openDashboardInBrowser(): Promise<void> {
    return this.withMark('browser', async () => {
      const url = this.recoverySnapshot().dashboardSessionUrl ?? null;
      await this.snapshotState.completeAction(() => this.api.openDashboard(url), { refreshAfter: false });
    });
  }

  /** "Open Orvel Tavren" on the start-up screen once the start-up has settled on this page. */
  openOrvelTavren(): Promise<void> {
    return this.withMark('browser', async () => {
      try {
        const wait = await waitForDashboardUrl(
          () => this.snapshotState.refresh(),
          READY_WAIT_INTERVAL_MS,
          READY_WAIT_ATTEMPTS,
        );
        if (wait.kind === 'missing') {
          this.snapshotState.setNotice({ ok: false, message: NOT_READY_TO_OPEN });
          return;
        }
        await this.snapshotState.completeAction(() => this.navigateToDashboard(wait.url), {
          refreshAfter: false,
          noticeOnSuccess: false,
        });
      } catch (error) {
        this.snapshotState.setNotice({ ok: false, message: mapErrorText(error, OPEN_FAILED_FALLBACK) });
      }
    });
  }

  /** The snapshot the recovery screen shows: the recovery's own, else the current one. */
  recoverySnapshot() {
    const outcome = this.startup.view.outcome;
    return (outcome?.kind === 'recovery' ? outcome.snapshot : undefined) ?? this.snapshotState.snapshot;
  }

  private evaluateRunWanted(): void {
    this.startup.setWanted(
      this.updateSession.ready &&
        !this.updateSessionVisible &&
        this.shellView.ready &&
        this.shellView.value === 'startup',
    );
  }

  /** Runs an action under a busy mark; both marks lock the start-up and recovery actions. */
  private async withMark(mark: BusyMark, action: () => Promise<void>): Promise<void> {
    if (this.marks.browser !== null || this.marks.log !== null) return;
    const token = ++this.markCounter;
    this.marks[mark] = token;
    this.changed();
    try {
      await action();
    } finally {
      // A new run clears the marks; a later action's mark is not this one's to clear.
      if (this.marks[mark] === token) this.marks[mark] = null;
      this.changed();
    }
  }

  private changed(): void {
    for (const listener of [...this.listeners]) listener();
  }
}
