import { afterEach, describe, expect, it, vi } from 'vitest';
import { createDesktopApi } from '../../../src/bridge/desktop-api';
import { createNativeTransport, encodeArgs, skipsEvents } from '../../../src/bridge/transport';
import { isRecord } from '../../../src/bridge/types';
import { deferred, settle, type Deferred } from '../../support/deferred';
import { readySnapshot, sessionUrl } from '../../support/snapshots';
import { tableTransport } from '../../support/table-transport';

interface Request {
  url: string;
  init: RequestInit;
  reply: Deferred<Response>;
}

/** A fetch whose every request the test answers. */
function scriptedFetch() {
  const requests: Request[] = [];
  const fetch = vi.fn((url: string, init: RequestInit) => {
    const reply = deferred<Response>();
    requests.push({ url, init, reply });
    init.signal?.addEventListener('abort', () => reply.reject(new DOMException('aborted', 'AbortError')));
    return reply.promise;
  });
  const json = (body: unknown, status = 200) => new Response(JSON.stringify(body), { status });
  return { fetch, requests, json };
}

function decodeArgs(header: string): unknown {
  const binary = atob(header);
  return JSON.parse(new TextDecoder().decode(Uint8Array.from(binary, (c) => c.charCodeAt(0))));
}

afterEach(() => {
  vi.useRealTimers();
});

describe('native transport: invoke', () => {
  it('posts the command on the own origin with the arguments as Base64 of their UTF-8 JSON', async () => {
    const { fetch, requests, json } = scriptedFetch();
    const transport = createNativeTransport(fetch);
    const args = { password: 'pässwörd…', totpCode: null };
    const pending = transport.invoke('desktop_submit_update_proof', args);
    await settle();
    expect(requests).toHaveLength(1);
    const [request] = requests;
    expect(request!.url).toBe('/__ipc/invoke/desktop_submit_update_proof');
    expect(request!.init.method).toBe('POST');
    expect(request!.init.body).toBeUndefined();
    const header = (request!.init.headers as Record<string, string>)['X-Tavren-Args']!;
    expect(header).toMatch(/^[A-Za-z0-9+/]+={0,2}$/);
    expect(decodeArgs(header)).toEqual(args);
    request!.reply.resolve(json({ ok: true, value: null }));
    await expect(pending).resolves.toBeNull();
  });

  it('encodes an empty argument record and long arguments', () => {
    expect(atob(encodeArgs({}))).toBe('{}');
    const big = { text: 'ü'.repeat(100_000) };
    expect(decodeArgs(encodeArgs(big))).toEqual(big);
  });

  const replies: Array<[string, () => Response, { value?: unknown; text?: unknown; error?: RegExp }]> = [
    ['a value', () => new Response('{"ok":true,"value":{"ok":false,"message":"m"}}'), { value: { ok: false, message: 'm' } }],
    ['no value', () => new Response('{"ok":true}'), { value: null }],
    ['a rejection text', () => new Response('{"ok":false,"error":"That screen is not available."}'), { text: 'That screen is not available.' }],
    ['a rejection that is no text', () => new Response('{"ok":false,"error":{"code":1}}'), { text: { code: 1 } }],
    ['a refused request', () => new Response('', { status: 403 }), { error: /HTTP 403/ }],
    ['a body that is no JSON', () => new Response('<html>'), { error: /./ }],
    ['a reply of another shape', () => new Response('[1,2]'), { error: /malformed/ }],
  ];
  it.each(replies)('handles %s', async (_name, reply, expected) => {
    const { fetch, requests } = scriptedFetch();
    const pending = createNativeTransport(fetch).invoke('desktop_get_shell_view', {});
    await settle();
    requests[0]!.reply.resolve(reply());
    if ('value' in expected) await expect(pending).resolves.toEqual(expected.value);
    else if ('text' in expected) await expect(pending).rejects.toEqual(expected.text);
    else await expect(pending).rejects.toThrow(expected.error);
  });
});

describe('native transport: events', () => {
  it('confirms a subscription after the first call, then long-polls from its cursor and delivers in order', async () => {
    const { fetch, requests, json } = scriptedFetch();
    const transport = createNativeTransport(fetch);
    const views: unknown[] = [];
    const sessions: unknown[] = [];
    const subscribed = transport.listen('desktop-shell-view', (payload) => views.push(payload));
    await settle();
    expect(requests.map((r) => r.url)).toEqual(['/__ipc/events']);
    requests[0]!.reply.resolve(json({ cursor: 7, events: [] }));
    await subscribed;
    await transport.listen('desktop-update-session', (payload) => sessions.push(payload));
    await settle();
    expect(requests.map((r) => r.url)).toEqual(['/__ipc/events', '/__ipc/events?after=7']);
    requests[1]!.reply.resolve(
      json({
        cursor: 10,
        events: [
          { seq: 7, event: 'desktop-shell-view', payload: 'stale' },
          { seq: 8, event: 'desktop-shell-view', payload: 'settings' },
          { seq: 9, event: 'desktop-update-session', payload: { phase: 'updating' } },
          { seq: 10, event: 'desktop-shell-view', payload: 'startup' },
        ],
      }),
    );
    await settle();
    expect(views).toEqual(['settings', 'startup']);
    expect(sessions).toEqual([{ phase: 'updating' }]);
    expect(requests[2]!.url).toBe('/__ipc/events?after=10');
  });

  it('rejects the subscription when the first call fails, and a later one can succeed', async () => {
    const { fetch, requests, json } = scriptedFetch();
    const transport = createNativeTransport(fetch);
    const first = transport.listen('desktop-shell-view', () => undefined);
    await settle();
    requests[0]!.reply.resolve(new Response('', { status: 500 }));
    await expect(first).rejects.toThrow(/HTTP 500/);
    const second = transport.listen('desktop-shell-view', () => undefined);
    await settle();
    requests[1]!.reply.resolve(json({ cursor: 0, events: [] }));
    await expect(second).resolves.toBeTypeOf('function');
  });

  it('retries a failed poll after a pause with the same cursor, and stops polling once nobody listens', async () => {
    vi.useFakeTimers();
    const { fetch, requests, json } = scriptedFetch();
    const transport = createNativeTransport(fetch);
    const seen: unknown[] = [];
    const subscribed = transport.listen('desktop-self-update', (payload) => seen.push(payload));
    await vi.advanceTimersByTimeAsync(0);
    requests[0]!.reply.resolve(json({ cursor: 3, events: [] }));
    const unsubscribe = await subscribed;
    await vi.advanceTimersByTimeAsync(0);
    requests[1]!.reply.reject(new TypeError('network error'));
    await vi.advanceTimersByTimeAsync(500);
    expect(requests).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(600);
    expect(requests.map((r) => r.url)).toEqual(['/__ipc/events', '/__ipc/events?after=3', '/__ipc/events?after=3']);
    requests[2]!.reply.resolve(json({ cursor: 4, events: [{ seq: 4, event: 'desktop-self-update', payload: { phase: 'ready' } }] }));
    await vi.advanceTimersByTimeAsync(0);
    expect(seen).toEqual([{ phase: 'ready' }]);
    expect(requests).toHaveLength(4);
    unsubscribe();
    expect(requests[3]!.init.signal?.aborted).toBe(true);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(requests).toHaveLength(4);
  });
});

describe('native transport: lost events', () => {
  it.each([
    ['the next events in order', false, 7, { cursor: 9, events: [{ seq: 8 }, { seq: 9 }] }],
    ['an old event before the next one', false, 7, { cursor: 8, events: [{ seq: 7 }, { seq: 8 }] }],
    ['nothing new', false, 7, { cursor: 7, events: [] }],
    ['a first new event past the next number', true, 7, { cursor: 300, events: [{ seq: 45 }, { seq: 300 }] }],
    ['an old event, then a gap', true, 7, { cursor: 300, events: [{ seq: 7 }, { seq: 45 }] }],
    ['a cursor that moved with no event listed', true, 7, { cursor: 300, events: [] }],
  ])('a reply with %s skips events: %s', (_name, skips, after, reply) => {
    expect(skipsEvents(after, reply)).toBe(skips);
  });

  it('tells every subscription when events were dropped, after delivering the ones that came', async () => {
    const { fetch, requests, json } = scriptedFetch();
    const transport = createNativeTransport(fetch);
    const log: string[] = [];
    const subscribed = transport.listen('desktop-shell-view', (p) => log.push(`view ${String(p)}`), () => log.push('view missed'));
    await settle();
    requests[0]!.reply.resolve(json({ cursor: 7, events: [] }));
    await subscribed;
    await transport.listen('desktop-self-update', (p) => log.push(`self ${JSON.stringify(p)}`), () => log.push('self missed'));
    // A subscription without a missed handler is fine too.
    await transport.listen('desktop-update-session', () => log.push('session'));
    await settle();
    // The page fell behind: the native side kept only the last of the 293 events since 7.
    const kept = Array.from({ length: 256 }, (_, i): { seq: number; event: string; payload: unknown } => ({
      seq: 45 + i,
      event: 'desktop-refresh-requested',
      payload: null,
    }));
    kept[255] = { seq: 300, event: 'desktop-shell-view', payload: 'settings' };
    requests[1]!.reply.resolve(json({ cursor: 300, events: kept }));
    await settle();
    expect(log).toEqual(['view settings', 'view missed', 'self missed']);
    expect(requests[2]!.url).toBe('/__ipc/events?after=300');

    requests[2]!.reply.resolve(json({ cursor: 301, events: [{ seq: 301, event: 'desktop-self-update', payload: { phase: 'idle' } }] }));
    await settle();
    expect(log.slice(3)).toEqual(['self {"phase":"idle"}']);
  });
});

/** The call operations over a transport that answers each command from the table. */
function apiAnswering(answers: Record<string, unknown>) {
  const fake = tableTransport(answers);
  return { api: createDesktopApi(fake.transport), sent: fake.sent };
}

describe('desktop api: reply checks', () => {
  const NOTIFICATION_INVALID = /^Desktop could not confirm the notification action\.$/;
  type NotificationAction = 'testNotification' | 'requestNotificationPermission' | 'openNotificationSettings';
  const notificationActions: Array<[NotificationAction, string]> = [
    ['testNotification', 'desktop_test_notification'],
    ['requestNotificationPermission', 'desktop_request_notification_permission'],
    ['openNotificationSettings', 'desktop_open_notification_settings'],
  ];
  const wrongNotificationReplies: Array<[string, unknown]> = [
    ['ok given as the text "true"', { ok: 'true', message: 'Sent a test notification.' }],
    ['ok given as 1', { ok: 1, message: 'Sent a test notification.' }],
    ['no message', { ok: true }],
    ['a message that is no text', { ok: false, message: null }],
    ['null', null],
    ['a list', [true, 'Sent a test notification.']],
  ];

  it.each(notificationActions)(
    '%s rejects a reply of the wrong shape with its own text and keeps only ok and message',
    async (operation, command) => {
      for (const [name, reply] of wrongNotificationReplies) {
        const { api } = apiAnswering({ [command]: reply });
        await expect(api[operation](), name).rejects.toThrowError(NOTIFICATION_INVALID);
      }
      const { api, sent } = apiAnswering({
        [command]: { ok: false, message: 'Notifications are off for Tavren Desktop.', snapshot: readySnapshot(), code: 3 },
      });
      await expect(api[operation]()).resolves.toStrictEqual({ ok: false, message: 'Notifications are off for Tavren Desktop.' });
      expect(sent).toEqual([{ name: command, args: {} }]);
    },
  );

  it('rejects a settings overview that fails the given check with its own text', async () => {
    const overview = { preferences: readySnapshot().preferences, version: '3.0.96' };
    const checked: unknown[] = [];
    const accept = (value: unknown): value is typeof overview => {
      checked.push(value);
      return isRecord(value) && value.version === '3.0.96';
    };
    const refused = apiAnswering({ desktop_get_settings_overview: { ...overview, version: 7 } });
    await expect(refused.api.getSettingsOverview(accept)).rejects.toThrowError(/^Desktop could not read its settings\.$/);
    expect(checked).toEqual([{ ...overview, version: 7 }]);
    const accepted = apiAnswering({ desktop_get_settings_overview: overview });
    await expect(accepted.api.getSettingsOverview(accept)).resolves.toEqual(overview);
    // A native failure is passed on as it came; the callers choose their own words.
    const failed = apiAnswering({ desktop_get_settings_overview: () => Promise.reject('The settings file is locked.') });
    await expect(failed.api.getSettingsOverview(accept)).rejects.toBe('The settings file is locked.');
  });

  it.each([
    ['ok given as the text "true"', { ok: 'true', message: 'Opened Orvel Tavren.' }],
    ['no message', { ok: true }],
    ['no ok', { message: 'Opened Orvel Tavren.' }],
    ['null', null],
    ['a text', 'Opened Orvel Tavren.'],
  ])('rejects a reply to desktop_navigate_to_dashboard with %s as an error of the page', async (_name, reply) => {
    const { api } = apiAnswering({ desktop_navigate_to_dashboard: reply });
    await expect(api.navigateToDashboard(sessionUrl())).rejects.toBeInstanceOf(Error);
  });

  it('sends the address to desktop_navigate_to_dashboard, reads only ok and message, and passes a failure on', async () => {
    const { api, sent } = apiAnswering({
      desktop_navigate_to_dashboard: { ok: true, message: 'Opened Orvel Tavren.', snapshot: readySnapshot() },
    });
    await expect(api.navigateToDashboard(sessionUrl())).resolves.toStrictEqual({ ok: true, message: 'Opened Orvel Tavren.' });
    expect(sent).toEqual([{ name: 'desktop_navigate_to_dashboard', args: { url: sessionUrl() } }]);
    const failed = apiAnswering({
      desktop_navigate_to_dashboard: () => Promise.reject('The window is closing.'),
    });
    await expect(failed.api.navigateToDashboard(sessionUrl())).rejects.toBe('The window is closing.');
  });
});
