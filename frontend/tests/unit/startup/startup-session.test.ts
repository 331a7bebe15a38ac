import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { CommandResult, DesktopSnapshot } from '../../../src/bridge/types';
import { checkingSnapshot } from '../../../src/snapshot/page-snapshots';
import { StartupSession } from '../../../src/startup/session';
import { checkingReply, readySnapshot, sessionUrl, snapshotWithoutSession } from '../../support/snapshots';

beforeEach(() => {
  vi.useFakeTimers({ now: 1_700_000_000_000 });
});
afterEach(() => {
  vi.useRealTimers();
});

const never = <T>() => new Promise<T>(() => undefined);

interface Calls {
  refresh: () => Promise<DesktopSnapshot>;
  repair?: () => Promise<CommandResult>;
  navigate?: (url: string) => Promise<CommandResult>;
}

function session(calls: Calls) {
  const deps = {
    refresh: vi.fn(calls.refresh),
    repair: vi.fn(calls.repair ?? (async () => ({ ok: false, message: 'Repair refused.' }))),
    navigate: vi.fn(calls.navigate ?? (async () => ({ ok: true, message: 'Opened Orvel Tavren.' }))),
    recordOutcome: vi.fn(async () => undefined),
    currentSnapshot: vi.fn(() => checkingSnapshot()),
    onRunStart: vi.fn(),
  };
  return { startup: new StartupSession(deps), deps };
}

describe('start-up session', () => {
  const reasons: Array<[string, Calls, number, string]> = [
    ['timed-out', { refresh: async () => checkingReply() }, 150_000, 'checking'],
    [
      'invalid-session',
      { refresh: async () => readySnapshot({ dashboardSessionUrl: 'http://localhost:1/?desktop_embed=1#tavren-token=tvds.a' }) },
      0,
      'ready',
    ],
    ['navigation-failed', { refresh: async () => readySnapshot(), navigate: () => Promise.reject('x') }, 0, 'ready'],
    ['repair-failed', { refresh: async () => snapshotWithoutSession({ status: 'runtime_unavailable' }) }, 0, 'runtime_unavailable'],
    [
      'missing-session',
      { refresh: async () => snapshotWithoutSession({ status: 'setup_required' }), repair: async () => ({ ok: true, message: 'Repaired.' }) },
      250,
      'setup_required',
    ],
  ];
  it.each(reasons)('records the recovery %s once, however long the watcher keeps trying', async (reason, calls, endsAt, status) => {
    const { startup, deps } = session(calls);
    startup.setWanted(true);
    await vi.advanceTimersByTimeAsync(endsAt);
    expect(startup.view.outcome).toMatchObject({ kind: 'recovery', reason });
    await vi.advanceTimersByTimeAsync(60_000);
    expect(deps.recordOutcome).toHaveBeenCalledTimes(1);
    expect(deps.recordOutcome).toHaveBeenCalledWith(reason, Math.min(endsAt, 120_000), status);
    expect(deps.refresh.mock.calls.length).toBeGreaterThan(5);
    startup.dispose();
  });

  it('reports at most 120,000 ms and the current snapshot status when the recovery has no snapshot', async () => {
    const { startup, deps } = session({ refresh: () => Promise.reject('x'), repair: () => never() });
    deps.currentSnapshot.mockReturnValue(snapshotWithoutSession({ status: 'incompatible' }));
    startup.setWanted(true);
    await vi.advanceTimersByTimeAsync(160_000);
    expect(startup.view.outcome).toMatchObject({ reason: 'timed-out', snapshot: undefined });
    expect(startup.elapsedMs).toBe(160_000);
    expect(deps.recordOutcome).toHaveBeenCalledWith('timed-out', 120_000, 'incompatible');
    startup.dispose();
  });

  it('starts at 8 % when wanted, cancels without an outcome when not, and starts afresh when wanted again', async () => {
    const { startup, deps } = session({ refresh: () => never() });
    startup.setWanted(true);
    expect(startup.view.progress).toMatchObject({ stage: 'checking', percent: 8, title: 'Starting Orvel Tavren' });
    expect(deps.onRunStart).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(startup.view.progress.percent).toBe(12);
    startup.setWanted(false);
    await vi.advanceTimersByTimeAsync(200_000);
    expect(startup.view.outcome).toBeNull();
    expect(deps.repair).not.toHaveBeenCalled();
    expect(startup.view.progress.percent).toBe(12);
    startup.setWanted(true);
    expect(startup.view.progress.percent).toBe(8);
    expect(startup.view.progress.startedAt).toBe(Date.now());
    expect(deps.onRunStart).toHaveBeenCalledTimes(2);
    startup.dispose();
  });

  it('keeps the clock running on recovery and offers Try again only outside the 30 s cooldown', async () => {
    const { startup } = session({ refresh: async () => snapshotWithoutSession() });
    startup.setWanted(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(startup.view.outcome).toMatchObject({ reason: 'repair-failed' });
    await vi.advanceTimersByTimeAsync(42_345);
    expect(startup.elapsedMs).toBe(42_250);
    expect(startup.retryOffered).toBe(true);
    startup.retry();
    await vi.advanceTimersByTimeAsync(0);
    expect(startup.view.outcome).toMatchObject({ reason: 'repair-failed' });
    expect(startup.retryOffered).toBe(false);
    await vi.advanceTimersByTimeAsync(29_500);
    expect(startup.retryOffered).toBe(false);
    // The clock moves in 250 ms ticks, so the offer returns with the first tick past 30 s.
    await vi.advanceTimersByTimeAsync(750);
    expect(startup.retryOffered).toBe(true);
    startup.dispose();
  });

  it('turns a recovery into a hand-off when the watcher navigates, then offers the open button with the clock stopped', async () => {
    let sessionArrives = false;
    const { startup, deps } = session({
      refresh: async () => (sessionArrives ? readySnapshot() : snapshotWithoutSession()),
    });
    startup.setWanted(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(startup.view.outcome?.kind).toBe('recovery');
    sessionArrives = true;
    await vi.advanceTimersByTimeAsync(5_000);
    expect(deps.navigate).toHaveBeenCalledWith(sessionUrl());
    expect(startup.view.outcome).toEqual({ kind: 'navigated' });
    expect(startup.view.manualOpen).toBe(false);
    await vi.advanceTimersByTimeAsync(11 * 800);
    expect(deps.navigate).toHaveBeenCalledTimes(1 + 12);
    expect(startup.view.manualOpen).toBe(true);
    const clock = startup.view.clock;
    await vi.advanceTimersByTimeAsync(10_000);
    expect(startup.view.clock).toBe(clock);
    expect(deps.recordOutcome).toHaveBeenCalledTimes(1);
    startup.dispose();
  });

  // A tray "Settings…" right after the hand-off: the page, still shown while the dashboard loads,
  // must not send the window back to the dashboard from behind the settings screen.
  it('stops the outcome watcher when the start-up view is left, and the hand-off runs afresh on return', async () => {
    const cases: Array<[string, Calls]> = [
      ['after a hand-off', { refresh: async () => readySnapshot() }],
      ['during a recovery', { refresh: async () => snapshotWithoutSession() }],
    ];
    for (const [name, calls] of cases) {
      const { startup, deps } = session(calls);
      startup.setWanted(true);
      await vi.advanceTimersByTimeAsync(0);
      expect(startup.view.outcome?.kind, name).toBe(name === 'after a hand-off' ? 'navigated' : 'recovery');
      const navigations = deps.navigate.mock.calls.length;
      const refreshes = deps.refresh.mock.calls.length;
      startup.setWanted(false);
      deps.refresh.mockImplementation(async () => readySnapshot());
      await vi.advanceTimersByTimeAsync(60_000);
      expect(deps.navigate.mock.calls.length, name).toBe(navigations);
      expect(deps.refresh.mock.calls.length, name).toBe(refreshes);
      expect(startup.view.manualOpen, name).toBe(false);
      startup.setWanted(true);
      await vi.advanceTimersByTimeAsync(0);
      expect(deps.navigate.mock.calls.length, name).toBeGreaterThan(navigations);
      expect(startup.view.outcome, name).toEqual({ kind: 'navigated' });
      startup.dispose();
    }
  });

  it('stops the old outcome watcher when a new run starts', async () => {
    const { startup, deps } = session({ refresh: async () => snapshotWithoutSession() });
    startup.setWanted(true);
    await vi.advanceTimersByTimeAsync(0);
    deps.refresh.mockImplementation(() => never());
    startup.retry();
    const callsAtRetry = deps.refresh.mock.calls.length;
    await vi.advanceTimersByTimeAsync(20_000);
    // Only the new run's one probe, no further recovery-watcher refreshes.
    expect(deps.refresh.mock.calls.length).toBe(callsAtRetry + 1);
    startup.dispose();
  });
});
