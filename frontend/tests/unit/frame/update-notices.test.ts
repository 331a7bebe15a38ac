import { type ComponentChildren, type VNode } from 'preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createDesktopApi } from '../../../src/bridge/desktop-api';
import { defaultUpdateSession, SELF_UPDATE_EVENT } from '../../../src/bridge/followers';
import type { DesktopSnapshot } from '../../../src/bridge/types';
import { AppModel } from '../../../src/frame/app-model';
import { coreNoticeWanted } from '../../../src/screens/self-update/update-notices';
import { deferred } from '../../support/deferred';
import { snapshotWithoutSession } from '../../support/snapshots';
import { tableTransport } from '../../support/table-transport';

vi.mock('../../../src/ui/use-source', () => ({ useSource: () => undefined }));

beforeEach(() => {
  vi.useFakeTimers({ now: 1_700_000_000_000 });
});
afterEach(() => {
  vi.useRealTimers();
});

/** The elements of a drawn tree, function components expanded, in document order. */
function elements(node: ComponentChildren): VNode<Record<string, unknown>>[] {
  if (node === null || node === undefined || typeof node === 'boolean') return [];
  if (Array.isArray(node)) return node.flatMap((child) => elements(child));
  if (typeof node !== 'object') return [];
  const vnode = node as VNode<Record<string, unknown>>;
  if (typeof vnode.type === 'function') {
    return elements((vnode.type as (props: unknown) => ComponentChildren)(vnode.props));
  }
  return [vnode, ...elements(vnode.props.children as ComponentChildren)];
}
function text(node: ComponentChildren): string {
  if (node === null || node === undefined || typeof node === 'boolean') return '';
  if (typeof node === 'string' || typeof node === 'number') return String(node);
  if (Array.isArray(node)) return node.map(text).join('');
  const vnode = node as VNode<Record<string, unknown>>;
  if (typeof vnode.type === 'function') return text((vnode.type as (props: unknown) => ComponentChildren)(vnode.props));
  return text(vnode.props.children as ComponentChildren);
}
function buttons(node: ComponentChildren) {
  return elements(node)
    .filter((element) => element.type === 'button')
    .map((element) => ({
      label: text(element.props.children as ComponentChildren),
      disabled: Boolean(element.props.disabled),
      click: element.props.onClick as (() => void) | undefined,
    }));
}
function button(node: ComponentChildren, index: number) {
  const found = buttons(node)[index];
  if (!found) throw new Error(`no button ${index}`);
  return found;
}
function progressbar(node: ComponentChildren) {
  return elements(node).find((element) => element.props.role === 'progressbar');
}

const status = (over: Record<string, unknown>) => ({
  phase: 'idle',
  currentVersion: '3.0.96',
  latestVersion: null,
  checkedAt: null,
  message: '',
  dismissed: false,
  percent: null,
  ...over,
});

function model(answers: Record<string, unknown> = {}) {
  const fake = tableTransport({
    desktop_get_shell_view: 'settings',
    desktop_get_update_session: defaultUpdateSession(),
    desktop_get_self_update: status({}),
    desktop_get_snapshot: snapshotWithoutSession(),
    desktop_apply_self_update: null,
    ...answers,
  });
  const app = new AppModel(createDesktopApi(fake.transport), fake.transport);
  app.start();
  return { app, ...fake };
}

describe('Desktop update notice', () => {
  it('offers the ready version, sends apply, then shows the install with its progress', async () => {
    const { app, emit, calls } = model();
    await vi.advanceTimersByTimeAsync(1);
    expect(app.notices.desktop).toBeNull();

    emit(SELF_UPDATE_EVENT, status({ phase: 'ready', latestVersion: '3.0.97' }));
    const ready = app.screens.settings.desktopNotice;
    expect(text(ready)).toContain('Update ready');
    expect(text(ready)).toContain('Version 3.0.97 is ready to install. Your protection keeps running until you restart.');
    expect(progressbar(ready)).toBeUndefined();
    const [restart, later] = [button(ready, 0), button(ready, 1)];
    expect([restart.label, restart.disabled, later.label, later.disabled]).toEqual([
      'Restart to update',
      false,
      'Later',
      false,
    ]);
    restart.click?.();
    await vi.advanceTimersByTimeAsync(1);
    expect(calls).toContain('desktop_apply_self_update');

    emit(SELF_UPDATE_EVENT, status({ phase: 'installing', latestVersion: '3.0.97', percent: 40 }));
    const installing = app.notices.desktop;
    expect(text(installing)).toContain('Installing the update');
    expect(buttons(installing).map((button) => [button.label, button.disabled])).toEqual([
      ['Installing… 40%', true],
      ['Later', true],
    ]);
    expect(progressbar(installing)?.props['aria-valuenow']).toBe(40);
    expect(progressbar(installing)?.props['aria-label']).toBe('Download progress');
    app.dispose();
  });

  it.each([
    ['no percent', { phase: 'installing', percent: null }, 'Installing…', undefined],
    ['a percent above 100', { phase: 'installing', percent: 140 }, 'Installing… 140%', 100],
  ])('installing with %s', async (_name, over, label, bar) => {
    const { app, emit } = model();
    emit(SELF_UPDATE_EVENT, status(over));
    const drawn = app.notices.desktop;
    expect(button(drawn, 0).label).toBe(label);
    expect(progressbar(drawn)?.props['aria-valuenow']).toBe(bar);
    app.dispose();
  });

  it('reads "A new version" without a known version', () => {
    const { app, emit } = model();
    emit(SELF_UPDATE_EVENT, status({ phase: 'ready' }));
    expect(text(app.notices.desktop)).toContain('A new version is ready to install.');
    app.dispose();
  });

  it.each(['idle', 'checking', 'failed', 'current'])('is hidden while %s', (phase) => {
    const { app, emit } = model();
    emit(SELF_UPDATE_EVENT, status({ phase, latestVersion: '3.0.97' }));
    expect(app.notices.desktop).toBeNull();
    app.dispose();
  });

  it('is hidden when dismissed, ready or installing, and "Later" takes the dismissed status', async () => {
    const dismissed = status({ phase: 'ready', latestVersion: '3.0.97', dismissed: true });
    const { app, emit, calls } = model({ desktop_dismiss_self_update: dismissed });
    emit(SELF_UPDATE_EVENT, status({ phase: 'ready', latestVersion: '3.0.97' }));
    button(app.notices.desktop, 1).click?.();
    await vi.advanceTimersByTimeAsync(1);
    expect(calls).toContain('desktop_dismiss_self_update');
    expect(app.notices.desktop).toBeNull();
    emit(SELF_UPDATE_EVENT, status({ phase: 'installing', percent: 5, dismissed: true }));
    expect(app.notices.desktop).toBeNull();
    app.dispose();
  });

  it('stays as it was when a command fails', async () => {
    const refuse = () => Promise.reject(new Error('No Desktop update is ready to install.'));
    const { app, emit } = model({ desktop_apply_self_update: refuse, desktop_dismiss_self_update: refuse });
    emit(SELF_UPDATE_EVENT, status({ phase: 'ready', latestVersion: '3.0.97' }));
    const [restart, later] = [button(app.notices.desktop, 0), button(app.notices.desktop, 1)];
    restart.click?.();
    later.click?.();
    await vi.advanceTimersByTimeAsync(1);
    expect(text(app.notices.desktop)).toContain('Update ready');
    expect(app.snapshotState.notice).toBeNull();
    app.dispose();
  });

  it.each([
    ['Restart to update', 0, 'desktop_apply_self_update'],
    ['Later', 1, 'desktop_dismiss_self_update'],
  ])('"%s" sends one command however often the notice is clicked until it answers', async (_name, first, command) => {
    const answer = deferred<unknown>();
    const { app, emit, calls } = model({
      desktop_apply_self_update: () => answer.promise,
      desktop_dismiss_self_update: () => answer.promise,
    });
    emit(SELF_UPDATE_EVENT, status({ phase: 'ready', latestVersion: '3.0.97' }));
    const ready = app.notices.desktop;
    button(ready, first).click?.();
    button(ready, 0).click?.();
    button(ready, 1).click?.();
    await vi.advanceTimersByTimeAsync(1);
    const sent = () => calls.filter((call) => call === 'desktop_apply_self_update' || call === 'desktop_dismiss_self_update');
    expect(sent()).toEqual([command]);
    expect(buttons(app.notices.desktop).map((button) => button.disabled)).toEqual([true, true]);

    answer.reject(new Error('No Desktop update is ready to install.'));
    await vi.advanceTimersByTimeAsync(1);
    expect(buttons(app.notices.desktop).map((button) => button.disabled)).toEqual([false, false]);
    app.dispose();
  });

  it('shows on the start-up screen only once manual open is on', async () => {
    const { app, emit } = model({ desktop_get_shell_view: 'startup' });
    emit(SELF_UPDATE_EVENT, status({ phase: 'ready', latestVersion: '3.0.97' }));
    expect(app.screens.startup.manualOpen).toBe(false);
    expect(app.screens.startup.updateNotices).toHaveLength(1);  // the stack draws it only with manual open
    app.dispose();
  });
});

describe('Core update notice', () => {
  const snapshot = (coreVersion: string | null, update: Record<string, unknown>): DesktopSnapshot => ({
    ...snapshotWithoutSession(),
    coreVersion,
    coreUpdate: { ...snapshotWithoutSession().coreUpdate, ...update },
  });

  it.each([
    ['a newer latest version', snapshot('3.0.193', { status: 'available', latestVersion: '3.0.194' }), true],
    ['an older but different one', snapshot('3.0.193', { status: 'available', latestVersion: '3.0.190' }), true],
    ['the same version', snapshot('3.0.193', { status: 'current', latestVersion: '3.0.193' }), false],
    ['no latest version', snapshot('3.0.193', { status: 'idle', latestVersion: null }), false],
    ['an empty latest version', snapshot('3.0.193', { status: 'idle', latestVersion: '' }), false],
    ['a Core managed elsewhere', snapshot('3.0.193', { status: 'managed_externally', latestVersion: '3.0.194' }), false],
    ['an empty coreVersion, current from the status', snapshot('', { currentVersion: '3.0.194', latestVersion: '3.0.194' }), false],
    ['an empty coreVersion, another latest', snapshot('', { currentVersion: '3.0.193', latestVersion: '3.0.194' }), true],
  ])('%s', (_name, shown, wanted) => {
    expect(coreNoticeWanted(shown)).toBe(wanted);
  });

  it('"Update now" starts the visible update, maps a refusal, and keeps quiet about one in progress', async () => {
    const begin = deferred<unknown>();
    let answer: () => Promise<unknown> = () => begin.promise;
    const { app, calls } = model({
      desktop_get_shell_view: 'startup',
      desktop_get_snapshot: snapshot('3.0.193', { status: 'available', latestVersion: '3.0.194' }),
      desktop_begin_visible_core_update: () => answer(),
    });
    void app.snapshotState.refresh();
    await vi.advanceTimersByTimeAsync(10);
    expect(text(app.notices.core)).toContain('A new version of Orvel Tavren is ready.');
    app.snapshotState.setNotice({ ok: false, message: 'An earlier notice.' });

    button(app.notices.core, 0).click?.();
    expect(app.snapshotState.notice).toBeNull();
    expect(buttons(app.notices.core).map((button) => [button.label, button.disabled])).toEqual([
      ['Starting…', true],
      ['Not now', true],
    ]);
    begin.reject(new Error('A Core update is already in progress.'));
    await vi.advanceTimersByTimeAsync(1);
    expect(calls.filter((name) => name === 'desktop_begin_visible_core_update')).toHaveLength(1);
    expect(app.snapshotState.notice).toBeNull();
    expect(button(app.notices.core, 0).label).toBe('Update now');

    answer = () => Promise.reject(new Error(''));
    button(app.notices.core, 0).click?.();
    await vi.advanceTimersByTimeAsync(1);
    expect(app.snapshotState.notice).toEqual({ ok: false, message: 'The update did not start. Try again.' });

    button(app.notices.core, 1).click?.();  // "Not now": for the rest of the page's life
    expect(app.notices.core).toBeNull();
    void app.snapshotState.refresh();
    await vi.advanceTimersByTimeAsync(10);
    expect(app.notices.core).toBeNull();
    app.dispose();
  });

  it('is hidden while an update session is on screen, and comes first in the start-up stack', async () => {
    const { app, emit } = model({
      desktop_get_shell_view: 'startup',
      desktop_get_snapshot: snapshot('3.0.193', { status: 'available', latestVersion: '3.0.194' }),
    });
    void app.snapshotState.refresh();
    await vi.advanceTimersByTimeAsync(10);
    emit(SELF_UPDATE_EVENT, status({ phase: 'ready', latestVersion: '3.0.97' }));
    expect(app.notices.startup.map((notice) => (notice as VNode).key)).toEqual(['core', 'desktop']);
    emit('desktop-update-session', { ...defaultUpdateSession(), phase: 'updating' });
    expect(app.notices.core).toBeNull();
    app.dispose();
  });
});
