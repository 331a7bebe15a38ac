// A valid desktop snapshot of a ready Core, as the native side sends it, for tests to change.

import type { DesktopSnapshot } from '../../src/bridge/types';

export const TOKEN_PREFIX = 'tvds';

export function sessionUrl(port = 47831, token = `${TOKEN_PREFIX}.c2Vzc2lvbg.c2lnbmF0dXJl`): string {
  return `http://127.0.0.1:${port}/?desktop_embed=1#tavren-token=${token}`;
}

export function readySnapshot(overrides: Partial<DesktopSnapshot> = {}): DesktopSnapshot {
  return {
    schema: 'tavren-desktop-snapshot.v1',
    status: 'ready',
    coreVersion: '3.2.0-alpha.4',
    runtimeSource: 'bundled',
    message: 'Orvel Tavren is protecting 2 apps.',
    checkedAt: '2025-03-14T09:26:53.589Z',
    daemonRunning: true,
    protection: 'protected',
    protectionDetail: 'Every detected agent has its hooks installed.',
    apps: [
      {
        id: 'copilot',
        name: 'Copilot CLI',
        kind: 'cli',
        detected: true,
        protection: 'protected',
        version: '1.4.2',
        lastVerifiedAt: '2025-03-14T09:20:00Z',
        detail: 'Hooks installed.',
      },
    ],
    approvals: { pending: 1, resolvedToday: 3, oldestPendingAt: '2025-03-14T08:00:00+01:00' },
    pendingApprovals: [
      {
        id: 'apr-1',
        harness: 'copilot',
        title: 'Publish a package',
        summary: 'The agent wants to run npm publish.',
        risk: 'high',
        createdAt: '2025-03-14T08:00:00+01:00',
        scope: 'request',
      },
    ],
    receipts: { total: 42, blockedToday: 1, approvedToday: 5, latestAt: null },
    recentReceipts: [
      {
        id: 'rcp-1',
        decision: 'blocked',
        harness: 'copilot',
        title: 'Blocked a shell command',
        summary: 'rm -rf outside the workspace.',
        createdAt: '2025-03-14T09:00:00.123456-05:30',
        verified: true,
      },
    ],
    cloud: {
      status: 'connected',
      workspaceName: 'Acme',
      lastSyncAt: '2025-03-14T09:00:00Z',
      detail: 'Policy is in sync.',
      policyBundleVersion: '12',
      policyLastAckAt: null,
    },
    preferences: { launchAtLogin: false, notifications: true, hideOnClose: true, updateChannel: 'stable' },
    supportedCoreRange: 'Core 3.x, including alpha, beta, rc, dev, and post releases',
    coreUpdate: {
      status: 'packaged',
      message: 'The Core updates with the Desktop.',
      currentVersion: '3.2.0-alpha.4',
      latestVersion: null,
      lastCheckedAt: null,
      lastUpdatedAt: null,
    },
    dashboardSessionUrl: sessionUrl(),
    ...overrides,
  };
}

/** The same snapshot without a dashboard session. */
export function snapshotWithoutSession(overrides: Partial<DesktopSnapshot> = {}): DesktopSnapshot {
  const snapshot = readySnapshot(overrides);
  delete snapshot.dashboardSessionUrl;
  return snapshot;
}

export function checkingReply(message = 'Orvel Tavren is still starting…'): DesktopSnapshot {
  return snapshotWithoutSession({ status: 'checking', message, coreVersion: null });
}
