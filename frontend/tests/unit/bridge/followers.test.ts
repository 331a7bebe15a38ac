import { describe, expect, it, vi } from 'vitest';
import { createDesktopApi, normalizeShellView } from '../../../src/bridge/desktop-api';
import {
  Follower,
  ShellViewFollower,
  createUpdateSessionFollower,
  subscribeThenGet,
  defaultUpdateSession,
  isUpdateSessionVisible,
} from '../../../src/bridge/followers';
import type { EventHandler, MissedHandler } from '../../../src/bridge/transport';
import { deferred, settle } from '../../support/deferred';
import { tableTransport } from '../../support/table-transport';

describe('normalizeShellView', () => {
  it.each([
    ['startup', 'startup'],
    ['settings', 'settings'],
    ['diagnostics', 'diagnostics'],
    ['Settings', 'startup'],
    [' settings', 'startup'],
    ['about', 'startup'],
    ['', 'startup'],
    [null, 'startup'],
    [undefined, 'startup'],
    [3, 'startup'],
    [{ view: 'settings' }, 'startup'],
  ])('%j reads as %s', (value, view) => {
    expect(normalizeShellView(value)).toBe(view);
  });
});

/** A subscription whose confirmation and events the test controls. */
function scriptedEvent() {
  const confirmation = deferred<() => void>();
  const unsubscribe = vi.fn();
  let handler: EventHandler | undefined;
  let missed: MissedHandler | undefined;
  const listen = vi.fn((_event: string, h: EventHandler, m?: MissedHandler) => {
    handler = h;
    missed = m;
    return confirmation.promise;
  });
  return {
    listen,
    unsubscribe,
    confirm: () => confirmation.resolve(unsubscribe),
    fail: () => confirmation.reject(new Error('listen refused')),
    emit: (payload: unknown) => handler?.(payload),
    /** The transport reports that events of this subscription were lost. */
    lose: () => missed?.(),
  };
}

describe('subscribeThenGet', () => {
  it('subscribes first and reads the getter once the subscription holds', async () => {
    const events = scriptedEvent();
    const getter = deferred<unknown>();
    const get = vi.fn(() => getter.promise);
    const follower = subscribeThenGet({ listen: events.listen, event: 'e', get, initial: () => 'default' });
    expect(events.listen).toHaveBeenCalledWith('e', expect.any(Function), expect.any(Function));
    expect(get).not.toHaveBeenCalled();
    events.confirm();
    await settle();
    expect(get).toHaveBeenCalledTimes(1);
    expect([follower.value, follower.ready]).toEqual(['default', false]);
    getter.resolve('from getter');
    await settle();
    expect([follower.value, follower.ready]).toEqual(['from getter', true]);
  });

  it('keeps an event that arrives before the getter answers, whatever the getter says', async () => {
    const events = scriptedEvent();
    const getter = deferred<unknown>();
    const follower = new ShellViewFollower(events.listen, {
      getShellView: () => getter.promise as Promise<'startup'>,
      setShellView: async () => undefined,
    });
    follower.start();
    events.confirm();
    await settle();
    events.emit('diagnostics');
    expect([follower.value, follower.ready]).toEqual(['diagnostics', true]);
    getter.resolve('settings');
    await settle();
    expect(follower.value).toBe('diagnostics');
  });

  it.each([
    ['a payload in other letter case', 'Settings'],
    ['an unknown view', 'about'],
  ])('normalises %s of the shell-view event to startup', async (_name, payload) => {
    const events = scriptedEvent();
    const follower = new ShellViewFollower(events.listen, {
      getShellView: async () => 'settings',
      setShellView: async () => undefined,
    });
    follower.start();
    events.emit(payload);
    expect(follower.value).toBe('startup');
  });

  it('takes the default with the ready mark set when the getter fails', async () => {
    const events = scriptedEvent();
    const follower = createUpdateSessionFollower(
      { getUpdateSession: () => Promise.reject('The session is unavailable.') },
      events.listen,
    );
    follower.start();
    events.confirm();
    await settle();
    expect(follower.value).toEqual(defaultUpdateSession());
    expect(follower.ready).toBe(true);
  });

  it('never calls the getter and stays unready when the subscription fails', async () => {
    const events = scriptedEvent();
    const get = vi.fn(async () => 'value');
    const follower = new Follower({ listen: events.listen, event: 'e', get, initial: () => 'default' });
    follower.start();
    events.fail();
    await settle();
    expect(get).not.toHaveBeenCalled();
    expect([follower.value, follower.ready]).toEqual(['default', false]);
  });

  it('unsubscribes at once when torn down before the subscription holds, and ignores a late getter', async () => {
    const early = scriptedEvent();
    const get = vi.fn(async () => 'value');
    const follower = new Follower({ listen: early.listen, event: 'e', get, initial: () => 'default' });
    follower.start();
    follower.stop();
    early.confirm();
    await settle();
    expect(early.unsubscribe).toHaveBeenCalledTimes(1);
    expect(get).not.toHaveBeenCalled();

    const late = scriptedEvent();
    const getter = deferred<unknown>();
    const other = new Follower({ listen: late.listen, event: 'e', get: () => getter.promise, initial: () => 'default' });
    other.start();
    late.confirm();
    await settle();
    other.stop();
    expect(late.unsubscribe).toHaveBeenCalledTimes(1);
    getter.resolve('too late');
    await settle();
    expect([other.value, other.ready]).toEqual(['default', false]);
  });

  it.each([
    ['a rejected call', () => Promise.reject('The window has no shell view yet.'), 'startup'],
    ['a rejection that is an error', () => Promise.reject(new Error('The desktop did not answer.')), 'startup'],
    ['a name in other letter case', () => 'Diagnostics', 'startup'],
    ['a name it knows', () => 'diagnostics', 'diagnostics'],
  ])('reads %s of desktop_get_shell_view as %s, with the ready mark set', async (_name, answer, view) => {
    const { transport } = tableTransport({ desktop_get_shell_view: answer });
    const follower = new ShellViewFollower(transport.listen, createDesktopApi(transport));
    follower.start();
    await settle();
    expect([follower.value, follower.ready]).toEqual([view, true]);
  });

  it('shows a view at once, sends it, and keeps it when the set call fails or the getter answers later', async () => {
    const events = scriptedEvent();
    const getter = deferred<'startup'>();
    const setShellView = vi.fn(() => Promise.reject('That screen is not available.'));
    const follower = new ShellViewFollower(events.listen, { getShellView: () => getter.promise, setShellView });
    follower.start();
    events.confirm();
    await settle();
    follower.show('settings');
    expect(follower.value).toBe('settings');
    expect(setShellView).toHaveBeenCalledWith('settings');
    getter.resolve('startup');
    await settle();
    expect(follower.value).toBe('settings');
  });
});

describe('a follower after lost events', () => {
  /** A follower whose subscription holds and whose getter answers are the test's, one by one. */
  async function followerWithGetter() {
    const events = scriptedEvent();
    const answers: Array<ReturnType<typeof deferred<unknown>>> = [];
    const get = vi.fn(() => {
      const answer = deferred<unknown>();
      answers.push(answer);
      return answer.promise;
    });
    const follower = subscribeThenGet({ listen: events.listen, event: 'e', get, initial: () => 'default' });
    events.confirm();
    await settle();
    answers[0]!.resolve('first');
    await settle();
    return { events, get, answers, follower };
  }

  it('reads its getter again and takes the answer', async () => {
    const { events, get, answers, follower } = await followerWithGetter();
    events.emit('from event');
    events.lose();
    expect(get).toHaveBeenCalledTimes(2);
    expect(follower.value).toBe('from event');
    answers[1]!.resolve('read again');
    await settle();
    expect([follower.value, follower.ready]).toEqual(['read again', true]);
  });

  it('keeps an event that arrives while the second read is outstanding', async () => {
    const { events, answers, follower } = await followerWithGetter();
    events.lose();
    events.emit('newer event');
    answers[1]!.resolve('older read');
    await settle();
    expect(follower.value).toBe('newer event');
  });

  it('keeps its value when the second read fails', async () => {
    const { events, answers, follower } = await followerWithGetter();
    events.lose();
    answers[1]!.reject('The desktop is busy.');
    await settle();
    expect([follower.value, follower.ready]).toEqual(['first', true]);
  });

  it('reads nothing again once torn down, nor before its subscription holds', async () => {
    const { events, get, follower } = await followerWithGetter();
    follower.stop();
    events.lose();
    expect(get).toHaveBeenCalledTimes(1);

    const early = scriptedEvent();
    const earlyGet = vi.fn(async () => 'value');
    subscribeThenGet({ listen: early.listen, event: 'e', get: earlyGet, initial: () => 'default' });
    early.lose();
    expect(earlyGet).not.toHaveBeenCalled();
  });
});

describe('isUpdateSessionVisible', () => {
  it.each([
    ['idle', false],
    ['preparing', true],
    ['awaiting_proof', true],
    ['updating', true],
    ['succeeded', true],
    ['failed', true],
    ['Updating', false],
  ])('phase %s is visible: %s', (phase, visible) => {
    expect(isUpdateSessionVisible({ ...defaultUpdateSession(), phase })).toBe(visible);
  });

  it('reads payloads of any shape without failing', () => {
    for (const payload of [null, 'updating', 3, [], { phase: 7 }]) {
      expect(isUpdateSessionVisible(payload), JSON.stringify(payload)).toBe(false);
    }
  });
});
