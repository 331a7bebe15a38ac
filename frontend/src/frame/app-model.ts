// The page-wide state that the application frame owns (the snapshot state, the three followers, the
// start-up session and the busy marks), and the screens' models, composed from it.

import { subscribeAll, type ChangeListener, type Subscribable } from '../base/change-source';
import type { DesktopApi } from '../bridge/desktop-api';
import {
  Follower,
  ShellViewFollower,
  UpdateSessionFollower,
  createSelfUpdateFollower,
  createUpdateSessionFollower,
  isUpdateSessionVisible,
  type SelfUpdateFollower,
} from '../bridge/followers';
import type { Transport } from '../bridge/transport';
import type { ShellView } from '../bridge/types';
import { diagnosticsScreenModel, type DiagnosticsScreenModel } from '../screens/diagnostics/diagnostics-model';
import { recoveryScreenModel, type RecoveryScreenModel } from '../screens/recovery/recovery-model';
import { UpdateNoticeModel, withDesktopNotice, type WithDesktopNotice } from '../screens/self-update/update-notices';
import { settingsScreenModel, type SettingsScreenModel } from '../screens/settings/settings-model';
import { startupScreenModel, type StartupScreenModel } from '../screens/startup/startup-model';
import {
  updateSessionScreenModel,
  type UpdateSessionScreenModel,
} from '../screens/update-session/update-session-model';
import { SnapshotState } from '../snapshot/store';
import { StartupSession } from '../startup/session';
import { joinSameNavigation } from '../startup/watchers';
import { BusyMarks } from '../ui/busy-marks';

export interface ScreenModels {
  startup: StartupScreenModel;
  recovery: RecoveryScreenModel;
  updateSession: UpdateSessionScreenModel;
  settings: WithDesktopNotice<SettingsScreenModel>;
  diagnostics: WithDesktopNotice<DiagnosticsScreenModel>;
}

export class AppModel implements Subscribable {
  readonly snapshotState: SnapshotState;
  readonly shellView: ShellViewFollower;
  readonly updateSession: UpdateSessionFollower;
  readonly selfUpdate: SelfUpdateFollower;
  readonly notices: UpdateNoticeModel;
  readonly startup: StartupSession;
  readonly marks = new BusyMarks();
  readonly screens: ScreenModels;
  private readonly teardown: Array<() => void> = [];

  constructor(api: DesktopApi, transport: Transport) {
    const navigateToDashboard = joinSameNavigation((url) => api.navigateToDashboard(url));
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
      navigate: navigateToDashboard,
      recordOutcome: (reason, elapsedMs, status) => api.recordStartupOutcome(reason, elapsedMs, status),
      currentSnapshot: () => this.snapshotState.snapshot,
      onRunStart: () => {
        this.marks.clear();
        this.snapshotState.setNotice(null);
      },
    });

    const showView = (view: ShellView) => this.showView(view);
    const notices = new UpdateNoticeModel({
      api,
      selfUpdate: this.selfUpdate,
      snapshot: () => this.snapshotState.snapshot,
      updateSession: () => this.updateSession.value,
      setFailureNotice: (message) => this.snapshotState.setNotice(message === null ? null : { ok: false, message }),
    });
    this.notices = notices;
    const page = { run: this.startup, snapshots: this.snapshotState, marks: this.marks, showView };
    this.screens = {
      startup: startupScreenModel({ ...page, navigate: navigateToDashboard, updateNotices: () => notices.startup }),
      recovery: recoveryScreenModel({ ...page, api, desktopNotice: () => notices.desktop }),
      updateSession: updateSessionScreenModel({
        api,
        session: this.updateSession,
        snapshots: this.snapshotState,
        navigate: navigateToDashboard,
      }),
      settings: withDesktopNotice(settingsScreenModel(showView, api), notices),
      diagnostics: withDesktopNotice(diagnosticsScreenModel(showView, api), notices),
    };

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

  /** A change of anything the frame draws from. */
  subscribe(listener: ChangeListener): () => void {
    return subscribeAll(
      [this.snapshotState, this.shellView, this.updateSession, this.selfUpdate, this.notices, this.startup, this.marks],
      listener,
    );
  }

  /** Shows a view at once and tells the native side. */
  showView(view: ShellView): void {
    this.shellView.show(view);
  }

  private evaluateRunWanted(): void {
    this.startup.setWanted(
      this.updateSession.ready &&
        !this.updateSessionVisible &&
        this.shellView.ready &&
        this.shellView.value === 'startup',
    );
  }
}
