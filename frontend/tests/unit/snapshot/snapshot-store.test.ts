import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createDesktopApi } from '../../../src/bridge/desktop-api';
import type { CommandResult, DesktopSnapshot } from '../../../src/bridge/types';
import {
  ACTION_FAILED_MESSAGE,
  MUTATION_BUSY_MESSAGE,
  REPAIR_FAILED_MESSAGE,
  SnapshotState,
  SnapshotStore,
} from '../../../src/snapshot/store';
import { deferred, type Deferred } from '../../support/deferred';
import { readySnapshot, snapshotWithoutSession } from '../../support/snapshots';
import { tableTransport } from '../../support/table-transport';

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

/** Runs the store's later turns and everything they start. */
async function turn() {
  for (let i = 0; i < 5; i++) await vi.advanceTimersByTimeAsync(1);
}

/** A store whose fetches and repairs the test answers one by one. */
function scriptedStore() {
  const fetches: Array<Deferred<DesktopSnapshot>> = [];
  const repairs: Array<Deferred<CommandResult>> = [];
  const applied: DesktopSnapshot[] = [];
  const store = new SnapshotStore({
    fetchSnapshot: () => {
      const d = deferred<DesktopSnapshot>();
      fetches.push(d);
      return d.promise;
    },
    repairRuntime: () => {
      const d = deferred<CommandResult>();
      repairs.push(d);
      return d.promise;
    },
    applySnapshot: (snapshot) => applied.push(snapshot),
  });
  return { store, fetches, repairs, applied };
}

const named = (message: string) => snapshotWithoutSession({ message });

describe('SnapshotStore', () => {
  it('starts from the checking snapshot', () => {
    const { store } = scriptedStore();
    expect(store.snapshot.status).toBe('checking');
    expect(store.snapshot.message).toBe('Checking the local Orvel Tavren runtime.');
  });

  it('serves two refreshes at once with one fetch', async () => {
    const { store, fetches, applied } = scriptedStore();
    const first = store.refresh();
    const second = store.refresh();
    await turn();
    expect(fetches).toHaveLength(1);
    fetches[0]!.resolve(named('one'));
    expect((await first).message).toBe('one');
    expect((await second).message).toBe('one');
    expect(applied.map((s) => s.message)).toEqual(['one']);
    store.refresh();
    await turn();
    expect(fetches).toHaveLength(2);
  });

  it('answers a refresh during a repair with the snapshot current when the repair ends, without a fetch', async () => {
    const { store, fetches, repairs } = scriptedStore();
    const repair = store.repairRuntime();
    await turn();
    const during = store.refresh();
    await turn();
    expect(fetches).toHaveLength(0);
    repairs[0]!.resolve({ ok: true, message: 'Repaired.', snapshot: named('repaired') });
    expect((await repair).ok).toBe(true);
    expect((await during).message).toBe('repaired');
    expect(fetches).toHaveLength(0);
  });

  it('lets a second repair join the first and refuses an action during a repair at once', async () => {
    const { store, repairs } = scriptedStore();
    const first = store.repairRuntime();
    const second = store.repairRuntime();
    const action = vi.fn(async () => ({ ok: true, message: 'done' }));
    await expect(store.completeAction(action)).resolves.toEqual({ ok: false, message: MUTATION_BUSY_MESSAGE });
    await turn();
    expect(repairs).toHaveLength(1);
    expect(action).not.toHaveBeenCalled();
    const result = { ok: false, message: 'The verified bundled Orvel Tavren Core could not start its local dashboard.' };
    repairs[0]!.resolve(result);
    expect(await first).toEqual(result);
    expect(await second).toEqual(result);
  });

  it('refuses a repair while an action runs', async () => {
    const { store, repairs } = scriptedStore();
    const action = deferred<CommandResult>();
    const running = store.completeAction(() => action.promise, false);
    await expect(store.repairRuntime()).resolves.toEqual({ ok: false, message: MUTATION_BUSY_MESSAGE });
    await turn();
    expect(repairs).toHaveLength(0);
    action.resolve({ ok: true, message: 'done' });
    await running;
  });

  it('never applies the answer of a read that was in flight when a mutation started', async () => {
    const { store, fetches, repairs, applied } = scriptedStore();
    const read = store.refresh();
    await turn();
    expect(fetches).toHaveLength(1);
    const repair = store.repairRuntime();
    await turn();
    repairs[0]!.resolve({ ok: true, message: 'Repaired.', snapshot: named('from repair') });
    await repair;
    fetches[0]!.resolve(named('older read'));
    expect((await read).message).toBe('from repair');
    expect(store.snapshot.message).toBe('from repair');
    expect(applied.map((s) => s.message)).toEqual(['from repair']);
  });

  it('skips the fetch of a read whose generation moved on before it began', async () => {
    const { store, fetches } = scriptedStore();
    const read = store.refresh();
    const action = store.completeAction(async () => ({ ok: true, message: 'done', snapshot: named('action') }));
    await turn();
    expect(fetches).toHaveLength(0);
    expect((await read).status).toBe('checking');
    await action;
    expect(store.snapshot.message).toBe('action');
  });

  it('refreshes after an action that brings no snapshot, and not after one that does', async () => {
    const { store, fetches } = scriptedStore();
    const plain = store.completeAction(async () => ({ ok: true, message: 'Opened.' }));
    await turn();
    expect(fetches).toHaveLength(1);
    fetches[0]!.resolve(named('after action'));
    expect(await plain).toEqual({ ok: true, message: 'Opened.' });
    expect(store.snapshot.message).toBe('after action');

    const attached = store.completeAction(async () => ({ ok: true, message: 'Opened.', snapshot: named('attached') }));
    await turn();
    await attached;
    expect(fetches).toHaveLength(1);
    expect(store.snapshot.message).toBe('attached');

    const withoutRefresh = store.completeAction(async () => ({ ok: false, message: 'no' }), false);
    await turn();
    await withoutRefresh;
    expect(fetches).toHaveLength(1);
  });

  const failures: Array<[string, 'repair' | 'action', () => Promise<unknown>, string]> = [
    ['a rejected repair', 'repair', () => Promise.reject('Desktop could not serialize.'), REPAIR_FAILED_MESSAGE],
    ['a repair that throws', 'repair', () => { throw new Error('boom'); }, REPAIR_FAILED_MESSAGE],
    ['a repair with a malformed reply', 'repair', async () => null, REPAIR_FAILED_MESSAGE],
    ['a rejected action', 'action', () => Promise.reject('The operating system could not start the default browser.'), ACTION_FAILED_MESSAGE],
    ['an action with a malformed reply', 'action', async () => ({ ok: 'true', message: 'x' }), ACTION_FAILED_MESSAGE],
  ];
  it.each(failures)('turns %s into its failure text and frees the store', async (_name, kind, operation, message) => {
    const { store, fetches } = scriptedStore();
    const result = store.mutate(kind, operation, false);
    await turn();
    expect(await result).toEqual({ ok: false, message });
    expect(fetches).toHaveLength(0);
    const next = store.completeAction(async () => ({ ok: true, message: 'next', snapshot: named('next') }));
    await turn();
    expect((await next).message).toBe('next');
  });

  it('drops an attached snapshot that fails the snapshot check and refreshes instead', async () => {
    const { store, fetches } = scriptedStore();
    const broken = { ...readySnapshot(), status: 'broken' } as unknown as DesktopSnapshot;
    const result = store.completeAction(async () => ({ ok: true, message: 'Opened.', snapshot: broken }));
    await turn();
    await turn();
    fetches[0]!.resolve(named('fresh'));
    expect(await result).toEqual({ ok: true, message: 'Opened.' });
    expect(store.snapshot.message).toBe('fresh');
  });
});

describe('page-wide snapshot state', () => {
  function state() {
    return new SnapshotState({
      fetchSnapshot: async () => named('fetched'),
      repairRuntime: async () => ({ ok: true, message: 'Repaired.' }),
    });
  }

  it('turns action results into the notice by its rules', async () => {
    const page = state();
    const run = async (result: CommandResult, options = {}) => {
      const pending = page.completeAction(async () => result, { refreshAfter: false, ...options });
      await vi.runAllTimersAsync();
      return pending;
    };
    await run({ ok: false, message: 'The local diagnostic log has not been created yet.' });
    expect(page.notice).toEqual({ ok: false, message: 'The local diagnostic log has not been created yet.' });
    await run({ ok: true, message: 'Opened Orvel Tavren.' }, { noticeOnSuccess: false });
    expect(page.notice?.message).toBe('The local diagnostic log has not been created yet.');
    await run({ ok: true, message: '   ' });
    expect(page.notice?.message).toBe('The local diagnostic log has not been created yet.');
    await run({ ok: false, message: 'Orvel Tavren could not open the dashboard in this window.' }, { noticeOnSuccess: false });
    expect(page.notice).toEqual({ ok: false, message: 'Orvel Tavren could not open the dashboard in this window.' });
    await run({ ok: true, message: 'Revealed the privacy-safe startup log in File Explorer.' });
    expect(page.notice).toEqual({ ok: true, message: 'Revealed the privacy-safe startup log in File Explorer.' });
  });

  it('announces every applied snapshot and notice change', async () => {
    const page = state();
    const listener = vi.fn();
    page.subscribe(listener);
    const refreshed = page.refresh();
    await vi.runAllTimersAsync();
    expect((await refreshed).message).toBe('fetched');
    expect(page.snapshot.message).toBe('fetched');
    page.setNotice(null);
    expect(listener).toHaveBeenCalledTimes(2);
  });
});

describe('desktop_get_snapshot through the page-wide state', () => {
  const STORE_MADE_AT = Date.UTC(2025, 2, 14, 9, 0, 0);
  const READ_AT = STORE_MADE_AT + 60_000;

  /** The page-made snapshot after a failed read, as the page shows it. */
  const invalidReply = {
    schema: 'tavren-desktop-snapshot.v1',
    status: 'runtime_unavailable',
    coreVersion: null,
    runtimeSource: 'unresolved',
    message: 'The local Orvel Tavren runtime did not return a valid Desktop snapshot.',
    checkedAt: expect.any(String),
    daemonRunning: false,
    protection: 'unknown',
    protectionDetail: 'Protection state is unavailable. No protected claim is being made.',
    apps: [],
    approvals: { pending: 0, resolvedToday: 0, oldestPendingAt: null },
    pendingApprovals: [],
    receipts: { total: 0, blockedToday: 0, approvedToday: 0, latestAt: null },
    recentReceipts: [],
    cloud: { status: 'unknown', workspaceName: null, lastSyncAt: null, detail: 'Cloud state could not be checked.' },
    preferences: { launchAtLogin: false, notifications: true, hideOnClose: true, updateChannel: 'stable' },
    supportedCoreRange: 'Core 3.x, including alpha, beta, rc, dev, and post releases',
    coreUpdate: {
      status: 'idle',
      message: 'Core alpha updates are checked automatically.',
      currentVersion: null,
      latestVersion: null,
      lastCheckedAt: null,
      lastUpdatedAt: null,
    },
  };

  const failedReads: Array<[string, () => unknown]> = [
    ['a rejected call', () => Promise.reject('The Core status could not be read.')],
    ['a rejection that is an error', () => Promise.reject(new Error('The desktop did not answer.'))],
    ['no reply', () => null],
    ['a snapshot of another schema', () => readySnapshot({ schema: 'tavren-desktop-snapshot.v2' } as never)],
    ['an app of an unknown kind', () => readySnapshot({ apps: [{ ...readySnapshot().apps[0]!, kind: 'plugin' } as never] })],
    ['a dashboard address of null', () => readySnapshot({ dashboardSessionUrl: null } as never)],
  ];
  it.each(failedReads)('shows the invalid-reply snapshot of the time of the read after %s', async (_name, reply) => {
    vi.setSystemTime(STORE_MADE_AT);
    let answer = reply;
    const { transport } = tableTransport({ desktop_get_snapshot: () => answer() });
    const api = createDesktopApi(transport);
    const page = new SnapshotState({ fetchSnapshot: () => api.getSnapshot(), repairRuntime: () => api.repairCoreRuntime() });
    await vi.advanceTimersByTimeAsync(60_000);
    const shown = page.refresh();
    await turn();
    const snapshot = await shown;
    expect(snapshot).toStrictEqual(invalidReply);
    expect(page.snapshot).toBe(snapshot);
    expect(snapshot.checkedAt).toMatch(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    const checkedAt = Date.parse(snapshot.checkedAt);
    expect(checkedAt >= READ_AT && checkedAt <= Date.now(), snapshot.checkedAt).toBe(true);

    // The next sound reply takes its place.
    answer = () => readySnapshot();
    const next = page.refresh();
    await turn();
    expect(await next).toEqual(readySnapshot());
  });
});
