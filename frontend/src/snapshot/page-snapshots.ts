// Snapshots the page makes itself. They claim nothing: no Core, no protection, no session.

import type { DesktopSnapshot } from '../bridge/types';
import { SNAPSHOT_SCHEMA } from './validation';

const CHECKING_MESSAGE = 'Checking the local Orvel Tavren runtime.';
const INVALID_REPLY_MESSAGE = 'The local Orvel Tavren runtime did not return a valid Desktop snapshot.';
const PROTECTION_DETAIL = 'Protection state is unavailable. No protected claim is being made.';
const CLOUD_DETAIL = 'Cloud state could not be checked.';
const SUPPORTED_CORE_RANGE = 'Core 3.x, including alpha, beta, rc, dev, and post releases';
const CORE_UPDATE_MESSAGE = 'Core alpha updates are checked automatically.';

/** RFC 3339 in UTC with three fraction digits and a final "Z". */
export function formatTimestamp(epochMs: number): string {
  return new Date(epochMs).toISOString();
}

function pageSnapshot(status: DesktopSnapshot['status'], message: string, checkedAt: number): DesktopSnapshot {
  return {
    schema: SNAPSHOT_SCHEMA,
    status,
    coreVersion: null,
    runtimeSource: 'unresolved',
    message,
    checkedAt: formatTimestamp(checkedAt),
    daemonRunning: false,
    protection: 'unknown',
    protectionDetail: PROTECTION_DETAIL,
    apps: [],
    approvals: { pending: 0, resolvedToday: 0, oldestPendingAt: null },
    pendingApprovals: [],
    receipts: { total: 0, blockedToday: 0, approvedToday: 0, latestAt: null },
    recentReceipts: [],
    cloud: { status: 'unknown', workspaceName: null, lastSyncAt: null, detail: CLOUD_DETAIL },
    preferences: { launchAtLogin: false, notifications: true, hideOnClose: true, updateChannel: 'stable' },
    supportedCoreRange: SUPPORTED_CORE_RANGE,
    coreUpdate: {
      status: 'idle',
      message: CORE_UPDATE_MESSAGE,
      currentVersion: null,
      latestVersion: null,
      lastCheckedAt: null,
      lastUpdatedAt: null,
    },
  };
}

/** The store's first snapshot, made when the page creates the store. */
export function checkingSnapshot(now: number = Date.now()): DesktopSnapshot {
  return pageSnapshot('checking', CHECKING_MESSAGE, now);
}

/** What the page shows after a rejected or invalid snapshot reply. */
export function invalidReplySnapshot(now: number = Date.now()): DesktopSnapshot {
  return pageSnapshot('runtime_unavailable', INVALID_REPLY_MESSAGE, now);
}
