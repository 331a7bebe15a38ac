// Debian's Chromium driven by playwright-core: headless, without sandbox and background networking.

import { mkdirSync } from 'node:fs';
import path from 'node:path';
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, expect } from 'vitest';
import { installFakeBridge, type Scenario } from './fake-bridge';
import { startPageServer, type PageServer } from './server';

export const CHROMIUM = process.env.CHROMIUM ?? '/usr/bin/chromium';
export const SCREENSHOTS = process.env.TAVREN_FRONTEND_SCREENSHOTS ?? path.resolve(__dirname, '../../test-results/screenshots');

export function launchChromium(): Promise<Browser> {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--disable-background-networking', '--disable-component-update', '--no-first-run'],
  });
}

export interface OpenedPage {
  context: BrowserContext;
  page: Page;
  /** Page errors, console errors and policy violations seen so far. */
  problems: string[];
}

export interface OpenOptions {
  scenario?: Scenario;
  colorScheme?: 'light' | 'dark';
  /** Start the page's clock at CLOCK_START, paused: only the test moves it (page.clock.runFor). */
  clock?: boolean;
  /** Leave the native transport in place (no fake bridge). */
  nativeTransport?: boolean;
  /** The system's motion preference; reduced unless a test looks at the page's own motion. */
  motion?: 'reduce' | 'no-preference';
}

export const CLOCK_START = new Date('2025-03-14T09:00:00Z').getTime();

export async function openPage(browser: Browser, server: PageServer, options: OpenOptions = {}): Promise<OpenedPage> {
  const context = await browser.newContext({
    viewport: { width: 1180, height: 790 },
    colorScheme: options.colorScheme ?? 'light',
    reducedMotion: options.motion ?? 'reduce',
  });
  const page = await context.newPage();
  const problems: string[] = [];
  page.on("pageerror", (error) => problems.push(`pageerror: ${error.stack ?? error.message}`));
  page.on('console', (message) => {
    if (message.type() === 'error') problems.push(`console: ${message.text()}`);
  });
  // The desktop freezes the page's Object.prototype before any page script runs.
  await page.addInitScript(() => {
    Object.freeze(Object.prototype);
    document.addEventListener('securitypolicyviolation', (event) =>
      console.error(`policy violation: ${event.violatedDirective} ${event.blockedURI}`),
    );
  });
  if (!options.nativeTransport) await page.addInitScript(installFakeBridge, options.scenario ?? {});
  if (options.clock) {
    // Paused at the start: the page's time moves only when the test runs it, never with the real
    // time the browser takes (a loaded machine would move it by seconds). Installed a minute early,
    // so that pausing never lands in the past.
    await page.clock.install({ time: CLOCK_START - 60_000 });
    await page.clock.pauseAt(CLOCK_START);
  }
  await page.goto(`${server.origin}/index.html`);
  return { context, page, problems };
}

/**
 * Lets a page on the paused clock take the turns it has queued: its zero-delay timers and what they
 * start in turn. Moves its clock by a tenth of a second.
 */
export function settle(page: Page): Promise<void> {
  return page.clock.runFor(100);
}

export async function screenshot(page: Page, name: string): Promise<string> {
  mkdirSync(SCREENSHOTS, { recursive: true });
  const file = path.join(SCREENSHOTS, `${name}.png`);
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.mouse.move(0, 0);
  await page.screenshot({ path: file, fullPage: true });
  return file;
}

/** The arguments of every call of one command that the page made, in order. */
export function bridgeCalls(page: Page, name: string): Promise<Array<Record<string, unknown>>> {
  return page.evaluate((command) => window.__tavrenBridge.calls.filter((c) => c.name === command).map((c) => c.args), name);
}

export function emitEvent(page: Page, event: string, payload: unknown): Promise<void> {
  return page.evaluate(([name, value]) => window.__tavrenBridge.emit(name as string, value), [event, payload] as const);
}

/** Problems that no page may have: errors, policy violations, storage, requests beyond its own files. */
export async function pageHygiene(opened: OpenedPage, server: PageServer): Promise<string[]> {
  const found = [...opened.problems];
  const storage = await opened.page.evaluate(() => ({
    local: localStorage.length,
    session: sessionStorage.length,
    cookie: document.cookie,
  }));
  if (storage.local || storage.session || storage.cookie) found.push(`storage used: ${JSON.stringify(storage)}`);
  const own = new Set([
    '/index.html',
    '/assets/index-Cx7EdOvn.js',
    '/assets/index-MvJPSg1L.css',
    '/brand/orvel-logo-whole-dark.png',
    '/brand/orvel-logo-whole.png',
    '/favicon.ico',
  ]);
  for (const request of server.requests) if (!own.has(request)) found.push(`unexpected request: ${request}`);
  return found;
}

export interface BrowserSession {
  readonly browser: Browser;
  readonly server: PageServer;
  /** The page the running test opened last with open(). */
  readonly opened: OpenedPage;
  /** Opens the page as openPage does; after the test it is checked (pageHygiene) and closed. */
  open(options?: OpenOptions): Promise<OpenedPage>;
  /** Runs when the test is over, before its pages are checked: for what the test opened itself. */
  afterTest(cleanup: () => Promise<void>): void;
}

export interface SessionOptions {
  /** Requests of the page that are the test's own business, left out of the hygiene check. */
  ownRequests?: (request: string) => boolean;
}

/**
 * The browser and the page server of a test file, started before its first test and closed after
 * its last. After each test the pages it opened must show no problem (pageHygiene) and are closed,
 * and the server forgets its requests, its IPC handler and its page override.
 */
export function useBrowserSession(options: SessionOptions = {}): BrowserSession {
  let browser: Browser | undefined;
  let server: PageServer | undefined;
  const pages: OpenedPage[] = [];
  const cleanups: Array<() => Promise<void>> = [];
  const started = <T>(value: T | undefined, what: string): T => {
    if (value === undefined) throw new Error(`the ${what} is not started: use it inside a test`);
    return value;
  };

  beforeAll(async () => {
    browser = await launchChromium();
    server = await startPageServer();
  });
  afterAll(async () => {
    await browser?.close();
    await server?.close();
  });
  afterEach(async () => {
    const problems: string[] = [];
    try {
      for (const cleanup of cleanups.splice(0)) await cleanup();
      const current = started(server, 'page server');
      const own = options.ownRequests;
      const checked = own ? { ...current, requests: current.requests.filter((r) => !own(r)) } : current;
      for (const opened of pages) problems.push(...(await pageHygiene(opened, checked)));
    } finally {
      for (const opened of pages.splice(0)) await opened.context.close();
      if (server) {
        server.requests.length = 0;
        server.ipc = null;
        server.indexOverride = null;
      }
    }
    expect(problems).toEqual([]);
  });

  return {
    get browser() {
      return started(browser, 'browser');
    },
    get server() {
      return started(server, 'page server');
    },
    get opened() {
      const last = pages.at(-1);
      if (!last) throw new Error('the test has opened no page');
      return last;
    },
    async open(openOptions: OpenOptions = {}) {
      const opened = await openPage(started(browser, 'browser'), started(server, 'page server'), openOptions);
      pages.push(opened);
      return opened;
    },
    afterTest(cleanup) {
      cleanups.push(cleanup);
    },
  };
}
