// Records exchanged with the native side, as the page reads them.

export type RuntimeStatus =
  | 'checking'
  | 'setup_required'
  | 'ready'
  | 'attention_required'
  | 'runtime_unavailable'
  | 'incompatible';

export type RuntimeSource = 'unresolved' | 'bundled' | 'external' | 'adopted_running';

export type ProtectionState = 'unknown' | 'not_configured' | 'partial' | 'protected' | 'degraded';

export interface ProtectedApp {
  id: string;
  name: string;
  kind: 'cli' | 'editor' | 'desktop' | 'hosted';
  detected: boolean;
  protection: 'detected' | 'protected' | 'needs_repair' | 'unsupported' | 'not_installed';
  version: string | null;
  lastVerifiedAt: string | null;
  detail: string;
}

export interface ApprovalSummary {
  pending: number;
  resolvedToday: number;
  oldestPendingAt: string | null;
}

export interface ApprovalRequest {
  id: string;
  harness: string;
  title: string;
  summary: string;
  risk: 'low' | 'medium' | 'high' | 'critical';
  createdAt: string;
  scope: 'request' | 'artifact' | 'publisher' | 'workspace' | 'harness' | 'global';
}

export interface ReceiptSummary {
  total: number;
  blockedToday: number;
  approvedToday: number;
  latestAt: string | null;
}

export interface ReceiptItem {
  id: string;
  decision: 'allowed' | 'blocked' | 'review' | 'observed';
  harness: string;
  title: string;
  summary: string;
  createdAt: string;
  verified: boolean;
}

export interface CloudSummary {
  status: 'unknown' | 'not_connected' | 'connected' | 'syncing' | 'error';
  workspaceName: string | null;
  lastSyncAt: string | null;
  detail: string;
  policyBundleVersion?: string | null;
  policyBundleHash?: string | null;
  policyRolloutState?: string | null;
  policySyncError?: string | null;
  appliedRevision?: string | null;
  policyLastAckAt?: string | null;
}

export type UpdateChannel = 'stable' | 'beta';

export interface DesktopPreferences {
  launchAtLogin: boolean;
  notifications: boolean;
  hideOnClose: boolean;
  updateChannel: UpdateChannel;
}

export interface CoreUpdateStatus {
  status: string;
  message: string;
  currentVersion: string | null;
  latestVersion: string | null;
  lastCheckedAt: string | null;
  lastUpdatedAt: string | null;
}

export interface DesktopSnapshot {
  schema: 'tavren-desktop-snapshot.v1';
  status: RuntimeStatus;
  coreVersion: string | null;
  runtimeSource: RuntimeSource;
  message: string;
  checkedAt: string;
  daemonRunning: boolean;
  protection: ProtectionState;
  protectionDetail: string;
  apps: ProtectedApp[];
  approvals: ApprovalSummary;
  pendingApprovals: ApprovalRequest[];
  receipts: ReceiptSummary;
  recentReceipts: ReceiptItem[];
  cloud: CloudSummary;
  preferences: DesktopPreferences;
  supportedCoreRange: string;
  coreUpdate: CoreUpdateStatus;
  dashboardSessionUrl?: string;
}

/** The answer of the commands that act on the user's behalf. */
export interface CommandResult {
  ok: boolean;
  message: string;
  snapshot?: DesktopSnapshot;
}

export type ShellView = 'startup' | 'settings' | 'diagnostics';

export type UpdateSessionPhase = 'idle' | 'preparing' | 'awaiting_proof' | 'updating' | 'succeeded' | 'failed';

export interface UpdateSessionState {
  phase: UpdateSessionPhase;
  channel: 'stable' | 'alpha';
  proofMethod: 'password' | 'totp' | null;
  percent: number;
  title: string;
  detail: string;
  currentVersion: string | null;
  latestVersion: string | null;
  product: 'cli' | 'desktop';
  action: 'open_desktop_release' | null;
  error: string | null;
}

export type DesktopUpdatePhase = 'idle' | 'checking' | 'current' | 'ready' | 'installing' | 'failed';

export interface DesktopUpdateStatus {
  phase: DesktopUpdatePhase;
  currentVersion: string;
  latestVersion: string | null;
  checkedAt: string | null;
  message: string;
  dismissed: boolean;
  percent: number | null;
}

export function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

export function hasOwn(record: Record<string, unknown>, key: string): boolean {
  return Object.prototype.hasOwnProperty.call(record, key);
}
