// One call operation per native command that the page uses. Screens and the start-up runner use
// these and never the transport itself.

import { invalidReplySnapshot } from '../snapshot/page-snapshots';
import { isDesktopSnapshot } from '../snapshot/validation';
import type { Transport } from './transport';
import {
  isRecord,
  type CommandResult,
  type CoreUpdateStatus,
  type DesktopPreferences,
  type DesktopSnapshot,
  type DesktopUpdateStatus,
  type ShellView,
  type UpdateSessionState,
} from './types';

const NOTIFICATION_REPLY_INVALID = 'Desktop could not confirm the notification action.';
const SETTINGS_OVERVIEW_INVALID = 'Desktop could not read its settings.';

const SHELL_VIEWS: readonly ShellView[] = ['startup', 'settings', 'diagnostics'];

export function normalizeShellView(value: unknown): ShellView {
  return SHELL_VIEWS.find((view) => view === value) ?? 'startup';
}

export type StartupRecoveryReason =
  | 'timed-out'
  | 'invalid-session'
  | 'navigation-failed'
  | 'repair-failed'
  | 'missing-session';

/** Reads a reply as a CommandResult; anything of another shape is a failed call. */
export function readCommandResult(reply: unknown, command: string): CommandResult {
  if (!isRecord(reply) || typeof reply.ok !== 'boolean' || typeof reply.message !== 'string') {
    throw new Error(`The desktop sent a malformed result for ${command}.`);
  }
  const result: CommandResult = { ok: reply.ok, message: reply.message };
  if (reply.snapshot !== undefined) result.snapshot = reply.snapshot as DesktopSnapshot;
  return result;
}

function readOkMessage(reply: unknown, command: string): CommandResult {
  const { ok, message } = readCommandResult(reply, command);
  return { ok, message };
}

export interface DesktopApi {
  getSnapshot(): Promise<DesktopSnapshot>;
  repairCoreRuntime(): Promise<CommandResult>;
  navigateToDashboard(url: string): Promise<CommandResult>;
  openDashboard(url: string | null): Promise<CommandResult>;
  recordStartupOutcome(reason: StartupRecoveryReason, elapsedMs: number, status: string): Promise<void>;
  revealDiagnosticLog(): Promise<CommandResult>;
  runDiagnostics(): Promise<CommandResult>;
  getSettingsOverview<T>(accept: (value: unknown) => value is T): Promise<T>;
  updatePreferences(preferences: DesktopPreferences): Promise<CommandResult>;
  testNotification(): Promise<CommandResult>;
  requestNotificationPermission(): Promise<CommandResult>;
  openNotificationSettings(): Promise<CommandResult>;
  getUpdateSession(): Promise<UpdateSessionState>;
  beginVisibleCoreUpdate(): Promise<void>;
  submitUpdateProof(password: string | null, totpCode: string | null): Promise<void>;
  abandonVisibleUpdate(): Promise<UpdateSessionState>;
  dismissUpdateSession(): Promise<UpdateSessionState>;
  getSelfUpdate(): Promise<DesktopUpdateStatus>;
  applySelfUpdate(): Promise<void>;
  dismissSelfUpdate(): Promise<DesktopUpdateStatus>;
  checkSelfUpdate(): Promise<DesktopUpdateStatus>;
  discoverCoreUpdate(): Promise<CoreUpdateStatus>;
  openDesktopReleaseNotes(): Promise<void>;
  openCoreReleaseNotes(): Promise<void>;
  openIssuePage(): Promise<void>;
  getShellView(): Promise<ShellView>;
  setShellView(view: ShellView): Promise<void>;
}

export function createDesktopApi(transport: Transport): DesktopApi {
  const call = (name: string, args: Record<string, unknown> = {}) => transport.invoke(name, args);
  const nothing = async (name: string, args?: Record<string, unknown>) => {
    await call(name, args);
  };
  const notificationAction = async (name: string) => {
    const reply = await call(name);
    if (!isRecord(reply) || typeof reply.ok !== 'boolean' || typeof reply.message !== 'string') {
      throw new Error(NOTIFICATION_REPLY_INVALID);
    }
    return { ok: reply.ok, message: reply.message };
  };

  return {
    async getSnapshot() {
      try {
        const reply = await call('desktop_get_snapshot');
        return isDesktopSnapshot(reply) ? reply : invalidReplySnapshot();
      } catch {
        return invalidReplySnapshot();
      }
    },
    async repairCoreRuntime() {
      return readCommandResult(await call('desktop_repair_core_runtime'), 'desktop_repair_core_runtime');
    },
    async navigateToDashboard(url) {
      return readOkMessage(await call('desktop_navigate_to_dashboard', { url }), 'desktop_navigate_to_dashboard');
    },
    async openDashboard(url) {
      return readCommandResult(await call('desktop_open_dashboard', { url }), 'desktop_open_dashboard');
    },
    async recordStartupOutcome(reason, elapsedMs, status) {
      await call('desktop_record_startup_outcome', { reason, elapsedMs, status });
    },
    async revealDiagnosticLog() {
      return readOkMessage(await call('desktop_reveal_diagnostic_log'), 'desktop_reveal_diagnostic_log');
    },
    async runDiagnostics() {
      return readOkMessage(await call('desktop_run_diagnostics'), 'desktop_run_diagnostics');
    },
    async getSettingsOverview(accept) {
      const reply = await call('desktop_get_settings_overview');
      if (!accept(reply)) throw new Error(SETTINGS_OVERVIEW_INVALID);
      return reply;
    },
    async updatePreferences(preferences) {
      return readOkMessage(await call('desktop_update_preferences', { preferences }), 'desktop_update_preferences');
    },
    testNotification: () => notificationAction('desktop_test_notification'),
    requestNotificationPermission: () => notificationAction('desktop_request_notification_permission'),
    openNotificationSettings: () => notificationAction('desktop_open_notification_settings'),
    getUpdateSession: async () => (await call('desktop_get_update_session')) as UpdateSessionState,
    beginVisibleCoreUpdate: () => nothing('desktop_begin_visible_core_update'),
    submitUpdateProof: (password, totpCode) => nothing('desktop_submit_update_proof', { password, totpCode }),
    abandonVisibleUpdate: async () => (await call('desktop_abandon_visible_update')) as UpdateSessionState,
    dismissUpdateSession: async () => (await call('desktop_dismiss_update_session')) as UpdateSessionState,
    getSelfUpdate: async () => (await call('desktop_get_self_update')) as DesktopUpdateStatus,
    applySelfUpdate: () => nothing('desktop_apply_self_update'),
    dismissSelfUpdate: async () => (await call('desktop_dismiss_self_update')) as DesktopUpdateStatus,
    checkSelfUpdate: async () => (await call('desktop_check_self_update')) as DesktopUpdateStatus,
    discoverCoreUpdate: async () => (await call('desktop_discover_core_update')) as CoreUpdateStatus,
    openDesktopReleaseNotes: () => nothing('desktop_open_desktop_release_notes'),
    openCoreReleaseNotes: () => nothing('desktop_open_core_release_notes'),
    openIssuePage: () => nothing('desktop_open_issue_page'),
    getShellView: async () => normalizeShellView(await call('desktop_get_shell_view')),
    setShellView: (view) => nothing('desktop_set_shell_view', { view }),
  };
}
