import { describe, expect, it, vi } from 'vitest';
import type { CommandResult, DesktopPreferences } from '../../../src/bridge/types';
import {
  CHECKS_DID_NOT_FINISH,
  channelLabel,
  DiagnosticsPage,
  diagnosticsSummary,
  type DiagnosticsApi,
} from '../../../src/screens/diagnostics/diagnostics-model';
import type { SettingsOverview } from '../../../src/screens/settings/overview';
import { NOT_SAVED, SettingsPage, type SettingsApi } from '../../../src/screens/settings/settings-model';
import { deferred, settle } from '../../support/deferred';
import { overview } from '../../support/overviews';

// A native side that keeps the preferences it is given and answers the overview with them.
function nativeSide(start: SettingsOverview = overview()) {
  let stored = start;
  const saved: DesktopPreferences[] = [];
  const api = {
    getSettingsOverview: vi.fn(async (accept: (value: unknown) => boolean) => {
      if (!accept(stored)) throw new Error('Desktop could not read its settings.');
      return structuredClone(stored);
    }),
    updatePreferences: vi.fn(async (preferences: DesktopPreferences): Promise<CommandResult> => {
      saved.push(preferences);
      stored = { ...stored, preferences };
      return { ok: true, message: 'Desktop preferences saved locally.' };
    }),
    checkSelfUpdate: vi.fn(async () => stored.desktopUpdate),
    discoverCoreUpdate: vi.fn(async () => stored.coreUpdate),
    applySelfUpdate: vi.fn(async () => undefined),
    beginVisibleCoreUpdate: vi.fn(async () => undefined),
    openDesktopReleaseNotes: vi.fn(async () => undefined),
    openCoreReleaseNotes: vi.fn(async () => undefined),
    revealDiagnosticLog: vi.fn(async () => ({ ok: true, message: 'Revealed.' })),
    openIssuePage: vi.fn(async () => undefined),
    requestNotificationPermission: vi.fn(async () => ({ ok: true, message: 'allowed' })),
    openNotificationSettings: vi.fn(async () => ({ ok: false, message: 'Open your settings.' })),
    // As the Desktop does: the test reads the stored preference.
    testNotification: vi.fn(async () =>
      stored.preferences.notifications
        ? { ok: true, message: 'A test notification was requested.' }
        : { ok: false, message: 'Turn on notifications before sending a test.' },
    ),
    runDiagnostics: vi.fn(async () => ({ ok: true, message: 'Privacy-safe local diagnostics completed.' })),
  };
  return {
    api: api as unknown as SettingsApi & DiagnosticsApi & typeof api,
    saved,
    replace: (next: SettingsOverview) => (stored = next),
  };
}

describe('settings page', () => {
  it('round-trips a preference: shown at once, sent with all four fields, read back', async () => {
    const native = nativeSide();
    const page = new SettingsPage(native.api);
    await page.load();
    page.setToggle('launchAtLogin', true);
    expect(page.overview?.preferences.launchAtLogin).toBe(true);
    expect(page.saving).toBe(true);
    await settle();
    expect(native.saved).toEqual([
      { launchAtLogin: true, notifications: true, hideOnClose: true, updateChannel: 'stable' },
    ]);
    expect(page.saving).toBe(false);
    expect(page.feedback).toBe('Desktop preferences saved locally.');
    expect(native.api.getSettingsOverview).toHaveBeenCalledTimes(2);

    page.setChannel('beta');
    await settle();
    expect(native.saved.at(-1)?.updateChannel).toBe('beta');
    page.setChannel('alpha');
    page.setToggle('unknownSwitch', true);
    await settle();
    expect(native.saved).toHaveLength(2);
  });

  it('puts the old value back when the save is refused or fails', async () => {
    const native = nativeSide();
    const page = new SettingsPage(native.api);
    page.setToggle('hideOnClose', false);
    expect(native.api.updatePreferences).not.toHaveBeenCalled(); // nothing before the overview
    await page.load();
    native.api.updatePreferences.mockResolvedValueOnce({ ok: false, message: 'Unsupported update channel.' });
    page.setToggle('hideOnClose', false);
    await settle();
    expect(page.overview?.preferences.hideOnClose).toBe(true);
    expect(page.feedback).toBe('Unsupported update channel.');
    native.api.updatePreferences.mockResolvedValueOnce({ ok: false, message: '' });
    page.setToggle('hideOnClose', false);
    await settle();
    expect(page.feedback).toBe(NOT_SAVED);
    native.api.updatePreferences.mockRejectedValueOnce(new Error('gone'));
    page.setToggle('hideOnClose', false);
    await settle();
    expect(page.overview?.preferences.hideOnClose).toBe(true);
    expect(page.feedback).toBe(NOT_SAVED);
  });

  it('turns into the error card on a failed reload and back on the next good one', async () => {
    const native = nativeSide();
    const page = new SettingsPage(native.api);
    await page.load();
    native.replace({ ...overview(), policyObservation: { ...overview().policyObservation!, sampleAgeSeconds: 1.5 } });
    await page.load();
    expect(page.loadFailed).toBe(true);
    native.replace(overview());
    await page.load();
    expect(page.loadFailed).toBe(false);
  });

  it('checks both updates at once and sums them up after the reload', async () => {
    const native = nativeSide(overview({ coreUpdate: { ...overview().coreUpdate, latestVersion: '3.0.200' } }));
    const desktop = deferred<never>();
    native.api.checkSelfUpdate.mockReturnValueOnce(desktop.promise);
    const page = new SettingsPage(native.api);
    const check = page.checkForUpdates();
    expect(page.feedback).toBe('Checking for updates…');
    expect(native.api.discoverCoreUpdate).toHaveBeenCalled();
    void page.checkForUpdates(); // ignored while checking
    desktop.reject(new Error('no feed'));
    await check;
    expect(native.api.checkSelfUpdate).toHaveBeenCalledTimes(1);
    expect(page.feedback).toBe('The check did not finish. Try again.');
    await page.checkForUpdates();
    expect(page.feedback).toBe('An update is ready.');
  });

  it('runs one notification action at a time, shows its message and reloads', async () => {
    const native = nativeSide();
    const page = new SettingsPage(native.api);
    await page.load();
    const reply = deferred<CommandResult>();
    native.api.testNotification.mockReturnValueOnce(reply.promise);
    const run = page.runNotificationAction('test');
    void page.runNotificationAction('open');
    expect(native.api.openNotificationSettings).not.toHaveBeenCalled();
    reply.resolve({ ok: false, message: 'Turn on notifications before sending a test.' });
    await run;
    expect(page.notificationMessage).toBe('Turn on notifications before sending a test.');
    expect(native.api.getSettingsOverview).toHaveBeenCalledTimes(2);
    native.api.requestNotificationPermission.mockRejectedValueOnce(new Error('gone'));
    await page.runNotificationAction('request');
    expect(page.notificationMessage).toBe(
      'The notification action did not finish. Check system settings or open the inbox from the tray.',
    );
  });

  // Turning notifications on and sending a test at once: the Desktop reads the preference the save
  // has not stored yet and refuses the test.
  it('offers the notification test only once the Desktop has stored notifications on', async () => {
    const native = nativeSide(overview({ preferences: { ...overview().preferences, notifications: false } }));
    const page = new SettingsPage(native.api);
    await page.load();
    expect(page.notificationsOn).toBe(false);

    const reply = deferred<void>();
    const store = native.api.updatePreferences.getMockImplementation()!;
    native.api.updatePreferences.mockImplementationOnce(async (preferences) => {
      await reply.promise;
      return store(preferences);
    });
    page.setToggle('notifications', true);
    expect(page.overview?.preferences.notifications).toBe(true); // the switch moves at once
    expect(page.notificationsOn).toBe(false);
    const test = page.runNotificationAction('test');
    await settle();
    expect(native.api.testNotification).not.toHaveBeenCalled();
    reply.resolve();
    await test;
    expect(native.api.testNotification).toHaveBeenCalledTimes(1);
    expect(page.notificationMessage).toBe('A test notification was requested.');
    expect(page.notificationsOn).toBe(true);

    // A refused save leaves them off; turning them off withdraws the test at once.
    native.replace(overview({ preferences: { ...overview().preferences, notifications: false } }));
    await page.load();
    native.api.updatePreferences.mockResolvedValueOnce({ ok: false, message: 'Could not save Desktop preferences: disk full' });
    page.setToggle('notifications', true);
    await settle();
    expect(page.notificationsOn).toBe(false);
    native.replace(overview());
    await page.load();
    expect(page.notificationsOn).toBe(true);
    native.api.updatePreferences.mockReturnValueOnce(new Promise(() => undefined));
    page.setToggle('notifications', false);
    expect(page.notificationsOn).toBe(false);
  });

  it('gives fixed texts for failed row actions and the download page', async () => {
    const native = nativeSide();
    const page = new SettingsPage(native.api);
    native.api.applySelfUpdate.mockRejectedValueOnce('x');
    await page.restartToFinish();
    expect(page.feedback).toBe('The restart did not start. Try again.');
    native.api.beginVisibleCoreUpdate.mockRejectedValueOnce('x');
    await page.installCoreUpdate();
    expect(page.feedback).toBe('The Core update did not start. Try again.');
    native.api.openDesktopReleaseNotes.mockRejectedValueOnce(
      'The operating system could not start the default browser.',
    );
    await page.openDesktopReleaseNotes();
    expect(page.feedback).toBe(
      'Your browser could not be opened. Check your default browser in system settings, then try again.',
    );
  });
});

describe('show logs folder on the settings and diagnostics pages', () => {
  const pages = {
    settings: (api: ReturnType<typeof nativeSide>['api']) => new SettingsPage(api),
    diagnostics: (api: ReturnType<typeof nativeSide>['api']) => new DiagnosticsPage(api, async () => undefined),
  };
  const refused = {
    ok: false,
    message:
      'No file manager answered. The local log\'s path is /home/u/.local/share/org.orvel.tavren.desktop/logs/desktop-startup.jsonl.',
  };
  const cases: [string, () => Promise<CommandResult>, string][] = [
    ['opened: nothing to say', async () => ({ ok: true, message: 'Revealed.' }), ''],
    ['refused: the reply, with the log path', async () => refused, refused.message],
    ['refused without a text', async () => ({ ok: false, message: ' ' }), 'The logs folder did not open.'],
    ['the call failed', async () => Promise.reject(new Error('x')), 'The logs folder did not open.'],
  ];
  for (const [name, make] of Object.entries(pages)) {
    it.each(cases)(`${name}: %s`, async (_case, reply, feedback) => {
      const native = nativeSide();
      native.api.revealDiagnosticLog.mockImplementationOnce(reply);
      const page = make(native.api);
      const opening = page.showLogsFolder();
      expect(page.openingLogs).toBe(true);
      await opening;
      expect(page.openingLogs).toBe(false);
      expect(page.feedback).toBe(feedback);
    });
  }
});

describe('diagnostics page', () => {
  it('summarises the overview for support, line by line', () => {
    expect(diagnosticsSummary(overview({ lastSupportCode: 'core_doctor_failed' })).split('\n')).toEqual([
      'Orvel Tavren Desktop diagnostics',
      'App version: 3.0.96',
      'App channel: Stable',
      'Tavren CLI version: 3.0.193',
      'Tavren CLI kind: Built in',
      'Tavren CLI channel: Stable',
      'Platform: linux x86_64',
      'Latest known app version: Not available',
      'Latest known Tavren CLI version: Not available',
      'Last app update check: Not available',
      'Last Tavren CLI update check: Not available',
      'Support code: core_doctor_failed',
      'Core observation contract: tavren-desktop-bootstrap.v1',
      'Core observation age: 12 seconds',
      'Live status contract: supported',
      'Runtime state in sample: ready',
      'Local protection in sample: protected',
      'Cloud state in sample: not_connected',
      'Received policy evidence in sample: reported',
      'Applied policy evidence in sample: unknown',
    ]);
    const bare = diagnosticsSummary(
      overview({
        coreVersion: null,
        policyObservation: null,
        coreUpdate: { ...overview().coreUpdate, lastCheckedAt: '2026-12-17T05:00:00Z' },
      }),
    );
    expect(bare).toContain('Tavren CLI version: Not available');
    expect(bare).toContain('Last Tavren CLI update check: 2026-12-17T05:00:00Z');
    expect(bare.endsWith('Core observation: unavailable')).toBe(true);
    const young = overview({ policyObservation: { ...overview().policyObservation!, sampleAgeSeconds: 1 } });
    expect(diagnosticsSummary(young)).toContain('Core observation age: 1 seconds');
    const unknownAge = overview({ policyObservation: { ...overview().policyObservation!, sampleAgeSeconds: null } });
    expect(diagnosticsSummary(unknownAge)).toContain('Core observation age: unknown');
    expect([channelLabel('stable'), channelLabel('beta'), channelLabel('alpha'), channelLabel('')]).toEqual([
      'Stable',
      'Beta',
      'Beta',
      'Unknown',
    ]);
  });

  it('clears the last result while checks run and words a failed call', async () => {
    const native = nativeSide();
    const page = new DiagnosticsPage(native.api, async () => undefined);
    await page.runChecks();
    expect(page.result).toEqual({ ok: true, message: 'Privacy-safe local diagnostics completed.' });
    const reply = deferred<CommandResult>();
    native.api.runDiagnostics.mockReturnValueOnce(reply.promise);
    const again = page.runChecks();
    expect(page.result).toBeNull();
    expect(page.running).toBe(true);
    reply.reject(new Error('gone'));
    await again;
    expect(page.result).toEqual({ ok: false, message: CHECKS_DID_NOT_FINISH });
  });

  it('copies only with an overview and says whether the copy worked', async () => {
    const native = nativeSide();
    const copied: string[] = [];
    const page = new DiagnosticsPage(native.api, async (text) => {
      copied.push(text);
    });
    await page.copySummary();
    expect(copied).toEqual([]);
    await page.load();
    await page.copySummary();
    expect(copied).toEqual([diagnosticsSummary(overview())]);
    expect(page.feedback).toBe('Summary copied. It only contains version and platform facts.');
    const failing = new DiagnosticsPage(native.api, async () => {
      throw new Error('denied');
    });
    await failing.load();
    await failing.copySummary();
    expect(failing.feedback).toBe('Copying did not work. Try again.');
  });
});
