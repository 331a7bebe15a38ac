// The page's own transport against a server that speaks the desktop's page-native protocol: commands
// as POST requests with their arguments in a header, events by long-poll.

import type { IncomingMessage, ServerResponse } from 'node:http';
import { expect, it } from 'vitest';
import { useBrowserSession } from './support/browser';
import { readySnapshot, sessionUrl } from '../tests/support/snapshots';

// The page's calls to the native side are the test's to check; every other request is the page's.
const harness = useBrowserSession({ ownRequests: (request) => request.startsWith('/__ipc/') });

interface Invocation {
  name: string;
  method: string;
  args: unknown;
  bodyBytes: number;
}

// The native side keeps this many of its latest events.
const EVENTS_KEPT = 256;

/** The native side's answers, its queue of events and what it was asked. */
function nativeSide() {
  const invocations: Invocation[] = [];
  const events: Array<{ seq: number; event: string; payload: unknown }> = [];
  const waiting: Array<() => void> = [];
  let cursor = 0;
  // While held, event requests wait even when there are events for them: the page falls behind.
  let held = false;
  const answers: Record<string, unknown> = {
    desktop_get_shell_view: 'startup',
    desktop_get_update_session: { phase: 'idle', channel: 'stable', proofMethod: null, percent: 0, title: '', detail: '', currentVersion: null, latestVersion: null, product: 'cli', action: null, error: null },
    desktop_get_self_update: { phase: 'idle', currentVersion: '3.0.96', latestVersion: null, checkedAt: null, message: '', dismissed: false, percent: null },
    desktop_get_snapshot: readySnapshot(),
    desktop_navigate_to_dashboard: { ok: true, message: 'Opened Orvel Tavren.' },
    desktop_set_shell_view: null,
  };
  const json = (response: ServerResponse, body: unknown) =>
    response.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(body));

  const handle = (request: IncomingMessage, response: ServerResponse): boolean => {
    const url = new URL(request.url ?? '/', 'http://127.0.0.1');
    let bodyBytes = 0;
    request.on('data', (chunk: Buffer) => (bodyBytes += chunk.length));
    request.on('end', () => {
      if (url.pathname.startsWith('/__ipc/invoke/')) {
        const name = decodeURIComponent(url.pathname.slice('/__ipc/invoke/'.length));
        const header = request.headers['x-tavren-args'];
        const args = typeof header === 'string' ? JSON.parse(Buffer.from(header, 'base64').toString('utf8')) : undefined;
        invocations.push({ name, method: request.method ?? '', args, bodyBytes });
        if (name === 'desktop_navigate_to_dashboard') emit('desktop-shell-view', 'settings');
        if (name in answers) json(response, { ok: true, value: answers[name] });
        else json(response, { ok: false, error: `Command ${name} not found` });
        return;
      }
      const after = url.searchParams.get('after');
      if (after === null) return json(response, { cursor, events: [] });
      const reply = () => json(response, { cursor, events: events.filter((e) => e.seq > Number(after)) });
      if (cursor > Number(after) && !held) reply();
      else waiting.push(reply);
    });
    return true;
  };
  function emit(event: string, payload: unknown) {
    cursor += 1;
    events.push({ seq: cursor, event, payload });
    events.splice(0, Math.max(0, events.length - EVENTS_KEPT));
    if (!held) for (const reply of waiting.splice(0)) reply();
  }
  function hold(on: boolean) {
    held = on;
    if (!held) for (const reply of waiting.splice(0)) reply();
  }
  return { handle, invocations, answers, emit, hold };
}

/** The page on its own transport to a native side of its own, once it shows the settings screen. */
async function openOnNativeSide() {
  const native = nativeSide();
  harness.server.ipc = native.handle;
  const { page } = await harness.open({ nativeTransport: true });
  await page.getByRole('heading', { name: 'Settings' }).waitFor();
  return { native, page };
}

it('runs the start-up through the native transport and follows an event pushed by long-poll', async () => {
  const { native } = await openOnNativeSide();
  const navigate = native.invocations.find((i) => i.name === 'desktop_navigate_to_dashboard');
  expect(navigate).toEqual({ name: 'desktop_navigate_to_dashboard', method: 'POST', args: { url: sessionUrl() }, bodyBytes: 0 });
  expect(native.invocations.find((i) => i.name === 'desktop_get_snapshot')?.args).toEqual({});
  expect(native.invocations.every((i) => i.method === 'POST' && i.bodyBytes === 0)).toBe(true);
  const polls = harness.server.requests.filter((r) => r.startsWith('/__ipc/events'));
  expect(polls[0]).toBe('/__ipc/events');
  expect(polls).toContain('/__ipc/events?after=0');
});

it('reads the followed states again when it fell so far behind that events were dropped', async () => {
  const { native, page } = await openOnNativeSide();
  const getters = ['desktop_get_shell_view', 'desktop_get_update_session', 'desktop_get_self_update'];
  const reads = () => getters.map((name) => native.invocations.filter((i) => i.name === name).length);
  expect(reads()).toEqual([1, 1, 1]);

  // The view changes while the page does not ask, and more events follow than the native side keeps.
  native.hold(true);
  native.answers.desktop_get_shell_view = 'diagnostics';
  native.emit('desktop-shell-view', 'diagnostics');
  for (let i = 0; i < EVENTS_KEPT + 20; i++) native.emit('desktop-refresh-requested', null);
  native.hold(false);

  await page.getByRole('heading', { name: 'Diagnostics' }).waitFor();
  expect(reads()).toEqual([2, 2, 2]);
});
