// Settings overviews as the native side sends them, for the settings and diagnostics screens.

import type { SettingsOverview } from '../../src/screens/settings/overview';

export function overview(change: Partial<SettingsOverview> = {}): SettingsOverview {
  return {
    appVersion: '3.0.96',
    desktopChannel: 'stable',
    coreVersion: '3.0.193',
    coreKind: 'bundled',
    coreChannel: 'stable',
    coreChannelFollowsPreference: true,
    platform: 'linux',
    architecture: 'x86_64',
    lastSupportCode: null,
    preferences: { launchAtLogin: false, notifications: true, hideOnClose: true, updateChannel: 'stable' },
    policyObservation: {
      contractVersion: 'tavren-desktop-bootstrap.v1',
      sampleAgeSeconds: 12,
      liveStatusSupported: true,
      runtimeState: 'ready',
      protectionState: 'protected',
      cloudState: 'not_connected',
      receivedEvidence: 'reported',
      appliedEvidence: 'unknown',
    },
    notificationPermission: 'granted',
    coreUpdate: {
      status: 'idle',
      message: 'Core alpha updates are checked automatically.',
      currentVersion: '3.0.193',
      latestVersion: null,
      lastCheckedAt: null,
      lastUpdatedAt: null,
    },
    desktopUpdate: {
      phase: 'idle',
      currentVersion: '3.0.96',
      latestVersion: null,
      checkedAt: null,
      message: '',
      dismissed: false,
      percent: null,
    },
    ...change,
  };
}
