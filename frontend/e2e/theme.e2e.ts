import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { screenshot, settle, useBrowserSession } from './support/browser';
import { readySnapshot } from '../tests/support/snapshots';
import { overview } from '../tests/support/overviews';

const harness = useBrowserSession();

const IDLE = {
  phase: 'idle', channel: 'stable', proofMethod: null, percent: 0, title: '', detail: '',
  currentVersion: '3.2.0', latestVersion: null, product: 'cli', action: null, error: null,
};
const INSTALLING = {
  phase: 'installing', currentVersion: '3.0.96', latestVersion: '3.0.97', checkedAt: null, message: '',
  dismissed: false, percent: 40,
};

// The computed value of each property of the first element the selector finds.
function styles(page: Page, selector: string, properties: string[]): Promise<Record<string, string>> {
  return page.locator(selector).first().evaluate((element, names) => {
    const style = getComputedStyle(element);
    return Object.fromEntries(names.map((name) => [name, style.getPropertyValue(name)]));
  }, properties);
}

const schemes = {
  light: {
    surface: 'rgb(255, 255, 255)', raised: 'rgb(255, 255, 255)', borderStrong: 'rgb(205, 209, 223)',
    border: 'rgb(223, 226, 237)', ink: 'rgb(36, 37, 63)', muted: 'rgb(104, 109, 128)',
    positive: 'rgb(22, 134, 71)', positiveSoft: 'rgb(234, 249, 239)',
  },
  dark: {
    surface: 'rgb(34, 35, 56)', raised: 'rgb(41, 43, 67)', borderStrong: 'rgb(75, 78, 107)',
    border: 'rgb(57, 60, 85)', ink: 'rgb(243, 244, 255)', muted: 'rgb(184, 187, 204)',
    positive: 'rgb(105, 227, 147)', positiveSoft: 'rgb(25, 58, 41)',
  },
} as const;

describe('the theme of the update notice and the approval form', () => {
  for (const [colorScheme, colours] of Object.entries(schemes) as [keyof typeof schemes, (typeof schemes)['light']][]) {
    it(`the Desktop update notice (${colorScheme})`, async () => {
      const { page } = await harness.open({
        clock: true,
        colorScheme,
        scenario: {
          desktop_get_shell_view: [{ value: 'settings' }],
          desktop_get_settings_overview: [{ value: overview() }],
          desktop_get_self_update: [{ value: INSTALLING }],
        },
      });
      await settle(page);
      await page.locator('.self-update-notice').waitFor();
      expect(
        await styles(page, '.self-update-notice', [
          'display', 'row-gap', 'column-gap', 'padding', 'border-top-color', 'border-top-width', 'border-radius',
          'background-color', 'box-shadow',
        ]),
      ).toEqual({
        display: 'grid', 'row-gap': '4px', 'column-gap': '14px', padding: '16px 18px',
        'border-top-color': colours.borderStrong, 'border-top-width': '1px', 'border-radius': '13px',
        'background-color': colours.raised, 'box-shadow': 'rgba(30, 32, 52, 0.22) 0px 18px 50px 0px',
      });
      expect(await styles(page, '.self-update-art', ['width', 'height', 'border-radius', 'background-color', 'color', 'grid-row-start']))
        .toEqual({
          width: '38px', height: '38px', 'border-radius': '11px', 'background-color': colours.positiveSoft,
          color: colours.positive, 'grid-row-start': 'span 2',
        });
      expect(await styles(page, '.self-update-art svg', ['width', 'height'])).toEqual({ width: '19px', height: '19px' });
      expect(await styles(page, '.self-update-copy', ['display', 'row-gap', 'align-self'])).toEqual({
        display: 'grid', 'row-gap': '3px', 'align-self': 'center',
      });
      expect(await styles(page, '.self-update-copy strong', ['font-size'])).toEqual({ 'font-size': '13.12px' });
      expect(await styles(page, '.self-update-copy p', ['color', 'font-size'])).toEqual({
        color: colours.muted, 'font-size': '12.16px',
      });
      expect(await styles(page, '.self-update-progress', ['height', 'margin-top'])).toEqual({ height: '6px', 'margin-top': '5px' });
      expect(await styles(page, '.self-update-actions', ['display', 'column-gap', 'margin-top'])).toEqual({
        display: 'flex', 'column-gap': '9px', 'margin-top': '9px',
      });
      expect(await styles(page, '.self-update-actions .secondary-button', ['min-height', 'padding', 'font-size'])).toEqual({
        'min-height': '34px', padding: '0px 13px', 'font-size': '12.48px',
      });
      await screenshot(page, `theme-self-update-notice-${colorScheme}`);
    });

    it(`the approval proof form and the early-access row (${colorScheme})`, async () => {
      const { page } = await harness.open({
        clock: true,
        colorScheme,
        scenario: {
          desktop_get_update_session: [
            { value: { ...IDLE, phase: 'awaiting_proof', proofMethod: 'totp', percent: 12, title: 'Tavren CLI needs your OK to update' } },
          ],
          desktop_get_snapshot: [{ value: readySnapshot() }],
        },
      });
      await settle(page);
      await page.locator('.update-proof-form').waitFor();
      expect(
        await styles(page, '.update-proof-form', ['display', 'row-gap', 'margin-bottom', 'padding', 'border-top-width', 'border-top-color']),
      ).toEqual({
        display: 'grid', 'row-gap': '12px', 'margin-bottom': '22px', padding: '16px 0px 4px',
        'border-top-width': '1px', 'border-top-color': colours.border,
      });
      expect(await styles(page, '.update-proof-why', ['color', 'font-size', 'line-height'])).toEqual({
        color: colours.muted, 'font-size': '12.48px', 'line-height': '18.72px',
      });
      expect(await styles(page, '.update-proof-form .primary-button', ['justify-self', 'min-height'])).toEqual({
        'justify-self': 'start', 'min-height': '44px',
      });
      expect(await styles(page, '.update-proof-field > span', ['color', 'font-size', 'font-weight'])).toEqual({
        color: colours.ink, 'font-size': '12.48px', 'font-weight': '700',
      });
      const input = await styles(page, '.update-proof-field input', [
        'min-height', 'padding', 'border-top-color', 'border-radius', 'background-color', 'color', 'caret-color',
        'letter-spacing', 'font-variant-numeric',
      ]);
      expect(input).toEqual({
        'min-height': '44px', padding: '0px 12px', 'border-top-color': colours.borderStrong, 'border-radius': '10px',
        'background-color': colours.surface, color: colours.ink, 'caret-color': 'rgb(63, 65, 116)',
        'letter-spacing': '2.88px', 'font-variant-numeric': 'tabular-nums',
      });
      const box = await page.locator('.update-proof-field input').boundingBox();
      expect(box!.height).toBeGreaterThanOrEqual(44);
      await screenshot(page, `theme-approval-form-${colorScheme}`);
      await page.locator('.update-proof-field input').evaluate((element) => ((element as HTMLInputElement).disabled = true));
      // The computed value follows the change a little later on a busy page: what counts is that it
      // comes to the disabled look.
      await expect
        .poll(() => styles(page, '.update-proof-field input', ['opacity']), { timeout: 5_000 })
        .toEqual({ opacity: '0.65' });
    });

    it(`the early-access row (${colorScheme})`, async () => {
      const { page } = await harness.open({
        clock: true,
        colorScheme,
        scenario: {
          desktop_get_update_session: [
            { value: { ...IDLE, phase: 'succeeded', percent: 100, title: 'Tavren CLI is up to date' } },
          ],
          desktop_get_snapshot: [{ value: readySnapshot() }],
          desktop_get_settings_overview: [{ value: { preferences: overview().preferences } }],
        },
      });
      await settle(page);
      await page.locator('.early-access-row span').waitFor();
      expect(await styles(page, '.early-access-row', ['margin-top', 'padding-top', 'border-top-width', 'text-align'])).toEqual({
        'margin-top': '17px', 'padding-top': '17px', 'border-top-width': '1px', 'text-align': 'center',
      });
      expect(await styles(page, '.early-access-row span', ['color', 'font-size', 'line-height'])).toEqual({
        color: colours.muted, 'font-size': '11.52px', 'line-height': '17.28px',
      });
      expect(await styles(page, '.early-access-row .text-button', ['font-size'])).toEqual({ 'font-size': '11.52px' });
    });
  }

  it('a failure notice on the update screen moves no button', async () => {
    const { page } = await harness.open({
      clock: true,
      scenario: {
        desktop_get_update_session: [
          { value: { ...IDLE, phase: 'failed', proofMethod: 'password', percent: 12, error: 'The approval prompt expired.' } },
        ],
        desktop_get_snapshot: [{ value: readySnapshot() }],
        desktop_begin_visible_core_update: [{ error: 'Desktop could not start another Core update.' }],
      },
    });
    await page.setViewportSize({ width: 1280, height: 760 });
    await settle(page);
    await page.getByRole('button', { name: 'Try update again' }).waitFor();
    const boxes = () => page.locator('.startup-actions button').evaluateAll((all) =>
      all.map((button) => {
        const { x, y } = button.getBoundingClientRect();
        return { x, y };
      }));
    const before = await boxes();
    await page.getByRole('button', { name: 'Try update again' }).click();
    await settle(page);
    await page.locator('.notice.error').waitFor();
    expect(await boxes()).toEqual(before);
  });
});
