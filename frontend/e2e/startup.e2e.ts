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
import { installFakeBridge, type Scenario } from './support/fake-bridge';
import { DIST } from './support/server';
import { checkingReply, readySnapshot, sessionUrl, snapshotWithoutSession } from '../tests/support/snapshots';
import { overview } from '../tests/support/overviews';

const harness = useBrowserSession();

async function open(scenario: Scenario, options: OpenOptions = {}): Promise<Page> {
  return (await harness.open({ clock: true, scenario, ...options })).page;
}

const text = (page: Page, selector: string) => page.locator(selector).innerText();
const OPENED = { value: { ok: true, message: 'Opened Orvel Tavren.' } };

describe('start-up screen', () => {
  for (const colorScheme of ['light', 'dark'] as const) {
    it(`shows the progress and the elapsed clock while the Core starts (${colorScheme})`, async () => {
      const page = await open({ desktop_get_snapshot: [{ value: checkingReply() }] }, { colorScheme });
      await page.clock.runFor(65_000);
      await expect.poll(() => text(page, '.startup-elapsed')).toBe('1:05 elapsed');
      expect(await text(page, '.startup-card h1')).toBe('Starting Orvel Tavren');
      expect(await text(page, '.startup-card h1 + p')).toBe('Orvel Tavren is still starting…');
      expect(await text(page, '.startup-progress-labels')).toMatch(/^Getting ready\s+12%$/);
      expect(await page.getAttribute('.startup-progress-track', 'aria-valuenow')).toBe('12');
      expect(await page.getAttribute('.onboarding-shell', 'aria-busy')).toBe('true');
      expect(await page.locator('.startup-art svg.spin').count()).toBe(1);
      expect(await page.locator('.startup-actions').count()).toBe(0);
      expect(await text(page, '.startup-footnote')).toBe('Setup never needs a password or code.');
      expect(await page.getAttribute('.shell-settings-shortcut', 'aria-label')).toBe('Open settings');
      expect((await bridgeCalls(page, 'desktop_get_snapshot')).length).toBeGreaterThan(60);
      expect(await bridgeCalls(page, 'desktop_repair_core_runtime')).toEqual([]);
      const logo = await page.evaluate(() => {
        const img = document.querySelector('.onboarding-brand img') as HTMLImageElement;
        return { alt: img.alt, width: img.getBoundingClientRect().width, content: getComputedStyle(img).content };
      });
      expect(logo.alt).toBe('Orvel');
      expect(logo.width).toBe(105);
      if (colorScheme === 'dark') expect(logo.content).toContain('/brand/orvel-logo-whole.png');
      else expect(logo.content).toBe('normal');
      await screenshot(page, `startup-${colorScheme}`);
    });
  }

  it('shows the hand-off figure on the bar at once: the window leaves the page from that step on', async () => {
    const page = await open(
      { desktop_get_snapshot: [{ value: readySnapshot() }], desktop_navigate_to_dashboard: [{ hang: true }] },
      { motion: 'no-preference' },
    );
    await settle(page);
    await expect.poll(async () => (await bridgeCalls(page, 'desktop_navigate_to_dashboard')).length).toBe(1);
    await expect.poll(() => text(page, '.startup-progress-labels')).toMatch(/^Opening your dashboard\s+92%$/);
    const fill = await page.evaluate(() => {
      const style = getComputedStyle(document.querySelector('.startup-progress-fill')!);
      return { transform: style.transform, duration: style.transitionDuration };
    });
    expect(fill).toEqual({ transform: 'matrix(0.92, 0, 0, 1, 0, 0)', duration: '0s' });
  });

  it('hands the window to the dashboard, re-sends it while the page stays, then offers the open button', async () => {
    const page = await open({
      desktop_get_snapshot: [{ value: readySnapshot() }],
      desktop_navigate_to_dashboard: [
        ...Array.from({ length: 14 }, () => OPENED),
        { value: { ok: false, message: 'Orvel Tavren could not open the dashboard in this window.' } },
      ],
    });
    await settle(page);
    await expect.poll(async () => (await bridgeCalls(page, 'desktop_navigate_to_dashboard'))[0]).toEqual({ url: sessionUrl() });
    await expect.poll(() => text(page, '.startup-progress-labels')).toMatch(/^Opening your dashboard\s+100%$/);
    expect(await text(page, '.startup-card h1')).toBe('Opening Orvel Tavren');
    expect(await bridgeCalls(page, 'desktop_repair_core_runtime')).toEqual([]);

    await page.clock.runFor(11 * 800 + 100);
    await expect.poll(async () => (await bridgeCalls(page, 'desktop_navigate_to_dashboard')).length).toBe(13);
    expect(new Set((await bridgeCalls(page, 'desktop_navigate_to_dashboard')).map((args) => args.url))).toEqual(
      new Set([sessionUrl()]),
    );
    const openButton = page.getByRole('button', { name: 'Open Orvel Tavren' });
    await openButton.waitFor();
    const elapsed = await text(page, '.startup-elapsed');
    await page.clock.runFor(10_000);
    expect(await text(page, '.startup-elapsed')).toBe(elapsed);
    expect(await page.getAttribute('.onboarding-shell', 'aria-busy')).toBe('false');
    expect(await page.locator('.startup-art svg.spin').count()).toBe(0);
    await screenshot(page, 'startup-open-light');

    // Two quick presses start one wait and one navigation; success shows no notice.
    await page.evaluate(() => {
      const button = [...document.querySelectorAll('button')].find((b) => b.textContent === 'Open Orvel Tavren')!;
      button.click();
      button.click();
    });
    await settle(page);
    await expect.poll(async () => (await bridgeCalls(page, 'desktop_navigate_to_dashboard')).length).toBe(14);
    await openButton.waitFor();
    expect(await page.locator('.notice').count()).toBe(0);

    await openButton.click();
    await settle(page);
    await expect.poll(() => page.locator('.notice.error').innerText()).toContain(
      'Orvel Tavren could not open the dashboard in this window.',
    );
    expect(await page.locator('.notice strong').count()).toBe(0);
    await page.getByRole('button', { name: 'Dismiss notification' }).click();
    expect(await page.locator('.notice').count()).toBe(0);
  });
});

interface RecoveryCase {
  reason: string;
  scenario: Scenario;
  runFor: number;
  message: string;
  status: string;
  version: string;
  latest: string;
}

const unavailable = snapshotWithoutSession({
  status: 'runtime_unavailable',
  coreVersion: null,
  message: 'The Orvel Tavren Core was not found on this computer.',
});

const recoveryCases: RecoveryCase[] = [
  {
    reason: 'timed-out',
    scenario: { desktop_get_snapshot: [{ value: checkingReply() }] },
    runFor: 150_000,
    message: 'Orvel Tavren took too long to start. Nothing was sent over the internet.',
    status: 'checking',
    version: 'Not available',
    latest: 'Orvel Tavren is still starting…',
  },
  {
    reason: 'invalid-session',
    scenario: {
      desktop_get_snapshot: [{ value: readySnapshot({ dashboardSessionUrl: sessionUrl().replace('127.0.0.1', 'localhost') }) }],
    },
    runFor: 500,
    message: 'Orvel Tavren could not open the dashboard in this window. Nothing was sent over the internet.',
    status: 'ready',
    version: '3.2.0-alpha.4',
    latest: 'Orvel Tavren is protecting 2 apps.',
  },
  {
    reason: 'navigation-failed',
    scenario: {
      desktop_get_snapshot: [{ value: readySnapshot() }],
      desktop_navigate_to_dashboard: [
        { value: { ok: false, message: 'An update is in progress. The dashboard opens when it finishes.' } },
      ],
    },
    runFor: 500,
    message: 'An update is in progress. The dashboard opens when it finishes.',
    status: 'ready',
    version: '3.2.0-alpha.4',
    latest: 'Orvel Tavren is protecting 2 apps.',
  },
  {
    reason: 'repair-failed',
    scenario: {
      desktop_get_snapshot: [{ value: unavailable }],
      desktop_repair_core_runtime: [
        {
          value: {
            ok: false,
            message: 'The verified Orvel Tavren Core bundled with this app is unavailable. Reinstall Orvel Tavren Desktop.',
          },
          delayMs: 3_000,
        },
      ],
    },
    runFor: 3_500,
    message: 'The verified Orvel Tavren Core bundled with this app is unavailable. Reinstall Orvel Tavren Desktop.',
    status: 'runtime unavailable',
    version: 'Not available',
    latest: 'The Orvel Tavren Core was not found on this computer.',
  },
  {
    reason: 'missing-session',
    scenario: {
      desktop_get_snapshot: [{ value: snapshotWithoutSession({ status: 'attention_required', message: 'Two agents need their hooks repaired.' }) }],
      desktop_repair_core_runtime: [{ value: { ok: true, message: 'Verified Orvel Tavren Core 3.2.0 included with Desktop.' } }],
    },
    runFor: 1_000,
    message: 'Two agents need their hooks repaired.',
    status: 'attention required',
    version: '3.2.0-alpha.4',
    latest: 'Two agents need their hooks repaired.',
  },
];

describe('recovery screen', () => {
  for (const c of recoveryCases) {
    it(`shows ${c.reason} with its facts and buttons, recorded once`, async () => {
      const page = await open(c.scenario);
      await page.clock.runFor(c.runFor);
      await page.getByRole('heading', { name: 'Orvel Tavren could not finish starting' }).waitFor();
      expect(await text(page, '.startup-recovery-card h1 + p')).toBe(c.message);
      const facts = await page.$$eval('.startup-diagnostics > div', (rows) =>
        rows.map((row) => [row.querySelector('dt')!.textContent, row.querySelector('dd')!.textContent]),
      );
      expect(facts.map(([term]) => term)).toEqual(['Support code', 'Time spent', 'Status', 'Version', 'Latest message']);
      expect(Object.fromEntries(facts)).toMatchObject({
        'Support code': c.reason,
        Status: c.status,
        Version: c.version,
        'Latest message': c.latest,
      });
      expect(facts[1]![1]).toMatch(/^\d+\.\d seconds$/);
      expect(await text(page, '.startup-terminal-note')).toMatch(/^Still trying in the background\. \d+:\d\d elapsed\. /);
      const buttons = await page.$$eval('.startup-actions button', (all) => all.map((b) => b.textContent));
      expect(buttons).toEqual(['Show local log', 'Open dashboard in browser', 'Try again']);
      expect(await page.getAttribute('.onboarding-shell', 'role')).toBe('alert');
      await page.clock.runFor(20_000);
      const recorded = await bridgeCalls(page, 'desktop_record_startup_outcome');
      expect(recorded).toHaveLength(1);
      expect(recorded[0]).toMatchObject({ reason: c.reason, status: c.status.replace(/ /g, '_') });
      expect(recorded[0]!.elapsedMs).toBe(Math.min(c.reason === 'timed-out' ? 150_000 : recorded[0]!.elapsedMs as number, 120_000));
      if (c.reason === 'invalid-session') expect(await bridgeCalls(page, 'desktop_navigate_to_dashboard')).toEqual([]);
      await screenshot(page, `recovery-${c.reason}-light`);
    });
  }

  it('looks right in the dark colour scheme with a notice', async () => {
    const page = await open({ ...recoveryCases[3]!.scenario, desktop_reveal_diagnostic_log: [{ value: { ok: true, message: 'Revealed the privacy-safe startup log in File Explorer.' } }] }, { colorScheme: 'dark' });
    await page.clock.runFor(3_500);
    await page.getByRole('button', { name: 'Show local log' }).click();
    await settle(page);
    await page.locator('.notice.success').waitFor();
    const card = await page.$eval('.startup-recovery-card', (el) => getComputedStyle(el).backgroundColor);
    expect(card).toBe('rgba(34, 35, 56, 0.96)');
    expect(await page.$eval('.startup-actions .primary-button', (el) => getComputedStyle(el).backgroundColor)).toBe('rgb(63, 65, 116)');
    await screenshot(page, 'recovery-repair-failed-dark');
  });

  it('runs Show local log and Open dashboard in browser one at a time, each ending in its notice', async () => {
    const page = await open({
      ...recoveryCases[3]!.scenario,
      desktop_reveal_diagnostic_log: [
        { value: { ok: false, message: 'The local diagnostic log has not been created yet.' }, delayMs: 2_000 },
      ],
      desktop_open_dashboard: [{ value: { ok: true, message: 'Opened Orvel Tavren in your browser.' }, delayMs: 2_000 }],
    });
    await page.clock.runFor(3_500);
    await page.getByRole('button', { name: 'Show local log' }).click();
    await page.getByRole('button', { name: 'Opening log…' }).waitFor();
    expect(await page.$$eval('.startup-actions button', (all) => all.map((b) => (b as HTMLButtonElement).disabled))).toEqual([true, true, true]);
    await page.clock.runFor(2_000);
    await expect.poll(() => text(page, '.notice.error')).toContain('The local diagnostic log has not been created yet.');
    expect(await page.locator('.has-floating-notice').count()).toBe(1);

    await page.getByRole('button', { name: 'Open dashboard in browser' }).click();
    await page.getByRole('button', { name: 'Opening browser…' }).waitFor();
    expect(await page.locator('.startup-actions button:not([disabled])').count()).toBe(0);
    await page.clock.runFor(2_000);
    await expect.poll(() => text(page, '.notice.success')).toMatch(/^Complete\s+Opened Orvel Tavren in your browser\./);
    expect(await bridgeCalls(page, 'desktop_open_dashboard')).toEqual([{ url: null }]);
    expect(await bridgeCalls(page, 'desktop_reveal_diagnostic_log')).toEqual([{}]);
  });

  it('says so when Show local log opened nothing, and shows the whole path of the log', async () => {
    const logPath = '/home/averyveryverylongusername/.local/share/org.orvel.tavren.desktop/logs/desktop-startup.jsonl';
    const failure = `The operating system rejected the diagnostic log reveal command. The local log's path is ${logPath}.`;
    const page = await open({
      ...recoveryCases[3]!.scenario,
      desktop_reveal_diagnostic_log: [{ value: { ok: false, message: failure } }],
    });
    await page.clock.runFor(3_500);
    await page.getByRole('button', { name: 'Show local log' }).click();
    await settle(page);
    await page.locator('.notice.error').waitFor();
    expect(await page.locator('.notice.success').count()).toBe(0);
    expect(await text(page, '.notice.error span')).toBe(failure);
    // The path has no blank to break at; it wraps inside the notice, at every window width.
    for (const viewport of [{ width: 1180, height: 790 }, { width: 760, height: 580 }]) {
      await page.setViewportSize(viewport);
      const fit = await page.$eval('.notice.error', (notice) => {
        const message = notice.querySelector('span')!;
        const box = notice.getBoundingClientRect();
        const text = message.getBoundingClientRect();
        return {
          messageOverflows: message.scrollWidth > message.clientWidth,
          insideNotice: text.left >= box.left && text.right <= box.right,
          insideWindow: box.left >= 0 && box.right <= document.documentElement.clientWidth,
        };
      });
      expect(fit, `${viewport.width} px wide`).toEqual({ messageOverflows: false, insideNotice: true, insideWindow: true });
    }
    await screenshot(page, 'recovery-log-reveal-failed-light');
  });

  it('starts a new run on Try again and offers it again only after half a minute', async () => {
    const page = await open(recoveryCases[3]!.scenario);
    await page.clock.runFor(3_500);
    await page.getByRole('button', { name: 'Try again' }).click();
    await settle(page);
    await expect.poll(() => text(page, '.startup-progress-labels')).toMatch(/Using the built-in copy\s+48%/);
    await page.clock.runFor(3_500);
    await page.getByRole('heading', { name: 'Orvel Tavren could not finish starting' }).waitFor();
    expect(await page.getByRole('button', { name: 'Try again' }).count()).toBe(0);
    expect(await text(page, '.startup-retry-exhausted')).toBe(
      'A retry is running or just finished. Wait half a minute before trying again so the current attempt can finish.',
    );
    await screenshot(page, 'recovery-retry-cooldown-light');
    await page.clock.runFor(27_000);
    await page.getByRole('button', { name: 'Try again' }).waitFor();
    expect(await bridgeCalls(page, 'desktop_record_startup_outcome')).toHaveLength(2);
  });

  /**
   * The number of columns of the first fact row. Read at once: reading a box lays the page out
   * again, and the page's clock is paused, so no animation frame would come.
   */
  const factColumns = (page: Page) =>
    page.evaluate(() => {
      const card = document.querySelector('.startup-recovery-card')!;
      const row = document.querySelector('.startup-diagnostics > div')!;
      return {
        card: card.getBoundingClientRect().width,
        columns: getComputedStyle(row).gridTemplateColumns.split(' ').length,
      };
    });

  it('stacks each fact over its value exactly when the card is at most 680 px wide', async () => {
    const page = await open(recoveryCases[3]!.scenario);
    await page.clock.runFor(3_500);
    await page.locator('.startup-recovery-card').waitFor();
    // The card fills the window less the page's padding (36 a side) up to 780, and its own padding
    // follows the window's width; a narrower card in a wide window keeps the widest padding.
    const cases = [
      { card: 640, window: 712, columns: 1 },
      { card: 658, window: 730, columns: 1 },
      { card: 680, window: 752, columns: 1 },
      { card: 681, window: 753, columns: 2 },
      { card: 700, window: 772, columns: 2 },
      { card: 658, window: 1180, columns: 1 },
      { card: 680, window: 1180, columns: 1 },
      { card: 681, window: 1180, columns: 2 },
      { card: 720, window: 1180, columns: 2 },
    ];
    for (const c of cases) {
      await page.setViewportSize({ width: c.window, height: 790 });
      await page.$eval('.startup-recovery-card', (card, width) => ((card as HTMLElement).style.maxWidth = `${width}px`), c.card);
      // The web engine applies a new window size on its own time: wait for the card to take it.
      await expect
        .poll(() => factColumns(page), { message: `a ${c.card} px card in a ${c.window} px window`, timeout: 5_000 })
        .toEqual({ card: c.card, columns: c.columns });
    }
  });

  /** Where the notice stands once the page is scrolled to its top or its end (read at once, as above). */
  const noticePlace = (page: Page, scroll: 'top' | 'bottom') =>
    page.evaluate((where) => {
      window.scrollTo(0, where === 'top' ? 0 : document.documentElement.scrollHeight);
      const notice = document.querySelector('.notice')!;
      const box = notice.getBoundingClientRect();
      const card = document.querySelector('.startup-recovery-card')!.getBoundingClientRect();
      const centre = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
      return {
        inView: box.top >= 0 && box.left >= 0 && box.bottom <= innerHeight && box.right <= innerWidth,
        onTop: centre !== null && notice.contains(centre),
        // Scrolled to the end, the whole card stands clear of the notice.
        cardClear: where === 'top' || card.bottom <= box.top,
      };
    }, scroll);

  it('keeps the notice of a failed action in view at every window size from the smallest window up', async () => {
    const page = await open({
      ...recoveryCases[3]!.scenario,
      desktop_open_dashboard: [
        { value: { ok: false, message: 'The dashboard is not available yet. Orvel Tavren is still preparing it on this computer.' } },
      ],
    });
    await page.clock.runFor(3_500);
    await page.getByRole('button', { name: 'Open dashboard in browser' }).click();
    await settle(page);
    await page.locator('.notice.error').waitFor();
    // The smallest window is the application configuration's minimum size, 760 by 580.
    for (const size of [
      { width: 760, height: 580 },
      { width: 900, height: 700 },
      { width: 1180, height: 790 },
      { width: 1600, height: 1000 },
    ]) {
      await page.setViewportSize(size);
      for (const scroll of ['top', 'bottom'] as const) {
        await expect
          .poll(() => noticePlace(page, scroll), { message: `${size.width} by ${size.height}, scrolled to the ${scroll}`, timeout: 5_000 })
          .toEqual({ inView: true, onTop: true, cardClear: true });
      }
    }
    await page.setViewportSize({ width: 760, height: 580 });
    await screenshot(page, 'recovery-notice-smallest-window-light');
  });

  it('leaves for the dashboard on its own when the Core brings a session later', async () => {
    const page = await open({
      desktop_get_snapshot: [{ value: unavailable }, { value: unavailable }, { value: readySnapshot() }],
      desktop_repair_core_runtime: [{ value: { ok: false, message: 'Desktop could not prepare its local Core recovery state.' } }],
      desktop_navigate_to_dashboard: [OPENED],
    });
    await settle(page);
    await page.getByRole('heading', { name: 'Orvel Tavren could not finish starting' }).waitFor();
    await page.clock.runFor(5_100);
    await expect.poll(async () => (await bridgeCalls(page, 'desktop_navigate_to_dashboard'))[0]).toEqual({ url: sessionUrl() });
    await expect.poll(() => page.locator('.startup-recovery-card').count()).toBe(0);
    expect(await text(page, '.startup-card h1')).toBeTruthy();
  });
});

describe('application frame', () => {
  it('opens settings from the shortcut, cancels the run, and starts a new one on return', async () => {
    const page = await open({
      desktop_get_snapshot: [{ value: checkingReply() }],
      desktop_get_settings_overview: [{ value: overview() }],
    });
    await page.clock.runFor(3_000);
    await page.getByRole('button', { name: 'Open settings' }).click();
    await page.getByRole('heading', { name: 'Settings' }).waitFor();
    expect(await bridgeCalls(page, 'desktop_set_shell_view')).toEqual([{ view: 'settings' }]);
    const probes = (await bridgeCalls(page, 'desktop_get_snapshot')).length;
    await page.clock.runFor(5_000);
    expect((await bridgeCalls(page, 'desktop_get_snapshot')).length).toBe(probes);

    await page.getByRole('button', { name: 'Open diagnostics' }).click();
    await page.getByRole('heading', { name: 'Diagnostics' }).waitFor();
    await page.getByRole('button', { name: 'Back to settings' }).click();
    await page.getByRole('heading', { name: 'Settings' }).waitFor();

    await emitEvent(page, 'desktop-shell-view', 'startup');
    await expect.poll(() => text(page, '.startup-progress-labels')).toMatch(/Getting ready\s+(8|12)%/);
    await page.clock.runFor(1_000);
    expect((await bridgeCalls(page, 'desktop_get_snapshot')).length).toBeGreaterThan(probes);
  });

  it('gives the window to a visible update session and starts no run until it ends', async () => {
    const page = await open({
      desktop_get_snapshot: [{ value: readySnapshot() }],
      desktop_get_update_session: [
        {
          value: {
            phase: 'updating', channel: 'stable', proofMethod: null, percent: 40, title: 'Updating Tavren CLI',
            detail: 'Installing the new version.', currentVersion: '3.1.0', latestVersion: '3.2.0',
            product: 'cli', action: null, error: null,
          },
        },
      ],
    });
    await page.getByRole('heading', { name: 'Updating Tavren CLI' }).waitFor();
    await page.clock.runFor(5_000);
    expect(await bridgeCalls(page, 'desktop_get_snapshot')).toEqual([]);
    await emitEvent(page, 'desktop-update-session', { phase: 'idle' });
    await settle(page);
    await expect.poll(async () => (await bridgeCalls(page, 'desktop_navigate_to_dashboard'))[0]).toEqual({ url: sessionUrl() });
  });

  it('stays on its first start-up state when the update-session subscription fails', async () => {
    const page = await open({
      desktop_get_snapshot: [{ value: readySnapshot() }],
      'listen:desktop-update-session': [{ error: 'The event could not be subscribed.' }],
    });
    await page.clock.runFor(10_000);
    expect(await text(page, '.startup-progress-labels')).toMatch(/^Getting ready\s+8%$/);
    expect(await bridgeCalls(page, 'desktop_get_update_session')).toEqual([]);
    expect(await bridgeCalls(page, 'desktop_get_snapshot')).toEqual([]);
    expect(await bridgeCalls(page, 'desktop_record_startup_outcome')).toEqual([]);
  });

  it('stops at once when the page has no root element', async () => {
    harness.server.indexOverride = (await import('node:fs'))
      .readFileSync(`${DIST}/index.html`, 'utf8')
      .replace('<div id="root"></div>', '');
    const page = await open({});
    await expect.poll(() => harness.opened.problems.join('\n')).toContain('Orvel Tavren Desktop root element is missing');
    harness.opened.problems.length = 0;
    expect(await page.evaluate(() => document.body.children.length)).toBe(0);
  });
});

describe('first frames', () => {
  // Each of the page's files can be held back, so the test sees the page as a frame before that
  // file has arrived shows it.
  async function openHolding(colorScheme: 'light' | 'dark', held: RegExp): Promise<{ page: Page; release: () => void }> {
    const context = await harness.browser.newContext({ viewport: { width: 1180, height: 790 }, colorScheme });
    const page = await context.newPage();
    let release = () => undefined as void;
    const gate = new Promise<void>((resolve) => {
      release = resolve;
    });
    await page.route(held, async (route) => {
      await gate;
      await route.continue().catch(() => undefined);
    });
    await page.addInitScript(installFakeBridge, { desktop_get_snapshot: [{ value: checkingReply() }] });
    await page.goto(`${harness.server.origin}/index.html`, { waitUntil: 'commit' });
    harness.afterTest(async () => {
      release();
      await context.close();
    });
    return { page, release };
  }

  const CANVAS = { light: 'rgb(244, 245, 250)', dark: 'rgb(23, 24, 37)' } as const;

  for (const colorScheme of ['light', 'dark'] as const) {
    it(`shows the canvas before the style sheet and the script have arrived (${colorScheme})`, async () => {
      const { page } = await openHolding(colorScheme, /\/assets\//);
      await expect.poll(() => page.evaluate(() => document.readyState)).not.toBe('loading');
      expect(await page.evaluate(() => document.querySelector('.onboarding-shell'))).toBeNull();
      expect(await page.evaluate(() => getComputedStyle(document.documentElement).backgroundColor)).toBe(
        CANVAS[colorScheme],
      );
    });

    it(`gives the logo its size before the image has arrived (${colorScheme})`, async () => {
      const { page, release } = await openHolding(colorScheme, /\/brand\//);
      await page.waitForSelector('.startup-card');
      const before = await page.evaluate(() => {
        const img = document.querySelector('.onboarding-brand img') as HTMLImageElement;
        const card = document.querySelector('.startup-card') as HTMLElement;
        return { complete: img.complete, height: img.getBoundingClientRect().height, cardTop: card.getBoundingClientRect().top };
      });
      expect(before.complete).toBe(false);
      expect(before.height).toBeCloseTo((105 * 900) / 1600, 1);
      release();
      await expect
        .poll(() => page.evaluate(() => (document.querySelector('.onboarding-brand img') as HTMLImageElement).complete))
        .toBe(true);
      const after = await page.evaluate(() => ({
        height: document.querySelector('.onboarding-brand img')!.getBoundingClientRect().height,
        cardTop: document.querySelector('.startup-card')!.getBoundingClientRect().top,
      }));
      expect(after.height).toBeCloseTo(before.height, 1);
      expect(after.cardTop).toBe(before.cardTop);
    });
  }
});
