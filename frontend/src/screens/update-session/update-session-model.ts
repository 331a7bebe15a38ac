// What the update-session screen shows of the session the native side last told (taken without
// validation), the texts that follow from it, and the five ways out it offers.

import { ChangeSource } from '../../base/change-source';
import type { DesktopApi } from '../../bridge/desktop-api';
import { downloadPageErrorText, mapErrorText } from '../../bridge/errors';
import type { UpdateSessionFollower } from '../../bridge/followers';
import { isRecord, type CommandResult, type DesktopPreferences, type UpdateSessionState } from '../../bridge/types';
import type { NoticeRecord, SnapshotState } from '../../snapshot/store';
import { READY_WAIT_ATTEMPTS, READY_WAIT_INTERVAL_MS, waitForDashboardUrl } from '../../startup/watchers';
import { clampPercent } from '../../ui/format';

export const NOT_READY_TO_OPEN = 'Orvel Tavren is not ready to open yet. Try Open dashboard again in a moment.';
export const OPEN_FAILED_FALLBACK = 'This window could not open Orvel Tavren.';
export const RETRY_FAILED_FALLBACK = 'Desktop could not start another Core update.';
export const PROOF_REFUSED = 'That approval proof could not be accepted.';
export const SAVE_FAILED = 'That change was not saved. Try again.';
/** From the start of a timed phase, the way out of "preparing" and "awaiting_proof". */
export const WAY_OUT_AFTER_MS = 20_000;
export const CLOCK_TICK_MS = 250;
export const TOTP_MAX_DIGITS = 8;

// ---------------------------------------------------------------------------------------------
// The texts of a session.

export type ProofMethod = 'password' | 'totp';

/** The session's conditions and texts, worked out from the record alone. */
export interface SessionView {
  phase: string;
  failed: boolean;
  succeeded: boolean;
  busy: boolean;
  proofMethod: ProofMethod | null;
  awaitingProof: boolean;
  timed: boolean;
  desktopReleaseRequired: boolean;
  earlyAccessOffered: boolean;
  productName: string;
  title: string;
  detail: string;
  versionLine: string | null;
  phaseLabel: string;
  percent: number;
  rawPercent: unknown;
  figure: string;
  error: string | null;
}

const text = (value: unknown): string => (typeof value === 'string' ? value : '');
const optionalText = (value: unknown): string | null => (typeof value === 'string' && value !== '' ? value : null);

const PHASE_LABELS: Record<string, string> = {
  preparing: 'Checking',
  awaiting_proof: 'Waiting for approval',
  updating: 'Installing',
  succeeded: 'Finished',
  failed: 'Not finished',
};

function proofMethodOf(value: unknown): ProofMethod | null {
  return value === 'password' || value === 'totp' ? value : null;
}

export function sessionView(session: UpdateSessionState): SessionView {
  const record: Record<string, unknown> = isRecord(session) ? session : {};
  const phase = text(record.phase);
  const failed = phase === 'failed';
  const succeeded = phase === 'succeeded';
  const busy = phase === 'preparing' || phase === 'updating';
  const proofMethod = proofMethodOf(record.proofMethod);
  const awaitingProof = phase === 'awaiting_proof' && proofMethod !== null;
  const desktopReleaseRequired = record.action === 'open_desktop_release';
  const productName = record.product === 'desktop' ? 'Desktop' : 'Tavren CLI';
  const ownTitle = text(record.title).trim();
  const percent = clampPercent(typeof record.percent === 'number' ? record.percent : 0);

  let title = ownTitle;
  if (failed) title = "The update didn't finish";
  else if (title === '' && desktopReleaseRequired) title = 'Download a newer Desktop installer';
  else if (title === '' && succeeded) title = `${productName} is up to date`;
  else if (title === '' && phase === 'awaiting_proof') title = 'Orvel Tavren needs your OK to update';
  else if (title === '' && busy) title = `Updating ${productName}`;

  let detail = text(record.detail);
  if (failed) detail = `Your current ${productName} is still running. You can try the update again.`;
  else if (phase === 'awaiting_proof' && detail === '') detail = 'Confirm this update to continue.';

  const current = optionalText(record.currentVersion);
  const latest = optionalText(record.latestVersion);
  let versionLine: string | null = null;
  if (current !== null) {
    versionLine = latest !== null && latest !== current ? `${productName} ${current} → ${latest}` : `${productName} ${current}`;
  }

  return {
    phase,
    failed,
    succeeded,
    busy,
    proofMethod,
    awaitingProof,
    timed: busy || awaitingProof,
    desktopReleaseRequired,
    earlyAccessOffered: ownTitle.toLowerCase().includes('up to date'),
    productName,
    title,
    detail,
    versionLine,
    phaseLabel: PHASE_LABELS[phase] ?? '',
    percent,
    rawPercent: record.percent,
    figure: failed ? 'Stopped' : `${percent}%`,
    error: optionalText(record.error),
  };
}

/** The way out of a running session: at once while updating, after 20 s in the other timed phases. */
export function wayOutOffered(view: SessionView, elapsedMs: number): boolean {
  return view.timed && (view.phase === 'updating' || elapsedMs >= WAY_OUT_AFTER_MS);
}

export function runningFootnote(view: SessionView, elapsedMs: number): string {
  if (view.phase === 'updating') return 'You can open Orvel Tavren now. The new version finishes starting in the background.';
  return elapsedMs < WAY_OUT_AFTER_MS
    ? 'Orvel Tavren reconnects your apps first, then starts the new version.'
    : 'You can open Orvel Tavren while this finishes.';
}

// ---------------------------------------------------------------------------------------------
// The approval proof form.

/** What typing in the code field keeps: the digits 0 to 9, at most the first eight. */
export function codeDigits(value: string): string {
  return value.replace(/[^0-9]/g, '').slice(0, TOTP_MAX_DIGITS);
}

/** Exactly one non-blank text, and the one the method asks for. */
export function isProofValid(method: ProofMethod, password: string, code: string): boolean {
  const hasPassword = password.trim() !== '';
  const hasCode = code.trim() !== '';
  if (hasPassword === hasCode) return false;
  return method === 'password' ? hasPassword : hasCode;
}

/** The arguments of desktop_submit_update_proof: the password untrimmed, or the code. */
export function proofArguments(method: ProofMethod, password: string, code: string): [string | null, string | null] {
  return method === 'password' ? [password, null] : [null, code];
}

/** The form's error for a failed submit: a page error's own message, else the fixed refusal. */
export function proofFailureText(failure: unknown): string {
  return failure instanceof Error ? failure.message : PROOF_REFUSED;
}

// ---------------------------------------------------------------------------------------------
// The early-access offer reads only the preferences of the settings overview.

export function preferencesOfOverview(value: unknown): DesktopPreferences | null {
  if (!isRecord(value) || !isRecord(value.preferences)) return null;
  const p = value.preferences;
  if (
    typeof p.launchAtLogin !== 'boolean' ||
    typeof p.notifications !== 'boolean' ||
    typeof p.hideOnClose !== 'boolean' ||
    (p.updateChannel !== 'stable' && p.updateChannel !== 'beta')
  ) {
    return null;
  }
  return {
    launchAtLogin: p.launchAtLogin,
    notifications: p.notifications,
    hideOnClose: p.hideOnClose,
    updateChannel: p.updateChannel,
  };
}

const hasPreferences = (value: unknown): value is { preferences: DesktopPreferences } =>
  preferencesOfOverview(value) !== null;

// ---------------------------------------------------------------------------------------------
// The screen's model.

export interface UpdateSessionScreenModel {
  readonly session: UpdateSessionState;
  readonly continuing: boolean;
  readonly retrying: boolean;
  readonly openingRelease: boolean;
  readonly revealingLog: boolean;
  /** While any action runs, every button is disabled and the proof form locked. */
  readonly actionsBusy: boolean;
  readonly notice: NoticeRecord | null;
  /** Follows the action flags (the session and notice are followed by the frame). */
  readonly actions: ChangeSource;
  continueToDashboard(): Promise<void>;
  useCurrentVersion(): Promise<void>;
  retryUpdate(): Promise<void>;
  showDiagnosticLog(): Promise<void>;
  openDesktopRelease(): Promise<void>;
  closeNotice(): void;
  submitProof(password: string | null, totpCode: string | null): Promise<void>;
  readPreferences(): Promise<DesktopPreferences | null>;
  savePreferences(preferences: DesktopPreferences): Promise<boolean>;
}

/** What the update-session screen uses of the page. */
export interface UpdateSessionScreenParts {
  api: Pick<
    DesktopApi,
    | 'beginVisibleCoreUpdate'
    | 'abandonVisibleUpdate'
    | 'dismissUpdateSession'
    | 'submitUpdateProof'
    | 'revealDiagnosticLog'
    | 'openDesktopReleaseNotes'
    | 'getSettingsOverview'
    | 'updatePreferences'
  >;
  session: Pick<UpdateSessionFollower, 'value' | 'take'>;
  snapshots: Pick<SnapshotState, 'notice' | 'setNotice' | 'refresh' | 'completeAction'>;
  /** desktop_navigate_to_dashboard, joined per address with the start-up run's own hand-offs. */
  navigate: (url: string) => Promise<CommandResult>;
  readyWait?: { intervalMs: number; attempts: number };
}

type Flag = 'continuing' | 'retrying' | 'openingRelease' | 'revealingLog';

class ActionFlags extends ChangeSource {
  private readonly set = new Set<Flag>();
  has(flag: Flag): boolean {
    return this.set.has(flag);
  }
  get any(): boolean {
    return this.set.size > 0;
  }
  /** Runs the action under its flag; ignored while a blocking flag is set. */
  async run(flag: Flag, blockers: readonly Flag[], action: () => Promise<void>): Promise<void> {
    if (blockers.some((blocker) => this.set.has(blocker))) return;
    this.set.add(flag);
    this.changed();
    try {
      await action();
    } finally {
      this.set.delete(flag);
      this.changed();
    }
  }
}

const SESSION_ACTIONS: readonly Flag[] = ['continuing', 'retrying', 'revealingLog'];

export function updateSessionScreenModel(parts: UpdateSessionScreenParts): UpdateSessionScreenModel {
  const { api, session, snapshots } = parts;
  const flags = new ActionFlags();
  const failure = (message: string) => snapshots.setNotice({ ok: false, message });
  const waitForUrl = () =>
    waitForDashboardUrl(
      () => snapshots.refresh(),
      parts.readyWait?.intervalMs ?? READY_WAIT_INTERVAL_MS,
      parts.readyWait?.attempts ?? READY_WAIT_ATTEMPTS,
    );
  /** Navigates and, once the window is on its way, dismisses the session; whether it went. */
  const navigateThenDismiss = async (url: string) => {
    const result = await snapshots.completeAction(() => parts.navigate(url), {
      refreshAfter: false,
      noticeOnSuccess: false,
    });
    if (!result.ok) return;
    session.take(await api.dismissUpdateSession());
  };

  return {
    get session() {
      return session.value;
    },
    get continuing() {
      return flags.has('continuing');
    },
    get retrying() {
      return flags.has('retrying');
    },
    get openingRelease() {
      return flags.has('openingRelease');
    },
    get revealingLog() {
      return flags.has('revealingLog');
    },
    get actionsBusy() {
      return flags.any;
    },
    get notice() {
      return snapshots.notice;
    },
    actions: flags,
    continueToDashboard: () =>
      flags.run('continuing', SESSION_ACTIONS, async () => {
        snapshots.setNotice(null);
        try {
          const wait = await waitForUrl();
          if (wait.kind === 'missing') {
            failure(NOT_READY_TO_OPEN);
            return;
          }
          await navigateThenDismiss(wait.url);
        } catch (error) {
          failure(mapErrorText(error, OPEN_FAILED_FALLBACK));
        }
      }),
    useCurrentVersion: () =>
      flags.run('continuing', SESSION_ACTIONS, async () => {
        snapshots.setNotice(null);
        try {
          session.take(await api.abandonVisibleUpdate());
          const wait = await waitForUrl();
          if (wait.kind === 'missing') return;
          await navigateThenDismiss(wait.url);
        } catch (error) {
          failure(mapErrorText(error, OPEN_FAILED_FALLBACK));
        }
      }),
    retryUpdate: () =>
      flags.run('retrying', SESSION_ACTIONS, async () => {
        snapshots.setNotice(null);
        try {
          await api.beginVisibleCoreUpdate();
        } catch (error) {
          failure(mapErrorText(error, RETRY_FAILED_FALLBACK));
        }
      }),
    showDiagnosticLog: () =>
      flags.run('revealingLog', SESSION_ACTIONS, async () => {
        await snapshots.completeAction(() => api.revealDiagnosticLog(), { refreshAfter: false });
      }),
    openDesktopRelease: () =>
      flags.run('openingRelease', [...SESSION_ACTIONS, 'openingRelease'], async () => {
        snapshots.setNotice(null);
        try {
          await api.openDesktopReleaseNotes();
        } catch (error) {
          failure(downloadPageErrorText(error));
        }
      }),
    closeNotice: () => snapshots.setNotice(null),
    submitProof: (password, totpCode) => api.submitUpdateProof(password, totpCode),
    readPreferences: async () => {
      try {
        return preferencesOfOverview(await api.getSettingsOverview(hasPreferences));
      } catch {
        return null;
      }
    },
    savePreferences: async (preferences) => {
      try {
        return (await api.updatePreferences(preferences)).ok;
      } catch {
        return false;
      }
    },
  };
}
