// Structural checks of what the native side sends before the page uses it.

import { hasOwn, isRecord, type DesktopSnapshot } from '../bridge/types';

export const SNAPSHOT_SCHEMA = 'tavren-desktop-snapshot.v1';

const SHORT_TEXT_MAX = 256;
const LONG_TEXT_MAX = 2048;
const TIMESTAMP_MAX = 64;
const COUNT_MAX = 1_000_000_000;
const TIMESTAMP_PATTERN = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2})$/;

const DASHBOARD_URL_MAX = 8192;
const SESSION_TOKEN_MAX = 4096;
const SESSION_TOKEN_PREFIX = __TAVREN_SESSION_TOKEN_PREFIX__;

type Rule = (value: unknown) => boolean;

const shortText: Rule = (value) => typeof value === 'string' && value.length <= SHORT_TEXT_MAX;
const longText: Rule = (value) => typeof value === 'string' && value.length <= LONG_TEXT_MAX;
const timestamp: Rule = (value) =>
  typeof value === 'string' && value.length <= TIMESTAMP_MAX && TIMESTAMP_PATTERN.test(value);
const count: Rule = (value) => typeof value === 'number' && Number.isInteger(value) && value >= 0 && value <= COUNT_MAX;
const boolean: Rule = (value) => typeof value === 'boolean';
const nullOr =
  (rule: Rule): Rule =>
  (value) =>
    value === null || rule(value);
const oneOf = (...words: string[]): Rule => {
  const allowed = new Set(words);
  return (value) => typeof value === 'string' && allowed.has(value);
};
const exactly = (word: string): Rule => (value) => value === word;

interface FieldRule {
  rule: Rule;
  optional?: boolean;
}
type Shape = Record<string, Rule | FieldRule>;

function record(shape: Shape): Rule {
  const fields = Object.entries(shape).map(([key, entry]) =>
    typeof entry === 'function' ? { key, rule: entry, optional: false } : { key, rule: entry.rule, optional: !!entry.optional },
  );
  return (value) => {
    if (!isRecord(value)) return false;
    return fields.every(({ key, rule, optional }) => (hasOwn(value, key) ? rule(value[key]) : optional));
  };
}

const listOf =
  (rule: Rule): Rule =>
  (value) =>
    Array.isArray(value) && value.every(rule);

const optional = (rule: Rule): FieldRule => ({ rule, optional: true });

const protectedApp = record({
  id: shortText,
  name: shortText,
  kind: oneOf('cli', 'editor', 'desktop', 'hosted'),
  detected: boolean,
  protection: oneOf('detected', 'protected', 'needs_repair', 'unsupported', 'not_installed'),
  version: nullOr(shortText),
  lastVerifiedAt: nullOr(timestamp),
  detail: longText,
});

const approvalSummary = record({
  pending: count,
  resolvedToday: count,
  oldestPendingAt: nullOr(timestamp),
});

const approvalRequest = record({
  id: shortText,
  harness: shortText,
  title: longText,
  summary: longText,
  risk: oneOf('low', 'medium', 'high', 'critical'),
  createdAt: timestamp,
  scope: oneOf('request', 'artifact', 'publisher', 'workspace', 'harness', 'global'),
});

const receiptSummary = record({
  total: count,
  blockedToday: count,
  approvedToday: count,
  latestAt: nullOr(timestamp),
});

const receiptItem = record({
  id: shortText,
  decision: oneOf('allowed', 'blocked', 'review', 'observed'),
  harness: shortText,
  title: longText,
  summary: longText,
  createdAt: timestamp,
  verified: boolean,
});

const cloudSummary = record({
  status: oneOf('unknown', 'not_connected', 'connected', 'syncing', 'error'),
  workspaceName: nullOr(shortText),
  lastSyncAt: nullOr(timestamp),
  detail: longText,
  policyBundleVersion: optional(nullOr(shortText)),
  policyBundleHash: optional(nullOr(shortText)),
  policyRolloutState: optional(nullOr(shortText)),
  policySyncError: optional(nullOr(shortText)),
  appliedRevision: optional(nullOr(shortText)),
  policyLastAckAt: optional(nullOr(timestamp)),
});

const desktopPreferences = record({
  launchAtLogin: boolean,
  notifications: boolean,
  hideOnClose: boolean,
  updateChannel: oneOf('stable', 'beta'),
});

const coreUpdateStatus = record({
  status: shortText,
  message: longText,
  currentVersion: nullOr(shortText),
  latestVersion: nullOr(shortText),
  lastCheckedAt: nullOr(timestamp),
  lastUpdatedAt: nullOr(timestamp),
});

const desktopSnapshot = record({
  schema: exactly(SNAPSHOT_SCHEMA),
  status: oneOf('checking', 'setup_required', 'ready', 'attention_required', 'runtime_unavailable', 'incompatible'),
  coreVersion: nullOr(shortText),
  runtimeSource: oneOf('unresolved', 'bundled', 'external', 'adopted_running'),
  message: longText,
  checkedAt: timestamp,
  daemonRunning: boolean,
  protection: oneOf('unknown', 'not_configured', 'partial', 'protected', 'degraded'),
  protectionDetail: longText,
  apps: listOf(protectedApp),
  approvals: approvalSummary,
  pendingApprovals: listOf(approvalRequest),
  receipts: receiptSummary,
  recentReceipts: listOf(receiptItem),
  cloud: cloudSummary,
  preferences: desktopPreferences,
  supportedCoreRange: longText,
  coreUpdate: coreUpdateStatus,
  dashboardSessionUrl: optional(longText),
});

export function isDesktopSnapshot(value: unknown): value is DesktopSnapshot {
  return desktopSnapshot(value);
}

function parseAbsoluteUrl(text: string): URL | undefined {
  try {
    return new URL(text);
  } catch {
    return undefined;
  }
}

function onlyParameter(query: string, name: string): string | undefined {
  const entries = [...new URLSearchParams(query)];
  if (entries.length !== 1) return undefined;
  const [entryName, entryValue] = entries[0]!;
  return entryName === name ? entryValue : undefined;
}

/**
 * A dashboard session URL of the form http://127.0.0.1:<port>/?desktop_embed=1#tavren-token=<token>,
 * judged on the address as the web engine parses it.
 */
export function isDashboardSessionUrl(value: unknown): value is string {
  if (typeof value !== 'string' || value.length < 1 || value.length > DASHBOARD_URL_MAX) return false;
  const url = parseAbsoluteUrl(value);
  if (!url) return false;
  if (url.protocol !== 'http:' || url.hostname !== '127.0.0.1' || url.port === '') return false;
  if (url.username !== '' || url.password !== '' || url.pathname !== '/') return false;
  if (onlyParameter(url.search, 'desktop_embed') !== '1') return false;
  const token = onlyParameter(url.hash.replace(/^#/, ''), 'tavren-token');
  return token !== undefined && token.startsWith(`${SESSION_TOKEN_PREFIX}.`) && token.length <= SESSION_TOKEN_MAX;
}
