import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createDesktopApi } from '../../src/bridge/desktop-api';
import { defaultUpdateSession } from '../../src/bridge/followers';
import type { Transport } from '../../src/bridge/transport';
import { AppModel } from '../../src/frame/app-model';
import { deferred, type Deferred } from '../support/deferred';
import { readySnapshot, snapshotWithoutSession } from '../support/snapshots';

beforeEach(() => {
  vi.useFakeTimers({ now: 1_700_000_000_000 });
});
afterEach(() => {
  vi.useRealTimers();
});

/** A transport whose commands answer from a table; a Deferred in the table is answered by the test. */
function model(answers: Record<string, unknown>) {
  const calls: string[] = [];
  const transport: Transport = {
    invoke: async (name) => {
      calls.push(name);
      const answer = answers[name];
      if (answer && typeof answer === 'object' && 'promise' in answer) return (answer as Deferred<unknown>).promise;
      if (typeof answer === 'function') return answer();
      return answer;
    },
    listen: async () => () => undefined,
  };
  const app = new AppModel(createDesktopApi(transport), transport);
  app.start();
  return { app, calls };
}

const base = {
  desktop_get_shell_view: 'startup',
  desktop_get_update_session: defaultUpdateSession(),
  desktop_get_self_update: { phase: 'idle' },
  desktop_get_snapshot: snapshotWithoutSession(),
  desktop_repair_core_runtime: { ok: false, message: 'Desktop could not prepare its local Core recovery state.' },
  desktop_record_startup_outcome: { ok: true, message: 'Startup outcome recorded locally.' },
};

describe('application frame state', () => {
  it('starts no run while an update session is on screen or another view shows', async () => {
    const updating = model({ ...base, desktop_get_update_session: { ...defaultUpdateSession(), phase: 'updating' } });
    const settings = model({ ...base, desktop_get_shell_view: 'settings' });
    await vi.advanceTimersByTimeAsync(10_000);
    expect(updating.calls).not.toContain('desktop_get_snapshot');
    expect(settings.calls).not.toContain('desktop_get_snapshot');
    settings.app.showView('startup');
    await vi.advanceTimersByTimeAsync(1);
    expect(settings.calls).toContain('desktop_get_snapshot');
    updating.app.dispose();
    settings.app.dispose();
  });

  it('clears the busy marks and the notice when a new run starts, and an older action leaves a newer mark alone', async () => {
    let withSession = false;
    const browser = deferred<unknown>();
    const { app, calls } = model({
      ...base,
      desktop_get_snapshot: () => (withSession ? readySnapshot() : snapshotWithoutSession()),
      desktop_open_dashboard: browser,
      desktop_navigate_to_dashboard: { ok: true, message: 'Opened Orvel Tavren.' },
    });
    await vi.advanceTimersByTimeAsync(10);
    expect(app.startup.view.outcome).toMatchObject({ kind: 'recovery', reason: 'repair-failed' });

    // "Open Orvel Tavren" waits for a session URL under the browser mark.
    void app.openOrvelTavren();
    expect(app.isBusy('browser')).toBe(true);
    app.snapshotState.setNotice({ ok: false, message: 'An earlier notice.' });
    app.tryAgain();
    expect([app.isBusy('browser'), app.snapshotState.notice]).toEqual([false, null]);
    await vi.advanceTimersByTimeAsync(10);
    expect(app.startup.view.outcome).toMatchObject({ kind: 'recovery' });

    // A second wait starts under a new browser mark, half a second out of step with the first.
    await vi.advanceTimersByTimeAsync(490);
    void app.openOrvelTavren();
    await vi.advanceTimersByTimeAsync(100);
    withSession = true;
    const navigations = () => calls.filter((name) => name === 'desktop_navigate_to_dashboard').length;
    await vi.advanceTimersByTimeAsync(500);
    // The first wait has found the session and ended; the second, still waiting, keeps its mark.
    expect(navigations()).toBe(1);
    expect(app.isBusy('browser')).toBe(true);
    await vi.advanceTimersByTimeAsync(500);
    expect(navigations()).toBe(2);
    expect(app.isBusy('browser')).toBe(false);
    app.dispose();
  });
});
