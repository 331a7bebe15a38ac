import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { CommandResult, DesktopSnapshot } from '../../../src/bridge/types';
import { runStartup, type StartupOutcome, type StartupProgress } from '../../../src/startup/runner';
import {
  joinSameNavigation,
  waitForDashboardUrl,
  watchAfterNavigation,
  watchDuringRecovery,
} from '../../../src/startup/watchers';
import { checkingReply, readySnapshot, sessionUrl, snapshotWithoutSession } from '../../support/snapshots';

beforeEach(() => {
  vi.useFakeTimers({ now: 1_700_000_000_000 });
});
afterEach(() => {
  vi.useRealTimers();
});

const never = <T>() => new Promise<T>(() => undefined);
const OPENED: CommandResult = { ok: true, message: 'Opened Orvel Tavren.' };

interface Script {
  refresh: Array<() => Promise<DesktopSnapshot>>;
  repair?: () => Promise<CommandResult>;
  navigate?: (url: string) => Promise<CommandResult>;
}

/** Starts a run whose calls answer from the script, in order; the last refresh answer repeats. */
function startRun(script: Script) {
  const controller = new AbortController();
  const progress: StartupProgress[] = [];
  const refresh = vi.fn(() => (script.refresh.length > 1 ? script.refresh.shift()! : script.refresh[0]!)());
  const repair = vi.fn(script.repair ?? (async () => ({ ok: true, message: 'Repaired.', snapshot: readySnapshot() })));
  const navigate = vi.fn(script.navigate ?? (async () => OPENED));
  const startedAt = Date.now();
  let outcome: StartupOutcome | undefined;
  const done = runStartup({ signal: controller.signal, refresh, repair, navigate, onProgress: (p) => progress.push(p) }).then(
    (o) => (outcome = o),
  );
  return {
    controller,
    progress,
    refresh,
    repair,
    navigate,
    done,
    percents: () => progress.map((p) => p.percent),
    outcome: () => outcome,
    elapsed: () => Date.now() - startedAt,
  };
}

const recovery = (reason: string, message: string) => expect.objectContaining({ kind: 'recovery', reason, message });

describe('runStartup', () => {
  it('hands a ready snapshot with a session straight to the dashboard', async () => {
    const run = startRun({ refresh: [async () => readySnapshot()] });
    await vi.advanceTimersByTimeAsync(0);
    expect(run.outcome()).toEqual({ kind: 'navigated' });
    expect(run.percents()).toEqual([12, 92, 100]);
    expect(run.progress.map((p) => p.stage)).toEqual(['checking', 'opening', 'complete']);
    expect(run.progress.every((p) => p.startedAt === 1_700_000_000_000)).toBe(true);
    expect(run.navigate).toHaveBeenCalledWith(sessionUrl());
    expect(run.repair).not.toHaveBeenCalled();
  });

  it('probes once a second while the Core is checking, showing its message, then opens', async () => {
    const run = startRun({
      refresh: [async () => checkingReply(), async () => checkingReply('Still warming up.'), async () => readySnapshot()],
    });
    await vi.advanceTimersByTimeAsync(0);
    expect(run.refresh).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(999);
    expect(run.refresh).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(run.refresh).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(1_000);
    expect(run.outcome()).toEqual({ kind: 'navigated' });
    expect(run.progress.map((p) => p.detail).slice(0, 3)).toEqual([
      'Getting everything ready on this computer.',
      'Orvel Tavren is still starting…',
      'Still warming up.',
    ]);
    expect(run.percents()).toEqual([12, 12, 12, 92, 100]);
    expect(run.repair).not.toHaveBeenCalled();
  });

  it('repairs at once when the snapshot brings no session, and opens the session the repair brings', async () => {
    const run = startRun({ refresh: [async () => snapshotWithoutSession({ status: 'runtime_unavailable' })] });
    await vi.advanceTimersByTimeAsync(0);
    expect(run.outcome()).toEqual({ kind: 'navigated' });
    expect(run.repair).toHaveBeenCalledTimes(1);
    expect(run.refresh).toHaveBeenCalledTimes(1);
    expect(run.percents()).toEqual([12, 48, 72, 92, 100]);
  });

  it('probes 250 ms after a repair without snapshot and opens what that probe finds', async () => {
    const run = startRun({
      refresh: [async () => snapshotWithoutSession(), async () => readySnapshot()],
      repair: async () => ({ ok: true, message: 'Repaired.' }),
    });
    await vi.advanceTimersByTimeAsync(249);
    expect(run.refresh).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(run.outcome()).toEqual({ kind: 'navigated' });
    expect(run.percents()).toEqual([12, 48, 72, 82, 92, 100]);
  });

  const endings: Array<[string, Script, ReturnType<typeof recovery>]> = [
    [
      'a rejected repair',
      { refresh: [async () => snapshotWithoutSession()], repair: () => Promise.reject('x') },
      recovery('repair-failed', 'Orvel Tavren could not finish setup on this computer.'),
    ],
    [
      'a repair answered ok false with a message',
      {
        refresh: [async () => snapshotWithoutSession()],
        repair: async () => ({ ok: false, message: 'Another local Desktop action is still running.' }),
      },
      recovery('repair-failed', 'Another local Desktop action is still running.'),
    ],
    [
      'a repair answered ok false without a message',
      { refresh: [async () => snapshotWithoutSession()], repair: async () => ({ ok: false, message: '' }) },
      recovery('repair-failed', 'Orvel Tavren could not finish setup on this computer.'),
    ],
    [
      'a session URL on localhost',
      { refresh: [async () => readySnapshot({ dashboardSessionUrl: sessionUrl().replace('127.0.0.1', 'localhost') })] },
      recovery('invalid-session', 'Orvel Tavren could not open the dashboard in this window. Nothing was sent over the internet.'),
    ],
    [
      'a navigation answered ok false',
      {
        refresh: [async () => readySnapshot()],
        navigate: async () => ({ ok: false, message: 'An update is in progress. The dashboard opens when it finishes.' }),
      },
      recovery('navigation-failed', 'An update is in progress. The dashboard opens when it finishes.'),
    ],
    [
      'a rejected navigation',
      { refresh: [async () => readySnapshot()], navigate: () => Promise.reject('x') },
      recovery('navigation-failed', 'This window could not open the Orvel Tavren dashboard.'),
    ],
    [
      'a repair whose probe finds no session',
      {
        refresh: [async () => snapshotWithoutSession({ message: 'Core is ready without a dashboard.' })],
        repair: async () => ({ ok: true, message: 'Repaired.' }),
      },
      recovery('missing-session', 'Core is ready without a dashboard.'),
    ],
    [
      'a repair after a failed probe, whose probe fails too',
      { refresh: [() => Promise.reject('x')], repair: async () => ({ ok: true, message: 'Repaired.' }) },
      recovery('missing-session', 'Orvel Tavren did not respond on this computer.'),
    ],
  ];
  it.each(endings)('ends in recovery after %s', async (_name, script, expected) => {
    const run = startRun(script);
    await vi.advanceTimersByTimeAsync(1_000);
    expect(run.outcome()).toEqual(expected);
  });

  it('keeps the snapshot a failed repair brings, else the last one seen', async () => {
    const broken = snapshotWithoutSession({ status: 'incompatible', message: 'Unsupported Core.' });
    const withSnapshot = startRun({
      refresh: [async () => snapshotWithoutSession()],
      repair: async () => ({ ok: false, message: 'No.', snapshot: broken }),
    });
    const without = startRun({ refresh: [async () => broken], repair: async () => ({ ok: false, message: 'No.' }) });
    const localhost = readySnapshot({ dashboardSessionUrl: 'http://localhost:1/?desktop_embed=1#tavren-token=tvds.a.b' });
    const invalid = startRun({ refresh: [async () => localhost] });
    await vi.advanceTimersByTimeAsync(0);
    expect(withSnapshot.outcome()).toMatchObject({ reason: 'repair-failed', snapshot: broken });
    expect(without.outcome()).toMatchObject({ reason: 'repair-failed', snapshot: broken });
    expect(invalid.outcome()).toMatchObject({ reason: 'invalid-session', snapshot: localhost });
    expect(invalid.navigate).not.toHaveBeenCalled();
  });

  it('times out at 150,000 ms when the Core keeps checking, without a repair', async () => {
    const run = startRun({ refresh: [async () => checkingReply()] });
    await vi.advanceTimersByTimeAsync(149_999);
    expect(run.outcome()).toBeUndefined();
    await vi.advanceTimersByTimeAsync(1);
    expect(run.outcome()).toEqual(recovery('timed-out', 'Orvel Tavren took too long to start. Nothing was sent over the internet.'));
    expect(run.elapsed()).toBe(150_000);
    expect(run.repair).not.toHaveBeenCalled();
    expect(run.refresh.mock.calls.length).toBeGreaterThan(140);
  });

  it('gives a probe at most 50,000 ms, then repairs; the repair may run 160,000 ms past its start', async () => {
    let answerRepair!: (result: CommandResult) => void;
    const run = startRun({
      refresh: [() => never(), async () => readySnapshot()],
      repair: () => new Promise((resolve) => (answerRepair = resolve)),
    });
    await vi.advanceTimersByTimeAsync(49_999);
    expect(run.repair).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(run.repair).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(159_000);
    expect(run.elapsed()).toBe(209_000);
    answerRepair({ ok: true, message: 'Repaired.' });
    await vi.advanceTimersByTimeAsync(250);
    expect(run.outcome()).toEqual({ kind: 'navigated' });
  });

  it('times out a repair that does not answer 160,000 ms after it started', async () => {
    const run = startRun({ refresh: [async () => snapshotWithoutSession()], repair: () => never() });
    await vi.advanceTimersByTimeAsync(159_999);
    expect(run.outcome()).toBeUndefined();
    await vi.advanceTimersByTimeAsync(1);
    expect(run.outcome()).toEqual(
      recovery('timed-out', 'Orvel Tavren took too long to finish setup. Nothing was sent over the internet.'),
    );
    expect(run.elapsed()).toBe(160_000);
  });

  it('times out a navigation that does not answer before the deadline', async () => {
    const run = startRun({ refresh: [async () => readySnapshot()], navigate: () => never() });
    await vi.advanceTimersByTimeAsync(149_999);
    expect(run.outcome()).toBeUndefined();
    await vi.advanceTimersByTimeAsync(1);
    expect(run.outcome()).toEqual(
      recovery('timed-out', 'Orvel Tavren was ready, but this window did not open the dashboard in time.'),
    );
  });

  it('times out a post-repair probe that does not answer within the time left', async () => {
    const run = startRun({
      refresh: [async () => snapshotWithoutSession(), () => never()],
      repair: async () => ({ ok: true, message: 'Repaired.' }),
    });
    await vi.advanceTimersByTimeAsync(159_999);
    expect(run.outcome()).toBeUndefined();
    await vi.advanceTimersByTimeAsync(1);
    expect(run.outcome()).toEqual(recovery('timed-out', 'Orvel Tavren took too long to start. Nothing was sent over the internet.'));
  });

  it('ends cancelled at once when its signal fires, whatever step it is in', async () => {
    for (const script of [
      { refresh: [() => never<DesktopSnapshot>()] },
      { refresh: [async () => checkingReply()] },
      { refresh: [async () => snapshotWithoutSession()], repair: () => never<CommandResult>() },
      { refresh: [async () => readySnapshot()], navigate: () => never<CommandResult>() },
    ]) {
      const run = startRun(script);
      await vi.advanceTimersByTimeAsync(500);
      run.controller.abort();
      await vi.advanceTimersByTimeAsync(0);
      expect(run.outcome()).toEqual({ kind: 'cancelled' });
    }
  });
});

describe('watchers', () => {
  it('re-sends the navigation twelve times, 800 ms apart, then gives up', async () => {
    const refresh = vi.fn(async () => readySnapshot());
    const navigate = vi.fn(async () => OPENED);
    let result: string | undefined;
    void watchAfterNavigation({ refresh, navigate, signal: new AbortController().signal }).then((r) => (result = r));
    await vi.advanceTimersByTimeAsync(11 * 800 - 1);
    expect(navigate).toHaveBeenCalledTimes(11);
    await vi.advanceTimersByTimeAsync(1);
    expect(navigate).toHaveBeenCalledTimes(12);
    expect(result).toBe('exhausted');
  });

  it('bounds each call after a navigation by 4,000 ms and stops when cancelled', async () => {
    const controller = new AbortController();
    const refresh = vi.fn(() => never<DesktopSnapshot>());
    let result: string | undefined;
    void watchAfterNavigation({ refresh, navigate: vi.fn(), signal: controller.signal }).then((r) => (result = r));
    await vi.advanceTimersByTimeAsync(4_000 + 800);
    expect(refresh).toHaveBeenCalledTimes(2);
    controller.abort();
    await vi.advanceTimersByTimeAsync(0);
    expect(result).toBe('cancelled');
  });

  it('navigates during recovery once a snapshot brings a valid session', async () => {
    const snapshots = [snapshotWithoutSession(), snapshotWithoutSession(), readySnapshot()];
    const refresh = vi.fn(async () => snapshots.shift() ?? readySnapshot());
    const navigate = vi.fn(async () => OPENED);
    let result: string | undefined;
    void watchDuringRecovery({ refresh, navigate, signal: new AbortController().signal }).then((r) => (result = r));
    await vi.advanceTimersByTimeAsync(0);
    expect(refresh).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(9_999);
    expect(result).toBeUndefined();
    await vi.advanceTimersByTimeAsync(1);
    expect(navigate).toHaveBeenCalledWith(sessionUrl());
    expect(result).toBe('navigated');
  });

  it('keeps watching during recovery after a refused navigation', async () => {
    const refresh = vi.fn(async () => readySnapshot());
    const navigate = vi.fn(async () => ({ ok: false, message: 'No.' }));
    const controller = new AbortController();
    let result: string | undefined;
    void watchDuringRecovery({ refresh, navigate, signal: controller.signal }).then((r) => (result = r));
    await vi.advanceTimersByTimeAsync(15_000);
    expect(navigate).toHaveBeenCalledTimes(4);
    controller.abort();
    await vi.advanceTimersByTimeAsync(0);
    expect(result).toBe('cancelled');
  });

  it('waits for a session URL through failed refreshes, and reports it missing after the last attempt', async () => {
    const answers: Array<() => Promise<DesktopSnapshot>> = [() => Promise.reject('x'), async () => snapshotWithoutSession(), async () => readySnapshot()];
    const ready = waitForDashboardUrl(() => answers.shift()!(), 1_000, 150);
    await vi.advanceTimersByTimeAsync(2_000);
    await expect(ready).resolves.toEqual({ kind: 'ready', url: sessionUrl() });

    const refresh = vi.fn(async () => snapshotWithoutSession());
    let missing: unknown;
    void waitForDashboardUrl(refresh, 1_000, 150).then((r) => (missing = r));
    await vi.advanceTimersByTimeAsync(149_000);
    expect(refresh).toHaveBeenCalledTimes(150);
    expect(missing).toEqual({ kind: 'missing' });
  });
});

describe('joinSameNavigation', () => {
  it('sends one call per address while it runs, and a new one once it answered or failed', async () => {
    const answers: Array<{ url: string; answer: (result: CommandResult) => void; fail: (error: unknown) => void }> = [];
    const navigate = joinSameNavigation(
      (url) => new Promise<CommandResult>((answer, fail) => answers.push({ url, answer, fail })),
    );
    const first = navigate(sessionUrl());
    const joined = navigate(sessionUrl());
    const other = navigate(sessionUrl(47832));
    expect(answers.map((a) => a.url)).toEqual([sessionUrl(), sessionUrl(47832)]);
    answers[0]!.answer(OPENED);
    await expect(first).resolves.toEqual(OPENED);
    await expect(joined).resolves.toEqual(OPENED);

    const again = navigate(sessionUrl());
    expect(answers).toHaveLength(3);
    answers[2]!.fail('The window is closing.');
    await expect(again).rejects.toBe('The window is closing.');
    void navigate(sessionUrl());
    expect(answers).toHaveLength(4);
    answers[1]!.answer(OPENED);
    await expect(other).resolves.toEqual(OPENED);
  });

  it('passes on a call that throws at once, and tries again on the next request', async () => {
    let calls = 0;
    const navigate = joinSameNavigation(() => {
      calls += 1;
      throw new Error('The transport is gone.');
    });
    await expect(navigate(sessionUrl())).rejects.toThrow('The transport is gone.');
    await expect(navigate(sessionUrl())).rejects.toThrow('The transport is gone.');
    expect(calls).toBe(2);
  });
});
