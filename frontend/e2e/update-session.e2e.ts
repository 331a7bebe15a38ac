import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import {
  bridgeCalls,
  emitEvent,
  screenshot,
  settle,
  type OpenOptions,
  useBrowserSession,
} from './support/browser';
import type { Scenario } from './support/fake-bridge';
import { readySnapshot, sessionUrl } from '../tests/support/snapshots';

const harness = useBrowserSession();

const IDLE = {
  phase: 'idle', channel: 'stable', proofMethod: null, percent: 0, title: '', detail: '',
  currentVersion: null, latestVersion: null, product: 'cli', action: null, error: null,
};
const session = (overrides: Record<string, unknown>) => ({ ...IDLE, channel: 'alpha', currentVersion: '3.2.0', ...overrides });

const AWAITING_PASSWORD = session({
  phase: 'awaiting_proof', proofMethod: 'password', percent: 12, title: 'Tavren CLI needs your OK to update',
  detail: 'You turned on update approvals, so Orvel Tavren asks for your approval password before it changes anything.',
});
const FAILED = session({
  phase: 'failed', proofMethod: 'password', percent: 12, title: 'Your current version is still running',
  detail: 'The update did not finish. Your current Tavren CLI stayed active.',
  error: 'The approval prompt expired. Start the update again when you can confirm it.',
});

async function open(current: unknown, scenario: Scenario = {}, options: OpenOptions = {}): Promise<Page> {
  const opened = await harness.open({
    clock: true,
    scenario: {
      desktop_get_update_session: [{ value: current }],
      desktop_get_snapshot: [{ value: readySnapshot() }],
      ...scenario,
    },
    ...options,
  });
  await settle(opened.page);
  await opened.page.locator('.startup-card h1').waitFor();
  return opened.page;
}

const text = (page: Page, selector: string) => page.locator(selector).innerText();
const buttons = (page: Page) => page.locator('.startup-actions button').allInnerTexts();

describe('update session screen', () => {
  for (const colorScheme of ['light', 'dark'] as const) {
    it(`asks for the approval password and sends it once (${colorScheme})`, async () => {
      const page = await open(AWAITING_PASSWORD, {
        desktop_submit_update_proof: [{ error: 'The update is no longer waiting for approval proof.' }, { value: null }],
      }, { colorScheme });
      expect(await text(page, '.startup-card h1')).toBe('Tavren CLI needs your OK to update');
      expect(await text(page, '.update-session-detail')).toBe(AWAITING_PASSWORD.detail);
      expect(await text(page, '.startup-version-line')).toBe('Tavren CLI 3.2.0');
      expect(await text(page, '.startup-progress-labels')).toMatch(/^Waiting for approval\s+12%$/);
      expect(await page.getAttribute('.startup-progress-track', 'aria-valuetext')).toBe('12 percent');
      expect(await page.getAttribute('.startup-progress-track', 'aria-label')).toBe('Update progress');
      expect(await page.locator('.startup-art svg.spin').count()).toBe(0);
      expect(await page.getAttribute('.onboarding-shell', 'role')).toBe('status');
      expect(await text(page, '.update-proof-why')).toBe(
        'You turned on update approvals, so Orvel Tavren asks before it changes anything. This keeps other people and programs from changing it without you.',
      );
      expect(await text(page, '.update-proof-field span')).toBe('Approval password');
      expect(await text(page, '.update-proof-help')).toBe('Enter the approval password you set for updates.');

      const field = page.locator('input[name="password"]');
      expect(await field.getAttribute('type')).toBe('password');
      // Offered to the browser as the password the user already has, not as a new one.
      expect(await field.getAttribute('autocomplete')).toBe('current-password');
      expect(await page.evaluate(() => document.activeElement?.getAttribute('name'))).toBe('password');
      const approve = page.getByRole('button', { name: 'Approve and update' });
      expect(await approve.isDisabled()).toBe(true);
      await field.fill('   ');
      expect(await approve.isDisabled()).toBe(true);
      await field.fill('pw');
      expect(await approve.isDisabled()).toBe(false);
      if (colorScheme === 'light') {
        await screenshot(page, 'update-session-awaiting-proof-light');
      } else {
        await screenshot(page, 'update-session-awaiting-proof-dark');
      }
      await field.press('Enter');
      await settle(page);
      await expect.poll(() => page.locator('.update-proof-error').innerText()).toBe('That approval proof could not be accepted.');
      expect(await page.locator('.update-proof-error').getAttribute('role')).toBe('alert');
      expect(await field.inputValue()).toBe('pw');
      await approve.click();
      await settle(page);
      await expect.poll(() => field.inputValue()).toBe('');
      expect(await bridgeCalls(page, 'desktop_submit_update_proof')).toEqual([
        { password: 'pw', totpCode: null },
        { password: 'pw', totpCode: null },
      ]);
      expect(await page.locator('.update-proof-error').count()).toBe(0);

      // No way out before 20 s of the prompt; then "Use current version".
      expect(await buttons(page)).toEqual([]);
      expect(await text(page, '.startup-footnote')).toBe('Orvel Tavren reconnects your apps first, then starts the new version.');
      await page.clock.runFor(19_500);
      expect(await text(page, '.startup-elapsed')).toBe('0:19 elapsed');
      expect(await buttons(page)).toEqual([]);
      await page.clock.runFor(600);
      await expect.poll(() => buttons(page)).toEqual(['Use current version']);
      expect(await text(page, '.startup-footnote')).toBe('You can open Orvel Tavren while this finishes.');
    });
  }

  it('takes digits only for an authenticator code', async () => {
    const page = await open(session({ phase: 'awaiting_proof', proofMethod: 'totp', percent: 12, detail: '' }), {
      desktop_submit_update_proof: [{ value: null }],
    });
    expect(await text(page, '.update-session-detail')).toBe('Confirm this update to continue.');
    expect(await text(page, '.update-proof-field span')).toBe('Authenticator code');
    expect(await text(page, '.update-proof-help')).toBe(
      'Enter the current code from your authenticator app. Orvel Tavren uses it right away.',
    );
    const field = page.locator('input[name="totp"]');
    expect(await field.getAttribute('inputmode')).toBe('numeric');
    expect(await field.getAttribute('autocomplete')).toBe('one-time-code');
    expect(await field.getAttribute('spellcheck')).toBe('false');
    expect(await page.locator('input[type="password"]').count()).toBe(0);
    await field.focus();
    await page.keyboard.insertText('12-34 56 789');
    await expect.poll(() => field.inputValue()).toBe('12345678');
    await page.getByRole('button', { name: 'Approve and update' }).click();
    await settle(page);
    expect(await bridgeCalls(page, 'desktop_submit_update_proof')).toEqual([{ password: null, totpCode: '12345678' }]);
  });

  it('shows a prompt without a method with no form, no clock and no way out', async () => {
    const page = await open(session({ phase: 'awaiting_proof', proofMethod: null, percent: 12, title: '' }));
    expect(await text(page, '.startup-card h1')).toBe('Orvel Tavren needs your OK to update');
    expect(await page.locator('.update-proof-form').count()).toBe(0);
    await page.clock.runFor(30_000);
    expect(await text(page, '.startup-elapsed')).toBe('0:00 elapsed');
    expect(await buttons(page)).toEqual([]);
  });

  it('while preparing offers "Use current version" after 20 s, which abandons and opens the dashboard', async () => {
    const page = await open(session({ phase: 'preparing', percent: 6, title: 'Updating Tavren CLI', detail: 'Getting the update ready and checking whether it needs your approval.' }), {
      desktop_abandon_visible_update: [{ value: { ...FAILED, error: 'You chose to keep using the current version. Try the update again when you want it.' } }],
      desktop_navigate_to_dashboard: [{ value: { ok: true, message: 'Opened Orvel Tavren.' } }],
      desktop_dismiss_update_session: [{ value: IDLE }],
    });
    expect(await page.getAttribute('.onboarding-shell', 'aria-busy')).toBe('true');
    expect(await page.locator('.startup-art svg.spin').count()).toBe(1);
    expect(await text(page, '.startup-progress-labels')).toMatch(/^Checking\s+6%$/);
    await page.clock.runFor(19_000);
    expect(await buttons(page)).toEqual([]);
    // A new phase starts the 20 s again.
    await emitEvent(page, 'desktop-update-session', session({ phase: 'preparing', percent: 8, title: 'Updating Tavren CLI' }));
    await emitEvent(page, 'desktop-update-session', AWAITING_PASSWORD);
    await page.clock.runFor(19_000);
    expect(await buttons(page)).toEqual([]);
    await page.clock.runFor(1_500);
    await page.getByRole('button', { name: 'Use current version' }).click();
    await settle(page);
    await expect.poll(async () => (await bridgeCalls(page, 'desktop_dismiss_update_session')).length).toBe(1);
    expect((await bridgeCalls(page, 'desktop_abandon_visible_update')).length).toBe(1);
    // Then the start-up road, no longer held by the session, hands the window over as well.
    expect((await bridgeCalls(page, 'desktop_navigate_to_dashboard'))[0]).toEqual({ url: sessionUrl() });
    await expect.poll(() => page.locator('.update-proof-form').count()).toBe(0);
  });

  it('while updating offers "Open Orvel Tavren" at once', async () => {
    const page = await open(session({ phase: 'updating', percent: 22, title: 'Updating Tavren CLI', detail: 'Reconnecting your apps with this approval, then starting the new version.', latestVersion: '3.3.0' }));
    expect(await text(page, '.startup-version-line')).toBe('Tavren CLI 3.2.0 → 3.3.0');
    expect(await text(page, '.startup-progress-labels')).toMatch(/^Installing\s+22%$/);
    expect(await buttons(page)).toEqual(['Open Orvel Tavren']);
    expect(await text(page, '.startup-footnote')).toBe(
      'You can open Orvel Tavren now. The new version finishes starting in the background.',
    );
  });

  for (const colorScheme of ['light', 'dark'] as const) {
    it(`a failed session offers the log, another try and the dashboard (${colorScheme})`, async () => {
      const page = await open(FAILED, {
        desktop_begin_visible_core_update: [{ error: 'A Core update is already in progress.', delayMs: 500 }],
      }, { colorScheme });
      expect(await page.getAttribute('.onboarding-shell', 'role')).toBe('alert');
      expect(await text(page, '.startup-card h1')).toBe("The update didn't finish");
      expect(await text(page, '.update-session-detail')).toBe(
        'Your current Tavren CLI is still running. You can try the update again.',
      );
      expect(await text(page, '.startup-retry-exhausted')).toBe(FAILED.error);
      expect(await text(page, '.startup-progress-labels')).toMatch(/^Not finished\s+Stopped$/);
      expect(await page.getAttribute('.startup-progress-track', 'aria-valuetext')).toBe('Update did not finish');
      expect(await page.locator('.startup-progress-track.failed').count()).toBe(1);
      expect(await page.locator('.startup-art.danger').count()).toBe(1);
      expect(await buttons(page)).toEqual(['Show diagnostic log', 'Try update again', 'Open dashboard']);
      await screenshot(page, `update-session-failed-${colorScheme}`);

      await page.evaluate(() => {
        const button = [...document.querySelectorAll('button')].find((b) => b.textContent === 'Try update again')!;
        button.click();
        button.click();
      });
      await settle(page);
      expect(await buttons(page)).toEqual(['Show diagnostic log', 'Starting update…', 'Open dashboard']);
      expect(await page.locator('.startup-actions button:disabled').count()).toBe(3);
      await page.clock.runFor(600);
      await expect.poll(() => page.locator('.notice.error').innerText()).toContain('A Core update is already in progress.');
      expect((await bridgeCalls(page, 'desktop_begin_visible_core_update')).length).toBe(1);
    });
  }

  it('an up-to-date session offers early access, which saves beta and starts one update', async () => {
    const preferences = { launchAtLogin: false, notifications: true, hideOnClose: true, updateChannel: 'stable' };
    const page = await open(session({ phase: 'succeeded', percent: 100, title: 'Tavren CLI is up to date', detail: 'This window is using a version chosen by your own setup, so this app leaves updates to it.' }), {
      desktop_get_settings_overview: [{ value: { preferences } }],
      desktop_update_preferences: [{ value: { ok: true, message: 'Saved.' } }],
      desktop_begin_visible_core_update: [{ value: null }],
    });
    expect(await buttons(page)).toEqual(['Open dashboard']);
    expect(await text(page, '.startup-progress-labels')).toMatch(/^Finished\s+100%$/);
    await expect.poll(() => text(page, '.early-access-row span')).toBe(
      'Want new features sooner? Early access installs preview releases before everyone else.',
    );
    await page.getByRole('button', { name: 'Turn on Early access' }).click();
    await settle(page);
    await expect.poll(async () => (await bridgeCalls(page, 'desktop_begin_visible_core_update')).length).toBe(1);
    expect(await bridgeCalls(page, 'desktop_update_preferences')).toEqual([
      { preferences: { ...preferences, updateChannel: 'beta' } },
    ]);
    await expect.poll(() => page.getByRole('button', { name: 'Switch back to Recommended' }).count()).toBe(1);
  });

  it('a packaged Core asks for a newer Desktop and offers its download page', async () => {
    const page = await open(session({ phase: 'succeeded', percent: 100, title: 'Tavren CLI is up to date', action: 'open_desktop_release', detail: 'The verified Core is bundled with Desktop on this platform. Download a newer Desktop installer.' }), {
      desktop_open_desktop_release_notes: [{ error: 'The operating system rejected opening this link in the default browser.' }],
      desktop_get_settings_overview: [{ value: { preferences: {} } }],
    });
    expect(await buttons(page)).toEqual(['Download Desktop update', 'Open dashboard']);
    expect(await page.locator('.early-access-row').count()).toBe(0);
    await page.getByRole('button', { name: 'Download Desktop update' }).click();
    await settle(page);
    await expect.poll(() => page.locator('.notice.error').innerText()).toContain(
      'Your browser could not open the link. Check your default browser in system settings, then try again.',
    );
    expect(await bridgeCalls(page, 'desktop_get_settings_overview')).toEqual([]);
  });

  it('goes when the session becomes idle', async () => {
    const page = await open(FAILED);
    await emitEvent(page, 'desktop-update-session', IDLE);
    await settle(page);
    await expect.poll(() => page.locator('.startup-card h1').innerText()).not.toBe("The update didn't finish");
    expect(await page.locator('.update-proof-form, .startup-progress-track.failed').count()).toBe(0);
  });
});
