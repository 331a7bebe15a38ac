import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import {
  bridgeCalls,
  screenshot,
  settle,
  type OpenOptions,
  useBrowserSession,
} from './support/browser';
import type { Scenario } from './support/fake-bridge';
import { overview } from '../tests/support/overviews';
import type { SettingsOverview } from '../src/screens/settings/overview';

const harness = useBrowserSession();

async function open(view: 'settings' | 'diagnostics', scenario: Scenario, options: OpenOptions = {}): Promise<Page> {
  const opened = await harness.open({
    clock: true,
    scenario: { desktop_get_shell_view: [{ value: view }], ...scenario },
    ...options,
  });
  await settle(opened.page);
  return opened.page;
}

const text = (page: Page, selector: string) => page.locator(selector).innerText();
const texts = (page: Page, selector: string) => page.locator(selector).allInnerTexts();
const colour = (page: Page, selector: string, property: string) =>
  page.locator(selector).first().evaluate((element, name) => getComputedStyle(element).getPropertyValue(name), property);

// A check time ten minutes before the page's clock starts.
const TEN_MINUTES_AGO = '2025-03-14T08:50:00Z';

describe('settings screen', () => {
  for (const colorScheme of ['light', 'dark'] as const) {
    it(`shows versions, updates, preferences and help with their exact texts (${colorScheme})`, async () => {
      const shown = overview({
        coreKind: 'override',
        coreChannelFollowsPreference: false,
        coreUpdate: { ...overview().coreUpdate, latestVersion: '3.0.200', lastCheckedAt: TEN_MINUTES_AGO },
        desktopUpdate: { ...overview().desktopUpdate, checkedAt: TEN_MINUTES_AGO },
      });
      const page = await open('settings', { desktop_get_settings_overview: [{ value: shown }] }, { colorScheme });
      expect(await text(page, '.shell-page-header h1')).toBe('Settings');
      expect(await text(page, '.shell-page-header p')).toBe('Versions, updates, and how this window behaves.');
      expect(await text(page, '.shell-back-button')).toBe('← Back');
      expect(await texts(page, '.shell-settings-group > h2')).toEqual(['Updates', 'General', 'Help']);
      expect(await texts(page, '.update-row-copy')).toEqual([
        'Desktop app\nVersion 3.0.96\nLast checked 10 minutes ago',
        'Tavren CLI\nVersion 3.0.193 · Developer override\nLatest version 3.0.200 · Last checked 10 minutes ago',
      ]);
      expect(await texts(page, '.update-state')).toEqual(["You're on the latest version", 'Update ready']);
      expect(await page.locator('.update-state.ok svg').count()).toBe(1);
      expect(await texts(page, '.update-row-actions button')).toEqual(["What's new", 'Install update']);
      expect(await text(page, '.setting-row:has(select) small')).toBe(
        'Applies to this app. Your Tavren CLI is installed separately and updates itself.',
      );
      expect(await texts(page, 'label.setting-row strong')).toEqual([
        'Start when you sign in',
        'Notifications',
        'Keep running when the window closes',
      ]);
      expect(await text(page, '.shell-settings-note p:first-child')).toBe(
        'OS permission: allowed. Your notification preference is separate from system permission.',
      );
      expect(await texts(page, '.shell-settings-note button')).toEqual([
        'Open system notification settings',
        'Send test notification',
      ]);
      expect(await texts(page, '.shell-help-actions button')).toEqual([
        'Open diagnostics',
        'Show logs folder',
        'Report an issue',
      ]);
      const dark = colorScheme === 'dark';
      expect(await colour(page, '.onboarding-card', 'background-color')).toBe(
        dark ? 'rgba(34, 35, 56, 0.96)' : 'rgba(255, 255, 255, 0.94)',
      );
      expect(await colour(page, '.update-state.ok', 'color')).toBe(dark ? 'rgb(105, 227, 147)' : 'rgb(22, 134, 71)');
      expect(await colour(page, '.update-state.action', 'background-color')).toBe(
        dark ? 'rgb(71, 53, 26)' : 'rgb(255, 245, 223)',
      );
      expect(await colour(page, 'input[name=launchAtLogin]', 'width')).toBe('40px');
      await screenshot(page, `settings-${colorScheme}`);
    });
  }

  it('round-trips a preference: the switch moves, all four fields go out, the page reads them back', async () => {
    const saved: SettingsOverview = overview({
      preferences: { ...overview().preferences, launchAtLogin: true },
    });
    const page = await open('settings', {
      desktop_get_settings_overview: [{ value: overview() }, { value: saved }],
      desktop_update_preferences: [{ value: { ok: true, message: 'Desktop preferences saved locally.' }, delayMs: 500 }],
    });
    const toggle = page.locator('input[name=launchAtLogin]');
    expect(await toggle.isChecked()).toBe(false);
    await toggle.click();
    expect(await toggle.isChecked()).toBe(true);
    expect(await page.locator('input[name=hideOnClose]').isDisabled()).toBe(true);
    await page.clock.runFor(600);
    expect(await bridgeCalls(page, 'desktop_update_preferences')).toEqual([
      { preferences: { launchAtLogin: true, notifications: true, hideOnClose: true, updateChannel: 'stable' } },
    ]);
    await expect.poll(() => text(page, '.shell-feedback')).toBe('Desktop preferences saved locally.');
    expect(await toggle.isChecked()).toBe(true);
    expect(await page.locator('input[name=hideOnClose]').isDisabled()).toBe(false);
    expect((await bridgeCalls(page, 'desktop_get_settings_overview')).length).toBe(2);

    await page.selectOption('select[aria-label="Update frequency"]', 'beta');
    await settle(page);
    expect((await bridgeCalls(page, 'desktop_update_preferences')).at(-1)).toEqual({
      preferences: { launchAtLogin: true, notifications: true, hideOnClose: true, updateChannel: 'beta' },
    });
  });

  it('moves a switch back when the save is refused', async () => {
    const page = await open('settings', {
      desktop_get_settings_overview: [{ value: overview() }],
      desktop_update_preferences: [{ value: { ok: false, message: 'Unsupported update channel.' } }],
    });
    await page.locator('input[name=notifications]').click();
    await settle(page);
    expect(await page.locator('input[name=notifications]').isChecked()).toBe(true);
    expect(await text(page, '.shell-feedback')).toBe('Unsupported update channel.');
  });

  it('shows the loading card, then the error card, and reloads on focus and on "Try again"', async () => {
    const page = await open('settings', {
      desktop_get_settings_overview: [
        { value: overview(), delayMs: 1000 },
        { value: { ...overview(), policyObservation: { ...overview().policyObservation, sampleAgeSeconds: 1.5 } } },
        { value: overview() },
      ],
    });
    expect(await text(page, '.onboarding-card h1')).toBe('Settings');
    expect(await text(page, '.onboarding-card p')).toBe('Loading…');
    await page.clock.runFor(1100);
    expect(await text(page, '.shell-page-header h1')).toBe('Settings');
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await settle(page);
    expect(await text(page, '.onboarding-card h1')).toBe('Settings are not available right now');
    expect(await text(page, '.onboarding-card p')).toBe(
      'Orvel Tavren Desktop could not read its settings. Try again in a moment.',
    );
    expect(await texts(page, '.shell-page-actions button')).toEqual(['Back', 'Try again']);
    await page.getByRole('button', { name: 'Try again' }).click();
    await settle(page);
    expect(await text(page, '.shell-page-header h1')).toBe('Settings');
  });

  it('runs the notification widget: the test reply shows, notifications off disables it', async () => {
    const off = overview({ preferences: { ...overview().preferences, notifications: false }, notificationPermission: 'not_requested' });
    const page = await open('settings', {
      desktop_get_settings_overview: [{ value: overview() }, { value: off }],
      desktop_test_notification: [{ value: { ok: true, message: 'A test notification was requested.' } }],
    });
    await page.getByRole('button', { name: 'Send test notification' }).click();
    await settle(page);
    expect(await text(page, '.shell-settings-note [role=status]')).toBe('A test notification was requested.');
    expect(await text(page, '.shell-settings-note p:first-child')).toBe(
      'OS permission: not requested. Request permission to receive notifications.',
    );
    expect(await page.getByRole('button', { name: 'Request notification permission' }).isDisabled()).toBe(true);
    expect(await page.getByRole('button', { name: 'Send test notification' }).isDisabled()).toBe(true);
    expect(await page.getByRole('button', { name: 'Open system notification settings' }).isDisabled()).toBe(false);
  });

  it('offers the notification test once turning notifications on is saved, not while the save runs', async () => {
    const off = overview({ preferences: { ...overview().preferences, notifications: false } });
    const page = await open('settings', {
      desktop_get_settings_overview: [{ value: off }, { value: overview() }],
      desktop_update_preferences: [{ value: { ok: true, message: 'Desktop preferences saved locally.' }, delayMs: 500 }],
    });
    const test = page.getByRole('button', { name: 'Send test notification' });
    expect(await test.isDisabled()).toBe(true);
    await page.locator('input[name=notifications]').click();
    await settle(page);
    expect(await page.locator('input[name=notifications]').isChecked()).toBe(true);
    expect(await test.isDisabled()).toBe(true);
    await page.clock.runFor(600);
    await expect.poll(() => text(page, '.shell-feedback')).toBe('Desktop preferences saved locally.');
    expect(await test.isDisabled()).toBe(false);
  });

  it('checks for updates and sums the result up, then opens diagnostics', async () => {
    const page = await open('settings', {
      desktop_get_settings_overview: [{ value: overview() }],
      desktop_check_self_update: [{ value: overview().desktopUpdate, delayMs: 300 }],
      desktop_discover_core_update: [{ value: { ...overview().coreUpdate, status: 'packaged', message: 'Ships with Desktop.' } }],
    });
    await page.getByRole('button', { name: 'Check for updates now' }).click();
    expect(await text(page, '.shell-feedback')).toBe('Checking for updates…');
    expect(await page.locator('.shell-check-row svg.spin').count()).toBe(1);
    await page.clock.runFor(400);
    await expect.poll(() => text(page, '.shell-feedback')).toBe(
      'Tavren CLI ships with Desktop. Download a newer Desktop installer.',
    );
    await page.getByRole('button', { name: 'Open diagnostics' }).click();
    expect((await bridgeCalls(page, 'desktop_set_shell_view')).at(-1)).toEqual({ view: 'diagnostics' });
    expect(await text(page, '.shell-page-header h1')).toBe('Diagnostics');
  });
});

describe('diagnostics screen', () => {
  for (const colorScheme of ['light', 'dark'] as const) {
    for (const ok of [true, false]) {
      it(`runs the checks and shows the ${ok ? 'healthy' : 'failed'} verdict (${colorScheme})`, async () => {
        const message = ok
          ? 'Privacy-safe local diagnostics completed. No diagnostic payload was exposed to the WebView or uploaded.'
          : 'Core did not return a valid diagnostic result. Try again and use support code core_doctor_failed.';
        const page = await open(
          'diagnostics',
          {
            desktop_get_settings_overview: [{ value: overview() }],
            desktop_run_diagnostics: [{ value: { ok, message }, delayMs: 500 }],
          },
          { colorScheme },
        );
        expect(await text(page, '.shell-page-header h1')).toBe('Diagnostics');
        expect(await text(page, '.shell-page-header p')).toBe(
          'Run the built-in checks to see if everything on this computer is healthy.',
        );
        expect(await text(page, '.shell-back-button')).toBe('← Back to settings');
        expect(await texts(page, '.shell-help-actions button')).toEqual([
          'Check for updates now',
          'Show logs folder',
          'Copy diagnostics summary',
          'Report an issue',
        ]);
        expect(await text(page, '.shell-privacy-note')).toBe(
          'The summary only includes version numbers, the update channel, your platform name, and the last support code. Logs stay on this computer and nothing is sent anywhere.',
        );
        await page.getByRole('button', { name: 'Run checks' }).click();
        expect(await text(page, '.shell-doctor-block .primary-button')).toBe('Running checks…');
        expect(await page.locator('.shell-doctor-block .primary-button svg.spin').count()).toBe(1);
        await page.clock.runFor(600);
        await expect.poll(() => text(page, '.shell-doctor-result')).toBe(
          `${ok ? 'Everything looks healthy' : 'Something needs attention'}\n${message}`,
        );
        expect(await page.locator(`.shell-doctor-result.${ok ? 'pass' : 'fail'}`).count()).toBe(1);
        const dark = colorScheme === 'dark';
        const expected = ok
          ? dark ? 'rgb(57, 95, 70)' : 'rgb(191, 228, 202)'
          : dark ? 'rgb(106, 53, 53)' : 'rgb(240, 202, 202)';
        expect(await colour(page, '.shell-doctor-result', 'border-top-color')).toBe(expected);
        await screenshot(page, `diagnostics-${ok ? 'pass' : 'fail'}-${colorScheme}`);
      });
    }
  }

  it('copies the summary to the clipboard and goes back to settings', async () => {
    const page = await open('diagnostics', { desktop_get_settings_overview: [{ value: overview() }] });
    await harness.opened.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: harness.server.origin });
    await page.getByRole('button', { name: 'Copy diagnostics summary' }).click();
    await expect.poll(() => text(page, '.shell-feedback')).toBe(
      'Summary copied. It only contains version and platform facts.',
    );
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    expect(copied.split('\n').slice(0, 3)).toEqual([
      'Orvel Tavren Desktop diagnostics',
      'App version: 3.0.96',
      'App channel: Stable',
    ]);
    await page.getByRole('button', { name: '← Back to settings' }).click();
    expect((await bridgeCalls(page, 'desktop_set_shell_view')).at(-1)).toEqual({ view: 'settings' });
  });
});
