// The settings overview as the settings and diagnostics screens read it: its validation, and the
// wording both screens share (update rows, Core kind labels, check times, the check summary).

import {
  hasOwn,
  isRecord,
  type CoreUpdateStatus,
  type DesktopPreferences,
  type DesktopUpdateStatus,
} from '../../bridge/types';

export const NOTIFICATION_PERMISSIONS = ['granted', 'denied', 'not_requested', 'unknown', 'unavailable'] as const;
export type NotificationPermission = (typeof NOTIFICATION_PERMISSIONS)[number];

export interface PolicyObservation {
  contractVersion: 'tavren-desktop-bootstrap.v1';
  sampleAgeSeconds: number | null;
  liveStatusSupported: boolean;
  runtimeState: string;
  protectionState: string;
  cloudState: string;
  receivedEvidence: string;
  appliedEvidence: string;
}

export interface SettingsOverview {
  appVersion: string;
  desktopChannel: string;
  coreVersion?: string | null;
  coreKind: string;
  coreChannel: string;
  coreChannelFollowsPreference: boolean;
  platform: string;
  architecture: string;
  lastSupportCode?: string | null;
  preferences: DesktopPreferences;
  policyObservation?: PolicyObservation | null;
  notificationPermission?: NotificationPermission;
  coreUpdate: CoreUpdateStatus;
  desktopUpdate: DesktopUpdateStatus;
}

const RUNTIME_STATES = ['ready', 'attention_required', 'setup_required', 'runtime_unavailable', 'incompatible'];
const PROTECTION_STATES = ['protected', 'partial', 'degraded', 'not_configured', 'unknown'];
const CLOUD_STATES = ['connected', 'not_connected', 'syncing', 'error', 'unknown'];
const EVIDENCE = ['reported', 'unknown'];

const isOneOf = (value: unknown, accepted: readonly string[]) =>
  typeof value === 'string' && accepted.includes(value);
const isOptionalText = (record: Record<string, unknown>, key: string) =>
  !hasOwn(record, key) || record[key] === null || typeof record[key] === 'string';

export function isPolicyObservation(value: unknown): value is PolicyObservation {
  if (!isRecord(value)) return false;
  const age = value.sampleAgeSeconds;
  const ageValid =
    age === null || (typeof age === 'number' && Number.isInteger(age) && age >= 0 && age <= Number.MAX_SAFE_INTEGER);
  return (
    value.contractVersion === 'tavren-desktop-bootstrap.v1' &&
    hasOwn(value, 'sampleAgeSeconds') &&
    ageValid &&
    typeof value.liveStatusSupported === 'boolean' &&
    isOneOf(value.runtimeState, RUNTIME_STATES) &&
    isOneOf(value.protectionState, PROTECTION_STATES) &&
    isOneOf(value.cloudState, CLOUD_STATES) &&
    isOneOf(value.receivedEvidence, EVIDENCE) &&
    isOneOf(value.appliedEvidence, EVIDENCE)
  );
}

export function isSettingsOverview(value: unknown): value is SettingsOverview {
  if (!isRecord(value)) return false;
  const texts = ['appVersion', 'desktopChannel', 'coreKind', 'coreChannel', 'platform', 'architecture'];
  if (!texts.every((key) => typeof value[key] === 'string')) return false;
  if (!isOptionalText(value, 'coreVersion') || !isOptionalText(value, 'lastSupportCode')) return false;
  if (typeof value.coreChannelFollowsPreference !== 'boolean') return false;
  const observation = value.policyObservation;
  if (hasOwn(value, 'policyObservation') && observation !== null && !isPolicyObservation(observation)) return false;
  if (hasOwn(value, 'notificationPermission') && !isOneOf(value.notificationPermission, NOTIFICATION_PERMISSIONS)) {
    return false;
  }
  return ['preferences', 'coreUpdate', 'desktopUpdate'].every((key) => isRecord(value[key]));
}

export function coreKindLabel(kind: string | null | undefined): string {
  switch (kind) {
    case 'bundled':
      return 'Built in';
    case 'managed':
      return 'Managed by this app';
    case 'external':
      return 'Installed separately';
    case 'override':
      return 'Developer override';
    default:
      return 'Not detected yet';
  }
}

/** A latest version counts as different when present, non-empty and not the same text. */
export function versionDiffers(latest: string | null | undefined, current: string | null | undefined): boolean {
  return typeof latest === 'string' && latest !== '' && latest !== current;
}

export type UpdateTone = 'busy' | 'ok' | 'error' | 'action' | 'unknown';

export interface UpdateRowState {
  tone: UpdateTone;
  label: string;
  releaseNotes: boolean;
  releaseNotesLabel?: string;
}

export function desktopRowState(update: DesktopUpdateStatus): UpdateRowState {
  const row = (tone: UpdateTone, label: string, releaseNotes = false): UpdateRowState => ({
    tone,
    label,
    releaseNotes,
  });
  switch (update.phase) {
    case 'checking':
      return row('busy', 'Checking…');
    case 'installing':
      return row('busy', 'Installing the update…');
    case 'ready':
      return row('action', 'Update ready — restart to finish', Boolean(update.latestVersion));
    case 'failed':
      return row('error', 'The last check did not finish. Try again.');
  }
  if (update.checkedAt) return row('ok', "You're on the latest version");
  if (update.message) return row('unknown', update.message);
  return row('unknown', 'Not checked yet');
}

export function coreRowState(update: CoreUpdateStatus, coreVersion: string | null | undefined): UpdateRowState {
  const row = (tone: UpdateTone, label: string, releaseNotes = false, releaseNotesLabel?: string): UpdateRowState =>
    releaseNotesLabel ? { tone, label, releaseNotes, releaseNotesLabel } : { tone, label, releaseNotes };
  const current = coreVersion ? coreVersion : update.currentVersion;
  switch (update.status) {
    case 'managed_externally':
      return row('unknown', 'Updated outside this app');
    case 'packaged':
      return row('unknown', 'Updates with Desktop', true, 'Open download page');
    case 'publishing':
      return row('busy', 'A newer Tavren CLI is still publishing');
    case 'checking':
      return row('busy', 'Checking…');
    case 'failed':
      return row('error', 'The last update did not finish. Try again.');
  }
  if (versionDiffers(update.latestVersion, current)) return row('action', 'Update ready', true);
  const latestSame = typeof update.latestVersion === 'string' && update.latestVersion !== '' && !versionDiffers(update.latestVersion, current);
  if (update.lastCheckedAt || update.status === 'updated' || update.status === 'current' || latestSame) {
    return row('ok', "You're on the latest version");
  }
  return row('unknown', 'Not checked yet');
}

const UNITS: ReadonlyArray<readonly [Intl.RelativeTimeFormatUnit, number]> = [
  ['second', 60],
  ['minute', 60],
  ['hour', 24],
  ['day', 7],
  ['week', 4.345],
  ['month', Infinity],
];

/** "Never", "Unknown", or the check time relative to now in the user's words. */
export function relativeCheckTime(time: string | null | undefined, now: number, locale?: string): string {
  if (!time) return 'Never';
  const instant = Date.parse(time);
  if (!Number.isFinite(instant)) return 'Unknown';
  let amount = Math.round((instant - now) / 1000);
  let unit: Intl.RelativeTimeFormatUnit = 'second';
  for (const [name, limit] of UNITS) {
    unit = name;
    if (Math.abs(amount) < limit) break;
    amount /= limit;
  }
  // Halves upwards, for either sign.
  const whole = Math.floor(amount + 0.5);
  return new Intl.RelativeTimeFormat(locale, { numeric: 'auto' }).format(whole, unit);
}

/** The summary of a manual update check; a missing status is a call that failed. */
export function checkSummary(
  desktop: DesktopUpdateStatus | null,
  core: CoreUpdateStatus | null,
  coreVersion?: string | null,
): string {
  if (!desktop || !core || desktop.phase === 'failed' || core.status === 'failed') {
    return 'The check did not finish. Try again.';
  }
  const current = coreVersion ? coreVersion : core.currentVersion;
  if (desktop.phase === 'ready' || versionDiffers(core.latestVersion, current)) return 'An update is ready.';
  if (desktop.phase === 'checking' || core.status === 'checking') return 'Still checking. Results update in a moment.';
  if (core.status === 'publishing') return 'A newer Tavren CLI is still publishing. Try again in a minute.';
  if (core.status === 'packaged') return 'Tavren CLI ships with Desktop. Download a newer Desktop installer.';
  return "You're up to date.";
}

export function permissionNote(permission: string | undefined): string {
  switch (permission) {
    case 'granted':
      return 'OS permission: allowed. Your notification preference is separate from system permission.';
    case 'denied':
      return "OS permission: blocked. Enable Orvel Tavren in your computer's notification settings.";
    case 'not_requested':
      return 'OS permission: not requested. Request permission to receive notifications.';
    case 'unavailable':
      return 'OS notification support is unavailable in this environment. Open the inbox from the tray.';
    default:
      return 'OS permission is unknown. This system does not expose a reliable permission check. Check system settings and send a test.';
  }
}

/** Where the desktop's own notification settings can be opened from the page. */
export function notificationSettingsOffered(platform: string): boolean {
  return platform === 'windows' || platform === 'macos' || platform === 'linux';
}
