// What the start-up screen shows (the progress of the run, the elapsed clock, the open button once
// the start-up has settled on this page) and the actions it offers.

import type { ComponentChildren } from 'preact';
import { mapErrorText } from '../../bridge/errors';
import type { CommandResult, ShellView } from '../../bridge/types';
import type { NoticeRecord, SnapshotState } from '../../snapshot/store';
import type { StartupProgress } from '../../startup/runner';
import type { StartupSession } from '../../startup/session';
import { READY_WAIT_ATTEMPTS, READY_WAIT_INTERVAL_MS, waitForDashboardUrl } from '../../startup/watchers';
import type { BusyMarks } from '../../ui/busy-marks';

const NOT_READY_TO_OPEN = 'Orvel Tavren is not ready to open yet. Try Open dashboard again in a moment.';
const OPEN_FAILED_FALLBACK = 'This window could not open Orvel Tavren.';

export interface StartupScreenModel {
  readonly progress: StartupProgress;
  readonly elapsedMs: number;
  /** The start-up has settled on this page: the clock stops and the open button is offered. */
  readonly manualOpen: boolean;
  readonly openingBrowser: boolean;
  readonly notice: NoticeRecord | null;
  /** The update notices that show once the start-up has settled on this page, in their order. */
  readonly updateNotices: ComponentChildren[];
  /** "Open Orvel Tavren": waits for a dashboard address, then hands the window to it. */
  open(): Promise<void>;
  openSettings(): void;
  closeNotice(): void;
}

/** What the start-up screen uses of the page. */
export interface StartupScreenParts {
  run: Pick<StartupSession, 'view' | 'elapsedMs'>;
  snapshots: Pick<SnapshotState, 'notice' | 'setNotice' | 'refresh' | 'completeAction'>;
  marks: BusyMarks;
  /** desktop_navigate_to_dashboard, joined per address with the run's own hand-offs. */
  navigate: (url: string) => Promise<CommandResult>;
  showView: (view: ShellView) => void;
  updateNotices: () => ComponentChildren[];
}

export function startupScreenModel(parts: StartupScreenParts): StartupScreenModel {
  const { run, snapshots, marks } = parts;
  return {
    get progress() {
      return run.view.progress;
    },
    get elapsedMs() {
      return run.elapsedMs;
    },
    get manualOpen() {
      return run.view.manualOpen;
    },
    get openingBrowser() {
      return marks.isBusy('browser');
    },
    get notice() {
      return snapshots.notice;
    },
    get updateNotices() {
      return parts.updateNotices();
    },
    open: () => marks.run('browser', () => openOrvelTavren(parts)),
    openSettings: () => parts.showView('settings'),
    closeNotice: () => snapshots.setNotice(null),
  };
}

/** Does not clear an earlier notice when it starts; only a failure becomes the notice. */
async function openOrvelTavren({ snapshots, navigate }: StartupScreenParts): Promise<void> {
  try {
    const wait = await waitForDashboardUrl(() => snapshots.refresh(), READY_WAIT_INTERVAL_MS, READY_WAIT_ATTEMPTS);
    if (wait.kind === 'missing') {
      snapshots.setNotice({ ok: false, message: NOT_READY_TO_OPEN });
      return;
    }
    await snapshots.completeAction(() => navigate(wait.url), { refreshAfter: false, noticeOnSuccess: false });
  } catch (error) {
    snapshots.setNotice({ ok: false, message: mapErrorText(error, OPEN_FAILED_FALLBACK) });
  }
}
