// What the settings screen shows and the actions it offers. The screen makes one SettingsPage each
// time it opens; the page reads the overview, writes each change back and reads it again.

import { ChangeSource } from '../../base/change-source';
import type { DesktopApi } from '../../bridge/desktop-api';
import { downloadPageErrorText } from '../../bridge/errors';
import type {
  CommandResult,
  CoreUpdateStatus,
  DesktopPreferences,
  DesktopUpdateStatus,
  ShellView,
} from '../../bridge/types';
import { checkSummary, isSettingsOverview, type SettingsOverview } from './overview';

export type SettingsApi = Pick<
  DesktopApi,
  | 'getSettingsOverview'
  | 'updatePreferences'
  | 'checkSelfUpdate'
  | 'discoverCoreUpdate'
  | 'applySelfUpdate'
  | 'beginVisibleCoreUpdate'
  | 'openDesktopReleaseNotes'
  | 'openCoreReleaseNotes'
  | 'revealDiagnosticLog'
  | 'openIssuePage'
  | 'requestNotificationPermission'
  | 'openNotificationSettings'
  | 'testNotification'
>;

/** Subscribes to the window gaining focus; gives the operation that ends it. */
export type FocusSubscription = (listener: () => void) => () => void;

export const windowFocus: FocusSubscription = (listener) => {
  window.addEventListener('focus', listener);
  return () => window.removeEventListener('focus', listener);
};

export interface SettingsScreenModel {
  /** Back to the start-up view. */
  back(): void;
  openDiagnostics(): void;
  api: SettingsApi;
  onFocus: FocusSubscription;
}

export function settingsScreenModel(
  showView: (view: ShellView) => void,
  api: SettingsApi,
  onFocus: FocusSubscription = windowFocus,
): SettingsScreenModel {
  return {
    back: () => showView('startup'),
    openDiagnostics: () => showView('diagnostics'),
    api,
    onFocus,
  };
}

export const NOT_SAVED = 'That setting was not saved. Try again.';
export const NOTIFICATION_ACTION_FAILED =
  'The notification action did not finish. Check system settings or open the inbox from the tray.';

const TOGGLES = ['launchAtLogin', 'notifications', 'hideOnClose'] as const;
export type ToggleName = (typeof TOGGLES)[number];

export type NotificationAction = 'request' | 'open' | 'test';

/** Whether both update checks answered: the Desktop and Core statuses, none for a failed call. */
export async function runUpdateChecks(
  api: Pick<SettingsApi, 'checkSelfUpdate' | 'discoverCoreUpdate'>,
): Promise<[DesktopUpdateStatus | null, CoreUpdateStatus | null]> {
  const [desktop, core] = await Promise.allSettled([api.checkSelfUpdate(), api.discoverCoreUpdate()]);
  return [
    desktop.status === 'fulfilled' ? desktop.value : null,
    core.status === 'fulfilled' ? core.value : null,
  ];
}

export const LOGS_FOLDER_DID_NOT_OPEN = 'The logs folder did not open.';

/**
 * What "Show logs folder" leaves on the page: nothing when the folder opened, else the Desktop's
 * own failure text, which says where the log is, so that a desktop without a file manager still
 * shows the user the file.
 */
export async function revealLogsFolder(api: Pick<DesktopApi, 'revealDiagnosticLog'>): Promise<string | null> {
  try {
    const reply = await api.revealDiagnosticLog();
    if (reply.ok) return null;
    return reply.message.trim() ? reply.message : LOGS_FOLDER_DID_NOT_OPEN;
  } catch {
    return LOGS_FOLDER_DID_NOT_OPEN;
  }
}

export class SettingsPage extends ChangeSource {
  overview: SettingsOverview | null = null;
  loadFailed = false;
  saving = false;
  checking = false;
  restarting = false;
  startingCoreUpdate = false;
  openingLogs = false;
  feedback = '';
  notificationWorking = false;
  notificationMessage = '';
  /**
   * The preferences as the Desktop holds them: those of the last overview read, or of the last save
   * it answered ok. The overview shows a change at once; these follow only once it is stored.
   */
  savedPreferences: DesktopPreferences | null = null;
  private pendingSave: Promise<void> | null = null;
  private disposed = false;

  constructor(private readonly api: SettingsApi) {
    super();
  }

  dispose(): void {
    this.disposed = true;
    this.dropListeners();
  }

  /** Reads the overview; true when it was read. */
  async load(): Promise<boolean> {
    try {
      const overview = await this.api.getSettingsOverview(isSettingsOverview);
      if (this.disposed) return true;
      this.overview = overview;
      this.savedPreferences = overview.preferences;
      this.loadFailed = false;
      this.changed();
      return true;
    } catch {
      if (this.disposed) return false;
      this.loadFailed = true;
      this.changed();
      return false;
    }
  }

  setToggle(name: string, value: boolean): void {
    if (!(TOGGLES as readonly string[]).includes(name)) return;
    void this.save({ [name]: value });
  }

  setChannel(value: string): void {
    if (value !== 'stable' && value !== 'beta') return;
    void this.save({ updateChannel: value });
  }

  /**
   * Whether the notification actions that need notifications on are offered: the switch shows them
   * on and the Desktop has stored them on. While the save that turns them on runs, the Desktop
   * still reads them off and would refuse a test.
   */
  get notificationsOn(): boolean {
    return Boolean(this.overview?.preferences.notifications && this.savedPreferences?.notifications);
  }

  private save(change: Partial<DesktopPreferences>): Promise<void> {
    const before = this.overview;
    if (!before || this.saving) return Promise.resolve();
    const saving = this.runSave(before, { ...before.preferences, ...change });
    this.pendingSave = saving;
    const forget = () => {
      if (this.pendingSave === saving) this.pendingSave = null;
    };
    saving.then(forget, forget);
    return saving;
  }

  private async runSave(before: SettingsOverview, preferences: DesktopPreferences): Promise<void> {
    this.overview = { ...before, preferences };
    this.saving = true;
    this.changed();
    try {
      const reply = await this.api.updatePreferences(preferences);
      if (reply.ok) {
        this.savedPreferences = preferences;
        this.feedback = reply.message || 'Saved.';
        this.changed();
        await this.load();
      } else {
        this.overview = before;
        this.feedback = reply.message || NOT_SAVED;
      }
    } catch {
      this.overview = before;
      this.feedback = NOT_SAVED;
    } finally {
      this.saving = false;
      this.changed();
    }
  }

  async checkForUpdates(): Promise<void> {
    if (this.checking) return;
    this.checking = true;
    this.feedback = 'Checking for updates…';
    this.changed();
    const [desktop, core] = await runUpdateChecks(this.api);
    const reloaded = await this.load();
    this.checking = false;
    this.feedback = checkSummary(desktop, core, reloaded ? this.overview?.coreVersion : null);
    this.changed();
  }

  async restartToFinish(): Promise<void> {
    if (this.restarting) return;
    await this.flagged('restarting', () => this.api.applySelfUpdate(), 'The restart did not start. Try again.');
  }

  async installCoreUpdate(): Promise<void> {
    if (this.startingCoreUpdate) return;
    await this.flagged(
      'startingCoreUpdate',
      () => this.api.beginVisibleCoreUpdate(),
      'The Core update did not start. Try again.',
    );
  }

  async showLogsFolder(): Promise<void> {
    if (this.openingLogs) return;
    this.openingLogs = true;
    this.changed();
    const failure = await revealLogsFolder(this.api);
    if (failure !== null) this.feedback = failure;
    this.openingLogs = false;
    this.changed();
  }

  async openDesktopReleaseNotes(): Promise<void> {
    try {
      await this.api.openDesktopReleaseNotes();
    } catch (failure) {
      this.feedback = downloadPageErrorText(failure);
      this.changed();
    }
  }

  async openCoreReleaseNotes(): Promise<void> {
    if (this.overview?.coreUpdate.status === 'packaged') return this.openDesktopReleaseNotes();
    await this.api.openCoreReleaseNotes().catch(() => undefined);
  }

  async reportIssue(): Promise<void> {
    await this.api.openIssuePage().catch(() => undefined);
  }

  async runNotificationAction(action: NotificationAction): Promise<void> {
    if (this.notificationWorking) return;
    this.notificationWorking = true;
    this.changed();
    // An action asked for while a preference is saved goes out once the Desktop has answered the
    // save, so that it reads what the user chose.
    if (this.pendingSave) await this.pendingSave;
    const call: () => Promise<CommandResult> =
      action === 'request'
        ? () => this.api.requestNotificationPermission()
        : action === 'open'
          ? () => this.api.openNotificationSettings()
          : () => this.api.testNotification();
    try {
      const reply = await call();
      if (this.disposed) return;
      this.notificationMessage = reply.message;
      this.changed();
      await this.load();
    } catch {
      if (this.disposed) return;
      this.notificationMessage = NOTIFICATION_ACTION_FAILED;
    } finally {
      this.notificationWorking = false;
      if (!this.disposed) this.changed();
    }
  }

  private async flagged(
    flag: 'restarting' | 'startingCoreUpdate',
    action: () => Promise<unknown>,
    failure: string,
  ): Promise<void> {
    this[flag] = true;
    this.changed();
    try {
      await action();
    } catch {
      this.feedback = failure;
    } finally {
      this[flag] = false;
      this.changed();
    }
  }
}
