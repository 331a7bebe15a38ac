// What the recovery screen shows (why the start-up did not finish, the facts of the shown snapshot,
// the clock that keeps running while the recovery watcher tries) and the actions it offers.

import type { ComponentChildren } from 'preact';
import type { DesktopApi } from '../../bridge/desktop-api';
import type { DesktopSnapshot, ShellView } from '../../bridge/types';
import type { NoticeRecord, SnapshotState } from '../../snapshot/store';
import type { RecoveryOutcome } from '../../startup/runner';
import type { StartupSession } from '../../startup/session';
import type { BusyMarks } from '../../ui/busy-marks';

export interface RecoveryScreenModel {
  /** The recovery the run ended in; the frame shows this screen only while there is one. */
  readonly outcome: RecoveryOutcome | undefined;
  /** The recovery's own snapshot, else the current one. */
  readonly snapshot: DesktopSnapshot;
  readonly elapsedMs: number;
  readonly retryOffered: boolean;
  readonly openingBrowser: boolean;
  readonly revealingLog: boolean;
  readonly notice: NoticeRecord | null;
  /** The Desktop update notice, when it shows. */
  readonly desktopNotice: ComponentChildren;
  showLocalLog(): Promise<void>;
  openDashboardInBrowser(): Promise<void>;
  tryAgain(): void;
  closeNotice(): void;
  openSettings(): void;
}

/** What the recovery screen uses of the page. */
export interface RecoveryScreenParts {
  api: Pick<DesktopApi, 'revealDiagnosticLog' | 'openDashboard'>;
  run: Pick<StartupSession, 'recovery' | 'elapsedMs' | 'retryOffered' | 'retry'>;
  snapshots: Pick<SnapshotState, 'snapshot' | 'notice' | 'setNotice' | 'completeAction'>;
  marks: BusyMarks;
  showView: (view: ShellView) => void;
  desktopNotice: () => ComponentChildren;
}

export function recoveryScreenModel(parts: RecoveryScreenParts): RecoveryScreenModel {
  const { api, run, snapshots, marks } = parts;
  const shownSnapshot = () => run.recovery?.snapshot ?? snapshots.snapshot;
  return {
    get outcome() {
      return run.recovery;
    },
    get snapshot() {
      return shownSnapshot();
    },
    get elapsedMs() {
      return run.elapsedMs;
    },
    get retryOffered() {
      return run.retryOffered;
    },
    get openingBrowser() {
      return marks.isBusy('browser');
    },
    get revealingLog() {
      return marks.isBusy('log');
    },
    get notice() {
      return snapshots.notice;
    },
    get desktopNotice() {
      return parts.desktopNotice();
    },
    // Each result message, success or failure, becomes the notice.
    showLocalLog: () =>
      marks.run('log', async () => {
        await snapshots.completeAction(() => api.revealDiagnosticLog(), { refreshAfter: false });
      }),
    openDashboardInBrowser: () =>
      marks.run('browser', async () => {
        const url = shownSnapshot().dashboardSessionUrl ?? null;
        await snapshots.completeAction(() => api.openDashboard(url), { refreshAfter: false });
      }),
    tryAgain: () => run.retry(),
    closeNotice: () => snapshots.setNotice(null),
    openSettings: () => parts.showView('settings'),
  };
}
